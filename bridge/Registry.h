// The bridge's two process-wide registries: connection handles to their leased connections and
// rows handles to their results. Each has its own reader-writer lock (see HandleRegistry); the
// two locks are never held together, nor across a call into the access layer or the driver.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "bridge/Bridge.h"
#include "platform/Context.h"
#include "platform/Sql.h"

namespace kelvorinsql {
class KelvorinRows;
}

namespace bridge {

// One open connection handle.
struct leasedConnection {
  platform::sql::DB m_pool;    // opened for this handle alone
  platform::sql::Conn m_con;   // the one connection leased from it
  platform::Context m_ctxCancel;       // the context of the next request
  platform::CancelFunc m_cancelFunc;   // ends m_ctxCancel; replaced with it as a pair
  // Node.js asynchronous request: 0 idle, 1 executing, 2 finished and not yet collected.
  std::int8_t m_asyncExecuteState = 0;
  std::uint64_t m_uPolledRowsHandle = 0;  // produced by a finished asynchronous request
  // The error text of a finished asynchronous request. Kept as a value so that the copies that
  // lookups take never share ownership of C memory; the poll hands the host a fresh copy.
  std::optional<std::string> m_sPolledError;
};

// One open rows handle.
struct activeRow {
  std::uint64_t m_uConnHandle = 0;  // the connection the result was produced on
  platform::sql::Rows m_rows;
  std::shared_ptr<kelvorinsql::KelvorinRows> m_kelvorinRows;  // the driver's result behind it
};

// A result taken out of the registry while its connection is being closed.
struct orphanedRows {
  std::uint64_t m_uRowsHandle = 0;
  platform::sql::Rows m_rows;
  std::shared_ptr<kelvorinsql::KelvorinRows> m_kelvorinRows;
};

HandleRegistry<leasedConnection>& connHandles();  // g_mapConnHandles under g_mutexConnHandles
HandleRegistry<activeRow>& rowsHandles();         // g_mapRowsHandles under g_mutexRowsHandles

// Removes every result of a connection from the rows registry (one write-lock hold).
std::vector<orphanedRows> takeRowsOfConnection(std::uint64_t uConnHandle);

// What a result tells the host. The access layer closes the results of a context that a cancel
// ended and then reports the context's bare error; the host gets the connection's interrupt
// error instead (530, 531 for a time limit), with the prefix and session of every other
// cancelled request. Any other error passes unchanged.
platform::Error toldAsInterrupt(const kelvorinsql::KelvorinRows& rows, platform::Error err);

// The points of a request at which a test may act (a cancel, say) to make a race certain:
// once the request's context has been taken, and once the request has returned, before its
// result is looked up and filed.
enum class RequestStage { ContextTaken, RequestReturned };
// Called with the connection handle at each of those points when set; tests only.
extern std::atomic<void (*)(std::uint64_t uConnHandle, RequestStage stage)> g_pfnRequestStageHook;

}  // namespace bridge
