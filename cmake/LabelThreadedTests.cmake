# Run by ctest after a test binary's discovered tests are added: a test of a suite that
# one of the binary's sources declares with NV_THREADED_SUITE(Suite), or a test declared
# with NV_THREADED_TEST(Suite, Test), gets the label "threaded". Reading the sources here
# keeps a new declaration from needing a configure.
# In: NV_LABEL_SOURCES (the binary's sources), NV_LABEL_TESTS (its ctest names).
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
foreach(_nv_test IN LISTS NV_LABEL_TESTS)
  foreach(_nv_pattern IN LISTS _nv_patterns)
    if(_nv_test MATCHES "${_nv_pattern}")
      set_tests_properties("${_nv_test}" PROPERTIES LABELS threaded)
      break()
    endif()
  endforeach()
endforeach()
