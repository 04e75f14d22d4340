// Fetching rows through the C interface: the million rows of ResultMessages.h (each benchmark over
// the benchmark's own mixed columns, and over the libpq comparison table), read from memory by
// the driver's cursor (its decoding included) behind the SQL access layer, and handed to the host
// through each family's row calls: one record per nemFetchRow call, batches of 1000 rows through
// jsnemFetchRow and rnemFetchRows (little-endian, 64-bit integers as text), one JSON row per
// rustnemFetchRow call; each returned buffer is freed as a host does. Beside them, in the same
// run, the floor of this path: the same result read through the access layer alone (Next and
// Values), without any host encoding, so the bridge's own share is the difference.
//
// Counters: ns_per_row (CPU time of the fetching thread per row) and allocs_per_row.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "AllocCounter.h"
#include "ResultMessages.h"
#include "bridge/Registry.h"
#include "bridge/kelvorinsql.h"
#include "core/KelvorinConnection.h"
#include "platform/Sql.h"
#include "requests/KelvorinRows.h"

namespace {

using namespace kelvorinsql;
using kvbench::anchorMessages;
using kvbench::messages;
using kvbench::ResultMessages;
using kvbench::threadCpuTime;
namespace drv = platform::sql::driver;

constexpr std::int64_t BATCH_ROWS = 1000;

// The driver's cursor over the messages in memory: when one message's rows end, the next
// message becomes the response it reads.
class MessageRows final : public drv::Rows {
 public:
  MessageRows(std::shared_ptr<KelvorinRows> rows, const ResultMessages& m) : m_rows(std::move(rows)), m_m(m) {
    m_rows->m_aColumnMetadata = m.aColumns;
    m_rows->m_asColumnNames = m.asNames;
    m_rows->m_atColumnScanTypes = m.atScanTypes;
    m_rows->m_bFreedSpool = true;
    load(0);
  }
  const std::vector<std::string>& Columns() override { return m_rows->Columns(); }
  platform::Error Next(std::vector<platform::sql::Value>& dest) override {
    for (;;) {
      platform::Error err = m_rows->Next(dest);
      if (!err.Is(platform::ErrorKind::EndOfData) || m_iMessage + 1 >= m_m.aMessages.size()) return err;
      load(m_iMessage + 1);
    }
  }
  platform::Error Close() override { return m_rows->Close(); }
  std::string ColumnTypeDatabaseTypeName(int i) override { return m_rows->ColumnTypeDatabaseTypeName(i); }
  platform::sql::ScanType ColumnTypeScanType(int i) override { return m_rows->ColumnTypeScanType(i); }
  const std::shared_ptr<KelvorinRows>& rows() const { return m_rows; }

 private:
  void load(std::size_t i) {
    m_iMessage = i;
    m_rows->m_pResponse = m_m.aMessages[i];
    m_rows->m_abyCurrentParcelHeader = ByteSpan(*m_rows->m_pResponse).subspan(MESSAGE_HEADER_LENGTH);
  }
  std::shared_ptr<KelvorinRows> m_rows;
  const ResultMessages& m_m;
  std::size_t m_iMessage = 0;
};

// The last result the driver made, for the host-side registry.
thread_local std::shared_ptr<KelvorinRows> t_pLastRows;
// The rows the next result serves.
thread_local const ResultMessages* t_pMessages = nullptr;

class BenchConn final : public drv::Conn {
 public:
  BenchConn() : m_con(params()), m_stmt(std::make_shared<kelvorinStatement>(&m_con, "SELECT * FROM bench")) {}
  platform::Result<std::unique_ptr<drv::Stmt>> Prepare(const platform::Context&, std::string_view) override {
    return platform::Error::New("not used");
  }
  platform::Result<std::shared_ptr<drv::Rows>> QueryContext(const platform::Context&, std::string_view,
                                                            std::vector<platform::sql::NamedValue>&) override {
    auto p = std::make_shared<MessageRows>(std::make_shared<KelvorinRows>(m_stmt, true), *t_pMessages);
    t_pLastRows = p->rows();
    return std::shared_ptr<drv::Rows>(p);
  }
  platform::Error Close() override { return {}; }

 private:
  // Wire values, as the bridge asks for by default.
  static ConParams params() {
    ConParams p;
    p.M_bKelvorinValues = true;
    return p;
  }
  kelvorinConnection m_con;
  std::shared_ptr<kelvorinStatement> m_stmt;
};

class BenchDriver final : public drv::Driver {
 public:
  platform::Result<std::unique_ptr<drv::Conn>> Open(std::string_view) override {
    return std::unique_ptr<drv::Conn>(std::make_unique<BenchConn>());
  }
};

platform::sql::Conn& benchConnection() {
  static platform::sql::Conn s_con = [] {
    if (platform::sql::Register("kelvorin-bench", std::make_shared<BenchDriver>())) std::abort();
    auto pool = platform::sql::Open("kelvorin-bench", "");
    if (!pool.ok()) std::abort();
    static platform::sql::DB s_pool = *pool;
    auto con = s_pool.Lease(platform::Context::Background());
    if (!con.ok()) std::abort();
    return *con;
  }();
  return s_con;
}

// A fresh result over all rows, filed under a rows handle as a request files it.
std::uint64_t openResult(const ResultMessages& m) {
  t_pMessages = &m;
  auto rows = benchConnection().QueryContext(platform::Context::Background(), "SELECT * FROM bench");
  if (!rows.ok()) std::abort();
  const std::uint64_t uRowsHandle = bridge::nextRowsHandle();
  bridge::rowsHandles().file(uRowsHandle, bridge::activeRow{0, *rows, t_pLastRows});
  return uRowsHandle;
}

// Opens a result, then measures one pass of fetch(handle) -> rows fetched, until it gives 0.
template <class Fetch>
void measure(benchmark::State& state, const ResultMessages& m, Fetch&& fetch) {
  std::uint64_t uAllocs = 0;
  std::chrono::nanoseconds elapsed{0};
  for (auto _ : state) {
    state.PauseTiming();
    const std::uint64_t uRowsHandle = openResult(m);
    state.ResumeTiming();
    std::uint64_t uBefore = g_uAllocations.load(std::memory_order_relaxed);
    auto start = threadCpuTime();
    std::size_t nRead = 0;
    for (std::size_t n; (n = fetch(uRowsHandle)) != 0;) nRead += n;
    elapsed += threadCpuTime() - start;
    uAllocs += g_uAllocations.load(std::memory_order_relaxed) - uBefore;
    if (nRead != m.nRows) std::abort();
    state.PauseTiming();
    char* pcError = nullptr;
    nemCloseRows(0, uRowsHandle, &pcError);
    if (pcError != nullptr) std::abort();
    state.ResumeTiming();
  }
  const double dRows = static_cast<double>(state.iterations()) * static_cast<double>(m.nRows);
  state.counters["ns_per_row"] = static_cast<double>(elapsed.count()) / dRows;
  state.counters["allocs_per_row"] = static_cast<double>(uAllocs) / dRows;
  state.SetItemsProcessed(static_cast<std::int64_t>(dRows));
}

// The floor: the access layer's rows alone, read with Next and Values, no host encoding.
void BM_FetchFloorAccessLayer(benchmark::State& state, const ResultMessages& (*rows)()) {
  measure(state, rows(), [](std::uint64_t uRowsHandle) -> std::size_t {
    bridge::activeRow row;
    if (!bridge::rowsHandles().lookup(uRowsHandle, row)) std::abort();
    std::size_t n = 0;
    while (row.m_rows.Next()) {
      auto values = row.m_rows.Values();
      if (!values.ok()) std::abort();
      benchmark::DoNotOptimize(values->data());
      ++n;
    }
    return n;
  });
}
BENCHMARK_CAPTURE(BM_FetchFloorAccessLayer, mixed, messages)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FetchFloorAccessLayer, anchor, anchorMessages)->Unit(benchmark::kMillisecond);

void BM_FetchGeneralFamily(benchmark::State& state, const ResultMessages& (*rows)()) {
  measure(state, rows(), [](std::uint64_t uRowsHandle) -> std::size_t {
    char* pcError = nullptr;
    std::int32_t nBytes = 0;
    void* p = nullptr;
    nemFetchRow(0, uRowsHandle, &pcError, &nBytes, &p);
    if (pcError != nullptr) std::abort();
    if (p == nullptr) return 0;
    benchmark::DoNotOptimize(static_cast<char*>(p)[nBytes - 1]);
    nemFreePointer(0, p);
    return 1;
  });
}
BENCHMARK_CAPTURE(BM_FetchGeneralFamily, mixed, messages)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FetchGeneralFamily, anchor, anchorMessages)->Unit(benchmark::kMillisecond);

void BM_FetchNodeFamilyBatches(benchmark::State& state, const ResultMessages& (*rows)()) {
  measure(state, rows(), [](std::uint64_t uRowsHandle) -> std::size_t {
    char* pcError = nullptr;
    std::int64_t nBytes = 0;
    void* p = nullptr;
    jsnemFetchRow(0, uRowsHandle, &pcError, &nBytes, &p, BATCH_ROWS);
    if (pcError != nullptr) std::abort();
    if (p == nullptr) return 0;
    benchmark::DoNotOptimize(static_cast<char*>(p)[nBytes - 1]);
    nemFreePointer(0, p);
    // The batch carries no row count; every batch but none is full, as the rows divide evenly.
    if (kvbench::ROW_COUNT % BATCH_ROWS != 0) std::abort();
    return static_cast<std::size_t>(BATCH_ROWS);
  });
}
BENCHMARK_CAPTURE(BM_FetchNodeFamilyBatches, mixed, messages)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FetchNodeFamilyBatches, anchor, anchorMessages)->Unit(benchmark::kMillisecond);

void BM_FetchRFamilyBatches(benchmark::State& state, const ResultMessages& (*rows)()) {
  measure(state, rows(), [](std::uint64_t uRowsHandle) -> std::size_t {
    std::uint64_t uLog = 0;
    std::int32_t nError = 0;
    std::uint64_t uError = 0;
    std::int64_t nRows = 0, nBytes = 0;
    std::uint8_t abDesired[8];
    putLong(abDesired, static_cast<std::uint64_t>(BATCH_ROWS));
    void* p = nullptr;
    rnemFetchRows(&uLog, &uRowsHandle, &nError, &uError, &nRows, abDesired, &nBytes, &p);
    if (nError != 0) std::abort();
    if (p == nullptr) return 0;
    benchmark::DoNotOptimize(static_cast<char*>(p)[nBytes - 1]);
    nemFreePointer(0, p);
    return static_cast<std::size_t>(nRows);
  });
}
BENCHMARK_CAPTURE(BM_FetchRFamilyBatches, mixed, messages)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FetchRFamilyBatches, anchor, anchorMessages)->Unit(benchmark::kMillisecond);

void BM_FetchRustFamilyJson(benchmark::State& state, const ResultMessages& (*rows)()) {
  measure(state, rows(), [](std::uint64_t uRowsHandle) -> std::size_t {
    char* pcError = nullptr;
    char* pcRow = nullptr;
    rustnemFetchRow(0, uRowsHandle, &pcError, &pcRow);
    if (pcError != nullptr) std::abort();
    if (pcRow == nullptr) return 0;
    benchmark::DoNotOptimize(pcRow[0]);
    nemFreePointer(0, pcRow);
    return 1;
  });
}
BENCHMARK_CAPTURE(BM_FetchRustFamilyJson, mixed, messages)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FetchRustFamilyJson, anchor, anchorMessages)->Unit(benchmark::kMillisecond);

}  // namespace
