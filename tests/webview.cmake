# Web view bridge: browser component, event hub, state-change stream and the
# Linux web view helper.

set(HALVORA_WEBVIEW_FIXTURES ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/webview)

if(NOT HALVORA_CONCURRENCY_TESTS_ONLY)
    halvora_add_gtest(test_webview_bridge SOURCES WebViewBridgeTests.cpp LABELS unit TIMEOUT 60)

    halvora_add_gtest(test_webview_window SOURCES WebViewWindowTests.cpp LABELS "window;integration"
        WINDOW TIMEOUT 180)
    target_compile_definitions(test_webview_window PRIVATE
        HALVORA_WEBVIEW_FIXTURES="${HALVORA_WEBVIEW_FIXTURES}")
endif()

halvora_add_gtest(test_webview_concurrency SOURCES WebViewConcurrencyTests.cpp
    LABELS "unit;concurrency" TIMEOUT 120)
