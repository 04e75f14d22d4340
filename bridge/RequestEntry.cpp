// Entry points that run a request and produce a result, including the Node.js asynchronous
// request and its polling.
#include "bridge/Bridge.h"
#include "bridge/kelvorinsql.h"

using namespace bridge;

extern "C" {

void nemCreateRows(uint64_t uLog, uint64_t uConnHandle, char* pcRequestText,
                   uint64_t uBindValuesByteCount, void* pcBindValues, char** ppcError,
                   uint64_t* puRowsHandle) try {
  enterLibrary();
  (void)pcRequestText;
  (void)uBindValuesByteCount;
  (void)pcBindValues;
  (void)puRowsHandle;
  KV_BRIDGE_TRACE(uLog, "nemCreateRows uConnHandle=", uConnHandle);
  setError(ppcError, notAvailableError(uLog, "nemCreateRows"));
} catch (...) {
  recoverInto(ppcError, uLog, RECOVER_REQUEST);
}

void jsnemCreateRows(uint64_t uLog, uint64_t uConnHandle, char* pcRequestText,
                     uint64_t uBindValuesByteCount, void* pcBindValues, char** ppcError,
                     uint64_t* puRowsHandle) try {
  enterLibrary();
  KV_BRIDGE_TRACE(uLog, "jsnemCreateRows");
  nemCreateRows(uLog, uConnHandle, pcRequestText, uBindValuesByteCount, pcBindValues, ppcError,
                puRowsHandle);
} catch (...) {
  recoverInto(ppcError, uLog, RECOVER_REQUEST);
}

void rnemCreateRows(uint64_t* puLog, uint64_t* puConnHandle, char** ppcRequestText,
                    uint64_t* puBindValuesByteCount, void* pcBindValues,
                    int32_t* pnErrorByteCount, uint64_t* puErrorPtr, uint64_t* puRowsHandle) try {
  enterLibrary();
  std::uint64_t uLog = inputValue(puLog);
  std::uint64_t uConnHandle = inputValue(puConnHandle);
  KV_BRIDGE_TRACE(uLog, "rnemCreateRows uConnHandle=", uConnHandle);
  char* pcError = nullptr;
  nemCreateRows(uLog, uConnHandle, inputPointer(ppcRequestText), inputValue(puBindValuesByteCount),
                pcBindValues, &pcError, puRowsHandle);
  marshalOutputString(pcError, pnErrorByteCount, puErrorPtr);
} catch (...) {
  recoverIntoR(pnErrorByteCount, puErrorPtr, inputValue(puLog), RECOVER_REQUEST);
}

void rustnemCreateRows(uint64_t uLog, uint64_t uConnHandle, char* pcRequestText,
                       char* pcBindValues, char** ppcError, uint64_t* puRowsHandle) try {
  enterLibrary();
  (void)pcRequestText;
  (void)pcBindValues;
  (void)puRowsHandle;
  KV_BRIDGE_TRACE(uLog, "rustnemCreateRows uConnHandle=", uConnHandle);
  setError(ppcError, notAvailableError(uLog, "rustnemCreateRows"));
} catch (...) {
  recoverInto(ppcError, uLog, RECOVER_REQUEST);
}

void jsnemPollRows(uint64_t uLog, uint64_t uConnHandle, char** ppcError,
                   uint64_t* puRowsHandle) try {
  enterLibrary();
  (void)puRowsHandle;
  KV_BRIDGE_TRACE(uLog, "jsnemPollRows");
  setError(ppcError, notValidConnHandleText(uConnHandle));
} catch (...) {
  recoverInto(ppcError, uLog, RECOVER_REQUEST);
}

void jsnemAsyncCreateRows(uint64_t uLog, uint64_t uConnHandle, char* pcRequestText,
                          uint64_t uBindValuesByteCount, void* pcBindValues, char** ppcError,
                          uint64_t* puRowsHandle) try {
  enterLibrary();
  (void)uConnHandle;
  (void)pcRequestText;
  (void)uBindValuesByteCount;
  (void)pcBindValues;
  (void)puRowsHandle;
  KV_BRIDGE_TRACE(uLog, "jsnemAsyncCreateRows");
  setError(ppcError, notAvailableError(uLog, "jsnemAsyncCreateRows"));
} catch (...) {
  recoverInto(ppcError, uLog, RECOVER_REQUEST);
}

}  // extern "C"
