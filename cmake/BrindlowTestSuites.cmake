# Run after a test program is linked (cmake -P): lists its test cases and
# writes one ctest test per GoogleTest suite to CTEST_FILE, each running the
# suite's cases in one process with --gtest_filter=Suite.*.
#
# Inputs: TEST_EXECUTABLE, CTEST_FILE, WORKING_DIR, TIMEOUT (seconds for a
# suite of one case; each further case adds CASE_TIMEOUT), SKIP_CODE (the
# exit code of a run whose cases were all skipped).

execute_process(
  COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
  WORKING_DIRECTORY "${WORKING_DIR}"
  TIMEOUT 60
  OUTPUT_VARIABLE output
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${TEST_EXECUTABLE} --gtest_list_tests failed (${result}):\n${output}")
endif()

# Suite lines start in column 0 and end with '.', optionally followed by a
# "# TypeParam = ..." comment; case lines are indented.
string(REPLACE ";" "\\;" output "${output}")
string(REPLACE "\n" ";" lines "${output}")
set(suites)
foreach(line IN LISTS lines)
  if(line MATCHES "^[^ #][^ ]*\\.( .*)?$")
    string(REGEX REPLACE "\\.( .*)?$" "" suite "${line}")
    list(APPEND suites "${suite}")
    set(count_${suite} 0)
  elseif(line MATCHES "^  [^ ]" AND suites)
    list(GET suites -1 suite)
    math(EXPR count_${suite} "${count_${suite}} + 1")
  endif()
endforeach()

set(script "")
foreach(suite IN LISTS suites)
  math(EXPR timeout "${TIMEOUT} + (${count_${suite}} - 1) * ${CASE_TIMEOUT}")
  # The number of cases stands in for the run time on a first run, so ctest
  # starts the big suites first instead of ending on one of them; later runs
  # use the times ctest records.
  string(APPEND script
    "add_test([==[${suite}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${suite}.*]==])\n"
    "set_tests_properties([==[${suite}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKING_DIR}]==]"
    " TIMEOUT ${timeout} SKIP_RETURN_CODE ${SKIP_CODE} COST ${count_${suite}})\n")
endforeach()
file(WRITE "${CTEST_FILE}" "${script}")
