# The bundled page: its decoding and messaging code under Node's test runner,
# and a check that the stored change records still match what JUCE writes.
if(NOT HALVORA_CONCURRENCY_TESTS_ONLY)
    find_program(NODE node)
    if(NODE)
        add_test(NAME page_node_tests COMMAND ${NODE} --test ${CMAKE_CURRENT_SOURCE_DIR}/page)
        set_tests_properties(page_node_tests PROPERTIES LABELS unit TIMEOUT 120)
    else()
        message(STATUS "node not found: the page's tests are not registered")
    endif()

    halvora_add_code_executable(page_sync_fixture_gen SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/page/SyncFixtureGenerator.cpp)
    add_test(NAME page_sync_fixture_current
             COMMAND page_sync_fixture_gen --check ${CMAKE_CURRENT_SOURCE_DIR}/page/fixtures/sync-records.json)
    set_tests_properties(page_sync_fixture_current PROPERTIES LABELS unit TIMEOUT 60)
endif()
