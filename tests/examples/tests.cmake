# The README's example as a user builds it: the library installed with `cmake --install`, the
# example compiled with `pkg-config --cflags --libs kelvorinsql`, and run against the demo
# database; its output must be the one the README shows. Like the host tests, it loads the
# library into a program of its own, so it runs only outside the ThreadSanitizer build.
if(KV_TSAN)
  return()
endif()
set(KV_EXAMPLE_FLAGS "")
if(KV_SANITIZE)
  # The instrumented library needs its runtime in the program too.
  set(KV_EXAMPLE_FLAGS "-fsanitize=address,undefined")
endif()
add_test(NAME examples.select
         COMMAND ${KV_PYTHON} ${CMAKE_SOURCE_DIR}/scripts/run-example ${CMAKE_BINARY_DIR}
                 --cc ${CMAKE_C_COMPILER} "--cflags=${KV_EXAMPLE_FLAGS}"
                 --expect ${CMAKE_SOURCE_DIR}/examples/select.out)
set_tests_properties(examples.select PROPERTIES TIMEOUT 300)
