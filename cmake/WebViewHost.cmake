# The web view helper executable. It links GTK and WebKitGTK, which the plug-in
# module itself does not, and ships in the bundle beside the module.

find_package(PkgConfig REQUIRED)
pkg_check_modules(HALVORA_WEBKIT REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.0)

add_executable(halvora_webview_host
    ${CMAKE_CURRENT_SOURCE_DIR}/browser_integration/webview_host/WebViewHost.cpp)
set_target_properties(halvora_webview_host PROPERTIES OUTPUT_NAME halvora-webview-host)
target_compile_options(halvora_webview_host PRIVATE -Wall -Wextra -Wshadow)
target_link_libraries(halvora_webview_host PRIVATE PkgConfig::HALVORA_WEBKIT)

# Into Contents/x86_64-linux/: after every link of the module, and after a
# rebuild of the helper alone.
add_dependencies(Halvora_VST3 halvora_webview_host)
add_custom_command(TARGET Halvora_VST3 POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:halvora_webview_host> "$<TARGET_FILE_DIR:Halvora_VST3>/"
    VERBATIM)
add_custom_target(halvora_webview_host_in_bundle ALL
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:halvora_webview_host> "$<TARGET_FILE_DIR:Halvora_VST3>/"
    DEPENDS halvora_webview_host Halvora_VST3
    VERBATIM)
