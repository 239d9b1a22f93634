# The processor's saved state and the number texts of its parameters.
halvora_add_gtest(test_state SOURCES StateTests.cpp
    LIBRARIES Halvora halvora_test_support LABELS unit)
halvora_add_gtest(test_decimal_text SOURCES DecimalTextTests.cpp
    LIBRARIES Halvora halvora_test_support LABELS unit)
