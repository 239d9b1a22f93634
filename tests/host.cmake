# The headless host's inputs: its WAV reader directly, and the built halvora-host
# run on bad arguments and files against the built bundle (when the host is
# built; the sanitizer builds leave it out). Under Xvfb: a failed load shows the
# plug-in's alert, which needs a display.
if(NOT HALVORA_CONCURRENCY_TESTS_ONLY)
    halvora_add_gtest(test_host_inputs
        SOURCES
            HostInputTests.cpp
            ${HALVORA_TEST_MODEL_SOURCES}
            ${PROJECT_SOURCE_DIR}/tools/host/SignalFiles.cpp
        LABELS "window;integration"
        WINDOW
        TIMEOUT 300)
    target_include_directories(test_host_inputs PRIVATE ${PROJECT_SOURCE_DIR}/tools/host)
    if(TARGET halvora_host)
        add_dependencies(test_host_inputs halvora_host Halvora_VST3)
        set_property(TEST test_host_inputs APPEND PROPERTY ENVIRONMENT
            "HALVORA_HOST=$<TARGET_FILE:halvora_host>"
            "HALVORA_BUNDLE=${HALVORA_VST3_BUNDLE}")
    endif()
endif()
