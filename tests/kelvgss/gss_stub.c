/* A GSS-API library for tests that lacks gss_wrap: the other eight functions forward to the
 * system library. */
#include <dlfcn.h>
#include <stddef.h>

#include "kelvgss/Gssp2GssWrapper.h"

/* Exports a function even when the build hides symbols by default, so that dlsym can find it in
   this library. */
#define STUB_API __attribute__((visibility("default")))

/* Looks up a function of the system library by name. The handle is kept between calls, so the
   library is opened once; after a failed open it stays NULL and the next call tries again. */
static void* systemFunction(const char* pcName) {
  static void* pHandle = NULL;
  /* RTLD_LOCAL keeps the system library's symbols, its gss_wrap among them, out of the global
     scope. RTLD_NOW resolves its functions at once, so an unresolved one fails here and not in a
     later call. */
  if (pHandle == NULL) pHandle = dlopen("libgssapi_krb5.so.2", RTLD_NOW | RTLD_LOCAL);
  /* The search must go through this handle: the stub defines the same names itself, and a lookup
     in the global scope could lead back to it. */
  return pHandle != NULL ? dlsym(pHandle, pcName) : NULL;
}

STUB_API qjgss_uint32 gss_acquire_cred(qjgss_uint32* minor_status, qjgss_name_t desired_name, qjgss_uint32 time_req,
                                       qjgss_OID_set desired_mechs, qjgss_cred_usage_t cred_usage,
                                       qjgss_cred_id_t* output_cred_handle, qjgss_OID_set* actual_mechs,
                                       qjgss_uint32* time_rec) {
  /* dlsym gives a plain pointer, so the cast supplies the signature; it has to match the function
     named in the string, as the compiler cannot check that pairing. */
  return ((qjgss_acquire_cred_fn)systemFunction("gss_acquire_cred"))(
      minor_status, desired_name, time_req, desired_mechs, cred_usage, output_cred_handle, actual_mechs, time_rec);
}

STUB_API qjgss_uint32 gss_release_cred(qjgss_uint32* minor_status, qjgss_cred_id_t* cred_handle) {
  return ((qjgss_release_cred_fn)systemFunction("gss_release_cred"))(minor_status, cred_handle);
}

/* The name written to output_name belongs to the system library and goes back to it through
   gss_release_name. */
STUB_API qjgss_uint32 gss_import_name(qjgss_uint32* minor_status, qjgss_buffer_t input_name_buffer,
                                      qjgss_OID input_name_type, qjgss_name_t* output_name) {
  return ((qjgss_import_name_fn)systemFunction("gss_import_name"))(minor_status, input_name_buffer,
                                                                   input_name_type, output_name);
}

STUB_API qjgss_uint32 gss_release_name(qjgss_uint32* minor_status, qjgss_name_t* name) {
  return ((qjgss_release_name_fn)systemFunction("gss_release_name"))(minor_status, name);
}

/* The system library allocates the output message, so the caller frees it with gss_release_buffer,
   which forwards to the same library. */
STUB_API qjgss_uint32 gss_unwrap(qjgss_uint32* minor_status, qjgss_ctx_id_t context_handle,
                                 qjgss_buffer_t input_message_buffer, qjgss_buffer_t output_message_buffer,
                                 int* conf_state, qjgss_qop_t* qop_state) {
  return ((qjgss_unwrap_fn)systemFunction("gss_unwrap"))(minor_status, context_handle, input_message_buffer,
                                                         output_message_buffer, conf_state, qop_state);
}

/* The context handle is passed on by address, because the system library creates the context on
   the first call and needs the same handle for each further token. */
STUB_API qjgss_uint32 gss_init_sec_context(qjgss_uint32* minor_status, qjgss_cred_id_t initiator_cred_handle,
                                           qjgss_ctx_id_t* context_handle, qjgss_name_t target_name,
                                           qjgss_OID mech_type, qjgss_uint32 req_flags, qjgss_uint32 time_req,
                                           qjgss_channel_bindings_t input_chan_bindings, qjgss_buffer_t input_token,
                                           qjgss_OID* actual_mech_type, qjgss_buffer_t output_token,
                                           qjgss_uint32* ret_flags, qjgss_uint32* time_rec) {
  return ((qjgss_init_sec_context_fn)systemFunction("gss_init_sec_context"))(
      minor_status, initiator_cred_handle, context_handle, target_name, mech_type, req_flags, time_req,
      input_chan_bindings, input_token, actual_mech_type, output_token, ret_flags, time_rec);
}

STUB_API qjgss_uint32 gss_delete_sec_context(qjgss_uint32* minor_status, qjgss_ctx_id_t* context_handle,
                                             qjgss_buffer_t output_token) {
  return ((qjgss_delete_sec_context_fn)systemFunction("gss_delete_sec_context"))(minor_status, context_handle,
                                                                                 output_token);
}

/* Forwarded and not done with free here, so that the memory returns to the library that allocated
   it. */
STUB_API qjgss_uint32 gss_release_buffer(qjgss_uint32* minor_status, qjgss_buffer_t buffer) {
  return ((qjgss_release_buffer_fn)systemFunction("gss_release_buffer"))(minor_status, buffer);
}
