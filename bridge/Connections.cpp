/*
 * Opens, closes, pings and cancels database connections that a host knows only by a number.
 * Opening builds a pool, leases one connection from it, pairs both with a cancellable context and
 * files them in the shared handle registry as its last step. The other functions start from that
 * registry: closing takes the entry out before it tears anything down, and cancelling swaps the
 * context in place. An unknown handle ends each of these early with an error, false or -1.
 */
#include "bridge/Connections.h"

#include "base/ErrorUtil.h"
#include "base/Log.h"
#include "bridge/Bridge.h"
#include "bridge/Registry.h"
#include "core/KelvorinDriver.h"
#include "requests/KelvorinRows.h"

namespace bridge {

using kelvorinsql::formatV;
using platform::Error;

namespace {

// The host's parameters over the bridge's defaults: results carry the driver's typed values
// unless the host says otherwise.
platform::Result<std::string> addDefaultValuesToJSON(std::string_view sConnectParams) {
  // The default goes in first and the host's text is decoded over the same object, so a
  // kelvorin_values given by the host wins.
  nlohmann::json map = nlohmann::json::object();
  map["kelvorin_values"] = "true";
  if (Error err = decodeObjectInto(sConnectParams, map)) return err;
  return jsonMarshal(map, false);
}

std::string pointerText(const void* p) { return formatV("%v", p); }

}  // namespace

Error createConnection(std::uint64_t uLog, const char* pcVersionNumber,
                       std::string_view sConnectParams, std::uint64_t& uConnHandle) {
  // This runs ahead of the trace line so that the line shows the new version text. A null or empty
  // argument leaves the process's text as it is.
  if (pcVersionNumber != nullptr && *pcVersionNumber != '\0') {
    kelvorinsql::setVersionNumber(pcVersionNumber);
  }
  KV_BRIDGE_TRACE_ENTER_LEAVE(uLog,
                              ("nemCreateConnection G_sVersionNumber=",
                               kelvorinsql::versionNumber(), " sConnectParams=",
                               kelvorinsql::maskConnectParams(sConnectParams)),
                              ("nemCreateConnection"));
  auto sDefaulted = addDefaultValuesToJSON(sConnectParams);
  if (!sDefaulted) return sDefaulted.err();
  if (hasDebug(uLog)) {
    debugLog("nemCreateConnection calling sql.Open sConnectParams=" +
             kelvorinsql::maskConnectParams(*sDefaulted));
  }
  kelvorinsql::registerKelvorinDriver();
  auto pool = platform::sql::Open(kelvorinsql::DRIVER_NAME, *sDefaulted);
  if (!pool) return pool.err();
  if (hasDebug(uLog)) debugLog("nemCreateConnection calling pool.Conn pool=" + pointerText(&*pool));
  auto con = pool->Lease(platform::Context::Background());
  if (!con) {
    // No handle exists yet for a later closeConnection, so the pool must be closed here or it
    // would stay open.
    pool->Close();
    return con.err();
  }
  leasedConnection entry;
  entry.m_pool = *pool;
  entry.m_con = *con;
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  entry.m_ctxCancel = ctx;
  entry.m_cancelFunc = cancel;
  // The caller's handle is written only once the lease has succeeded; the earlier returns leave it
  // untouched.
  uConnHandle = nextConnHandle();
  if (hasDebug(uLog)) {
    debugLog(formatV("nemCreateConnection uConnHandle=%v con=%v context=%v cancel=%v",
                     uConnHandle, pointerText(&*con), pointerText(&ctx), pointerText(&cancel)));
  }
  // Filing comes last because other threads can find the entry from here on, and it must be
  // complete by then.
  connHandles().file(uConnHandle, std::move(entry));
  return Error();
}

Error closeConnection(std::uint64_t uLog, std::uint64_t uConnHandle) {
  leasedConnection entry;
  if (!connHandles().lookup(uConnHandle, entry)) {
    if (hasDebug(uLog)) {
      debugLog(formatV("nemCloseConnection %v is not a valid connection pool handle", uConnHandle));
    }
    return Error::New(notValidConnHandleText(uConnHandle));
  }
  if (hasDebug(uLog)) {
    debugLog(formatV("nemCloseConnection delete from map uConnHandle=%v pool=%v con=%v",
                     uConnHandle, pointerText(&entry.m_pool), pointerText(&entry.m_con)));
  }
  // The look-up above serves the early error and the debug line; this removal is what gives one
  // thread the sole right to tear the connection down.
  if (!connHandles().remove(uConnHandle, &entry)) {
    // Another thread closed the handle between the look-up and the removal.
    return Error::New(notValidConnHandleText(uConnHandle));
  }
  std::vector<orphanedRows> aOrphans = takeRowsOfConnection(uConnHandle);
  if (hasDebug(uLog)) debugLog(formatV("nemCloseConnection orphaned rows to close %v", aOrphans.size()));
  // This pass is separate from the closing loop below so that the results are marked before the
  // context is cancelled and before any of them is closed.
  for (orphanedRows& orphan : aOrphans) {
    // The session ends anyway: closing its results asks the server for nothing.
    if (orphan.m_kelvorinRows) {
      if (hasDebug(uLog)) {
        debugLog(formatV("nemCloseConnection calling kelvorinRows.AvoidFreeingSpool uRowsHandle=%v kelvorinRows=%v",
                         orphan.m_uRowsHandle, pointerText(orphan.m_kelvorinRows.get())));
      }
      orphan.m_kelvorinRows->AvoidFreeingSpool();
    }
  }
  // A request or fetch of this connection that still waits on another thread holds its results
  // until it returns: ending its context first makes it return (within the Abort's limit), so
  // that closing the results below does not wait as long as the server stays silent.
  entry.m_cancelFunc();
  // The first failure among the results is kept: a later success must not hide it.
  Error errRows;
  for (orphanedRows& orphan : aOrphans) {
    if (hasDebug(uLog)) {
      debugLog(formatV("nemCloseConnection calling rows.Close uRowsHandle=%v rows=%v",
                       orphan.m_uRowsHandle, pointerText(&orphan.m_rows)));
    }
    if (Error err = orphan.m_rows.Close()) {
      if (hasDebug(uLog)) debugLog(formatV("nemCloseConnection rows.Close returned error %v", err));
      if (!errRows) errRows = err;
    }
  }
  if (hasDebug(uLog)) {
    debugLog(formatV("nemCloseConnection calling con.Close uConnHandle=%v con=%v", uConnHandle,
                     pointerText(&entry.m_con)));
  }
  Error errCon = entry.m_con.Close();
  if (errCon && hasDebug(uLog)) debugLog(formatV("nemCloseConnection con.Close returned error %v", errCon));
  if (hasDebug(uLog)) {
    debugLog(formatV("nemCloseConnection calling pool.Close uConnHandle=%v pool=%v", uConnHandle,
                     pointerText(&entry.m_pool)));
  }
  Error errPool = entry.m_pool.Close();
  if (errPool && hasDebug(uLog)) {
    debugLog(formatV("nemCloseConnection pool.Close returned error %v", errPool));
  }
  // The pool's error wins over the connection's, and that over the results'. If a result and the
  // pool both fail, the caller gets the pool's error and the other shows only in the debug log.
  if (errPool) return errPool;
  if (errCon) return errCon;
  return errRows;
}

bool pingConnection(std::uint64_t uLog, std::uint64_t uConnHandle) {
  leasedConnection entry;
  if (!connHandles().lookup(uConnHandle, entry)) {
    if (hasDebug(uLog)) {
      debugLog(formatV("nemPingConnection %v is not a valid connection pool handle", uConnHandle));
    }
    return false;
  }
  // The background context is used, not the entry's own, so cancelRequest does not end a ping.
  if (Error err = entry.m_con.PingContext(platform::Context::Background())) {
    if (hasDebug(uLog)) debugLog(formatV("nemPingConnection con.PingContext returned error %v", err));
    return false;
  }
  return true;
}

// A cancelled context stays cancelled, so each cancel needs a replacement. It is made before the
// registry is touched, which keeps the work inside update to four assignments.
Error cancelRequest(std::uint64_t uLog, std::uint64_t uConnHandle) {
  auto [ctxNew, cancelNew] = platform::WithCancel(platform::Context::Background());
  platform::Context ctxOld;
  platform::CancelFunc cancelOld;
  bool bFound = connHandles().update(uConnHandle, [&](leasedConnection& entry) {
    ctxOld = entry.m_ctxCancel;
    cancelOld = entry.m_cancelFunc;
    entry.m_ctxCancel = ctxNew;
    entry.m_cancelFunc = cancelNew;
  });
  if (!bFound) {
    cancelNew();
    if (hasDebug(uLog)) {
      debugLog(formatV("nemCancelRequest %v is not a valid connection pool handle", uConnHandle));
    }
    return Error::New(notValidConnHandleText(uConnHandle));
  }
  if (hasDebug(uLog)) {
    debugLog(formatV("nemCancelRequest uConnHandle=%v new context=%v cancel=%v", uConnHandle,
                     pointerText(&ctxNew), pointerText(&cancelNew)));
    debugLog(formatV("nemCancelRequest uConnHandle=%v calling context=%v cancel=%v", uConnHandle,
                     pointerText(&ctxOld), pointerText(&cancelOld)));
  }
  // The old context fires only after the swap and outside the registry call: a request that takes
  // its context from the entry after the swap gets the new one and is not cut off.
  cancelOld();
  if (hasDebug(uLog)) {
    debugLog(formatV("nemCancelRequest uConnHandle=%v completed context=%v cancel=%v",
                     uConnHandle, pointerText(&ctxOld), pointerText(&cancelOld)));
  }
  return Error();
}

int asyncExecuteState(std::uint64_t uConnHandle) {
  // The value -1 survives when read finds no entry, since nothing else sets it.
  int nState = -1;
  connHandles().read(uConnHandle,
                     [&](const leasedConnection& entry) { nState = entry.m_asyncExecuteState; });
  return nState;
}

}  // namespace bridge
