# Plug-in shell: state tree, data folder, queue, delay line; and the built bundle
# loaded through real VST3 hosting.

if(NOT HALVORA_CONCURRENCY_TESTS_ONLY)
    halvora_add_gtest(test_shell SOURCES ShellTests.cpp LABELS unit TIMEOUT 120)
    halvora_add_gtest(test_queue_delay SOURCES QueueDelayTests.cpp LABELS unit TIMEOUT 120)
endif()

# Also built for the thread-sanitizer run.
halvora_add_gtest(test_concurrency_shell SOURCES ConcurrencyShellTests.cpp LABELS "unit;concurrency" TIMEOUT 300)

# The built bundle, loaded by programs that do not link the plug-in's code.
if(NOT HALVORA_CONCURRENCY_TESTS_ONLY)
    include(${PROJECT_SOURCE_DIR}/tools/HostTarget.cmake)
    include(${PROJECT_SOURCE_DIR}/tools/DemoModel.cmake)

    # Through JUCE's VST3 hosting, with the headless host's code.
    halvora_add_host_executable(test_vst3_hosting
        SOURCES
            ${CMAKE_CURRENT_SOURCE_DIR}/Vst3HostingTests.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/BundleTestMain.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/BundleTestSupport.cpp
        LIBRARIES GTest::gtest halvora_demo_model)
    add_dependencies(test_vst3_hosting Halvora_VST3)
    add_test(NAME test_vst3_hosting
        COMMAND ${HALVORA_RUN_WITH_HOME} $<TARGET_FILE:test_vst3_hosting> "${HALVORA_VST3_BUNDLE}")
    set_tests_properties(test_vst3_hosting PROPERTIES LABELS integration TIMEOUT 180)

    # Through the raw VST3 interfaces, with only the SDK's interface definitions.
    set(_vst3_sdk ${JUCE_MODULES_DIR}/juce_audio_processors/format_types/VST3_SDK)
    add_executable(test_vst3_factory
        Vst3FactoryTests.cpp
        fixtures/BundleTestMain.cpp
        ${_vst3_sdk}/pluginterfaces/base/funknown.cpp
        ${_vst3_sdk}/pluginterfaces/base/coreiids.cpp)
    target_include_directories(test_vst3_factory SYSTEM PRIVATE ${_vst3_sdk})
    set_source_files_properties(Vst3FactoryTests.cpp PROPERTIES
        COMPILE_OPTIONS "-Wall;-Wextra;-Wshadow")
    target_link_libraries(test_vst3_factory PRIVATE GTest::gtest ${CMAKE_DL_LIBS} Threads::Threads)
    add_dependencies(test_vst3_factory Halvora_VST3)
    add_test(NAME test_vst3_factory
        COMMAND ${HALVORA_RUN_WITH_HOME} $<TARGET_FILE:test_vst3_factory> "${HALVORA_VST3_BUNDLE}")
    set_tests_properties(test_vst3_factory PROPERTIES LABELS integration TIMEOUT 120)
endif()
