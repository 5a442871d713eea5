# Run by ctest after the test programs' discovered tests are read: labels
# "threaded" the tests that VEX_THREADED_TESTS ("program=filter" entries, see
# tests/CMakeLists.txt) names, and stops ctest when an entry names none.
foreach(entry IN LISTS VEX_THREADED_TESTS)
  string(FIND "${entry}" "=" at)
  string(SUBSTRING "${entry}" 0 ${at} program)
  math(EXPR at "${at} + 1")
  string(SUBSTRING "${entry}" ${at} -1 filter)
  # A program that is not built has no list; ctest reports it as NOT_BUILT.
  if(NOT DEFINED ${program}_TESTS)
    continue()
  endif()
  # Test names hold letters, digits, '_', '/' and '.'; '*' stands for any text.
  string(REPLACE "." "\\." pattern "${filter}")
  string(REPLACE "*" ".*" pattern "${pattern}")
  set(matched FALSE)
  foreach(test IN LISTS ${program}_TESTS)
    if(test MATCHES "^${pattern}$")
      set_tests_properties("${test}" PROPERTIES LABELS threaded)
      set(matched TRUE)
    endif()
  endforeach()
  if(NOT matched)
    message(FATAL_ERROR "The threaded test entry \"${filter}\" of ${program} in tests/CMakeLists.txt "
                        "names no test (renamed or removed?): update the entry.")
  endif()
endforeach()
