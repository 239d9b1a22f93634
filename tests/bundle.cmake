# The built bundle, loaded by programs that do not link the plug-in's code:
# through JUCE's VST3 hosting with the headless host's code, and through the raw
# VST3 interfaces. Each program takes the bundle's path before gtest's options
# and loads it once for all its cases, so each stays one CTest entry.
if(NOT HALVORA_CONCURRENCY_TESTS_ONLY)
    include(${PROJECT_SOURCE_DIR}/tools/HostTarget.cmake)
    include(${PROJECT_SOURCE_DIR}/tools/DemoModel.cmake)
    find_package(X11 REQUIRED)

    # A program of the host's code testing the bundle; ARGS follow the bundle's path.
    function(halvora_add_bundle_test name)
        cmake_parse_arguments(ARG "WINDOW" "TIMEOUT" "SOURCES;LIBRARIES;LABELS;ARGS" ${ARGN})
        halvora_add_host_executable(${name}
            SOURCES ${ARG_SOURCES} ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/BundleTestMain.cpp
            LIBRARIES GTest::gtest halvora_test_support ${ARG_LIBRARIES})
        add_dependencies(${name} Halvora_VST3)
        set(_window)
        if(ARG_WINDOW)
            set(_window WINDOW)
        endif()
        halvora_register_gtest(${name} ONE_PROCESS ${_window} LABELS ${ARG_LABELS} TIMEOUT ${ARG_TIMEOUT}
            ARGS "${HALVORA_VST3_BUNDLE}" ${ARG_ARGS})
    endfunction()

    halvora_add_bundle_test(test_vst3_hosting
        SOURCES
            ${CMAKE_CURRENT_SOURCE_DIR}/Vst3HostingTests.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/BundleTestSupport.cpp
        LIBRARIES halvora_demo_model
        LABELS integration TIMEOUT 180)

    halvora_add_bundle_test(test_e2e_hosting
        SOURCES
            ${CMAKE_CURRENT_SOURCE_DIR}/E2eHostingTests.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/E2eLatencyTests.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/E2eIdleTests.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/BundleTestSupport.cpp
        LIBRARIES halvora_demo_model
        LABELS integration TIMEOUT 180)

    # The editor with the bundled page under Xvfb; leaves a screenshot in
    # build/screenshots/editor.png.
    halvora_add_bundle_test(test_e2e_window
        SOURCES
            ${CMAKE_CURRENT_SOURCE_DIR}/E2eWindowTests.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/BundleTestSupport.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/XDisplayProbe.cpp
        LIBRARIES halvora_demo_model X11::X11
        LABELS window integration WINDOW TIMEOUT 180
        ARGS "${CMAKE_BINARY_DIR}/screenshots")

    # Broken, hostile and stuck model files: once with no display, once under
    # Xvfb for the failed-load alert.
    halvora_add_bundle_test(test_e2e_model_faults
        SOURCES
            ${CMAKE_CURRENT_SOURCE_DIR}/E2eModelFaultTests.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/BundleTestSupport.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/XDisplayProbe.cpp
        LIBRARIES halvora_demo_model halvora_test_model_writers X11::X11
        LABELS integration TIMEOUT 300)
    add_test(NAME test_e2e_model_alert
        COMMAND ${HALVORA_RUN_WITH_HOME} --xvfb $<TARGET_FILE:test_e2e_model_faults> "${HALVORA_VST3_BUNDLE}" alert)
    set_tests_properties(test_e2e_model_alert PROPERTIES LABELS "window;integration" TIMEOUT 180)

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
    halvora_register_gtest(test_vst3_factory ONE_PROCESS LABELS integration TIMEOUT 120
        ARGS "${HALVORA_VST3_BUNDLE}")
endif()
