# An executable that hosts VST3 plug-ins through JUCE, built from the headless
# host's sources. It does not link the plug-in's shared code.
#   halvora_add_host_executable(target [PRODUCT_NAME name] SOURCES ... [LIBRARIES ...])
include_guard(GLOBAL)

function(halvora_add_host_executable target)
    cmake_parse_arguments(ARG "" "PRODUCT_NAME" "SOURCES;LIBRARIES" ${ARGN})
    if(NOT ARG_PRODUCT_NAME)
        set(ARG_PRODUCT_NAME ${target})
    endif()
    juce_add_console_app(${target} PRODUCT_NAME "${ARG_PRODUCT_NAME}")
    set(_host_dir ${PROJECT_SOURCE_DIR}/tools/host)
    set(_own ${_host_dir}/PluginHost.cpp ${_host_dir}/HostState.cpp ${_host_dir}/SignalFiles.cpp ${ARG_SOURCES})
    target_sources(${target} PRIVATE ${_own})
    target_include_directories(${target} PRIVATE ${_host_dir})
    set_source_files_properties(${_own} TARGET_DIRECTORY ${target} PROPERTIES
        COMPILE_OPTIONS "-Wall;-Wextra;-Wshadow;-Wno-unused-parameter")
    target_compile_definitions(${target} PRIVATE
        JUCE_PLUGINHOST_VST3=1
        JUCE_USE_FLAC=0
        JUCE_USE_OGGVORBIS=0
        JUCE_WEB_BROWSER=0
        JUCE_USE_CURL=0
        JUCE_DISPLAY_SPLASH_SCREEN=0
        JUCE_REPORT_APP_USAGE=0
        JUCE_MODAL_LOOPS_PERMITTED=1
        DONT_SET_USING_JUCE_NAMESPACE=1)
    target_link_libraries(${target} PRIVATE
        juce::juce_audio_processors
        juce::juce_audio_formats
        juce::juce_audio_utils
        juce::juce_recommended_config_flags
        ${ARG_LIBRARIES})
    # The plug-in's own number reader too: host and plug-in read number texts
    # alike. (The core layer uses juce_core alone, which the host's JUCE
    # settings leave as the plug-in's are.)
    target_link_libraries(${target} PRIVATE halvora_core)
endfunction()
