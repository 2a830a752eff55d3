# Run by ctest (which knows only the plain add_test form) for each test binary: lists
# the binary's tests and adds them as ctest tests. Under the sanitizers a test process
# costs a few tenths of a second before its first test runs, and most tests take less
# than that, so the short tests of a suite run together in one process; a test known to
# be slow (tests/test-costs.txt) keeps a process of its own, so that ctest can start it
# early and beside the others.
#
# A test of a suite declared with NV_THREADED_SUITE(Suite), or declared with
# NV_THREADED_TEST(Suite, Test), in one of the binary's sources gets the label
# "threaded" (the thread sanitizer's tree runs only those); the declarations are read
# here, so a new one counts without configuring again.
#
# In: NV_TEST_BINARY, NV_TEST_TARGET, NV_LABEL_SOURCES (the binary's sources),
# NV_COST_FILE and NV_COST_COLUMN (this tree's column of seconds in it), NV_SKIP_STATUS
# (tests/tools/skip-status.sh).

# Tests of at least this many seconds in this tree run alone.
set(_nv_alone_seconds 1.0)

execute_process(COMMAND "${NV_TEST_BINARY}" --gtest_list_tests
  OUTPUT_VARIABLE _nv_listing RESULT_VARIABLE _nv_status ERROR_VARIABLE _nv_error TIMEOUT 120)
if(NOT _nv_status EQUAL 0)
  # Shown as a failing test rather than as a binary with no tests.
  add_test("${NV_TEST_TARGET}.ListsItsTests" "${NV_TEST_BINARY}" --gtest_list_tests)
  return()
endif()

# Declarations of threaded tests.
set(_nv_patterns)
foreach(_nv_src IN LISTS NV_LABEL_SOURCES)
  if(NOT EXISTS "${_nv_src}")
    continue()
  endif()
  file(STRINGS "${_nv_src}" _nv_lines REGEX "^NV_THREADED_(SUITE|TEST)\\(")
  foreach(_nv_line IN LISTS _nv_lines)
    if(_nv_line MATCHES "^NV_THREADED_SUITE\\(([A-Za-z0-9_]+)\\)")
      # "Suite.Test", "Prefix/Suite.Test/0" and "Suite/0.Test" all belong to Suite.
      list(APPEND _nv_patterns "(^|/)${CMAKE_MATCH_1}(/[0-9]+)?[.]")
    elseif(_nv_line MATCHES "^NV_THREADED_TEST\\(([A-Za-z0-9_]+), *([A-Za-z0-9_]+)\\)")
      list(APPEND _nv_patterns "(^|/)${CMAKE_MATCH_1}(/[0-9]+)?[.]${CMAKE_MATCH_2}(/|$)")
    endif()
  endforeach()
endforeach()

# Measured seconds of the slow tests.
include(${CMAKE_CURRENT_LIST_DIR}/TestCosts.cmake)
nv_read_test_costs("${NV_COST_FILE}" ${NV_COST_COLUMN})

# The listing: "Suite." lines, then "  Test" lines; comments (parameter values) go first,
# they may hold any character.
string(REGEX REPLACE "[ ]+#[^\n]*" "" _nv_listing "${_nv_listing}")
string(REPLACE ";" "" _nv_listing "${_nv_listing}")
string(REPLACE "\n" ";" _nv_listing "${_nv_listing}")
set(_nv_suite "")
set(_nv_groups)
foreach(_nv_line IN LISTS _nv_listing)
  if(_nv_line MATCHES "^([^ ]+)[.]$")
    set(_nv_suite "${CMAKE_MATCH_1}")
    continue()
  endif()
  if(NOT _nv_line MATCHES "^  ([^ ]+)$" OR _nv_suite STREQUAL "")
    continue()
  endif()
  set(_nv_test "${CMAKE_MATCH_1}")
  if(_nv_test MATCHES "^DISABLED_" OR _nv_suite MATCHES "(^|/)DISABLED_")
    continue()
  endif()
  set(_nv_name "${_nv_suite}.${_nv_test}")
  set(_nv_threaded FALSE)
  foreach(_nv_pattern IN LISTS _nv_patterns)
    if(_nv_name MATCHES "${_nv_pattern}")
      set(_nv_threaded TRUE)
      break()
    endif()
  endforeach()
  set(_nv_cost 0)
  if(DEFINED "_nv_cost_of_${_nv_name}")
    set(_nv_cost "${_nv_cost_of_${_nv_name}}")
  endif()
  # A slow test is a group of its own; the rest go by suite, the threaded ones apart
  # from the others. Variables outlive this file (every binary's list runs in one
  # scope): keys name the binary.
  if(_nv_cost GREATER_EQUAL _nv_alone_seconds)
    string(MAKE_C_IDENTIFIER "${NV_TEST_TARGET}_${_nv_name}" _nv_key)
    set(_nv_key "${_nv_key}_alone")
  else()
    string(MAKE_C_IDENTIFIER "${NV_TEST_TARGET}_${_nv_suite}" _nv_key)
    if(_nv_threaded)
      set(_nv_key "${_nv_key}_threaded")
    endif()
    # A group's seconds are kept as "Suite.+" (the cost file's "Suite.*").
    set(_nv_cost 0)
    if(DEFINED "_nv_cost_of_${_nv_suite}.+")
      set(_nv_cost "${_nv_cost_of_${_nv_suite}.+}")
    endif()
  endif()
  if(NOT DEFINED "_nv_group_${_nv_key}")
    list(APPEND _nv_groups "${_nv_key}")
    set("_nv_group_${_nv_key}")
    set("_nv_suite_${_nv_key}" "${_nv_suite}")
    set("_nv_threaded_${_nv_key}" ${_nv_threaded})
    set("_nv_cost_${_nv_key}" "${_nv_cost}")
  endif()
  list(APPEND "_nv_group_${_nv_key}" "${_nv_name}")
endforeach()

foreach(_nv_key IN LISTS _nv_groups)
  set(_nv_members ${_nv_group_${_nv_key}})
  list(LENGTH _nv_members _nv_count)
  if(_nv_count EQUAL 1)
    set(_nv_name "${_nv_members}")
  elseif(_nv_threaded_${_nv_key})
    set(_nv_name "${_nv_suite_${_nv_key}}.* (${_nv_count} threaded tests of ${NV_TEST_TARGET})")
  else()
    set(_nv_name "${_nv_suite_${_nv_key}}.* (${_nv_count} tests of ${NV_TEST_TARGET})")
  endif()
  list(JOIN _nv_members ":" _nv_filter)
  # Only a test alone may be reported skipped: in a group the line would hide the others.
  # It is skipped when its binary succeeded and said so (NV_SKIP_STATUS): a skip line
  # alone would also hide a failure after it.
  if(_nv_count EQUAL 1)
    add_test("${_nv_name}" sh "${NV_SKIP_STATUS}" "${NV_TEST_BINARY}" "--gtest_filter=${_nv_filter}")
    set_tests_properties("${_nv_name}" PROPERTIES SKIP_RETURN_CODE 77)
  else()
    add_test("${_nv_name}" "${NV_TEST_BINARY}" "--gtest_filter=${_nv_filter}")
  endif()
  set_tests_properties("${_nv_name}" PROPERTIES TIMEOUT 600 COST "${_nv_cost_${_nv_key}}")
  if(_nv_threaded_${_nv_key})
    set_tests_properties("${_nv_name}" PROPERTIES LABELS threaded)
  endif()
endforeach()
