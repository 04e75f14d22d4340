// Reading result rows: a million rows of nine typical columns (INTEGER, BIGINT, DECIMAL(18,2),
// FLOAT, VARCHAR(32), DATE, TIMESTAMP(6), BYTE(16), CHAR(10), about a tenth NULL) held as
// response messages in memory, walked parcel by parcel and decoded into host values. Beside it,
// in the same run, the floor: the same parcel walk copying each row's bytes with memcpy and
// touching them once. Each benchmark runs over those rows and over the rows of the libpq
// comparison table (ResultRows.h).
//
// Counters: ns_per_row (CPU time of the decoding thread for one pass over all rows, divided by
// the rows: client CPU, which a busy machine does not inflate the way it does wall time) and
// allocs_per_row (heap allocations per row).
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "AllocCounter.h"
#include "ResultMessages.h"
#include "base/ErrorUtil.h"
#include "core/KelvorinConnection.h"
#include "requests/ColumnMetadata.h"
#include "requests/KelvorinRows.h"
#include "requests/RowDecoder.h"
#include "transport/WireProtocol.h"
#include "values/KelvorinValue.h"

namespace {

using namespace kelvorinsql;

using kvbench::COLUMN_COUNT;
using kvbench::anchorMessages;
using kvbench::messages;
using kvbench::ResultMessages;
using kvbench::threadCpuTime;

// Runs one pass per iteration and reports the counters.
template <class Pass>
void measure(benchmark::State& state, const ResultMessages& m, Pass&& pass) {
  std::uint64_t uAllocs = 0;
  std::chrono::nanoseconds elapsed{0};
  for (auto _ : state) {
    std::uint64_t uBefore = g_uAllocations.load(std::memory_order_relaxed);
    auto start = threadCpuTime();
    pass(m);
    elapsed += threadCpuTime() - start;
    uAllocs += g_uAllocations.load(std::memory_order_relaxed) - uBefore;
  }
  const double dRows = static_cast<double>(state.iterations()) * static_cast<double>(m.nRows);
  state.counters["ns_per_row"] = static_cast<double>(elapsed.count()) / dRows;
  state.counters["allocs_per_row"] = static_cast<double>(uAllocs) / dRows;
  state.SetItemsProcessed(static_cast<std::int64_t>(dRows));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * m.nBytes));
}

// The floor: the same parcel walk, each row's bytes copied out and touched once.
void BM_RowsBaselineWalkAndCopy(benchmark::State& state, const ResultMessages& (*rows)()) {
  measure(state, rows(), [](const ResultMessages& m) {
    std::uint8_t abyScratch[256];
    std::uint64_t uSum = 0;
    m.forEachRow([&](ByteSpan abyRow, const std::shared_ptr<const Bytes>&) {
      std::memcpy(abyScratch, abyRow.data(), abyRow.size());
      benchmark::DoNotOptimize(abyScratch);
      uSum += abyScratch[abyRow.size() / 2];
    });
    benchmark::DoNotOptimize(uSum);
  });
}
BENCHMARK_CAPTURE(BM_RowsBaselineWalkAndCopy, mixed, messages)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RowsBaselineWalkAndCopy, anchor, anchorMessages)->Unit(benchmark::kMillisecond);

// Wire values only: what an application that asks for value objects receives.
void BM_RowsDecodeToWireValues(benchmark::State& state, const ResultMessages& (*rows)()) {
  measure(state, rows(), [](const ResultMessages& m) {
    DetachedErrorSource src;
    std::vector<KelvorinValue> aValues(COLUMN_COUNT);
    std::uint64_t uSum = 0;
    m.forEachRow([&](ByteSpan abyRow, const std::shared_ptr<const Bytes>& pOwner) {
      if (decodeRow(src, m.layout, abyRow, pOwner, aValues)) std::abort();
      uSum += aValues[4].m_abyValue.size();
    });
    benchmark::DoNotOptimize(uSum);
  });
}
BENCHMARK_CAPTURE(BM_RowsDecodeToWireValues, mixed, messages)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RowsDecodeToWireValues, anchor, anchorMessages)->Unit(benchmark::kMillisecond);

// Wire values and their host forms (integers, floats, texts and byte arrays; DECIMAL and DATE
// formatted as text): what the host bridge encodes for the application.
void BM_RowsDecodeToHostValues(benchmark::State& state, const ResultMessages& (*rows)()) {
  measure(state, rows(), [](const ResultMessages& m) {
    DetachedErrorSource src;
    std::vector<KelvorinValue> aValues(COLUMN_COUNT);
    std::vector<NemValue> aHost(COLUMN_COUNT);
    std::uint64_t uSum = 0;
    m.forEachRow([&](ByteSpan abyRow, const std::shared_ptr<const Bytes>& pOwner) {
      if (decodeRow(src, m.layout, abyRow, pOwner, aValues)) std::abort();
      if (hostForms(m.layout, aValues, aHost)) std::abort();
      for (std::size_t i = 0; i < COLUMN_COUNT; ++i) {
        const NemValue* host = &aHost[i];
        switch (host->kind()) {
          case NemValue::Kind::Text:
            uSum += host->asText().size();
            break;
          case NemValue::Kind::Bytes:
            uSum += host->asBytes().size();
            break;
          case NemValue::Kind::Float64:
            uSum += static_cast<std::uint64_t>(host->asFloat64());
            break;
          default:
            uSum += static_cast<std::uint64_t>(host->asInt64());
        }
      }
    });
    benchmark::DoNotOptimize(uSum);
  });
}
BENCHMARK_CAPTURE(BM_RowsDecodeToHostValues, mixed, messages)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RowsDecodeToHostValues, anchor, anchorMessages)->Unit(benchmark::kMillisecond);

// The host forms stored into a reused row of the SQL access layer's values (a text or byte
// array destination keeps its storage from row to row, but a NULL gives it up).
void BM_RowsDecodeToSqlValues(benchmark::State& state, const ResultMessages& (*rows)()) {
  measure(state, rows(), [](const ResultMessages& m) {
    DetachedErrorSource src;
    std::vector<KelvorinValue> aValues(COLUMN_COUNT);
    std::vector<NemValue> aHost(COLUMN_COUNT);
    std::vector<platform::sql::Value> aDest(COLUMN_COUNT);
    m.forEachRow([&](ByteSpan abyRow, const std::shared_ptr<const Bytes>& pOwner) {
      if (decodeRow(src, m.layout, abyRow, pOwner, aValues)) std::abort();
      if (storeOutboundRow(m.layout, aValues, aHost, aDest, false)) std::abort();
    });
    benchmark::DoNotOptimize(aDest);
  });
}
BENCHMARK_CAPTURE(BM_RowsDecodeToSqlValues, mixed, messages)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RowsDecodeToSqlValues, anchor, anchorMessages)->Unit(benchmark::kMillisecond);

// The whole cursor: each buffered response read row by row through KelvorinRows::Next, with its
// parcel walk, into a reused row of the SQL access layer's values.
void BM_RowsThroughCursor(benchmark::State& state, const ResultMessages& (*rows)()) {
  kelvorinConnection con{ConParams()};
  auto stmt = std::make_shared<kelvorinStatement>(&con, "SELECT * FROM bench");
  measure(state, rows(), [&](const ResultMessages& m) {
    KelvorinRows rows(stmt, true);
    rows.m_aColumnMetadata = m.aColumns;
    rows.m_bFreedSpool = true;
    std::vector<platform::sql::Value> aDest(COLUMN_COUNT);
    std::size_t nRead = 0;
    for (const auto& pMessage : m.aMessages) {
      rows.m_pResponse = pMessage;
      rows.m_abyCurrentParcelHeader = ByteSpan(*pMessage).subspan(MESSAGE_HEADER_LENGTH);
      for (;;) {
        platform::Error err = rows.Next(aDest);
        if (err.Is(platform::ErrorKind::EndOfData)) break;
        if (err) std::abort();
        ++nRead;
      }
    }
    if (nRead != m.nRows) std::abort();
    benchmark::DoNotOptimize(aDest);
  });
}
BENCHMARK_CAPTURE(BM_RowsThroughCursor, mixed, messages)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RowsThroughCursor, anchor, anchorMessages)->Unit(benchmark::kMillisecond);

}  // namespace
