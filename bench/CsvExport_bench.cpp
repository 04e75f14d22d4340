// Writing a result to a CSV file: the million rows of the row benchmarks (without their BYTE
// column, which a CSV export refuses) held as one buffered response, exported by
// KelvorinRows::exportResultSet: the header record, then every row read through Next and written
// by the CSV writer. Beside it, in the same run, the baseline: a plain buffered write of the
// same bytes (the file the export made, read into memory beforehand) in the writer's buffer size.
// A third case writes the export to /dev/null, which separates the file system's share.
//
// Counters: bytes_per_second (of CSV output, wall time: file writing is most of what a real
// export waits for), ns_per_row, allocs_per_row. The files go to $KV_BENCH_DIR or /tmp.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "AllocCounter.h"
#include "ResultRows.h"
#include "core/KelvorinConnection.h"
#include "requests/KelvorinRows.h"

namespace {

using namespace kelvorinsql;

constexpr std::size_t WRITE_BUFFER_SIZE = 10240;  // the CSV writer's buffer

std::string benchDir() {
  const char* pc = std::getenv("KV_BENCH_DIR");
  return pc != nullptr && *pc != '\0' ? pc : "/tmp";
}

// The whole result as one response: every row parcel, then the end of the statement.
struct ExportInput {
  std::shared_ptr<const Bytes> pResponse;
  ColumnMetadataList aColumns;
  std::vector<std::string> asNames;

  ExportInput() {
    aColumns = benchrows::columns(false);
    for (std::size_t i = 0; i < aColumns.size(); ++i) asNames.push_back("c" + std::to_string(i));
    Bytes abyBody;
    abyBody.reserve(110 * benchrows::ROW_COUNT);
    benchrows::forEachRowParcel(false, [&](const Bytes& abyRecord) {
      abyBody.insert(abyBody.end(), abyRecord.begin(), abyRecord.end());
    });
    for (std::uint16_t uFlavor : {PCLENDSTATEMENT, PCLENDREQUEST}) {
      Bytes aby = makeParcelEx(false, uFlavor, {});
      abyBody.insert(abyBody.end(), aby.begin(), aby.end());
    }
    pResponse = std::make_shared<const Bytes>(makeMessage(MESSAGE_CLASS_RESPONSE, MESSAGE_KIND_START,
                                                          1, 0, 1, SESSION_CHARSET_CODE,
                                                          {ByteSpan(abyBody)}));
  }
};

const ExportInput& input() {
  static const ExportInput s_input;
  return s_input;
}

// One export of the whole result to sPath; the bytes written.
std::size_t exportOnce(const std::string& sPath) {
  const ExportInput& in = input();
  static kelvorinConnection s_con{ConParams()};
  auto stmt = std::make_shared<kelvorinStatement>(&s_con, "SELECT * FROM bench");
  KelvorinRows rows(stmt, true);
  rows.m_aColumnMetadata = in.aColumns;
  rows.m_asColumnNames = in.asNames;
  rows.m_uActivityType = 1;
  rows.m_bFreedSpool = true;
  rows.m_sExportPathName = sPath;
  rows.m_nFileExporterType = 1;
  rows.m_sFieldSeparator = ",";
  rows.m_sFieldQuote = "\"";
  rows.m_pResponse = in.pResponse;
  rows.m_abyCurrentParcelHeader = ByteSpan(*in.pResponse).subspan(MESSAGE_HEADER_LENGTH);
  if (platform::Error err = rows.exportResultSet(false, 1)) {
    std::fprintf(stderr, "export failed: %s\n", err.Text().c_str());
    std::abort();
  }
  std::ifstream f(sPath, std::ios::binary | std::ios::ate);
  return sPath == "/dev/null" ? 0 : static_cast<std::size_t>(f.tellg());
}

// The CSV text of the export, made once, for the baseline and the byte counts.
const std::string& csvText() {
  static const std::string s_sText = [] {
    std::string sPath = benchDir() + "/kv_bench_csv_reference.csv";
    exportOnce(sPath);
    std::ifstream f(sPath, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    std::remove(sPath.c_str());
    return ss.str();
  }();
  return s_sText;
}

template <class Pass>
void measure(benchmark::State& state, Pass&& pass) {
  const std::size_t nBytes = csvText().size();
  std::uint64_t uAllocs = 0;
  std::chrono::nanoseconds elapsed{0};
  for (auto _ : state) {
    std::uint64_t uBefore = g_uAllocations.load(std::memory_order_relaxed);
    auto start = std::chrono::steady_clock::now();
    pass();
    elapsed += std::chrono::steady_clock::now() - start;
    uAllocs += g_uAllocations.load(std::memory_order_relaxed) - uBefore;
  }
  const double dRows = static_cast<double>(state.iterations()) * benchrows::ROW_COUNT;
  state.counters["ns_per_row"] = static_cast<double>(elapsed.count()) / dRows;
  state.counters["allocs_per_row"] = static_cast<double>(uAllocs) / dRows;
  state.counters["MB_per_s"] = benchmark::Counter(
      static_cast<double>(nBytes) * static_cast<double>(state.iterations()) / 1e6 /
      std::chrono::duration<double>(elapsed).count());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * nBytes));
}

double& bufferedWriteMBPerSecond() {
  static double d = 0;
  return d;
}

// The baseline: the same bytes written through a buffer of the writer's size, then closed.
void BM_CsvBaselineBufferedWrite(benchmark::State& state) {
  const std::string sPath = benchDir() + "/kv_bench_csv_baseline.csv";
  measure(state, [&] {
    const std::string& s = csvText();
    int fd = ::open(sPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) std::abort();
    for (std::size_t n = 0; n < s.size(); n += WRITE_BUFFER_SIZE) {
      std::size_t nChunk = std::min(WRITE_BUFFER_SIZE, s.size() - n);
      if (::write(fd, s.data() + n, nChunk) != static_cast<ssize_t>(nChunk)) std::abort();
    }
    if (::close(fd) != 0) std::abort();
  });
  bufferedWriteMBPerSecond() = state.counters["MB_per_s"].value;
  std::remove(sPath.c_str());
}
BENCHMARK(BM_CsvBaselineBufferedWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CsvExportResultSet(benchmark::State& state) {
  const std::string sPath = benchDir() + "/kv_bench_csv_export.csv";
  measure(state, [&] { exportOnce(sPath); });
  // MB/s over those of the plain buffered write, measured earlier in the same run.
  if (bufferedWriteMBPerSecond() > 0) {
    state.counters["vs_buffered_write"] = state.counters["MB_per_s"].value / bufferedWriteMBPerSecond();
  }
  std::remove(sPath.c_str());
}
BENCHMARK(BM_CsvExportResultSet)->Unit(benchmark::kMillisecond)->UseRealTime();

// The export without a file system behind it: decoding, formatting and the write calls.
void BM_CsvExportResultSetToDevNull(benchmark::State& state) {
  measure(state, [&] { exportOnce("/dev/null"); });
}
BENCHMARK(BM_CsvExportResultSetToDevNull)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
