# The built bundle end to end: loaded through JUCE's VST3 hosting by programs
# built from the headless host's code (not linked against the plug-in), with
# models written by the demo model writer.
if(NOT HALVORA_CONCURRENCY_TESTS_ONLY)
    include(${PROJECT_SOURCE_DIR}/tools/HostTarget.cmake)
    include(${PROJECT_SOURCE_DIR}/tools/DemoModel.cmake)

    halvora_add_host_executable(test_e2e_hosting
        SOURCES
            ${CMAKE_CURRENT_SOURCE_DIR}/E2eHostingTests.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/E2eLatencyTests.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/BundleTestMain.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/BundleTestSupport.cpp
        LIBRARIES GTest::gtest halvora_demo_model)
    target_include_directories(test_e2e_hosting PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
    add_dependencies(test_e2e_hosting Halvora_VST3)
    add_test(NAME test_e2e_hosting
        COMMAND ${HALVORA_RUN_WITH_HOME} $<TARGET_FILE:test_e2e_hosting> "${HALVORA_VST3_BUNDLE}")
    set_tests_properties(test_e2e_hosting PROPERTIES LABELS integration TIMEOUT 180)

    # The editor with the bundled page under Xvfb; leaves a screenshot in
    # build/screenshots/editor.png.
    find_package(X11 REQUIRED)
    halvora_add_host_executable(test_e2e_window
        SOURCES
            ${CMAKE_CURRENT_SOURCE_DIR}/E2eWindowTests.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/BundleTestMain.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/BundleTestSupport.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/XDisplayProbe.cpp
        LIBRARIES GTest::gtest halvora_demo_model X11::X11)
    target_include_directories(test_e2e_window PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
    add_dependencies(test_e2e_window Halvora_VST3)
    add_test(NAME test_e2e_window
        COMMAND ${HALVORA_RUN_WITH_HOME} --xvfb $<TARGET_FILE:test_e2e_window> "${HALVORA_VST3_BUNDLE}"
                "${CMAKE_BINARY_DIR}/screenshots")
    set_tests_properties(test_e2e_window PROPERTIES LABELS "window;integration" TIMEOUT 180)
endif()

# Broken, hostile and stuck model files through the built bundle: once with
# no display, once under Xvfb for the failed-load alert.
if(NOT HALVORA_CONCURRENCY_TESTS_ONLY)
    halvora_add_host_executable(test_e2e_model_faults
        SOURCES
            ${CMAKE_CURRENT_SOURCE_DIR}/E2eModelFaultTests.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/BundleTestMain.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/BundleTestSupport.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/TestModels.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/XDisplayProbe.cpp
        LIBRARIES GTest::gtest halvora_demo_model X11::X11)
    target_include_directories(test_e2e_model_faults PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
    add_dependencies(test_e2e_model_faults Halvora_VST3)
    add_test(NAME test_e2e_model_faults
        COMMAND ${HALVORA_RUN_WITH_HOME} $<TARGET_FILE:test_e2e_model_faults> "${HALVORA_VST3_BUNDLE}")
    set_tests_properties(test_e2e_model_faults PROPERTIES LABELS integration TIMEOUT 300)
    add_test(NAME test_e2e_model_alert
        COMMAND ${HALVORA_RUN_WITH_HOME} --xvfb $<TARGET_FILE:test_e2e_model_faults> "${HALVORA_VST3_BUNDLE}" alert)
    set_tests_properties(test_e2e_model_alert PROPERTIES LABELS "window;integration" TIMEOUT 180)
endif()
