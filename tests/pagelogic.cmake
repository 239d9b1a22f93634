# Logic behind the page's requests: files, parameters, model path, system browser, metadata.
if(NOT HALVORA_CONCURRENCY_TESTS_ONLY)
    halvora_add_gtest(test_page_requests
        SOURCES
            ${CMAKE_CURRENT_LIST_DIR}/PathConfinementTests.cpp
            ${CMAKE_CURRENT_LIST_DIR}/PageFileRequestTests.cpp
            ${CMAKE_CURRENT_LIST_DIR}/PageParameterRequestTests.cpp
            ${CMAKE_CURRENT_LIST_DIR}/PageBrowserTests.cpp
        LABELS unit
        TIMEOUT 120)
endif()

halvora_add_gtest(test_page_requests_concurrency
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/PageConcurrencyTests.cpp
    LABELS "unit;concurrency"
    TIMEOUT 120)
