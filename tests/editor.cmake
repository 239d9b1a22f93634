if(NOT HALVORA_CONCURRENCY_TESTS_ONLY)
    halvora_add_gtest(test_editor SOURCES EditorTests.cpp LABELS unit)
endif()
