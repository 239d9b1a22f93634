# The web view bridge: browser component, event hub, state-change stream and the
# Linux web view helper.
halvora_add_gtest(test_webview_bridge SOURCES WebViewBridgeTests.cpp
    LIBRARIES halvora_bridge halvora_test_webview LABELS unit TIMEOUT 60)
# One CTest entry: the loaded-page cases share one view, helper and page for
# their suite, and each case of its own would also start an X server.
halvora_add_gtest(test_webview_window SOURCES WebViewWindowTests.cpp
    LIBRARIES halvora_bridge halvora_test_support LABELS window integration WINDOW ONE_PROCESS TIMEOUT 180)
if(TARGET test_webview_window)
    target_compile_definitions(test_webview_window PRIVATE
        HALVORA_WEBVIEW_FIXTURES="${CMAKE_CURRENT_SOURCE_DIR}/fixtures/webview")
endif()
halvora_add_gtest(test_webview_concurrency SOURCES WebViewConcurrencyTests.cpp
    LIBRARIES halvora_bridge halvora_test_webview LABELS unit CONCURRENCY TIMEOUT 120)
