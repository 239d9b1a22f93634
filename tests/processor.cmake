# The processor as a host sees it: parameters, data folder, log, bus layouts,
# and its state across threads.
halvora_add_gtest(test_shell SOURCES ShellTests.cpp
    LIBRARIES Halvora halvora_test_support LABELS unit TIMEOUT 120)
halvora_add_gtest(test_bus_layouts SOURCES BusLayoutTests.cpp
    LIBRARIES Halvora halvora_test_support LABELS unit)
halvora_add_gtest(test_concurrency_shell SOURCES ConcurrencyShellTests.cpp
    LIBRARIES Halvora halvora_test_support LABELS unit CONCURRENCY TIMEOUT 300)
