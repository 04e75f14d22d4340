/*
 * Keeps the process-wide maps from handles to connections and results, and builds on them the
 * sweep that empties a connection's results and the translation of cancel errors.
 */
#include "bridge/Registry.h"

#include "core/KelvorinConnection.h"
#include "requests/KelvorinRows.h"

namespace bridge {

HandleRegistry<leasedConnection>& connHandles() {
  // Built on the first call; C++ runs this initialization once even when threads race to it.
  static HandleRegistry<leasedConnection> g_mapConnHandles;
  return g_mapConnHandles;
}

HandleRegistry<activeRow>& rowsHandles() {
  static HandleRegistry<activeRow> g_mapRowsHandles;
  return g_mapRowsHandles;
}

std::vector<orphanedRows> takeRowsOfConnection(std::uint64_t uConnHandle) {
  std::vector<orphanedRows> aOrphans;
  // Nothing is closed here: the results move to the caller, which must close them with no registry
  // lock held.
  for (auto& [uRowsHandle, row] : rowsHandles().removeIf(
           [uConnHandle](std::uint64_t, const activeRow& r) { return r.m_uConnHandle == uConnHandle; })) {
    aOrphans.push_back(orphanedRows{uRowsHandle, std::move(row.m_rows), std::move(row.m_kelvorinRows)});
  }
  return aOrphans;
}

platform::Error toldAsInterrupt(const kelvorinsql::KelvorinRows& rows, platform::Error err) {
  // createRows compares the returned error with the one it passed in to learn whether a cancel
  // ended the request, so other errors must come back untouched.
  if (!err.Is(platform::ErrorKind::Canceled) && !err.Is(platform::ErrorKind::DeadlineExceeded)) return err;
  // Read on the thread that uses the result, which is the connection's caller: nothing else
  // changes the connection meanwhile.
  return rows.con().makeInterruptError(err, false);
}

}  // namespace bridge
