/* The small C part through which the Kerberos mechanism calls the system GSS-API library. The
 * library is opened at run time, never linked: nine function pointers are filled from it, and each
 * wrapper calls through its pointer or, when the library lacks the function, fails cleanly.
 *
 * The descriptor types below are written from the C bindings of RFC 2744 and keep their field
 * order and layout, so that they can be handed to the system library as its own. */
#ifndef KELVGSS_GSSP2GSSWRAPPER_H
#define KELVGSS_GSSP2GSSWRAPPER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Exported from the shared library, yet bound inside it: a host symbol of the same name never
 * takes the place of these. */
#define QJGSS_C_API __attribute__((visibility("protected")))

#if defined(__APPLE__)
/* The macOS library packs the identifier descriptor: the elements follow the length directly. */
#pragma pack(push, 2)
#endif
typedef struct qjgss_OID_desc_struct {
  uint32_t length;
  void* elements; /* the identifier's DER contents, without tag and length */
} qjgss_OID_desc, *qjgss_OID;
#if defined(__APPLE__)
#pragma pack(pop)
#endif

typedef struct qjgss_OID_set_desc_struct {
  size_t count;
  qjgss_OID elements;
} qjgss_OID_set_desc, *qjgss_OID_set;

typedef struct qjgss_buffer_desc_struct {
  size_t length;
  void* value;
} qjgss_buffer_desc, *qjgss_buffer_t;

/* Opaque handles of the library; null means none. */
typedef struct qjgss_name_struct* qjgss_name_t;
typedef struct qjgss_cred_id_struct* qjgss_cred_id_t;
typedef struct qjgss_ctx_id_struct* qjgss_ctx_id_t;
typedef struct qjgss_channel_bindings_struct* qjgss_channel_bindings_t;

typedef uint32_t qjgss_uint32;
typedef uint32_t qjgss_qop_t;
typedef int qjgss_cred_usage_t;

/* The signatures of the nine library functions. */
typedef qjgss_uint32 (*qjgss_acquire_cred_fn)(qjgss_uint32* minor_status, qjgss_name_t desired_name,
                                              qjgss_uint32 time_req, qjgss_OID_set desired_mechs,
                                              qjgss_cred_usage_t cred_usage,
                                              qjgss_cred_id_t* output_cred_handle,
                                              qjgss_OID_set* actual_mechs, qjgss_uint32* time_rec);
typedef qjgss_uint32 (*qjgss_release_cred_fn)(qjgss_uint32* minor_status, qjgss_cred_id_t* cred_handle);
typedef qjgss_uint32 (*qjgss_import_name_fn)(qjgss_uint32* minor_status, qjgss_buffer_t input_name_buffer,
                                             qjgss_OID input_name_type, qjgss_name_t* output_name);
typedef qjgss_uint32 (*qjgss_release_name_fn)(qjgss_uint32* minor_status, qjgss_name_t* name);
typedef qjgss_uint32 (*qjgss_wrap_fn)(qjgss_uint32* minor_status, qjgss_ctx_id_t context_handle,
                                      int conf_req_flag, qjgss_qop_t qop_req,
                                      qjgss_buffer_t input_message_buffer, int* conf_state,
                                      qjgss_buffer_t output_message_buffer);
typedef qjgss_uint32 (*qjgss_unwrap_fn)(qjgss_uint32* minor_status, qjgss_ctx_id_t context_handle,
                                        qjgss_buffer_t input_message_buffer,
                                        qjgss_buffer_t output_message_buffer, int* conf_state,
                                        qjgss_qop_t* qop_state);
typedef qjgss_uint32 (*qjgss_init_sec_context_fn)(
    qjgss_uint32* minor_status, qjgss_cred_id_t initiator_cred_handle, qjgss_ctx_id_t* context_handle,
    qjgss_name_t target_name, qjgss_OID mech_type, qjgss_uint32 req_flags, qjgss_uint32 time_req,
    qjgss_channel_bindings_t input_chan_bindings, qjgss_buffer_t input_token,
    qjgss_OID* actual_mech_type, qjgss_buffer_t output_token, qjgss_uint32* ret_flags,
    qjgss_uint32* time_rec);
typedef qjgss_uint32 (*qjgss_delete_sec_context_fn)(qjgss_uint32* minor_status,
                                                    qjgss_ctx_id_t* context_handle,
                                                    qjgss_buffer_t output_token);
typedef qjgss_uint32 (*qjgss_release_buffer_fn)(qjgss_uint32* minor_status, qjgss_buffer_t buffer);

/* Sizes of the descriptors, for allocating them with the C allocator. */
QJGSS_C_API extern const size_t qjgss_OID_size;
QJGSS_C_API extern const size_t qjgss_buffer_size;
QJGSS_C_API extern const size_t qjgss_OID_set_size;
/* What a wrapper reports when its function is missing. */
QJGSS_C_API extern const uint32_t QJGSS_GSS_S_UNAVAILABLE;
QJGSS_C_API extern const uint32_t QJGSS_ERR_FTN_NOT_AVAIL_FOR_MECH;

/* Null until initialize_function_pointers fills them; a function the library lacks stays null. */
QJGSS_C_API extern qjgss_acquire_cred_fn fp_gss_acquire_cred;
QJGSS_C_API extern qjgss_release_cred_fn fp_gss_release_cred;
QJGSS_C_API extern qjgss_import_name_fn fp_gss_import_name;
QJGSS_C_API extern qjgss_release_name_fn fp_gss_release_name;
QJGSS_C_API extern qjgss_wrap_fn fp_gss_wrap;
QJGSS_C_API extern qjgss_unwrap_fn fp_gss_unwrap;
QJGSS_C_API extern qjgss_init_sec_context_fn fp_gss_init_sec_context;
QJGSS_C_API extern qjgss_delete_sec_context_fn fp_gss_delete_sec_context;
QJGSS_C_API extern qjgss_release_buffer_fn fp_gss_release_buffer;

/* Looks up the nine functions in an open library (or the global symbol table). The caller
 * serialises it and makes the pointers visible to other threads before they are used. */
QJGSS_C_API void initialize_function_pointers(void* pLibHandle);

QJGSS_C_API qjgss_uint32 qjgss_acquire_cred_wrapper(qjgss_uint32* minor_status, qjgss_name_t desired_name,
                                                    qjgss_uint32 time_req, qjgss_OID_set desired_mechs,
                                                    qjgss_cred_usage_t cred_usage,
                                                    qjgss_cred_id_t* output_cred_handle,
                                                    qjgss_OID_set* actual_mechs, qjgss_uint32* time_rec);
QJGSS_C_API qjgss_uint32 qjgss_release_cred_wrapper(qjgss_uint32* minor_status, qjgss_cred_id_t* cred_handle);
QJGSS_C_API qjgss_uint32 qjgss_import_name_wrapper(qjgss_uint32* minor_status, qjgss_buffer_t input_name_buffer,
                                                   qjgss_OID input_name_type, qjgss_name_t* output_name);
QJGSS_C_API qjgss_uint32 qjgss_release_name_wrapper(qjgss_uint32* minor_status, qjgss_name_t* name);
QJGSS_C_API qjgss_uint32 qjgss_wrap_wrapper(qjgss_uint32* minor_status, qjgss_ctx_id_t context_handle,
                                            int conf_req_flag, qjgss_qop_t qop_req,
                                            qjgss_buffer_t input_message_buffer, int* conf_state,
                                            qjgss_buffer_t output_message_buffer);
QJGSS_C_API qjgss_uint32 qjgss_unwrap_wrapper(qjgss_uint32* minor_status, qjgss_ctx_id_t context_handle,
                                              qjgss_buffer_t input_message_buffer,
                                              qjgss_buffer_t output_message_buffer, int* conf_state,
                                              qjgss_qop_t* qop_state);
QJGSS_C_API qjgss_uint32 qjgss_delete_sec_context_wrapper(qjgss_uint32* minor_status,
                                                          qjgss_ctx_id_t* context_handle,
                                                          qjgss_buffer_t output_token);
QJGSS_C_API qjgss_uint32 qjgss_release_buffer_wrapper(qjgss_uint32* minor_status, qjgss_buffer_t buffer);
QJGSS_C_API qjgss_uint32 qjgss_init_sec_context_wrapper(
    qjgss_uint32* minor_status, qjgss_cred_id_t initiator_cred_handle, qjgss_ctx_id_t* context_handle,
    qjgss_name_t target_name, qjgss_OID mech_type, qjgss_uint32 req_flags, qjgss_uint32 time_req,
    qjgss_channel_bindings_t input_chan_bindings, qjgss_buffer_t input_token,
    qjgss_OID* actual_mech_type, qjgss_buffer_t output_token, qjgss_uint32* ret_flags,
    qjgss_uint32* time_rec);

/* The fields of an identifier descriptor are set and freed only through these. */
QJGSS_C_API void helper_qjgss_OID_desc_set_elements(qjgss_OID pOid, uint32_t uLength, void* pElements);
QJGSS_C_API void helper_qjgss_OID_desc_free_elements(qjgss_OID pOid);
QJGSS_C_API void helper_qjgss_OID_desc_get_elements(qjgss_OID pOid, uint32_t* puLength, void** ppElements);

#ifdef __cplusplus
}
#endif

#endif
