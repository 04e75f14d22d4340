# The C interface as a host sees it: Python's ctypes loads the shared library and calls it.
# A ThreadSanitizer library cannot be loaded into an uninstrumented host, so hosts run only in
# the other builds.
if(KV_TSAN)
  return()
endif()
set(KV_HOST_ENV "")
if(KV_SANITIZE)
  # An instrumented library needs the sanitizer runtime loaded first in an uninstrumented host.
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
                  OUTPUT_VARIABLE KV_LIBASAN OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(KV_HOST_ENV "LD_PRELOAD=${KV_LIBASAN}" "ASAN_OPTIONS=detect_leaks=0")
endif()
add_test(NAME bridge.host_smoke
         COMMAND ${CMAKE_COMMAND} -E env ${KV_HOST_ENV}
                 ${KV_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/host_smoke.py $<TARGET_FILE:kelvorinsql>)
set_tests_properties(bridge.host_smoke PROPERTIES TIMEOUT 60)

# A connection's life through the C interface against the protocol test server.
add_test(NAME bridge.host_lifecycle
         COMMAND ${CMAKE_COMMAND} -E env ${KV_HOST_ENV}
                 ${KV_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/host_lifecycle.py $<TARGET_FILE:kelvorinsql>)
set_tests_properties(bridge.host_lifecycle PROPERTIES TIMEOUT 180)

# Requests, metadata, rows, next result and close through the C interface against the test server.
add_test(NAME bridge.host_requests
         COMMAND ${CMAKE_COMMAND} -E env ${KV_HOST_ENV}
                 ${KV_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/host_requests.py $<TARGET_FILE:kelvorinsql>)
set_tests_properties(bridge.host_requests PROPERTIES TIMEOUT 180)

# A query from each real host the bindings serve: Node.js through koffi (with the asynchronous
# request), R through .C calls, and a Rust program linked against the library. A host whose tool
# is missing is skipped; scripts/test installs them all and sets KV_REQUIRE_HOSTS=1.
find_program(KV_NODE node)
find_program(KV_RSCRIPT Rscript)
find_program(KV_RUSTC rustc PATHS /usr/bin NO_DEFAULT_PATH)  # Debian's compiler first
if(NOT KV_RUSTC)
  find_program(KV_RUSTC rustc)
endif()
foreach(host node r rust)
  if(host STREQUAL "node")
    set(tool ${KV_NODE})
  elseif(host STREQUAL "r")
    set(tool ${KV_RSCRIPT})
  else()
    set(tool ${KV_RUSTC})
  endif()
  add_test(NAME bridge.host_${host}
           COMMAND ${CMAKE_COMMAND} -E env ${KV_HOST_ENV}
                   ${KV_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/host_query.py ${host}
                   $<TARGET_FILE:kelvorinsql> "${tool}" ${CMAKE_BINARY_DIR}/host-${host})
  set_tests_properties(bridge.host_${host} PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
endforeach()
