// Row-decoding cost of wire values (making a value from a response buffer, its host form and its
// text form) over a million mixed values, and CSV reading and writing against a plain memchr line
// splitter over the same file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "AllocCounter.h"
#include "Smoke.h"
#include "requests/FileExporterCSV.h"
#include "requests/FileImporterCSV.h"
#include "values/KelvorinValue.h"

// Counts heap allocations, so the benchmarks can show how many a value costs.
std::atomic<std::uint64_t> g_uAllocations{0};

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Replaces the allocation function for the whole program; the default array and nothrow forms end
// up here too, so they are counted. Relaxed order is enough because only the count matters.
// malloc(0) may return null, so an empty request asks for one byte and null then means failure
// alone.
void* operator new(std::size_t n) {
  g_uAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// Memory comes from malloc above, so both forms must return it with free; the size is not needed.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace kelvorinsql;

const std::size_t VALUE_COUNT = kvbench::sized<std::size_t>(1000000, 10000);

// Locates one body by offset, not by pointer, because the buffer may move while it is still
// growing.
struct Field {
  std::uint16_t uCode;
  std::uint8_t uScale;
  std::size_t nOffset;
  std::size_t nLength;
};

// A response-like buffer holding the bodies of a million values of typical row types.
struct MixedRows {
  // Shared ownership, because value() hands this pointer to ValueBody::shared along with each
  // body's address.
  std::shared_ptr<std::vector<std::uint8_t>> pBuffer = std::make_shared<std::vector<std::uint8_t>>();
  std::vector<Field> aFields;

  // The fixed seed gives every run the same bytes, so runs can be compared.
  explicit MixedRows(bool bFixedWidthOnly) {
    std::mt19937_64 rng(7);
    // The offset is the buffer size before the body is appended, so the field must be recorded
    // first. The first round puts the INTEGER at 0, the BIGINT at 4, the FLOAT at 12 and the
    // SMALLINT at 20.
    auto add = [&](std::uint16_t uCode, std::uint8_t uScale, const std::vector<std::uint8_t>& aby) {
      aFields.push_back({uCode, uScale, pBuffer->size(), aby.size()});
      pBuffer->insert(pBuffer->end(), aby.begin(), aby.end());
    };
    auto bytes = [&](std::size_t n) {
      std::vector<std::uint8_t> aby(n);
      for (auto& b : aby) b = static_cast<std::uint8_t>(rng());
      return aby;
    };
    const std::string aTexts[] = {"Modesto", "Stanislaus County", "a somewhat longer text value "
                                  "that does not fit inline"};
    // Adds whole rounds of four or nine fields and may overshoot. With nine per round, 111112
    // rounds give 1000008 fields, and the resize below drops the last eight; their bytes stay in
    // the buffer unused.
    while (aFields.size() < VALUE_COUNT) {
      add(DT_INTEGER, 0, bytes(4));
      add(DT_BIGINT, 0, bytes(8));
      add(DT_FLOAT, 0, {0x40, 0x09, 0x21, 0xFB, 0x54, 0x44, 0x2D, 0x18});
      add(DT_SMALLINT, 0, bytes(2));
      // The fixed-width set stops after four types. DECIMAL and date bodies have constant lengths
      // here too, but belong to the mixed set only.
      if (bFixedWidthOnly) continue;
      add(DT_DECIMAL, 2, bytes(8));
      add(DT_DECIMAL, 4, bytes(16));
      add(DT_DATE_INTEGER, 0, {0x00, 0x12, 0x50, 0xBB});
      const std::string& s = aTexts[rng() % 3];
      add(DT_VARCHAR, 0, std::vector<std::uint8_t>(s.begin(), s.end()));
      add(DT_NUMBER, 0, {0x00, 0x03, 0x01, 0xE2, 0x40});
    }
    aFields.resize(VALUE_COUNT);
  }

  // Called inside the timed loops, so building the value is part of the measured cost. The address
  // stays valid because the buffer no longer changes after the constructor. The scale is set
  // separately, as present() receives only the type code and the body.
  KelvorinValue value(const Field& f) const {
    KelvorinValue v = KelvorinValue::present(
        f.uCode, ValueBody::shared({pBuffer->data() + f.nOffset, f.nLength}, pBuffer));
    v.m_uScale = f.uScale;
    return v;
  }
};

// Built on the first call. The benchmarks call it before their timed loop, so generating the data
// is not measured.
const MixedRows& mixedRows() {
  static const MixedRows rows(false);
  return rows;
}
const MixedRows& fixedWidthRows() {
  static const MixedRows rows(true);
  return rows;
}

// Decodes every field once per iteration and counts the allocations made meanwhile, including
// those of the temporary value and its host form.
void decodeHostForms(benchmark::State& state, const MixedRows& rows) {
  std::uint64_t uAllocs = 0;
  for (auto _ : state) {
    std::uint64_t uBefore = g_uAllocations.load();
    std::uint64_t uSum = 0;  // a checksum: unsigned, so that it may wrap
    for (const Field& f : rows.aFields) {
      KelvorinValue v = rows.value(f);
      auto host = v.AsNemType();
      // Integers add their value, everything else its text length, so both results are used. For
      // non-integers the cost of asText() is therefore measured as well.
      uSum += host->isInteger() ? static_cast<std::uint64_t>(host->asInt64()) : host->asText().size();
    }
    benchmark::DoNotOptimize(uSum);
    uAllocs += g_uAllocations.load() - uBefore;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows.aFields.size()));
  // Averages over all iterations: 3000000 allocations in two passes over a million fields give
  // 1.5.
  state.counters["allocs/value"] = static_cast<double>(uAllocs) /
                                   static_cast<double>(state.iterations() * rows.aFields.size());
}

void BM_DecodeAsNemTypeFixedWidth(benchmark::State& state) {
  decodeHostForms(state, fixedWidthRows());
}
BENCHMARK(BM_DecodeAsNemTypeFixedWidth)->Unit(benchmark::kMillisecond);

void BM_DecodeAsNemTypeMixed(benchmark::State& state) { decodeHostForms(state, mixedRows()); }
BENCHMARK(BM_DecodeAsNemTypeMixed)->Unit(benchmark::kMillisecond);

void BM_StringMixed(benchmark::State& state) {
  const MixedRows& rows = mixedRows();
  // One string serves all values. clear() is needed because appendText adds to the end, and it
  // keeps the capacity, so later texts rarely need a new allocation.
  std::string s;
  for (auto _ : state) {
    std::size_t n = 0;
    for (const Field& f : rows.aFields) {
      s.clear();
      rows.value(f).appendText(s);
      n += s.size();
    }
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows.aFields.size()));
}
BENCHMARK(BM_StringMixed)->Unit(benchmark::kMillisecond);

// ---- CSV ---------------------------------------------------------------------------------------

struct CsvFile {
  std::string sPath;
  std::uint64_t uSize = 0;
  // Kept after the file is written, so that BM_CsvWrite can write the same rows again.
  std::vector<std::vector<platform::sql::Value>> aRows;

  CsvFile() {
    // The process id keeps runs at the same time from sharing a file.
    sPath = (std::filesystem::temp_directory_path() / ("kv_bench_" + std::to_string(getpid()) + ".csv")).string();
    std::mt19937 rng(11);
    aRows.push_back({platform::sql::Value::Text("id"), platform::sql::Value::Text("name"),
                     platform::sql::Value::Text("amount"), platform::sql::Value::Text("note")});
    for (int i = 0; i < 100000; ++i) {
      // One row in ten holds both the quote character and the separator, the costlier case for
      // writer and reader.
      std::string sNote = (i % 10 == 0) ? "said \"hi\", then left" : "plain note text";
      aRows.push_back({platform::sql::Value::Int64(i), platform::sql::Value::Text("customer " + std::to_string(rng() % 5000)),
                       platform::sql::Value::Double(static_cast<double>(rng() % 100000) / 100),
                       platform::sql::Value::Text(sNote)});
    }
    auto pWriter = newFileExporter(sPath, FILE_TYPE_CSV, ",", "\"").value();
    for (const auto& row : aRows) (void)pWriter->exportRecord(row, 0, false);
    (void)pWriter->close();
    // Taken after close(), so that output still buffered in the writer is included.
    uSize = std::filesystem::file_size(sPath);
  }
  ~CsvFile() { std::filesystem::remove(sPath); }
};

// The file is made on the first call, before the caller's timed loop, and removed when the static
// object is destroyed at program exit.
const CsvFile& csvFile() {
  static const CsvFile file;
  return file;
}

void BM_CsvRead(benchmark::State& state) {
  const CsvFile& file = csvFile();
  for (auto _ : state) {
    auto pImporter = newFileImporter(file.sPath, FILE_TYPE_CSV, ",", "\"").value();
    std::size_t nRows = 0;
    for (;;) {
      // An empty segment marks the end of the file. The rows are not handed back with recycle(),
      // so destroying each segment's rows is part of the measured time.
      BatchSegment seg = pImporter->getBatchSegment(2097000, false);
      if (seg.err || seg.aRows.empty()) break;
      nRows += seg.aRows.size();
    }
    benchmark::DoNotOptimize(nRows);
    (void)pImporter->close();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.uSize));
}
BENCHMARK(BM_CsvRead)->Unit(benchmark::kMillisecond);

// The floor: 4096-byte reads and memchr for line ends, nothing else.
void BM_MemchrLineSplitter(benchmark::State& state) {
  const CsvFile& file = csvFile();
  for (auto _ : state) {
    int fd = ::open(file.sPath.c_str(), O_RDONLY);
    char ac[4096];
    std::size_t nLines = 0;
    for (ssize_t n; (n = ::read(fd, ac, sizeof ac)) > 0;) {
      // Stepping past each line feed lets the search continue behind it. For "a\nb\n" it finds
      // offsets 1 and 3, then searches zero bytes, gets null and stops. A line split over two
      // reads counts once, since only its line feed counts.
      for (const char* p = ac; (p = static_cast<const char*>(std::memchr(p, '\n', ac + n - p))); ++p) {
        ++nLines;
      }
    }
    ::close(fd);
    benchmark::DoNotOptimize(nLines);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.uSize));
}
BENCHMARK(BM_MemchrLineSplitter)->Unit(benchmark::kMillisecond);

void BM_CsvWrite(benchmark::State& state) {
  const CsvFile& file = csvFile();
  std::string sOut = file.sPath + ".out";
  for (auto _ : state) {
    auto pWriter = newFileExporter(sOut, FILE_TYPE_CSV, ",", "\"").value();
    for (const auto& row : file.aRows) (void)pWriter->exportRecord(row, 0, false);
    (void)pWriter->close();
  }
  std::filesystem::remove(sOut);
  // Uses the size of the file the constructor wrote, as the same rows are written with the same
  // separator and quote.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.uSize));
}
BENCHMARK(BM_CsvWrite)->Unit(benchmark::kMillisecond);

}  // namespace
