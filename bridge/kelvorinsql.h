/*
 * libkelvorinsql: the C interface of the Kelvorin SQL driver.
 *
 * Four families over one core: `nem` (general), `jsnem` (Node.js), `rnem` (R, every argument by
 * pointer) and `rustnem` (Rust, JSON in place of the binary encodings). Every function returns
 * nothing and reports through its out-parameters.
 *
 * Memory: inputs are copied on entry; a null text input reads as the empty text. Every text or
 * buffer the library hands out is a fresh allocation of the C allocator that the host owns until
 * it gives it back: through nemFreePointer / jsnemFreePointer, or, for an R host, through
 * rnemFreeCharPointer / rnemFreeRawPointer, which copy it into the host's own memory first.
 *
 * Errors: on failure *ppcError receives a fresh NUL-terminated text, on success null. An R call
 * returns its error as a pair (byte count including the NUL, address), (0, 0) for none.
 * Other out-parameters are written only on success unless the function says otherwise.
 *
 * Handles: connection handles and rows handles are separate unsigned 64-bit counters starting
 * at 1; 0 is never issued and no number is ever issued twice.
 * A function that gives back a handle refuses a null handle output before doing anything: it
 * reports "<function>: <output> is null; nothing was done" (jsnemAsyncCreateRows excepted, which
 * never writes its handle output). Other null outputs are skipped.
 */
#ifndef KELVORINSQL_H
#define KELVORINSQL_H

#include <stdint.h>

#if defined(__GNUC__)
#define KELVORINSQL_API __attribute__((visibility("default")))
#else
#define KELVORINSQL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Parameters, random bytes */
KELVORINSQL_API void nemGetRandomBytes(uint64_t uLog, int32_t nRandomByteCount, char** ppcError,
                                       void** ppcRandom);
KELVORINSQL_API void rnemGetRandomBytes(uint64_t* puLog, int32_t* pnRandomByteCount,
                                        int32_t* pnErrorByteCount, uint64_t* puErrorPtr,
                                        void** ppcRandom);
KELVORINSQL_API void nemCombineJSON(char* pcConnectParams, char* pcConnectArgs, char** ppcError,
                                    char** ppcCombined);
KELVORINSQL_API void rnemCombineJSON(char** ppcConnectParams, char** ppcConnectArgs,
                                     int32_t* pnErrorByteCount, uint64_t* puErrorPtr,
                                     int32_t* pnCombinedByteCount, uint64_t* puCombinedPtr);
KELVORINSQL_API void nemParseParams(char* pcConnectParams, char** ppcError, uint64_t* puLog);
KELVORINSQL_API void jsnemParseParams(char* pcConnectParams, char** ppcError, uint64_t* puLog);
KELVORINSQL_API void rnemParseParams(char** ppcConnectParams, int32_t* pnErrorByteCount,
                                     uint64_t* puErrorPtr, uint64_t* puLog, int32_t* pnImmediate);

/* Connections */
KELVORINSQL_API void nemCreateConnection(uint64_t uLog, char* pcVersionNumber,
                                         char* pcConnectParams, char** ppcError,
                                         uint64_t* puConnHandle);
KELVORINSQL_API void jsnemCreateConnection(uint64_t uLog, char* pcVersionNumber,
                                           char* pcConnectParams, char** ppcError,
                                           uint64_t* puConnHandle);
KELVORINSQL_API void rnemCreateConnection(uint64_t* puLog, char** ppcVersionNumber,
                                          char** ppcConnectParams, int32_t* pnErrorByteCount,
                                          uint64_t* puErrorPtr, uint64_t* puConnHandle);
KELVORINSQL_API void nemCloseConnection(uint64_t uLog, uint64_t uConnHandle, char** ppcError);
KELVORINSQL_API void jsnemCloseConnection(uint64_t uLog, uint64_t uConnHandle, char** ppcError);
KELVORINSQL_API void rnemCloseConnection(uint64_t* puLog, uint64_t* puConnHandle,
                                         int32_t* pnErrorByteCount, uint64_t* puErrorPtr);
KELVORINSQL_API void nemPingConnection(uint64_t uLog, uint64_t uConnHandle, int32_t* pnStatus);
KELVORINSQL_API void jsnemPingConnection(uint64_t uLog, uint64_t uConnHandle, int32_t* pnStatus);
KELVORINSQL_API void rnemPingConnection(uint64_t* puLog, uint64_t* puConnHandle,
                                        int32_t* pnStatus);
KELVORINSQL_API void nemCancelRequest(uint64_t uLog, uint64_t uConnHandle, char** ppcError);
KELVORINSQL_API void jsnemCancelRequest(uint64_t uLog, uint64_t uConnHandle, char** ppcError);

/* Requests */
KELVORINSQL_API void nemCreateRows(uint64_t uLog, uint64_t uConnHandle, char* pcRequestText,
                                   uint64_t uBindValuesByteCount, void* pcBindValues,
                                   char** ppcError, uint64_t* puRowsHandle);
KELVORINSQL_API void jsnemCreateRows(uint64_t uLog, uint64_t uConnHandle, char* pcRequestText,
                                     uint64_t uBindValuesByteCount, void* pcBindValues,
                                     char** ppcError, uint64_t* puRowsHandle);
KELVORINSQL_API void rnemCreateRows(uint64_t* puLog, uint64_t* puConnHandle,
                                    char** ppcRequestText, uint64_t* puBindValuesByteCount,
                                    void* pcBindValues, int32_t* pnErrorByteCount,
                                    uint64_t* puErrorPtr, uint64_t* puRowsHandle);
KELVORINSQL_API void rustnemCreateRows(uint64_t uLog, uint64_t uConnHandle, char* pcRequestText,
                                       char* pcBindValues, char** ppcError,
                                       uint64_t* puRowsHandle);
KELVORINSQL_API void jsnemPollRows(uint64_t uLog, uint64_t uConnHandle, char** ppcError,
                                   uint64_t* puRowsHandle);
KELVORINSQL_API void jsnemAsyncCreateRows(uint64_t uLog, uint64_t uConnHandle,
                                          char* pcRequestText, uint64_t uBindValuesByteCount,
                                          void* pcBindValues, char** ppcError,
                                          uint64_t* puRowsHandle);

/* Result metadata */
KELVORINSQL_API void nemResultMetaData(uint64_t uLog, uint64_t uRowsHandle, char** ppcError,
                                       uint64_t* puActivityCount, uint16_t* puActivityType,
                                       char** ppcActivityName, int32_t* pnColumnMetaDataByteCount,
                                       void** ppcColumnMetaData);
KELVORINSQL_API void jsnemResultMetaData(uint64_t uLog, uint64_t uRowsHandle, char** ppcError,
                                         uint64_t* puActivityCount,
                                         int32_t* pnColumnMetaDataByteCount,
                                         void** ppcColumnMetaData);
KELVORINSQL_API void rnemResultMetaData(uint64_t* puLog, uint64_t* puRowsHandle,
                                        int32_t* pnErrorByteCount, uint64_t* puErrorPtr,
                                        uint64_t* puActivityCount,
                                        int32_t* pnColumnMetaDataByteCount,
                                        void** ppcColumnMetaData);
KELVORINSQL_API void rustnemResultMetaData(uint64_t uLog, uint64_t uRowsHandle, char** ppcError,
                                           uint64_t* puActivityCount, uint16_t* puActivityType,
                                           char** ppcActivityName, char** ppcColumnMetaData);
KELVORINSQL_API void nemResultPOSIXlt(uint64_t uLog, uint64_t uRowsHandle, char** ppcError,
                                      int32_t* pnPOSIXlt);
KELVORINSQL_API void rnemResultPOSIXlt(uint64_t* puLog, uint64_t* puRowsHandle,
                                       int32_t* pnErrorByteCount, uint64_t* puErrorPtr,
                                       int32_t* pnPOSIXlt);

/* Rows */
KELVORINSQL_API void rnemFetchRows(uint64_t* puLog, uint64_t* puRowsHandle,
                                   int32_t* pnErrorByteCount, uint64_t* puErrorPtr,
                                   int64_t* pnRowCount, void* pcDesiredRowCount,
                                   int64_t* pnColumnValuesByteCount, void** ppcColumnValues);
KELVORINSQL_API void nemFetchRow(uint64_t uLog, uint64_t uRowsHandle, char** ppcError,
                                 int32_t* pnColumnValuesByteCount, void** ppcColumnValues);
KELVORINSQL_API void jsnemFetchRow(uint64_t uLog, uint64_t uRowsHandle, char** ppcError,
                                   int64_t* pnColumnValuesByteCount, void** ppcColumnValues,
                                   int64_t nDesiredRowCount);
KELVORINSQL_API void rustnemFetchRow(uint64_t uLog, uint64_t uRowsHandle, char** ppcError,
                                     char** ppcColumnValues);

/* Next result, closing results */
KELVORINSQL_API void nemNextResult(uint64_t uLog, uint64_t uRowsHandle, char** ppcError,
                                   char* pcAvail);
KELVORINSQL_API void jsnemNextResult(uint64_t uLog, uint64_t uRowsHandle, char** ppcError,
                                     char* pcAvail);
KELVORINSQL_API void rnemNextResult(uint64_t* puLog, uint64_t* puRowsHandle,
                                    int32_t* pnErrorByteCount, uint64_t* puErrorPtr,
                                    char** ppcAvail);
KELVORINSQL_API void nemCloseRows(uint64_t uLog, uint64_t uRowsHandle, char** ppcError);
KELVORINSQL_API void jsnemCloseRows(uint64_t uLog, uint64_t uRowsHandle, char** ppcError);
KELVORINSQL_API void rnemCloseRows(uint64_t* puLog, uint64_t* puRowsHandle,
                                   int32_t* pnErrorByteCount, uint64_t* puErrorPtr);

/* Memory handed out by the library */
KELVORINSQL_API void rnemFreeCharPointer(uint64_t* puLog, int32_t* pnByteCount,
                                         uint64_t* puSourcePtr, void** ppDest);
KELVORINSQL_API void rnemFreeRawPointer(uint64_t* puLog, int32_t* pnByteCount,
                                        uint64_t* puSourcePtr, void* pDest);
KELVORINSQL_API void nemFreePointer(uint64_t uLog, void* p);
KELVORINSQL_API void jsnemFreePointer(uint64_t uLog, void* p);

#ifdef __cplusplus
}
#endif

#endif /* KELVORINSQL_H */
