# Sample-queue throughput on two threads against boost::lockfree::spsc_queue.
find_package(Boost REQUIRED)
halvora_add_code_executable(bench_queue
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/QueueBenchmark.cpp
    LIBRARIES halvora_core benchmark::benchmark Boost::headers)
