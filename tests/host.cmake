# The headless host's inputs: its WAV reader directly, and the built halvora-host
# run on bad arguments and files against the built bundle (when the host is
# built; the sanitizer builds leave it out). Under Xvfb: a failed load shows the
# plug-in's alert, which needs a display.
if(TARGET halvora_host)
    set(_host_environment "HALVORA_HOST=$<TARGET_FILE:halvora_host>" "HALVORA_BUNDLE=${HALVORA_VST3_BUNDLE}")
endif()
halvora_add_gtest(test_host_inputs
    SOURCES HostInputTests.cpp ${PROJECT_SOURCE_DIR}/tools/host/SignalFiles.cpp
    LIBRARIES halvora_core halvora_test_models
    LABELS window integration WINDOW TIMEOUT 300
    ENVIRONMENT ${_host_environment})
if(TARGET test_host_inputs)
    target_include_directories(test_host_inputs PRIVATE ${PROJECT_SOURCE_DIR}/tools/host)
    if(TARGET halvora_host)
        add_dependencies(test_host_inputs halvora_host Halvora_VST3)
    endif()
endif()
