# Helpers shared by tests, benchmarks, tools and fuzzers.

find_package(GTest REQUIRED)
include(GoogleTest)

# gtest's main with one JUCE initialisation, for every test program.
set(HALVORA_TEST_MAIN ${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures/TestMain.cpp)

set(HALVORA_RUN_WITH_HOME ${CMAKE_CURRENT_SOURCE_DIR}/tests/run_with_home.sh)

# Test support (tests/fixtures), shared by tests, benchmarks and fuzzers and
# never linked into a shipped target.
set(_fixtures ${PROJECT_SOURCE_DIR}/tests/fixtures)
# Their headers ("fixtures/...", "PageTestSupport.h").
add_library(halvora_test_support INTERFACE)
target_include_directories(halvora_test_support INTERFACE ${PROJECT_SOURCE_DIR}/tests)

# Test models written at test time: the writers (libtorch alone, for programs
# that host the built bundle), and with them the plug-in's models folder.
add_library(halvora_test_model_writers STATIC ${_fixtures}/TestModels.cpp)
target_link_libraries(halvora_test_model_writers PUBLIC halvora_test_support ${TORCH_LIBRARIES})
add_library(halvora_test_models STATIC ${_fixtures}/TestModelsFolder.cpp)
target_link_libraries(halvora_test_models PUBLIC halvora_test_model_writers halvora_core)

# A web view back-end without a view, playing the page's part.
add_library(halvora_test_webview STATIC ${_fixtures}/RecordingWebViewBackend.cpp)
target_link_libraries(halvora_test_webview PUBLIC halvora_test_support halvora_bridge)

# An executable of the project's code: links the given layers (or Halvora, the
# plug-in's shared code, for programs that test the processor or editor) and
# JUCE once: from the shared code when Halvora is among them, else halvora_juce.
#   halvora_add_code_executable(name SOURCES ... LIBRARIES ...)
function(halvora_add_code_executable name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBRARIES" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_compile_options(${name} PRIVATE -Wall -Wextra -Wno-unused-parameter)
    target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES})
    if(NOT Halvora IN_LIST ARG_LIBRARIES)
        target_link_libraries(${name} PRIVATE halvora_juce)
    endif()
    target_link_libraries(${name} PRIVATE Threads::Threads)
endfunction()

# A GoogleTest program whose cases CTest runs one by one, each in a fresh HOME
# (the data folder is fixed when the module loads), and under Xvfb with WINDOW.
# Case discovery runs just before the tests, under the same launcher.
# A program registered with CONCURRENCY is also built for the thread-sanitizer
# run (HALVORA_CONCURRENCY_TESTS_ONLY), which builds nothing else. ONE_PROCESS
# keeps the program as one CTest entry.
#   halvora_add_gtest(name SOURCES ... LIBRARIES ... [LABELS ...] [WINDOW]
#                     [CONCURRENCY] [ONE_PROCESS] [TIMEOUT s] [ARGS ...] [ENVIRONMENT ...])
set(_halvora_gtest_options WINDOW CONCURRENCY ONE_PROCESS WEBVIEW_HELPER)
set(_halvora_gtest_lists SOURCES LABELS LIBRARIES ARGS ENVIRONMENT)
function(halvora_add_gtest name)
    cmake_parse_arguments(ARG "${_halvora_gtest_options}" "TIMEOUT" "${_halvora_gtest_lists}" ${ARGN})
    if(HALVORA_CONCURRENCY_TESTS_ONLY AND NOT ARG_CONCURRENCY)
        return()
    endif()
    halvora_add_code_executable(${name}
        SOURCES ${ARG_SOURCES} ${HALVORA_TEST_MAIN}
        LIBRARIES GTest::gtest halvora_test_support ${ARG_LIBRARIES})
    # Test programs are not inside the bundle: tell the web view where its helper is.
    halvora_register_gtest(${name} ${ARGN} WEBVIEW_HELPER)
endfunction()

# Registers a GoogleTest program built elsewhere (halvora_add_gtest's options
# after the target; SOURCES and LIBRARIES are ignored). WEBVIEW_HELPER points the
# web view at the helper built beside the program.
function(halvora_register_gtest name)
    cmake_parse_arguments(ARG "${_halvora_gtest_options}" "TIMEOUT" "${_halvora_gtest_lists}" ${ARGN})
    set(_labels ${ARG_LABELS})
    if(ARG_CONCURRENCY)
        list(APPEND _labels concurrency)
    endif()
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 600)
    endif()
    set(_launcher ${HALVORA_RUN_WITH_HOME})
    if(ARG_WINDOW)
        list(APPEND _launcher --xvfb)
    endif()
    set(_environment ${ARG_ENVIRONMENT})
    if(ARG_WEBVIEW_HELPER AND TARGET halvora_webview_host)
        add_dependencies(${name} halvora_webview_host)
        list(APPEND _environment "HALVORA_WEBVIEW_HOST=$<TARGET_FILE:halvora_webview_host>")
    endif()

    if(ARG_ONE_PROCESS)
        add_test(NAME ${name} COMMAND ${_launcher} $<TARGET_FILE:${name}> ${ARG_ARGS})
        set_tests_properties(${name} PROPERTIES LABELS "${_labels}" TIMEOUT ${ARG_TIMEOUT})
        if(_environment)
            set_property(TEST ${name} PROPERTY ENVIRONMENT "${_environment}")
        endif()
        return()
    endif()

    # Labels, time-out and environment of every case, set where CTest reads the
    # cases (gtest_discover_tests' PROPERTIES would split list values).
    set(_properties_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake)
    file(GENERATE OUTPUT ${_properties_file} CONTENT
"foreach(_case IN LISTS ${name}_TESTS)
    set_tests_properties(\"\${_case}\" PROPERTIES
        LABELS [==[${_labels}]==] TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT [==[${_environment}]==])
endforeach()
")
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${_launcher}")
    gtest_discover_tests(${name}
        TEST_PREFIX "${name}."
        TEST_LIST ${name}_TESTS
        EXTRA_ARGS ${ARG_ARGS}
        DISCOVERY_MODE PRE_TEST
        DISCOVERY_TIMEOUT 120)
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_properties_file})
endfunction()
