if(NOT HALVORA_CONCURRENCY_TESTS_ONLY)
    halvora_add_gtest(test_state SOURCES StateTests.cpp LABELS unit)
    halvora_add_gtest(test_decimal_text SOURCES DecimalTextTests.cpp LABELS unit)
endif()
