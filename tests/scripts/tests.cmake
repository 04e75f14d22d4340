# The include-order check that the test command runs over the sources.
add_test(NAME scripts.check_layers
         COMMAND ${KV_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/check_layers_test.py
                 ${CMAKE_SOURCE_DIR}/scripts/check-layers ${CMAKE_SOURCE_DIR})
