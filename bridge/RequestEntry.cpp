// Entry points that run a request and produce a result, including the Node.js asynchronous
// request and its polling.
#include <chrono>
#include <optional>
#include <thread>

#include "base/ErrorUtil.h"
#include "bridge/BindBuffer.h"
#include "bridge/Bridge.h"
#include "bridge/Registry.h"
#include "bridge/kelvorinsql.h"
#include "requests/KelvorinRows.h"
#include "requests/KelvorinStatement.h"

using namespace bridge;
using kelvorinsql::formatV;
using platform::Error;
using platform::sql::Value;

namespace {

std::string pointerText(const void* p) { return formatV("%v", p); }

// Runs the request on the connection's leased connection under its current cancel context and
// files the result under a new rows handle, which is written to *puRowsHandle as soon as it is
// drawn (also when the request then fails).
Error createRows(std::uint64_t uLog, std::uint64_t uConnHandle, std::string_view sText,
                 BindRows aaRows, std::uint64_t* puRowsHandle) {
  const std::string sRequestText(sText);
  KV_BRIDGE_TRACE_ENTER_LEAVE(uLog, ("createRows uConnHandle=", uConnHandle, " sRequestText=", sRequestText),
                              ("createRows uConnHandle=", uConnHandle));
  leasedConnection entry;
  if (!connHandles().lookup(uConnHandle, entry)) return Error::New(notValidConnHandleText(uConnHandle));
  const std::uint64_t uRowsHandle = nextRowsHandle();
  if (puRowsHandle != nullptr) *puRowsHandle = uRowsHandle;
  const std::string sFull = formatV("{fn kelvorin_rows_handle(%v)}%v", uRowsHandle, sRequestText);

  std::vector<Value> aArgs;
  if (aaRows.size() == 1) {
    aArgs = std::move(aaRows.front());
  } else if (aaRows.size() > 1) {
    // A batch: one argument that holds every row.
    platform::sql::List aRows;
    aRows.reserve(aaRows.size());
    for (auto& aRow : aaRows) aRows.push_back(Value::List(std::move(aRow)));
    aArgs.push_back(Value::List(std::move(aRows)));
  }
  if (hasDebug(uLog)) {
    debugLog(formatV("createRows uConnHandle=%v uRowsHandle=%v con=%v context=%v sRequestText=%v bind rows=%v",
                     uConnHandle, uRowsHandle, pointerText(&entry.m_con), pointerText(&entry.m_ctxCancel),
                     sFull, aaRows.size()));
  }
  auto stage = [uConnHandle](RequestStage s) {
    if (auto pfn = g_pfnRequestStageHook.load(std::memory_order_acquire)) pfn(uConnHandle, s);
  };
  stage(RequestStage::ContextTaken);
  const auto t0 = std::chrono::steady_clock::now();
  auto rows = entry.m_con.QueryContext(entry.m_ctxCancel, sFull, std::move(aArgs));
  if (hasTiming(uLog)) {
    timingLog(formatV("createRows call to QueryContext took %v ms",
                      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
                          .count()));
  }
  if (!rows) return rows.err();
  stage(RequestStage::RequestReturned);
  std::shared_ptr<kelvorinsql::KelvorinRows> pKelvorinRows = kelvorinsql::KelvorinRowsFromHandle(uLog, uRowsHandle);
  if (!pKelvorinRows) {
    // A cancel that ended the request's context before the request needed the server, or just
    // as it returned, has had the access layer close the result, and that close took it out of
    // the driver's registry. The request then reports the cancel, as one that the cancel reached
    // while it waited does; nothing is filed.
    Error errEnded;
    if (auto p = std::dynamic_pointer_cast<kelvorinsql::KelvorinRows>(rows->DriverRows())) {
      Error errRows = rows->Err();
      if (Error errTold = toldAsInterrupt(*p, errRows); !errTold.SameAs(errRows)) errEnded = errTold;
    }
    if (Error err = rows->Close(); err && hasDebug(uLog)) {
      debugLog(formatV("createRows rows.Close returned error %v", err));
    }
    if (errEnded) return errEnded;
    return Error::New(formatV("Missing KelvorinRows for rows handle %v", uRowsHandle));
  }
  rowsHandles().file(uRowsHandle, activeRow{uConnHandle, *rows, pKelvorinRows});
  if (hasDebug(uLog)) {
    debugLog(formatV("createRows uRowsHandle=%v rows=%v kelvorinRows=%v", uRowsHandle, pointerText(&*rows),
                     pointerText(pKelvorinRows.get())));
  }
  // A close of the connection on another thread while the request ran took the connection's
  // results before this one was filed: close it here, or nothing ever would.
  if (!connHandles().contains(uConnHandle)) {
    activeRow orphan;
    if (rowsHandles().remove(uRowsHandle, &orphan)) {
      orphan.m_kelvorinRows->AvoidFreeingSpool();
      if (Error err = orphan.m_rows.Close(); err && hasDebug(uLog)) {
        debugLog(formatV("createRows rows.Close returned error %v", err));
      }
    }
    return Error::New(notValidConnHandleText(uConnHandle));
  }
  return Error();
}

// The body of nemCreateRows: decode the big-endian buffer (R: little-endian), then run.
Error decodeAndCreateRows(std::uint64_t uLog, std::uint64_t uConnHandle, std::string_view sText,
                          std::uint64_t uByteCount, const void* pcBindValues, bool bLittleEndian,
                          std::uint64_t* puRowsHandle) {
  auto aaRows = parseBinaryBindValues(uLog, uByteCount, pcBindValues, bLittleEndian);
  if (!aaRows) return aaRows.err();
  return createRows(uLog, uConnHandle, sText, std::move(*aaRows), puRowsHandle);
}

// The Node.js refusal while an asynchronous request is pending on a known connection.
bool refuseWhileAsync(std::uint64_t uLog, std::uint64_t uConnHandle, const char* pcName, char** ppcError) {
  int nState = -1;
  connHandles().read(uConnHandle, [&](const leasedConnection& e) { nState = e.m_asyncExecuteState; });
  if (hasDebug(uLog)) debugLog(formatV("%v uConnHandle=%v savedAsyncExecuteState=%v", pcName, uConnHandle, nState));
  if (nState != 1 && nState != 2) return false;
  if (hasDebug(uLog)) debugLog(formatV("%v A SQL request is still executing", pcName));
  setError(ppcError, jsnemMakeDriverErrorCode(uLog, NODE_REFUSAL_SUBMIT, nodeRefusalText(NODE_REFUSAL_SUBMIT)));
  return true;
}

// The task of one asynchronous request. The starting call has set the state to 1.
void runAsyncRequest(std::uint64_t uLog, std::uint64_t uConnHandle, std::string sText,
                     std::vector<std::uint8_t> abyBindValues) {
  std::uint64_t uRowsHandle = 0;
  Error err;
  try {
    err = decodeAndCreateRows(uLog, uConnHandle, sText, abyBindValues.size(), abyBindValues.data(), false,
                              &uRowsHandle);
  } catch (...) {
    kelvorinsql::DetachedErrorSource src(uLog);
    err = src.makeRecoveredError(Error(), RECOVER_REQUEST, currentFailureText());
  }
  bool bRecorded = connHandles().update(uConnHandle, [&](leasedConnection& e) {
    if (e.m_asyncExecuteState != 1) return;
    e.m_asyncExecuteState = 2;
    e.m_uPolledRowsHandle = uRowsHandle;
    e.m_sPolledError.reset();
    if (err) e.m_sPolledError = err.Text();
  });
  if (hasDebug(uLog)) {
    debugLog(formatV("jsnemAsyncCreateRows task uConnHandle=%v uRowsHandle=%v recorded=%v err=%v", uConnHandle,
                     uRowsHandle, bRecorded, err));
  }
}

}  // namespace

namespace bridge {
std::atomic<void (*)(std::uint64_t, RequestStage)> g_pfnRequestStageHook{nullptr};
}  // namespace bridge

extern "C" {

void nemCreateRows(uint64_t uLog, uint64_t uConnHandle, char* pcRequestText,
                   uint64_t uBindValuesByteCount, void* pcBindValues, char** ppcError,
                   uint64_t* puRowsHandle) try {
  enterLibrary();
  if (puRowsHandle == nullptr) {
    setError(ppcError, nullHandleOutputText("nemCreateRows", "puRowsHandle"));
    return;
  }
  Error err = decodeAndCreateRows(uLog, uConnHandle, inputText(pcRequestText), uBindValuesByteCount,
                                  pcBindValues, false, puRowsHandle);
  setError(ppcError, err);
} catch (...) {
  recoverInto(ppcError, uLog, RECOVER_REQUEST);
}

void jsnemCreateRows(uint64_t uLog, uint64_t uConnHandle, char* pcRequestText,
                     uint64_t uBindValuesByteCount, void* pcBindValues, char** ppcError,
                     uint64_t* puRowsHandle) try {
  enterLibrary();
  KV_BRIDGE_TRACE(uLog, "jsnemCreateRows");
  if (puRowsHandle == nullptr) {
    setError(ppcError, nullHandleOutputText("jsnemCreateRows", "puRowsHandle"));
    return;
  }
  if (refuseWhileAsync(uLog, uConnHandle, "jsnemCreateRows", ppcError)) return;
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
  if (puRowsHandle == nullptr) {
    setError(&pcError, nullHandleOutputText("rnemCreateRows", "puRowsHandle"));
    marshalOutputString(pcError, pnErrorByteCount, puErrorPtr);
    return;
  }
  Error err = decodeAndCreateRows(uLog, uConnHandle, inputText(ppcRequestText), inputValue(puBindValuesByteCount),
                                  pcBindValues, true, puRowsHandle);
  if (err) setError(&pcError, err);
  marshalOutputString(pcError, pnErrorByteCount, puErrorPtr);
} catch (...) {
  recoverIntoR(pnErrorByteCount, puErrorPtr, inputValue(puLog), RECOVER_REQUEST);
}

void rustnemCreateRows(uint64_t uLog, uint64_t uConnHandle, char* pcRequestText,
                       char* pcBindValues, char** ppcError, uint64_t* puRowsHandle) try {
  enterLibrary();
  KV_BRIDGE_TRACE(uLog, "rustnemCreateRows uConnHandle=", uConnHandle);
  if (puRowsHandle == nullptr) {
    setError(ppcError, nullHandleOutputText("rustnemCreateRows", "puRowsHandle"));
    return;
  }
  auto aaRows = parseJSONBindValues(inputText(pcBindValues));
  if (!aaRows) {
    setError(ppcError, aaRows.err());
    return;
  }
  setError(ppcError, createRows(uLog, uConnHandle, inputText(pcRequestText), std::move(*aaRows), puRowsHandle));
} catch (...) {
  recoverInto(ppcError, uLog, RECOVER_REQUEST);
}

void jsnemPollRows(uint64_t uLog, uint64_t uConnHandle, char** ppcError,
                   uint64_t* puRowsHandle) try {
  enterLibrary();
  std::uint64_t uPolled = 0;
  std::optional<std::string> sPolledError;
  // The leave line shows whatever error the call hands over, its own refusals included.
  std::string sHandedError;
  auto handOver = [&](std::string sError) {
    sHandedError = std::move(sError);
    setError(ppcError, sHandedError);
  };
  KV_BRIDGE_TRACE_ENTER_LEAVE(
      uLog, ("jsnemPollRows, uConnHandle=", uConnHandle, ", puRowsHandle=0, pcError="),
      ("jsnemPollRows uConnHandle=", uConnHandle, ", puRowsHandle=", uPolled, ", pcError=", sHandedError));
  // Collecting the outcome hands it over once: without an output its rows handle would be lost.
  if (puRowsHandle == nullptr) {
    handOver(nullHandleOutputText("jsnemPollRows", "puRowsHandle"));
    return;
  }
  if (puRowsHandle != nullptr) *puRowsHandle = 0;
  clearError(ppcError);
  int nState = -1;
  bool bEmpty = false;
  bool bFound = connHandles().update(uConnHandle, [&](leasedConnection& e) {
    nState = e.m_asyncExecuteState;
    if (nState != 2) return;
    uPolled = e.m_uPolledRowsHandle;
    if (e.m_sPolledError && !e.m_sPolledError->empty()) sPolledError = e.m_sPolledError;
    bEmpty = uPolled == 0 && !sPolledError;
    e.m_asyncExecuteState = 0;
    e.m_uPolledRowsHandle = 0;
    e.m_sPolledError.reset();
  });
  if (!bFound) {
    handOver(notValidConnHandleText(uConnHandle));
    return;
  }
  if (hasDebug(uLog)) {
    debugLog(formatV("jsnemPollRows uConnHandle=%v state=%v uRowsHandle=%v", uConnHandle, nState, uPolled));
  }
  if (nState != 2) return;
  if (bEmpty) {
    handOver("No results found when the Async execute state indicates results were available.");
    return;
  }
  if (puRowsHandle != nullptr) *puRowsHandle = uPolled;
  if (sPolledError) handOver(*sPolledError);
} catch (...) {
  recoverInto(ppcError, uLog, RECOVER_REQUEST);
}

void jsnemAsyncCreateRows(uint64_t uLog, uint64_t uConnHandle, char* pcRequestText,
                          uint64_t uBindValuesByteCount, void* pcBindValues, char** ppcError,
                          uint64_t* puRowsHandle) try {
  enterLibrary();
  (void)puRowsHandle;  // the outcome is collected by jsnemPollRows
  KV_BRIDGE_TRACE(uLog, "jsnemAsyncCreateRows");
  if (uBindValuesByteCount > MAX_BIND_BUFFER_BYTES) {
    setError(ppcError, formatV("Bind values byte count %v exceeds the limit of %v bytes", uBindValuesByteCount,
                               MAX_BIND_BUFFER_BYTES));
    return;
  }
  std::string sText(inputText(pcRequestText));
  std::vector<std::uint8_t> abyBindValues;
  if (pcBindValues != nullptr) {
    const auto* p = static_cast<const std::uint8_t*>(pcBindValues);
    abyBindValues.assign(p, p + uBindValuesByteCount);
  } else if (uBindValuesByteCount != 0) {
    setError(ppcError, formatV("Bind values byte count %v without bind values", uBindValuesByteCount));
    return;
  }
  if (hasDebug(uLog)) {
    debugLogHexDump(formatV("jsnemAsyncCreateRows uConnHandle=%v sRequestText=%v uBindValuesByteCount=%v",
                            uConnHandle, sText, uBindValuesByteCount),
                    abyBindValues);
  }
  // The state becomes 1 here, under the same lock hold that tests it, so that a second request
  // is refused to its caller instead of being dropped by its task.
  int nState = -1;
  connHandles().update(uConnHandle, [&](leasedConnection& e) {
    nState = e.m_asyncExecuteState;
    if (nState != 0) return;
    e.m_asyncExecuteState = 1;
    e.m_uPolledRowsHandle = 0;
    e.m_sPolledError.reset();
  });
  if (hasDebug(uLog)) debugLog(formatV("jsnemAsyncCreateRows uConnHandle=%v savedAsyncExecuteState=%v", uConnHandle, nState));
  if (nState == -1) {
    setError(ppcError, notValidConnHandleText(uConnHandle));
    return;
  }
  if (nState != 0) {
    setError(ppcError, jsnemMakeDriverErrorCode(uLog, NODE_REFUSAL_SUBMIT, nodeRefusalText(NODE_REFUSAL_SUBMIT)));
    return;
  }
  try {
    std::thread(runAsyncRequest, uLog, uConnHandle, std::move(sText), std::move(abyBindValues)).detach();
  } catch (...) {
    // No task could start: nothing will run, so the connection must not stay marked busy.
    connHandles().update(uConnHandle, [](leasedConnection& e) {
      if (e.m_asyncExecuteState == 1) e.m_asyncExecuteState = 0;
    });
    throw;
  }
} catch (...) {
  recoverInto(ppcError, uLog, RECOVER_REQUEST);
}

}  // extern "C"
