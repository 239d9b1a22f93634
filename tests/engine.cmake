# Model engine and real-time audio path.

if(NOT HALVORA_CONCURRENCY_TESTS_ONLY)
    halvora_add_gtest(test_engine_model
        SOURCES EngineModelTests.cpp ${HALVORA_TEST_MODEL_SOURCES}
        LABELS unit TIMEOUT 300)
endif()

if(NOT HALVORA_CONCURRENCY_TESTS_ONLY)
    halvora_add_gtest(test_engine_audio
        SOURCES EngineAudioTests.cpp ${HALVORA_TEST_MODEL_SOURCES}
        LABELS integration TIMEOUT 300)
endif()

# Interposes malloc, operator new and pthread_mutex_lock: a program of its own.
if(NOT HALVORA_CONCURRENCY_TESTS_ONLY)
    halvora_add_gtest(test_engine_realtime
        SOURCES EngineRealtimeTests.cpp ${HALVORA_TEST_MODEL_SOURCES}
        LABELS unit TIMEOUT 300)
endif()

# Concurrency: also built for the thread-sanitizer run.
halvora_add_gtest(test_engine_concurrency
    SOURCES EngineConcurrencyTests.cpp ${HALVORA_TEST_MODEL_SOURCES}
    LABELS "integration;concurrency" TIMEOUT 600)

# Fades around loads and prepareToPlay.
if(NOT HALVORA_CONCURRENCY_TESTS_ONLY)
    halvora_add_gtest(test_engine_fade
        SOURCES EngineFadeTests.cpp ${HALVORA_TEST_MODEL_SOURCES}
        LABELS integration TIMEOUT 300)
endif()

# Models that never return, return slowly or fail on every block; threads
# given up on meet the processor's destruction, so also a concurrency test.
halvora_add_gtest(test_engine_stuck_model
    SOURCES EngineStuckModelTests.cpp ${HALVORA_TEST_MODEL_SOURCES}
    LABELS "integration;concurrency" TIMEOUT 300)

# What an idle instance costs and which threads the model library keeps busy
# (thread CPU time); the wake-up hand-over also runs under the thread sanitizer.
halvora_add_gtest(test_engine_idle
    SOURCES EngineIdleTests.cpp ${HALVORA_TEST_MODEL_SOURCES}
    LABELS "integration;concurrency" TIMEOUT 300)
