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
