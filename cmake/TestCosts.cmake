# The measured seconds of the slow tests (tests/test-costs.txt, written by
# scripts/test-costs.py): for every line of the file, _nv_cost_of_NAME is set to the
# seconds in the given column (1 release, 2 ASan+UBSan, 3 TSan). A group's "Suite.*"
# is kept as "Suite.+": a variable reference takes no "*". A macro, so that the
# variables land in the caller's scope.
macro(nv_read_test_costs _nv_cost_file _nv_cost_column)
  if(NOT "${_nv_cost_file}" STREQUAL "" AND EXISTS "${_nv_cost_file}")
    file(STRINGS "${_nv_cost_file}" _nv_cost_lines REGEX "^[^#]")
    foreach(_nv_line IN LISTS _nv_cost_lines)
      string(REGEX REPLACE " +" ";" _nv_fields "${_nv_line}")
      list(LENGTH _nv_fields _nv_count)
      if(_nv_count GREATER ${_nv_cost_column})
        list(GET _nv_fields 0 _nv_name)
        string(REPLACE "*" "+" _nv_name "${_nv_name}")
        list(GET _nv_fields ${_nv_cost_column} _nv_cost)
        set("_nv_cost_of_${_nv_name}" "${_nv_cost}")
      endif()
    endforeach()
  endif()
endmacro()
