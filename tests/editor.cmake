# The editor: its page and the processor behind it.
halvora_add_gtest(test_editor SOURCES EditorTests.cpp
    LIBRARIES Halvora halvora_test_webview LABELS unit)
# Listener changes against the model-loading thread.
halvora_add_gtest(test_editor_concurrency SOURCES EditorConcurrencyTests.cpp
    LIBRARIES Halvora halvora_test_webview halvora_test_models LABELS integration CONCURRENCY TIMEOUT 300)
