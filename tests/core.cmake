# The core layer: sample queue, delay line, path confinement.
# The queue's two-thread cases also run under the thread sanitizer.
halvora_add_gtest(test_queue_delay SOURCES QueueDelayTests.cpp
    LIBRARIES halvora_core halvora_test_support LABELS unit CONCURRENCY TIMEOUT 300)
halvora_add_gtest(test_path_confinement SOURCES PathConfinementTests.cpp
    LIBRARIES halvora_core halvora_test_support LABELS unit TIMEOUT 120)
