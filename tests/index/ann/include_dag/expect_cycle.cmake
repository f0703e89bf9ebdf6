# Runs the include check on the fixture tree with a planted cycle
# (graph -> format -> graph): it must fail and name both the edge that is
# not allowed and the cycle.
execute_process(COMMAND ${PYTHON} ${SCRIPT} ${FIXTURE}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${out}${err}")
if(NOT rc EQUAL 1)
  message(FATAL_ERROR "check-include-dag exited with ${rc}, want 1")
endif()
foreach(want "include not allowed: graph -> format (graph/graph_index.h:6)"
             "cycle: format -> graph -> format")
  string(FIND "${out}" "${want}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "missing from the output: ${want}")
  endif()
endforeach()
