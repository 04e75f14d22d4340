# A GSS-API library that lacks gss_wrap, for the Kerberos mechanism's tests: the other functions
# forward to the system library.
add_library(kv_gss_stub MODULE ${CMAKE_CURRENT_LIST_DIR}/gss_stub.c)
target_include_directories(kv_gss_stub PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(kv_gss_stub PRIVATE ${CMAKE_DL_LIBS})
target_compile_definitions(kv_tests PRIVATE KV_GSS_STUB_PATH="$<TARGET_FILE:kv_gss_stub>")
add_dependencies(kv_tests kv_gss_stub)
