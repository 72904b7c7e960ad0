# Registers a GoogleTest program with CTest as one test that runs the whole program, so that
# state one test leaves behind meets every later one, as it does when the program is run by
# hand. Its labels are those of its suites, listed after each build of the program.
#
# Included by tests/CMakeLists.txt; run in script mode (cmake -P) by the program's post-build
# step to write the CTest file.

if(CMAKE_SCRIPT_MODE_FILE)
  cmake_minimum_required(VERSION 3.25)
  execute_process(COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
    OUTPUT_VARIABLE listing ERROR_VARIABLE listing_errors RESULT_VARIABLE listed TIMEOUT 60)
  if(NOT listed EQUAL 0)
    file(REMOVE "${CTEST_FILE}")
    message(FATAL_ERROR "Listing the tests of ${TEST_EXECUTABLE} failed (${listed}):\n${listing}${listing_errors}")
  endif()
  string(REPLACE ";" "\\;" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(labels "")
  foreach(line IN LISTS lines)
    # Suites start in the first column and end with "." (a typed suite adds "  # TypeParam = …").
    if(NOT line MATCHES "^([^ ]+)\\.($|  #)")
      continue()
    endif()
    set(suite "${CMAKE_MATCH_1}")
    if(suite MATCHES "^(Gl|GL)")
      list(APPEND labels gl)
    elseif(suite MATCHES "^X11")
      list(APPEND labels x11)
    elseif(suite MATCHES "^(E2e|E2E)")
      list(APPEND labels e2e)
    else()
      list(APPEND labels unit)
    endif()
  endforeach()
  if(NOT labels)
    file(REMOVE "${CTEST_FILE}")
    message(FATAL_ERROR "${TEST_EXECUTABLE} lists no test suite:\n${listing}")
  endif()
  list(REMOVE_DUPLICATES labels)
  list(SORT labels)
  set(script "add_test([==[${TEST_NAME}]==] [==[${TEST_EXECUTABLE}]==])\n")
  string(APPEND script "set_tests_properties([==[${TEST_NAME}]==] PROPERTIES LABELS [==[${labels}]==] TIMEOUT ${TEST_TIMEOUT} ENVIRONMENT [==[${TEST_ENVIRONMENT}]==]")
  # Every copy of the program listens on the legacy channel's fixed IPC path: one at a time.
  if("e2e" IN_LIST labels)
    string(APPEND script " RESOURCE_LOCK legacy_ipc")
  endif()
  string(APPEND script ")\n")
  file(WRITE "${CTEST_FILE}" "${script}")
  return()
endif()

set(KAVRIN_TEST_PROGRAM_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

# kavrin_add_test_program(<target> NAME <test name> TIMEOUT <seconds> ENVIRONMENT <VAR=value>)
function(kavrin_add_test_program target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "NAME;TIMEOUT;ENVIRONMENT" "")
  set(ctest_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_tests.cmake")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D "TEST_EXECUTABLE=$<TARGET_FILE:${target}>" -D "TEST_NAME=${arg_NAME}"
      -D "TEST_TIMEOUT=${arg_TIMEOUT}" -D "TEST_ENVIRONMENT=${arg_ENVIRONMENT}" -D "CTEST_FILE=${ctest_file}"
      -P ${KAVRIN_TEST_PROGRAM_SCRIPT}
    BYPRODUCTS ${ctest_file}
    VERBATIM)
  # A program not built yet shows up as a failing test instead of vanishing from the run.
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake")
  file(WRITE ${include_file}
    "if(EXISTS [==[${ctest_file}]==])\n"
    "  include([==[${ctest_file}]==])\n"
    "else()\n"
    "  add_test([==[${target}_NOT_BUILT]==] [==[${target}_NOT_BUILT]==])\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
