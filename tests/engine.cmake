# Model engine and real-time audio path.
halvora_add_gtest(test_engine_model SOURCES EngineModelTests.cpp
    LIBRARIES Halvora halvora_test_models LABELS unit TIMEOUT 300)
halvora_add_gtest(test_engine_audio SOURCES EngineAudioTests.cpp
    LIBRARIES Halvora halvora_test_models LABELS integration TIMEOUT 300)
# Interposes malloc, operator new and pthread_mutex_lock: a program of its own.
halvora_add_gtest(test_engine_realtime SOURCES EngineRealtimeTests.cpp
    LIBRARIES Halvora halvora_test_models LABELS unit TIMEOUT 300)
halvora_add_gtest(test_engine_concurrency SOURCES EngineConcurrencyTests.cpp
    LIBRARIES Halvora halvora_test_models LABELS integration CONCURRENCY TIMEOUT 600)
# Fades around loads and prepareToPlay.
halvora_add_gtest(test_engine_fade SOURCES EngineFadeTests.cpp
    LIBRARIES Halvora halvora_test_models LABELS integration TIMEOUT 300)
# Models that never return, return slowly or fail on every block; threads
# given up on meet the processor's destruction.
halvora_add_gtest(test_engine_stuck_model SOURCES EngineStuckModelTests.cpp
    LIBRARIES Halvora halvora_test_models LABELS integration CONCURRENCY TIMEOUT 300)
# What an idle instance costs and which threads the model library keeps busy
# (thread CPU time); the wake-up hand-over also runs under the thread sanitizer.
halvora_add_gtest(test_engine_idle SOURCES EngineIdleTests.cpp
    LIBRARIES Halvora halvora_test_models LABELS integration CONCURRENCY TIMEOUT 300)
