# The page: its own decoding and messaging code under Node's test runner, a
# check that the stored change records still match what JUCE writes, and the
# plug-in's answers to its requests (files, parameters, model path, system
# browser, metadata).
if(NOT HALVORA_CONCURRENCY_TESTS_ONLY)
    find_program(NODE node)
    if(NODE)
        add_test(NAME page_node_tests COMMAND ${NODE} --test ${CMAKE_CURRENT_SOURCE_DIR}/page)
        set_tests_properties(page_node_tests PROPERTIES LABELS unit TIMEOUT 120)
    else()
        message(STATUS "node not found: the page's tests are not registered")
    endif()

    halvora_add_code_executable(page_sync_fixture_gen
        SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/page/SyncFixtureGenerator.cpp
        LIBRARIES halvora_juce_config)
    add_test(NAME page_sync_fixture_current
             COMMAND page_sync_fixture_gen --check ${CMAKE_CURRENT_SOURCE_DIR}/page/fixtures/sync-records.json)
    set_tests_properties(page_sync_fixture_current PROPERTIES LABELS unit TIMEOUT 60)
endif()

halvora_add_gtest(test_page_requests
    SOURCES PageFileRequestTests.cpp PageBrowserTests.cpp
    LIBRARIES halvora_bridge halvora_test_support LABELS unit TIMEOUT 120)
halvora_add_gtest(test_page_parameter_requests SOURCES PageParameterRequestTests.cpp
    LIBRARIES Halvora halvora_test_support LABELS unit TIMEOUT 120)
halvora_add_gtest(test_page_requests_concurrency SOURCES PageConcurrencyTests.cpp
    LIBRARIES Halvora halvora_test_support LABELS unit CONCURRENCY TIMEOUT 120)
