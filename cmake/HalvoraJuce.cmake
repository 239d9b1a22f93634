# JUCE for the plug-in's own code. JUCE's module targets are INTERFACE targets
# whose sources compile into every target that links them, so the layer
# libraries take only their headers and settings (halvora_juce_config), and the
# module sources are compiled once per binary:
#   - the plug-in and the programs linking its shared code: inside Halvora,
#   - programs that do not link it (tests of the lower layers, tools): halvora_juce.
# Both compile with the same module set and the same definitions.

# The modules the plug-in uses (with their dependencies, which the headers need).
set(HALVORA_JUCE_MODULE_TARGETS juce::juce_audio_utils juce::juce_gui_extra juce::juce_dsp)
set(_halvora_juce_modules
    juce_core juce_events juce_data_structures juce_graphics juce_gui_basics juce_gui_extra
    juce_audio_basics juce_audio_devices juce_audio_formats juce_audio_processors
    juce_audio_utils juce_dsp)

add_library(halvora_juce_config INTERFACE)
foreach(_module IN LISTS _halvora_juce_modules)
    target_include_directories(halvora_juce_config INTERFACE
        $<TARGET_PROPERTY:${_module},INTERFACE_INCLUDE_DIRECTORIES>)
    target_compile_definitions(halvora_juce_config INTERFACE
        $<TARGET_PROPERTY:${_module},INTERFACE_COMPILE_DEFINITIONS>)
endforeach()
# The project's module settings, set here only. The web view is a helper
# process of our own, so JUCE's web browser (and JavaScriptCore) stays out.
target_compile_definitions(halvora_juce_config INTERFACE
    JUCE_WEB_BROWSER=0
    JUCE_USE_CURL=0
    JUCE_VST3_CAN_REPLACE_VST2=0
    JUCE_DISPLAY_SPLASH_SCREEN=0
    JUCE_REPORT_APP_USAGE=0
    JUCE_USE_FLAC=0
    JUCE_USE_OGGVORBIS=0
    DONT_SET_USING_JUCE_NAMESPACE=1)
target_link_libraries(halvora_juce_config INTERFACE juce::juce_recommended_config_flags)

# The JUCE modules as one library, for programs that do not link the plug-in.
add_library(halvora_juce STATIC)
target_link_libraries(halvora_juce
    PUBLIC halvora_juce_config
    PRIVATE ${HALVORA_JUCE_MODULE_TARGETS} $<TARGET_NAME_IF_EXISTS:juce::pkgconfig_JUCE_IMG_LINUX_DEPS>)
