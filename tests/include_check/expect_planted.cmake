# Runs the include check on the planted tree: it must fail and print exactly
# these findings, one for each planted fault and none for the includes the
# tree allows (a module's own internal headers, from its sources, its tests
# and the benchmarks; tests/api on the transport's; a public header's leak
# the known-leak list names). A public header leaks an internal one
# directly or through another public header.
execute_process(COMMAND ${PYTHON} ${SCRIPT} ${FIXTURE}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${out}${err}")
if(NOT rc EQUAL 1)
  message(FATAL_ERROR "check-includes exited with ${rc}, want 1")
endif()
set(want
  "src/api/handlers.cc:4: \"api/http/internal/worker_pool.h\" is internal to api/http"
  "src/api/handlers.cc:5: api may not include storage (\"core/storage/vector_store.h\")"
  "src/api/server.h:5: public header includes internal \"api/internal/answers.h\""
  "src/api/grpc/vector_service.cc:3: grpc may not include api (\"api/server.h\")"
  "src/base/strings.h:4: base may not include vector (\"vector/distance.h\")"
  "src/base/strings.h:4: public header pulls in internal \"vector/internal/kernels.h\" through \"vector/distance.h\""
  "src/cluster/member.cc: in no unit of the module table"
  "src/core/service/search.cc:4: \"../storage/internal/mapped_file.h\" is internal to core/storage"
  "src/core/storage/vector_store.h:3: public header includes internal \"core/storage/internal/mapped_file.h\""
  "src/node/node.cc:2: \"core/storage/internal/mapped_file.h\" is internal to core/storage"
  "src/node/node.cc:4: node may not include api (\"api/server.h\")"
  "src/vector/distance.h:5: public header includes internal \"vector/internal/kernels.h\""
  "tests/common/helpers.h:4: \"api/internal/answers.h\" is internal to api"
  "tests/service/search_test.cc:2: \"core/storage/internal/mapped_file.h\" is internal to core/storage"
  "src/api/server.h: no longer includes \"api/internal/middleware.h\": drop it from KNOWN_LEAKS"
  "src/index/ann/ivf/ivf_index.h:4: ann folders: include not allowed: ivf -> graph")
string(REPLACE ";" "\n" want_text "${want}")
string(STRIP "${out}" got_text)
if(NOT got_text STREQUAL want_text)
  message(FATAL_ERROR "check-includes printed\n${got_text}\nwant\n${want_text}")
endif()
