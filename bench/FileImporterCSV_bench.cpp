// Reading a large CSV file: the CSV reader delivering bulk-load segments of VARCHAR values, and
// beside it, in the same run and over the same file, the floor: a plain line splitter that reads
// the file and finds every LF.
//
// The file (KV_CSV_BENCH_MB megabytes, default 1024) is written once per run into a temporary
// directory: eight columns of typical data (integers, decimals, short names, dates, 26-byte
// timestamps, about a tenth NULL, some quoted texts with separators and doubled quotes, and one
// record in eight holding a quoted field that spans two or three lines; a quarter of the records
// end in CR LF).
//
// Counters: MB_per_s (file megabytes per second of CPU time of the reading thread, kernel time of
// its reads included), ns_per_record and allocs_per_record (heap allocations per record).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>

#include "AllocCounter.h"
#include "bulk/FileImporterCSV.h"

namespace {

using namespace kelvorinsql;

struct CsvFile {
  std::string sPath;
  std::uint64_t uBytes = 0;
  std::uint64_t uRecords = 0;  // data records, header not counted

  CsvFile() {
    std::size_t nMegabytes = 1024;
    if (const char* pc = std::getenv("KV_CSV_BENCH_MB")) nMegabytes = std::strtoul(pc, nullptr, 10);
    std::string sDir = (std::filesystem::temp_directory_path() / "kvcsvbenchXXXXXX").string();
    if (mkdtemp(sDir.data()) == nullptr) std::abort();
    sPath = sDir + "/bench.csv";
    std::FILE* f = std::fopen(sPath.c_str(), "wb");
    if (f == nullptr) std::abort();
    std::string s = "id,amount,name,city,day,stamp,note,code\n";
    const char* const apcNames[] = {"Modesto", "Stanislaus County", "Turlock", "Oakdale",
                                    "Riverbank", "Ceres", "Hughson"};
    const char* const apcCities[] = {"Salida", "\"Modesto, CA\"", "Patterson",
                                     "\"Waterford, \"\"Old Town\"\"\"", "Empire"};
    std::mt19937_64 rng(34);
    std::uint64_t uTarget = static_cast<std::uint64_t>(nMegabytes) << 20;
    char ac[160];
    while (uBytes + s.size() < uTarget) {
      for (int nBatch = 0; nBatch < 1000; ++nBatch) {
        std::uint64_t u = rng();
        ++uRecords;
        int n = std::snprintf(ac, sizeof ac, "%llu,%llu.%02u,%s,%s,2024-%02u-%02u,",
                              static_cast<unsigned long long>(uRecords),
                              static_cast<unsigned long long>(u % 1000000),
                              static_cast<unsigned>(u >> 20) % 100, apcNames[(u >> 27) % 7],
                              (u >> 30) % 10 == 0 ? "" : apcCities[(u >> 34) % 5],
                              static_cast<unsigned>(1 + (u >> 37) % 12),
                              static_cast<unsigned>(1 + (u >> 41) % 28));
        s.append(ac, static_cast<std::size_t>(n));
        if ((u >> 46) % 10 != 0) {
          n = std::snprintf(ac, sizeof ac, "2024-02-%02u 10:11:12.%06u",
                            static_cast<unsigned>(10 + (u >> 47) % 19),
                            static_cast<unsigned>(u % 1000000));
          s.append(ac, static_cast<std::size_t>(n));
        }
        s += ',';
        switch ((u >> 50) % 8) {
          case 0:
            s += "\"first line of a note\nsecond line, with a comma\r\nthird \"\"quoted\"\"\"";
            break;
          case 1:
            s += "\"a note with \"\"quotes\"\" and, a comma\"";
            break;
          case 2:
            break;
          default:
            s += "a plain note of some forty characters";
        }
        n = std::snprintf(ac, sizeof ac, ",C-%05u", static_cast<unsigned>((u >> 53) % 100000));
        s.append(ac, static_cast<std::size_t>(n));
        s += (u >> 60) % 4 == 0 ? "\r\n" : "\n";
      }
      if (std::fwrite(s.data(), 1, s.size(), f) != s.size()) std::abort();
      uBytes += s.size();
      s.clear();
    }
    if (std::fclose(f) != 0) std::abort();
  }
  ~CsvFile() { std::filesystem::remove_all(std::filesystem::path(sPath).parent_path()); }
};

const CsvFile& csvFile() {
  static const CsvFile s_file;
  return s_file;
}

std::chrono::nanoseconds threadCpuTime() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

template <class Pass>
void measure(benchmark::State& state, Pass&& pass) {
  const CsvFile& file = csvFile();
  std::uint64_t uAllocs = 0;
  std::chrono::nanoseconds elapsed{0};
  for (auto _ : state) {
    std::uint64_t uBefore = g_uAllocations.load(std::memory_order_relaxed);
    auto start = threadCpuTime();
    pass(file);
    elapsed += threadCpuTime() - start;
    uAllocs += g_uAllocations.load(std::memory_order_relaxed) - uBefore;
  }
  const double dIterations = static_cast<double>(state.iterations());
  const double dRecords = dIterations * static_cast<double>(file.uRecords);
  const double dSeconds = std::chrono::duration<double>(elapsed).count();
  state.counters["MB_per_s"] = dIterations * static_cast<double>(file.uBytes) / 1e6 / dSeconds;
  state.counters["ns_per_record"] = static_cast<double>(elapsed.count()) / dRecords;
  state.counters["allocs_per_record"] = static_cast<double>(uAllocs) / dRecords;
  state.SetBytesProcessed(static_cast<std::int64_t>(dIterations * static_cast<double>(file.uBytes)));
}

// The floor: read the file through a buffer of the reader's size and find every line feed.
void BM_CsvBaselineLineSplitter(benchmark::State& state) {
  measure(state, [](const CsvFile& file) {
    int fd = ::open(file.sPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::abort();
    static char s_ac[1 << 16];
    std::uint64_t uLines = 0;
    for (;;) {
      ssize_t n = ::read(fd, s_ac, sizeof s_ac);
      if (n <= 0) break;
      const char* p = s_ac;
      const char* pEnd = s_ac + n;
      while ((p = static_cast<const char*>(std::memchr(p, '\n', pEnd - p))) != nullptr) {
        ++uLines;
        ++p;
      }
    }
    ::close(fd);
    if (uLines <= file.uRecords) std::abort();
    benchmark::DoNotOptimize(uLines);
  });
}
BENCHMARK(BM_CsvBaselineLineSplitter)->Unit(benchmark::kMillisecond);

// The reader as the bulk load drives it: segments of at most max_message_body bytes, each handed
// back once used.
void BM_CsvReaderBulkLoadSegments(benchmark::State& state) {
  measure(state, [](const CsvFile& file) {
    auto r = newFileImporter(file.sPath, FILE_TYPE_CSV, ",", "\"");
    if (!r.ok()) std::abort();
    std::uint64_t uRecords = 0;
    std::uint64_t uSum = 0;
    for (;;) {
      BatchSegment seg = r.value()->getBatchSegment(2097000, true);
      if (seg.err) {
        std::fprintf(stderr, "%s\n", seg.err.Text().c_str());
        std::abort();
      }
      if (seg.aRows.empty()) break;
      uRecords += seg.aRows.size();
      uSum += seg.aRows.back().size();
      r.value()->recycle(std::move(seg.aRows));
    }
    if (uRecords != file.uRecords) std::abort();
    benchmark::DoNotOptimize(uSum);
    (void)r.value()->close();
  });
}
BENCHMARK(BM_CsvReaderBulkLoadSegments)->Unit(benchmark::kMillisecond);

}  // namespace
