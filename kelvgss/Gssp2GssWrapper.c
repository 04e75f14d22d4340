/*
 * Forwards GSS-API calls to functions looked up by name at run time. initialize_function_pointers
 * has to run first; until then every wrapper reports its function as unavailable. The shared state
 * is the set of global pointers, read by the wrappers without a lock. Apart from the null test, a
 * wrapper passes arguments and status through unchanged. The helpers at the end work on the fields
 * of an identifier descriptor for the C++ holders.
 */
#include "kelvgss/Gssp2GssWrapper.h"

#include <dlfcn.h>
#include <stdlib.h>

/* The sizes are taken here, where the packing of the header applies: on 64-bit macOS the
   identifier descriptor takes 4 + 8 = 12 bytes, with natural alignment it takes 16. */
const size_t qjgss_OID_size = sizeof(qjgss_OID_desc);
const size_t qjgss_buffer_size = sizeof(qjgss_buffer_desc);
const size_t qjgss_OID_set_size = sizeof(qjgss_OID_set_desc);
/* Routine error 16 of the GSS-API, shifted into bits 16 to 23 of the major status. */
const uint32_t QJGSS_GSS_S_UNAVAILABLE = 0x00100000u;
const uint32_t QJGSS_ERR_FTN_NOT_AVAIL_FOR_MECH = 0xE1000067u;

qjgss_acquire_cred_fn fp_gss_acquire_cred = NULL;
qjgss_release_cred_fn fp_gss_release_cred = NULL;
qjgss_import_name_fn fp_gss_import_name = NULL;
qjgss_release_name_fn fp_gss_release_name = NULL;
qjgss_wrap_fn fp_gss_wrap = NULL;
qjgss_unwrap_fn fp_gss_unwrap = NULL;
qjgss_init_sec_context_fn fp_gss_init_sec_context = NULL;
qjgss_delete_sec_context_fn fp_gss_delete_sec_context = NULL;
qjgss_release_buffer_fn fp_gss_release_buffer = NULL;

/* dlsym gives null for a name it cannot find, and that null is stored without an error, so a
   library with only some of the functions still serves those. A second call overwrites all nine
   pointers. The library must stay open for as long as the pointers are used. */
void initialize_function_pointers(void* pLibHandle) {
  fp_gss_acquire_cred = (qjgss_acquire_cred_fn)dlsym(pLibHandle, "gss_acquire_cred");
  fp_gss_release_cred = (qjgss_release_cred_fn)dlsym(pLibHandle, "gss_release_cred");
  fp_gss_import_name = (qjgss_import_name_fn)dlsym(pLibHandle, "gss_import_name");
  fp_gss_release_name = (qjgss_release_name_fn)dlsym(pLibHandle, "gss_release_name");
  fp_gss_wrap = (qjgss_wrap_fn)dlsym(pLibHandle, "gss_wrap");
  fp_gss_unwrap = (qjgss_unwrap_fn)dlsym(pLibHandle, "gss_unwrap");
  fp_gss_init_sec_context = (qjgss_init_sec_context_fn)dlsym(pLibHandle, "gss_init_sec_context");
  fp_gss_delete_sec_context = (qjgss_delete_sec_context_fn)dlsym(pLibHandle, "gss_delete_sec_context");
  fp_gss_release_buffer = (qjgss_release_buffer_fn)dlsym(pLibHandle, "gss_release_buffer");
}

/* A missing function reports itself as unavailable and leaves every other argument alone. */
#define QJGSS_UNAVAILABLE(minor_status)                   \
  do {                                                    \
    if ((minor_status) != NULL) {                         \
      *(minor_status) = QJGSS_ERR_FTN_NOT_AVAIL_FOR_MECH; \
    }                                                     \
    return QJGSS_GSS_S_UNAVAILABLE;                       \
  } while (0)

/* The macro returns from the wrapper, so the call below it runs only with a filled pointer. When
   the function is missing, the output handles keep what the caller put there and should be
   initialised beforehand. */
qjgss_uint32 qjgss_acquire_cred_wrapper(qjgss_uint32* minor_status, qjgss_name_t desired_name,
                                        qjgss_uint32 time_req, qjgss_OID_set desired_mechs,
                                        qjgss_cred_usage_t cred_usage, qjgss_cred_id_t* output_cred_handle,
                                        qjgss_OID_set* actual_mechs, qjgss_uint32* time_rec) {
  if (fp_gss_acquire_cred == NULL) QJGSS_UNAVAILABLE(minor_status);
  return fp_gss_acquire_cred(minor_status, desired_name, time_req, desired_mechs, cred_usage,
                             output_cred_handle, actual_mechs, time_rec);
}

/* The handle goes by address so that the library can clear it on release; with the function
   missing it keeps its value. */
qjgss_uint32 qjgss_release_cred_wrapper(qjgss_uint32* minor_status, qjgss_cred_id_t* cred_handle) {
  if (fp_gss_release_cred == NULL) QJGSS_UNAVAILABLE(minor_status);
  return fp_gss_release_cred(minor_status, cred_handle);
}

/* A name obtained here has to be given back through qjgss_release_name_wrapper. */
qjgss_uint32 qjgss_import_name_wrapper(qjgss_uint32* minor_status, qjgss_buffer_t input_name_buffer,
                                       qjgss_OID input_name_type, qjgss_name_t* output_name) {
  if (fp_gss_import_name == NULL) QJGSS_UNAVAILABLE(minor_status);
  return fp_gss_import_name(minor_status, input_name_buffer, input_name_type, output_name);
}

qjgss_uint32 qjgss_release_name_wrapper(qjgss_uint32* minor_status, qjgss_name_t* name) {
  if (fp_gss_release_name == NULL) QJGSS_UNAVAILABLE(minor_status);
  return fp_gss_release_name(minor_status, name);
}

/* The library allocates the output value, so it belongs in a holder with ALLOCTYPE_GSSAPI. */
qjgss_uint32 qjgss_wrap_wrapper(qjgss_uint32* minor_status, qjgss_ctx_id_t context_handle, int conf_req_flag,
                                qjgss_qop_t qop_req, qjgss_buffer_t input_message_buffer, int* conf_state,
                                qjgss_buffer_t output_message_buffer) {
  if (fp_gss_wrap == NULL) QJGSS_UNAVAILABLE(minor_status);
  return fp_gss_wrap(minor_status, context_handle, conf_req_flag, qop_req, input_message_buffer, conf_state,
                     output_message_buffer);
}

/* Here conf_state follows both buffers, whereas in wrap it stands between them. */
qjgss_uint32 qjgss_unwrap_wrapper(qjgss_uint32* minor_status, qjgss_ctx_id_t context_handle,
                                  qjgss_buffer_t input_message_buffer, qjgss_buffer_t output_message_buffer,
                                  int* conf_state, qjgss_qop_t* qop_state) {
  if (fp_gss_unwrap == NULL) QJGSS_UNAVAILABLE(minor_status);
  return fp_gss_unwrap(minor_status, context_handle, input_message_buffer, output_message_buffer, conf_state,
                       qop_state);
}

qjgss_uint32 qjgss_delete_sec_context_wrapper(qjgss_uint32* minor_status, qjgss_ctx_id_t* context_handle,
                                              qjgss_buffer_t output_token) {
  if (fp_gss_delete_sec_context == NULL) QJGSS_UNAVAILABLE(minor_status);
  return fp_gss_delete_sec_context(minor_status, context_handle, output_token);
}

/* Meant for values the library allocated. It releases the value and not the descriptor, which
   qjgssBuffer::Release frees itself. */
qjgss_uint32 qjgss_release_buffer_wrapper(qjgss_uint32* minor_status, qjgss_buffer_t buffer) {
  if (fp_gss_release_buffer == NULL) QJGSS_UNAVAILABLE(minor_status);
  return fp_gss_release_buffer(minor_status, buffer);
}

/* Called again with the same context_handle while the library answers that it needs to continue;
   the handle is null on the first call. */
qjgss_uint32 qjgss_init_sec_context_wrapper(qjgss_uint32* minor_status, qjgss_cred_id_t initiator_cred_handle,
                                            qjgss_ctx_id_t* context_handle, qjgss_name_t target_name,
                                            qjgss_OID mech_type, qjgss_uint32 req_flags, qjgss_uint32 time_req,
                                            qjgss_channel_bindings_t input_chan_bindings,
                                            qjgss_buffer_t input_token, qjgss_OID* actual_mech_type,
                                            qjgss_buffer_t output_token, qjgss_uint32* ret_flags,
                                            qjgss_uint32* time_rec) {
  if (fp_gss_init_sec_context == NULL) QJGSS_UNAVAILABLE(minor_status);
  return fp_gss_init_sec_context(minor_status, initiator_cred_handle, context_handle, target_name, mech_type,
                                 req_flags, time_req, input_chan_bindings, input_token, actual_mech_type,
                                 output_token, ret_flags, time_rec);
}

/* Takes over pElements, which must come from malloc because it is later passed to free. Elements
   already present are not freed, so this is for a fresh descriptor. */
void helper_qjgss_OID_desc_set_elements(qjgss_OID pOid, uint32_t uLength, void* pElements) {
  pOid->length = uLength;
  pOid->elements = pElements;
}

/* Nulling the pointer lets a second call free nothing. The descriptor stays allocated and its
   length keeps the old value. */
void helper_qjgss_OID_desc_free_elements(qjgss_OID pOid) {
  free(pOid->elements);
  pOid->elements = NULL;
}

/* Hands out the descriptor's own pointer, not a copy; it ends with
   helper_qjgss_OID_desc_free_elements. */
void helper_qjgss_OID_desc_get_elements(qjgss_OID pOid, uint32_t* puLength, void** ppElements) {
  *puLength = pOid->length;
  *ppElements = pOid->elements;
}
