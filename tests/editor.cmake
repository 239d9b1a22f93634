if(NOT HALVORA_CONCURRENCY_TESTS_ONLY)
    halvora_add_gtest(test_editor SOURCES EditorTests.cpp LABELS unit)
endif()

# The editor's listener changes against the model-loading thread; also built
# for the thread-sanitizer run.
halvora_add_gtest(test_editor_concurrency
    SOURCES EditorConcurrencyTests.cpp ${HALVORA_TEST_MODEL_SOURCES}
    LABELS "integration;concurrency" TIMEOUT 300)

# Bus layouts the processor takes (a host's view of them: the bundle's hosting tests).
if(NOT HALVORA_CONCURRENCY_TESTS_ONLY)
    halvora_add_gtest(test_bus_layouts SOURCES BusLayoutTests.cpp LABELS unit)
endif()
