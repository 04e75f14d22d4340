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
                       void** ppcColumnMetaData) {
  enterLibrary();
  (void)puActivityCount;
  (void)puActivityType;
  (void)ppcActivityName;
  (void)pnColumnMetaDataByteCount;
  (void)ppcColumnMetaData;
  KV_BRIDGE_TRACE(uLog, "nemResultMetaData uRowsHandle=", uRowsHandle);
  reportRowsHandle(uRowsHandle, ppcError);
}

void jsnemResultMetaData(uint64_t uLog, uint64_t uRowsHandle, char** ppcError,
                         uint64_t* puActivityCount, int32_t* pnColumnMetaDataByteCount,
                         void** ppcColumnMetaData) {
  enterLibrary();
  (void)puActivityCount;
  (void)pnColumnMetaDataByteCount;
  (void)ppcColumnMetaData;
  KV_BRIDGE_TRACE(uLog, "jsnemResultMetaData");
  reportRowsHandle(uRowsHandle, ppcError);
}

void rnemResultMetaData(uint64_t* puLog, uint64_t* puRowsHandle, int32_t* pnErrorByteCount,
                        uint64_t* puErrorPtr, uint64_t* puActivityCount,
                        int32_t* pnColumnMetaDataByteCount, void** ppcColumnMetaData) {
  enterLibrary();
  (void)puActivityCount;
  (void)pnColumnMetaDataByteCount;
  (void)ppcColumnMetaData;
  std::uint64_t uRowsHandle = inputValue(puRowsHandle);
  KV_BRIDGE_TRACE(inputValue(puLog), "rnemResultMetaData uRowsHandle=", uRowsHandle);
  reportRowsHandleR(uRowsHandle, pnErrorByteCount, puErrorPtr);
}

void rustnemResultMetaData(uint64_t uLog, uint64_t uRowsHandle, char** ppcError,
                           uint64_t* puActivityCount, uint16_t* puActivityType,
                           char** ppcActivityName, char** ppcColumnMetaData) {
  enterLibrary();
  (void)puActivityCount;
  (void)puActivityType;
  (void)ppcActivityName;
  (void)ppcColumnMetaData;
  KV_BRIDGE_TRACE(uLog, "rustnemResultMetaData uRowsHandle=", uRowsHandle);
  reportRowsHandle(uRowsHandle, ppcError);
}

void nemResultPOSIXlt(uint64_t uLog, uint64_t uRowsHandle, char** ppcError, int32_t* pnPOSIXlt) {
  enterLibrary();
  (void)pnPOSIXlt;
  KV_BRIDGE_TRACE(uLog, "nemResultPOSIXlt uRowsHandle=", uRowsHandle);
  reportRowsHandle(uRowsHandle, ppcError);
}

void rnemResultPOSIXlt(uint64_t* puLog, uint64_t* puRowsHandle, int32_t* pnErrorByteCount,
                       uint64_t* puErrorPtr, int32_t* pnPOSIXlt) {
  enterLibrary();
  (void)pnPOSIXlt;
  std::uint64_t uRowsHandle = inputValue(puRowsHandle);
  KV_BRIDGE_TRACE(inputValue(puLog), "rnemResultPOSIXlt uRowsHandle=", uRowsHandle);
  reportRowsHandleR(uRowsHandle, pnErrorByteCount, puErrorPtr);
}

// ---- Rows ---------------------------------------------------------------------------------------

void rnemFetchRows(uint64_t* puLog, uint64_t* puRowsHandle, int32_t* pnErrorByteCount,
                   uint64_t* puErrorPtr, int64_t* pnRowCount, void* pcDesiredRowCount,
                   int64_t* pnColumnValuesByteCount, void** ppcColumnValues) {
  enterLibrary();
  (void)pnRowCount;
  (void)pcDesiredRowCount;
  (void)pnColumnValuesByteCount;
  (void)ppcColumnValues;
  std::uint64_t uRowsHandle = inputValue(puRowsHandle);
  KV_BRIDGE_TRACE(inputValue(puLog), "rnemFetchRows uRowsHandle=", uRowsHandle);
  reportRowsHandleR(uRowsHandle, pnErrorByteCount, puErrorPtr);
}

void nemFetchRow(uint64_t uLog, uint64_t uRowsHandle, char** ppcError,
                 int32_t* pnColumnValuesByteCount, void** ppcColumnValues) {
  enterLibrary();
  (void)pnColumnValuesByteCount;
  (void)ppcColumnValues;
  KV_BRIDGE_TRACE(uLog, "nemFetchRow uRowsHandle=", uRowsHandle);
  reportRowsHandle(uRowsHandle, ppcError);
}

void jsnemFetchRow(uint64_t uLog, uint64_t uRowsHandle, char** ppcError,
                   int64_t* pnColumnValuesByteCount, void** ppcColumnValues,
                   int64_t nDesiredRowCount) {
  enterLibrary();
  (void)pnColumnValuesByteCount;
  (void)ppcColumnValues;
  (void)nDesiredRowCount;
  KV_BRIDGE_TRACE(uLog, "jsnemFetchRow");
  reportRowsHandle(uRowsHandle, ppcError);
}

void rustnemFetchRow(uint64_t uLog, uint64_t uRowsHandle, char** ppcError,
                     char** ppcColumnValues) {
  enterLibrary();
  (void)ppcColumnValues;
  KV_BRIDGE_TRACE(uLog, "rustnemFetchRow uRowsHandle=", uRowsHandle);
  reportRowsHandle(uRowsHandle, ppcError);
}

// ---- Next result, close -------------------------------------------------------------------------

void nemNextResult(uint64_t uLog, uint64_t uRowsHandle, char** ppcError, char* pcAvail) {
  enterLibrary();
  (void)pcAvail;
  KV_BRIDGE_TRACE(uLog, "nemNextResult uRowsHandle=", uRowsHandle);
  reportRowsHandle(uRowsHandle, ppcError);
}

void jsnemNextResult(uint64_t uLog, uint64_t uRowsHandle, char** ppcError, char* pcAvail) {
  enterLibrary();
  KV_BRIDGE_TRACE(uLog, "jsnemNextResult");
  nemNextResult(uLog, uRowsHandle, ppcError, pcAvail);
}

void rnemNextResult(uint64_t* puLog, uint64_t* puRowsHandle, int32_t* pnErrorByteCount,
                    uint64_t* puErrorPtr, char** ppcAvail) {
  enterLibrary();
  (void)ppcAvail;
  std::uint64_t uLog = inputValue(puLog);
  std::uint64_t uRowsHandle = inputValue(puRowsHandle);
  KV_BRIDGE_TRACE(uLog, "rnemNextResult uRowsHandle=", uRowsHandle);
  char* pcError = nullptr;
  nemNextResult(uLog, uRowsHandle, &pcError, inputPointer(ppcAvail));
  marshalOutputString(pcError, pnErrorByteCount, puErrorPtr);
}

void nemCloseRows(uint64_t uLog, uint64_t uRowsHandle, char** ppcError) {
  enterLibrary();
  KV_BRIDGE_TRACE(uLog, "nemCloseRows uRowsHandle=", uRowsHandle);
  reportRowsHandle(uRowsHandle, ppcError);
}

void jsnemCloseRows(uint64_t uLog, uint64_t uRowsHandle, char** ppcError) {
  enterLibrary();
  KV_BRIDGE_TRACE(uLog, "jsnemCloseRows");
  nemCloseRows(uLog, uRowsHandle, ppcError);
}

void rnemCloseRows(uint64_t* puLog, uint64_t* puRowsHandle, int32_t* pnErrorByteCount,
                   uint64_t* puErrorPtr) {
  enterLibrary();
  std::uint64_t uLog = inputValue(puLog);
  std::uint64_t uRowsHandle = inputValue(puRowsHandle);
  KV_BRIDGE_TRACE(uLog, "rnemCloseRows uRowsHandle=", uRowsHandle);
  char* pcError = nullptr;
  nemCloseRows(uLog, uRowsHandle, &pcError);
  marshalOutputString(pcError, pnErrorByteCount, puErrorPtr);
}

}  // extern "C"
