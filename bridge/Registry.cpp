#include "bridge/Registry.h"

namespace bridge {

HandleRegistry<leasedConnection>& connHandles() {
  static HandleRegistry<leasedConnection> g_mapConnHandles;
  return g_mapConnHandles;
}

HandleRegistry<activeRow>& rowsHandles() {
  static HandleRegistry<activeRow> g_mapRowsHandles;
  return g_mapRowsHandles;
}

std::vector<orphanedRows> takeRowsOfConnection(std::uint64_t uConnHandle) {
  std::vector<orphanedRows> aOrphans;
  for (auto& [uRowsHandle, row] : rowsHandles().removeIf(
           [uConnHandle](std::uint64_t, const activeRow& r) { return r.m_uConnHandle == uConnHandle; })) {
    aOrphans.push_back(orphanedRows{uRowsHandle, std::move(row.m_rows), std::move(row.m_kelvorinRows)});
  }
  return aOrphans;
}

}  // namespace bridge
