// Entry points on a result: its metadata, the date-time-list flag, fetching rows, stepping to
// the next result and closing it.
#include "bridge/Bridge.h"
#include "bridge/kelvorinsql.h"

using namespace bridge;

namespace {

// No result can be registered before requests run in this build: every rows handle is unknown.
void reportRowsHandle(std::uint64_t uRowsHandle, char** ppcError) {
  setError(ppcError, notValidRowsHandleText(uRowsHandle));
}

void reportRowsHandleR(std::uint64_t uRowsHandle, int32_t* pnErrorByteCount,
                       uint64_t* puErrorPtr) {
  char* pcError = nullptr;
  reportRowsHandle(uRowsHandle, &pcError);
  marshalOutputString(pcError, pnErrorByteCount, puErrorPtr);
}

}  // namespace

extern "C" {

// ---- Metadata -----------------------------------------------------------------------------------

void nemResultMetaData(uint64_t uLog, uint64_t uRowsHandle, char** ppcError,
                       uint64_t* puActivityCount, uint16_t* puActivityType,
                       char** ppcActivityName, int32_t* pnColumnMetaDataByteCount,
                       void** ppcColumnMetaData) try {
  enterLibrary();
  (void)puActivityCount;
  (void)puActivityType;
  (void)ppcActivityName;
  (void)pnColumnMetaDataByteCount;
  (void)ppcColumnMetaData;
  KV_BRIDGE_TRACE(uLog, "nemResultMetaData uRowsHandle=", uRowsHandle);
  reportRowsHandle(uRowsHandle, ppcError);
} catch (...) {
  recoverInto(ppcError, uLog, RECOVER_METADATA);
}

void jsnemResultMetaData(uint64_t uLog, uint64_t uRowsHandle, char** ppcError,
                         uint64_t* puActivityCount, int32_t* pnColumnMetaDataByteCount,
                         void** ppcColumnMetaData) try {
  enterLibrary();
  (void)puActivityCount;
  (void)pnColumnMetaDataByteCount;
  (void)ppcColumnMetaData;
  KV_BRIDGE_TRACE(uLog, "jsnemResultMetaData");
  reportRowsHandle(uRowsHandle, ppcError);
} catch (...) {
  recoverInto(ppcError, uLog, RECOVER_METADATA);
}

void rnemResultMetaData(uint64_t* puLog, uint64_t* puRowsHandle, int32_t* pnErrorByteCount,
                        uint64_t* puErrorPtr, uint64_t* puActivityCount,
                        int32_t* pnColumnMetaDataByteCount, void** ppcColumnMetaData) try {
  enterLibrary();
  (void)puActivityCount;
  (void)pnColumnMetaDataByteCount;
  (void)ppcColumnMetaData;
  std::uint64_t uRowsHandle = inputValue(puRowsHandle);
  KV_BRIDGE_TRACE(inputValue(puLog), "rnemResultMetaData uRowsHandle=", uRowsHandle);
  reportRowsHandleR(uRowsHandle, pnErrorByteCount, puErrorPtr);
} catch (...) {
  recoverIntoR(pnErrorByteCount, puErrorPtr, inputValue(puLog), RECOVER_METADATA);
}

void rustnemResultMetaData(uint64_t uLog, uint64_t uRowsHandle, char** ppcError,
                           uint64_t* puActivityCount, uint16_t* puActivityType,
                           char** ppcActivityName, char** ppcColumnMetaData) try {
  enterLibrary();
  (void)puActivityCount;
  (void)puActivityType;
  (void)ppcActivityName;
  (void)ppcColumnMetaData;
  KV_BRIDGE_TRACE(uLog, "rustnemResultMetaData uRowsHandle=", uRowsHandle);
  reportRowsHandle(uRowsHandle, ppcError);
} catch (...) {
  recoverInto(ppcError, uLog, RECOVER_METADATA);
}

void nemResultPOSIXlt(uint64_t uLog, uint64_t uRowsHandle, char** ppcError, int32_t* pnPOSIXlt) try {
  enterLibrary();
  (void)pnPOSIXlt;
  KV_BRIDGE_TRACE(uLog, "nemResultPOSIXlt uRowsHandle=", uRowsHandle);
  reportRowsHandle(uRowsHandle, ppcError);
} catch (...) {
  recoverInto(ppcError, uLog, RECOVER_METADATA);
}

void rnemResultPOSIXlt(uint64_t* puLog, uint64_t* puRowsHandle, int32_t* pnErrorByteCount,
                       uint64_t* puErrorPtr, int32_t* pnPOSIXlt) try {
  enterLibrary();
  (void)pnPOSIXlt;
  std::uint64_t uRowsHandle = inputValue(puRowsHandle);
  KV_BRIDGE_TRACE(inputValue(puLog), "rnemResultPOSIXlt uRowsHandle=", uRowsHandle);
  reportRowsHandleR(uRowsHandle, pnErrorByteCount, puErrorPtr);
} catch (...) {
  recoverIntoR(pnErrorByteCount, puErrorPtr, inputValue(puLog), RECOVER_METADATA);
}

// ---- Rows ---------------------------------------------------------------------------------------

void rnemFetchRows(uint64_t* puLog, uint64_t* puRowsHandle, int32_t* pnErrorByteCount,
                   uint64_t* puErrorPtr, int64_t* pnRowCount, void* pcDesiredRowCount,
                   int64_t* pnColumnValuesByteCount, void** ppcColumnValues) try {
  enterLibrary();
  (void)pnRowCount;
  (void)pcDesiredRowCount;
  (void)pnColumnValuesByteCount;
  (void)ppcColumnValues;
  std::uint64_t uRowsHandle = inputValue(puRowsHandle);
  KV_BRIDGE_TRACE(inputValue(puLog), "rnemFetchRows uRowsHandle=", uRowsHandle);
  reportRowsHandleR(uRowsHandle, pnErrorByteCount, puErrorPtr);
} catch (...) {
  recoverIntoR(pnErrorByteCount, puErrorPtr, inputValue(puLog), RECOVER_ROW);
}

void nemFetchRow(uint64_t uLog, uint64_t uRowsHandle, char** ppcError,
                 int32_t* pnColumnValuesByteCount, void** ppcColumnValues) try {
  enterLibrary();
  (void)pnColumnValuesByteCount;
  (void)ppcColumnValues;
  KV_BRIDGE_TRACE(uLog, "nemFetchRow uRowsHandle=", uRowsHandle);
  reportRowsHandle(uRowsHandle, ppcError);
} catch (...) {
  recoverInto(ppcError, uLog, RECOVER_ROW);
}

void jsnemFetchRow(uint64_t uLog, uint64_t uRowsHandle, char** ppcError,
                   int64_t* pnColumnValuesByteCount, void** ppcColumnValues,
                   int64_t nDesiredRowCount) try {
  enterLibrary();
  (void)pnColumnValuesByteCount;
  (void)ppcColumnValues;
  (void)nDesiredRowCount;
  KV_BRIDGE_TRACE(uLog, "jsnemFetchRow");
  reportRowsHandle(uRowsHandle, ppcError);
} catch (...) {
  recoverInto(ppcError, uLog, RECOVER_ROW);
}

void rustnemFetchRow(uint64_t uLog, uint64_t uRowsHandle, char** ppcError,
                     char** ppcColumnValues) try {
  enterLibrary();
  (void)ppcColumnValues;
  KV_BRIDGE_TRACE(uLog, "rustnemFetchRow uRowsHandle=", uRowsHandle);
  reportRowsHandle(uRowsHandle, ppcError);
} catch (...) {
  recoverInto(ppcError, uLog, RECOVER_ROW);
}

// ---- Next result, close -------------------------------------------------------------------------

void nemNextResult(uint64_t uLog, uint64_t uRowsHandle, char** ppcError, char* pcAvail) try {
  enterLibrary();
  (void)pcAvail;
  KV_BRIDGE_TRACE(uLog, "nemNextResult uRowsHandle=", uRowsHandle);
  reportRowsHandle(uRowsHandle, ppcError);
} catch (...) {
  recoverInto(ppcError, uLog, RECOVER_NEXT);
}

void jsnemNextResult(uint64_t uLog, uint64_t uRowsHandle, char** ppcError, char* pcAvail) try {
  enterLibrary();
  KV_BRIDGE_TRACE(uLog, "jsnemNextResult");
  nemNextResult(uLog, uRowsHandle, ppcError, pcAvail);
} catch (...) {
  recoverInto(ppcError, uLog, RECOVER_NEXT);
}

void rnemNextResult(uint64_t* puLog, uint64_t* puRowsHandle, int32_t* pnErrorByteCount,
                    uint64_t* puErrorPtr, char** ppcAvail) try {
  enterLibrary();
  (void)ppcAvail;
  std::uint64_t uLog = inputValue(puLog);
  std::uint64_t uRowsHandle = inputValue(puRowsHandle);
  KV_BRIDGE_TRACE(uLog, "rnemNextResult uRowsHandle=", uRowsHandle);
  char* pcError = nullptr;
  nemNextResult(uLog, uRowsHandle, &pcError, inputPointer(ppcAvail));
  marshalOutputString(pcError, pnErrorByteCount, puErrorPtr);
} catch (...) {
  recoverIntoR(pnErrorByteCount, puErrorPtr, inputValue(puLog), RECOVER_NEXT);
}

void nemCloseRows(uint64_t uLog, uint64_t uRowsHandle, char** ppcError) try {
  enterLibrary();
  KV_BRIDGE_TRACE(uLog, "nemCloseRows uRowsHandle=", uRowsHandle);
  reportRowsHandle(uRowsHandle, ppcError);
} catch (...) {
  recoverInto(ppcError, uLog, RECOVER_CLOSE_ROWS);
}

void jsnemCloseRows(uint64_t uLog, uint64_t uRowsHandle, char** ppcError) try {
  enterLibrary();
  KV_BRIDGE_TRACE(uLog, "jsnemCloseRows");
  nemCloseRows(uLog, uRowsHandle, ppcError);
} catch (...) {
  recoverInto(ppcError, uLog, RECOVER_CLOSE_ROWS);
}

void rnemCloseRows(uint64_t* puLog, uint64_t* puRowsHandle, int32_t* pnErrorByteCount,
                   uint64_t* puErrorPtr) try {
  enterLibrary();
  std::uint64_t uLog = inputValue(puLog);
  std::uint64_t uRowsHandle = inputValue(puRowsHandle);
  KV_BRIDGE_TRACE(uLog, "rnemCloseRows uRowsHandle=", uRowsHandle);
  char* pcError = nullptr;
  nemCloseRows(uLog, uRowsHandle, &pcError);
  marshalOutputString(pcError, pnErrorByteCount, puErrorPtr);
} catch (...) {
  recoverIntoR(pnErrorByteCount, puErrorPtr, inputValue(puLog), RECOVER_CLOSE_ROWS);
}

}  // extern "C"
