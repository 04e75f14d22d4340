// Entry points for a connection as a whole: checking and combining connection parameters,
// random bytes, creating, pinging, cancelling and closing connections.
#include <openssl/rand.h>

#include <cstdlib>

#include "bridge/Bridge.h"
#include "bridge/Connections.h"
#include "bridge/kelvorinsql.h"
#include "core/ConParams.h"
#include "base/ErrorUtil.h"
#include "base/JSONText.h"
#include "base/StringUtil.h"

namespace bridge {

// The map changes only after both readers have accepted the text and it has proved to be an
// object, so on an error the caller's map is exactly as it was. The merge is shallow:
// {"a":{"y":2}} read into a map holding {"a":{"x":1}} leaves {"a":{"y":2}}.
platform::Error decodeObjectInto(std::string_view sJSON, nlohmann::json& map) {
  // The parameter parser's reading decides, so that a text it refuses is refused here too, with
  // its text: the nesting limit (the writer walks values recursively) and a fault's offset. The
  // JSON library's own texts quote what they read, which may be a password.
  if (platform::Error err = kelvorinsql::jsonTextFault(sJSON)) return err;
  // Invalid UTF-8 in a string reads as U+FFFD, as the parameter parser reads it, so that both
  // accept the same texts.
  // What the parameter parser leaves unread fails here: text after the first value, a number
  // beyond the double range ({"a":1e999}), an escaped lone surrogate.
  auto read = kelvorinsql::readJSONText(kelvorinsql::toValidUTF8(sJSON));
  if (!read.ok()) return read.err();
  nlohmann::json& j = *read;
  // Valid JSON such as [1] or 7 gets this far. The error names only the kind of value, such as
  // array or number, and never its content.
  if (!j.is_object()) {
    return platform::Error::New(
        kelvorinsql::catV("JSON text is ", j.type_name(), ", not an object"));
  }
  // The values can be moved out because the parsed document is local and is dropped on return.
  for (auto& [sKey, value] : j.items()) map[sKey] = std::move(value);
  return platform::Error();
}

namespace {

// Members of sSecond win over those of sFirst: {"b":1,"a":1} with {"b":2} gives {"a":1,"b":2}. The
// first text that fails decides the error; when that is sFirst, sSecond is not read.
platform::Result<std::string> combineJSON(std::string_view sFirst, std::string_view sSecond) {
  // Starts as an empty object, not as the JSON library's default null, so two texts of {} combine
  // to {} and not to null.
  nlohmann::json map = nlohmann::json::object();
  if (platform::Error err = decodeObjectInto(sFirst, map)) return err;
  if (platform::Error err = decodeObjectInto(sSecond, map)) return err;
  // With false, <, > and & stay as they are, so a value holding & comes out unescaped.
  return jsonMarshal(map, false);
}

// Fills the R error pair from a local error text (null: no error).
void rErrorPair(char* pcError, std::int32_t* pnErrorByteCount, std::uint64_t* puErrorPtr) {
  marshalOutputString(pcError, pnErrorByteCount, puErrorPtr);
}

}  // namespace
}  // namespace bridge

using namespace bridge;

extern "C" {

// ---- Random bytes -------------------------------------------------------------------------------

void nemGetRandomBytes(uint64_t uLog, int32_t nRandomByteCount, char** ppcError,
                       void** ppcRandom) try {
  // Comes before the trace and any other work, so that the load-time initialisation is complete.
  // The wrappers make the same call although they end up here, because any of them can be the
  // host's first call.
  enterLibrary();
  KV_BRIDGE_TRACE_ENTER_LEAVE(uLog, ("nemGetRandomBytes nRandomByteCount=", nRandomByteCount),
                              ("nemGetRandomBytes"));
  // Must come before the cast to size_t below, which would turn -1 into an enormous allocation.
  // *ppcRandom is not written on this path.
  if (nRandomByteCount < 0) {
    kelvorinsql::DetachedErrorSource src(uLog);
    setError(ppcError, src.makeDriverError(
                           platform::Error(), 0,
                           kelvorinsql::formatV("Cannot return %v random bytes", nRandomByteCount)));
    return;
  }
  // The error output is settled before the null test on the next step, so a call without a buffer
  // output still reports success.
  clearError(ppcError);
  // Without an output the buffer would belong to nobody.
  if (ppcRandom == nullptr) return;
  auto* pby = static_cast<unsigned char*>(allocateCBuffer(static_cast<std::size_t>(nRandomByteCount)));
  // RAND_bytes returns 1 only on success. A count of 0 skips it and still hands out the buffer
  // from the allocator.
  if (nRandomByteCount > 0 && RAND_bytes(pby, nRandomByteCount) != 1) {
    // Ends the process at once: abort is no exception, so the handler below doesn't see it, and
    // the host never receives an unfilled buffer.
    std::abort();  // the secure random source is treated as never failing
  }
  *ppcRandom = pby;
} catch (...) {
  recoverInto(ppcError, uLog, RECOVER_RANDOM);
}

// The R form takes its scalars by pointer and reads null as 0, so a null count asks for zero
// bytes. The buffer goes straight to ppcRandom; only the error text is turned into a count and
// address pair.
void rnemGetRandomBytes(uint64_t* puLog, int32_t* pnRandomByteCount, int32_t* pnErrorByteCount,
                        uint64_t* puErrorPtr, void** ppcRandom) try {
  enterLibrary();
  std::uint64_t uLog = inputValue(puLog);
  std::int32_t nRandomByteCount = inputValue(pnRandomByteCount);
  KV_BRIDGE_TRACE_ENTER_LEAVE(uLog, ("rnemGetRandomBytes nRandomByteCount=", nRandomByteCount),
                              ("rnemGetRandomBytes"));
  // Starts as null because a null text is what rErrorPair reports as (0, 0), meaning no error.
  char* pcError = nullptr;
  nemGetRandomBytes(uLog, nRandomByteCount, &pcError, ppcRandom);
  rErrorPair(pcError, pnErrorByteCount, puErrorPtr);
} catch (...) {
  // Reads puLog again because the locals of a function-try-block no longer exist in its handler;
  // only the parameters do.
  recoverIntoR(pnErrorByteCount, puErrorPtr, inputValue(puLog), RECOVER_RANDOM);
}

// ---- Combining parameter objects ----------------------------------------------------------------

void nemCombineJSON(char* pcConnectParams, char* pcConnectArgs, char** ppcError,
                    char** ppcCombined) try {
  enterLibrary();
  platform::Result<std::string> combined =
      combineJSON(inputText(pcConnectParams), inputText(pcConnectArgs));
  // A failure leaves *ppcCombined unwritten, so a caller has to set it beforehand or test the
  // error first.
  if (!combined) {
    setError(ppcError, combined.err());
    return;
  }
  // Without an output the texts are still checked and combined, and just the result is dropped.
  if (ppcCombined != nullptr) *ppcCombined = copyToCString(*combined);
  clearError(ppcError);
} catch (...) {
  recoverInto(ppcError, 0, RECOVER_COMBINE);
}

void rnemCombineJSON(char** ppcConnectParams, char** ppcConnectArgs, int32_t* pnErrorByteCount,
                     uint64_t* puErrorPtr, int32_t* pnCombinedByteCount,
                     uint64_t* puCombinedPtr) try {
  enterLibrary();
  char* pcError = nullptr;
  // Has to start as null: when combining fails it stays so, and the combined pair then becomes (0,
  // 0) instead of a stray address.
  char* pcCombined = nullptr;
  nemCombineJSON(inputPointer(ppcConnectParams),
                 inputPointer(ppcConnectArgs), &pcError, &pcCombined);
  rErrorPair(pcError, pnErrorByteCount, puErrorPtr);
  marshalOutputString(pcCombined, pnCombinedByteCount, puCombinedPtr);
} catch (...) {
  recoverIntoR(pnErrorByteCount, puErrorPtr, 0, RECOVER_COMBINE);
  // Sets the combined pair to (0, 0) too, so the host finds no stale address beside the error.
  marshalOutputString(nullptr, pnCombinedByteCount, puCombinedPtr);
}

// ---- Parameter checking -------------------------------------------------------------------------

void nemParseParams(char* pcConnectParams, char** ppcError, uint64_t* puLog) try {
  enterLibrary();
  // The whole parameter text is parsed, yet only the log mask goes back to the host; the rest
  // serves as the check. On an error *puLog keeps its old value.
  platform::Result<kelvorinsql::ConParams> params =
      kelvorinsql::ParseConParams(inputText(pcConnectParams));
  if (!params) {
    setError(ppcError, params.err());
    return;
  }
  if (puLog != nullptr) *puLog = params->M_uLog;
  clearError(ppcError);
} catch (...) {
  recoverInto(ppcError, 0, RECOVER_PARSE);
}

// Forwards without asking for an asynchronous state, since no connection is involved yet. The
// library is entered inside nemParseParams.
void jsnemParseParams(char* pcConnectParams, char** ppcError, uint64_t* puLog) try {
  nemParseParams(pcConnectParams, ppcError, puLog);
} catch (...) {
  recoverInto(ppcError, 0, RECOVER_PARSE);
}

void rnemParseParams(char** ppcConnectParams, int32_t* pnErrorByteCount, uint64_t* puErrorPtr,
                     uint64_t* puLog, int32_t* pnImmediate) try {
  enterLibrary();
  // Parses here instead of calling nemParseParams, because that one gives back only the log mask
  // and this entry also needs M_bImmediate. On an error neither *puLog nor *pnImmediate is
  // written.
  platform::Result<kelvorinsql::ConParams> params =
      kelvorinsql::ParseConParams(inputText(ppcConnectParams));
  char* pcError = nullptr;
  if (!params) {
    setError(&pcError, params.err());
    rErrorPair(pcError, pnErrorByteCount, puErrorPtr);
    return;
  }
  if (puLog != nullptr) *puLog = params->M_uLog;
  if (pnImmediate != nullptr) *pnImmediate = params->M_bImmediate ? 1 : 0;
  rErrorPair(pcError, pnErrorByteCount, puErrorPtr);
} catch (...) {
  recoverIntoR(pnErrorByteCount, puErrorPtr, 0, RECOVER_PARSE);
}

// ---- Connections --------------------------------------------------------------------------------

void nemCreateConnection(uint64_t uLog, char* pcVersionNumber, char* pcConnectParams,
                         char** ppcError, uint64_t* puConnHandle) try {
  enterLibrary();
  if (puConnHandle == nullptr) {
    setError(ppcError, nullHandleOutputText("nemCreateConnection", "puConnHandle"));
    return;
  }
  // A local takes the new handle, so the host's output is written only once the connection has
  // been created.
  std::uint64_t uConnHandle = 0;
  platform::Error err =
      createConnection(uLog, pcVersionNumber, inputText(pcConnectParams), uConnHandle);
  if (err) {
    setError(ppcError, err);
    return;
  }
  if (puConnHandle != nullptr) *puConnHandle = uConnHandle;
  clearError(ppcError);
} catch (...) {
  recoverInto(ppcError, uLog, RECOVER_OPEN);
}

void jsnemCreateConnection(uint64_t uLog, char* pcVersionNumber, char* pcConnectParams,
                           char** ppcError, uint64_t* puConnHandle) try {
  enterLibrary();
  KV_BRIDGE_TRACE(uLog, "jsnemCreateConnection");
  // nemCreateConnection makes the same test; doing it here first lets the message name the entry
  // point the host really called.
  if (puConnHandle == nullptr) {
    setError(ppcError, nullHandleOutputText("jsnemCreateConnection", "puConnHandle"));
    return;
  }
  nemCreateConnection(uLog, pcVersionNumber, pcConnectParams, ppcError, puConnHandle);
} catch (...) {
  recoverInto(ppcError, uLog, RECOVER_OPEN);
}

void rnemCreateConnection(uint64_t* puLog, char** ppcVersionNumber, char** ppcConnectParams,
                          int32_t* pnErrorByteCount, uint64_t* puErrorPtr,
                          uint64_t* puConnHandle) try {
  enterLibrary();
  std::uint64_t uLog = inputValue(puLog);
  KV_BRIDGE_TRACE(uLog, "rnemCreateConnection");
  char* pcError = nullptr;
  // Tested here so that the text names the R entry point, and reported through the R pair like any
  // other error.
  if (puConnHandle == nullptr) {
    setError(&pcError, nullHandleOutputText("rnemCreateConnection", "puConnHandle"));
    rErrorPair(pcError, pnErrorByteCount, puErrorPtr);
    return;
  }
  nemCreateConnection(uLog, inputPointer(ppcVersionNumber),
                      inputPointer(ppcConnectParams), &pcError,
                      puConnHandle);
  rErrorPair(pcError, pnErrorByteCount, puErrorPtr);
} catch (...) {
  recoverIntoR(pnErrorByteCount, puErrorPtr, inputValue(puLog), RECOVER_OPEN);
}

void nemCloseConnection(uint64_t uLog, uint64_t uConnHandle, char** ppcError) try {
  enterLibrary();
  KV_BRIDGE_TRACE(uLog, "nemCloseConnection uConnHandle=", uConnHandle);
  platform::Error err = closeConnection(uLog, uConnHandle);
  // Also covers success: with no error this overload of setError stores null in *ppcError.
  if (ppcError != nullptr) setError(ppcError, err);
} catch (...) {
  recoverInto(ppcError, uLog, RECOVER_CLOSE);
}

void jsnemCloseConnection(uint64_t uLog, uint64_t uConnHandle, char** ppcError) try {
  enterLibrary();
  KV_BRIDGE_TRACE(uLog, "jsnemCloseConnection");
  int nState = asyncExecuteState(uConnHandle);
  if (hasDebug(uLog)) {
    debugLog(kelvorinsql::formatV("jsnemCloseConnection uConnHandle=%v savedAsyncExecuteState=%v",
                                  uConnHandle, nState));
  }
  // States 1 and 2 count as a pending request: the close is refused and the connection stays open,
  // so the host has to call again later. Any other state, -1 included, goes on to the ordinary
  // close.
  if (nState == 1 || nState == 2) {
    if (hasDebug(uLog)) debugLog("jsnemCloseConnection A SQL request is still executing");
    setError(ppcError, jsnemMakeDriverErrorCode(uLog, NODE_REFUSAL_CLOSE_CONNECTION,
                                                nodeRefusalText(NODE_REFUSAL_CLOSE_CONNECTION)));
    return;
  }
  nemCloseConnection(uLog, uConnHandle, ppcError);
} catch (...) {
  recoverInto(ppcError, uLog, RECOVER_CLOSE);
}

void rnemCloseConnection(uint64_t* puLog, uint64_t* puConnHandle, int32_t* pnErrorByteCount,
                         uint64_t* puErrorPtr) try {
  enterLibrary();
  std::uint64_t uLog = inputValue(puLog);
  // A null handle pointer is passed on as handle 0, and closeConnection decides what that means.
  std::uint64_t uConnHandle = inputValue(puConnHandle);
  KV_BRIDGE_TRACE(uLog, "rnemCloseConnection uConnHandle=", uConnHandle);
  char* pcError = nullptr;
  nemCloseConnection(uLog, uConnHandle, &pcError);
  rErrorPair(pcError, pnErrorByteCount, puErrorPtr);
} catch (...) {
  recoverIntoR(pnErrorByteCount, puErrorPtr, inputValue(puLog), RECOVER_CLOSE);
}

void nemPingConnection(uint64_t uLog, uint64_t uConnHandle, int32_t* pnStatus) try {
  enterLibrary();
  KV_BRIDGE_TRACE(uLog, "nemPingConnection uConnHandle=", uConnHandle);
  bool bAnswered = pingConnection(uLog, uConnHandle);
  // The status is the only output, so a ping that fails, for whatever reason, reads as 0 and its
  // cause is not reported.
  if (pnStatus != nullptr) *pnStatus = bAnswered ? 1 : 0;
} catch (...) {
  if (pnStatus != nullptr) *pnStatus = 0;
}

// Unlike the close, this doesn't look at the asynchronous state, so a pending request is no reason
// to refuse a ping.
void jsnemPingConnection(uint64_t uLog, uint64_t uConnHandle, int32_t* pnStatus) try {
  enterLibrary();
  KV_BRIDGE_TRACE(uLog, "jsnemPingConnection");
  nemPingConnection(uLog, uConnHandle, pnStatus);
} catch (...) {
  if (pnStatus != nullptr) *pnStatus = 0;
}

void rnemPingConnection(uint64_t* puLog, uint64_t* puConnHandle, int32_t* pnStatus) try {
  enterLibrary();
  std::uint64_t uLog = inputValue(puLog);
  std::uint64_t uConnHandle = inputValue(puConnHandle);
  KV_BRIDGE_TRACE(uLog, "rnemPingConnection uConnHandle=", uConnHandle);
  nemPingConnection(uLog, uConnHandle, pnStatus);
} catch (...) {
  // An exception counts as no answer, so the host never reads a leftover status as success.
  if (pnStatus != nullptr) *pnStatus = 0;
}

void nemCancelRequest(uint64_t uLog, uint64_t uConnHandle, char** ppcError) try {
  enterLibrary();
  KV_BRIDGE_TRACE(uLog, "nemCancelRequest uConnHandle=", uConnHandle);
  if (platform::Error err = cancelRequest(uLog, uConnHandle)) setError(ppcError, err);
} catch (...) {
  recoverInto(ppcError, uLog, RECOVER_CANCEL);
}

void jsnemCancelRequest(uint64_t uLog, uint64_t uConnHandle, char** ppcError) try {
  enterLibrary();
  KV_BRIDGE_TRACE(uLog, "jsnemCancelRequest");
  // The state only feeds the debug lines. A cancel is never refused here, because its purpose is
  // to reach a request that is still executing, the very case in which jsnemCloseConnection
  // refuses.
  int nState = asyncExecuteState(uConnHandle);
  if (hasDebug(uLog)) {
    debugLog(kelvorinsql::formatV("jsnemCancelRequest uConnHandle=%v savedAsyncExecuteState=%v",
                                  uConnHandle, nState));
    // The note is written for states such as 0 or 2, but not for 1 (executing) or -1. The cancel
    // goes ahead in all of these cases.
    if (nState != -1 && nState != 1) {
      debugLog("jsnemCancelRequest received a cancel request but the connection didn't have SQL "
               "request executing.");
    }
  }
  nemCancelRequest(uLog, uConnHandle, ppcError);
} catch (...) {
  recoverInto(ppcError, uLog, RECOVER_CANCEL);
}

}  // extern "C"
