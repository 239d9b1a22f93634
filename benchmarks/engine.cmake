# Model engine and audio path. Run: build/benchmarks/bench_engine
halvora_add_code_executable(bench_engine
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/EngineBenchmarks.cpp
    LIBRARIES Halvora halvora_test_models benchmark::benchmark)
