# Helpers shared by tests, benchmarks and tools.

find_package(GTest REQUIRED)
find_package(Threads REQUIRED)

set(HALVORA_RUN_WITH_HOME ${CMAKE_CURRENT_SOURCE_DIR}/tests/run_with_home.sh)

# An executable built against the plug-in's shared code, with the same module
# configuration, so it exercises the real classes.
function(halvora_add_code_executable name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBRARIES" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_include_directories(${name} PRIVATE
        $<TARGET_PROPERTY:Halvora,INCLUDE_DIRECTORIES>
        ${CMAKE_CURRENT_SOURCE_DIR})
    target_compile_definitions(${name} PRIVATE
        $<TARGET_PROPERTY:Halvora,COMPILE_DEFINITIONS>)
    target_compile_options(${name} PRIVATE -Wall -Wextra -Wno-unused-parameter)
    target_link_libraries(${name} PRIVATE Halvora ${ARG_LIBRARIES} Threads::Threads)
endfunction()

# A GoogleTest program run by CTest. HOME is a fresh temporary folder for every
# run, because the data folder is fixed when the module loads.
#   halvora_add_gtest(name SOURCES ... [LABELS ...] [WINDOW] [TIMEOUT s])
function(halvora_add_gtest name)
    cmake_parse_arguments(ARG "WINDOW" "TIMEOUT" "SOURCES;LABELS;LIBRARIES" ${ARGN})
    halvora_add_code_executable(${name}
        SOURCES ${ARG_SOURCES} ${HALVORA_TEST_COMMON_SOURCES}
        LIBRARIES GTest::gtest ${ARG_LIBRARIES})
    set(_launcher ${HALVORA_RUN_WITH_HOME})
    if(ARG_WINDOW)
        set(_launcher ${_launcher} --xvfb)
    endif()
    add_test(NAME ${name} COMMAND ${_launcher} $<TARGET_FILE:${name}>)
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 600)
    endif()
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT})
    # Test programs are not inside the bundle: tell the web view where its helper is.
    if(TARGET halvora_webview_host)
        add_dependencies(${name} halvora_webview_host)
        set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT
            "HALVORA_WEBVIEW_HOST=$<TARGET_FILE:halvora_webview_host>")
    endif()
endfunction()
