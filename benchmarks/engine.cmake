# Model engine and audio path. Run: build/benchmarks/bench_engine
halvora_add_code_executable(bench_engine
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/EngineBenchmarks.cpp
            ${PROJECT_SOURCE_DIR}/tests/fixtures/TestModels.cpp
            ${PROJECT_SOURCE_DIR}/tests/fixtures/TestModelsFolder.cpp
    LIBRARIES benchmark::benchmark)
target_include_directories(bench_engine PRIVATE ${PROJECT_SOURCE_DIR}/tests)
