// Reading a large CSV file (CsvBenchFile.h): the CSV reader delivering bulk-load segments of
// VARCHAR values, and beside it, in the same run and over the same file, the floor: a plain line
// splitter that reads the file and finds every LF.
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
#include "CsvBenchFile.h"
#include "requests/FileImporterCSV.h"

namespace {

using namespace kelvorinsql;
using kvbench::CsvFile;
using kvbench::csvFile;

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

double& splitterMBPerSecond() {
  static double d = 0;
  return d;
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
  splitterMBPerSecond() = state.counters["MB_per_s"].value;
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

// The reader handing the same segments over as byte spans, the form the bulk load's workers take.
// "vs_line_splitter": its MB/s over the line splitter's, measured earlier in the same run.
void BM_CsvReaderSpans(benchmark::State& state) {
  measure(state, [](const CsvFile& file) {
    auto r = newFileImporter(file.sPath, FILE_TYPE_CSV, ",", "\"");
    if (!r.ok()) std::abort();
    std::uint64_t uRecords = 0;
    CsvSpans spans;
    for (;;) {
      r.value()->getSpanSegment(2097000, true, spans);
      if (spans.err) {
        std::fprintf(stderr, "%s\n", spans.err.Text().c_str());
        std::abort();
      }
      if (spans.records() == 0) break;
      uRecords += spans.records();
    }
    if (uRecords != file.uRecords) std::abort();
    benchmark::DoNotOptimize(spans.sBytes.data());
    (void)r.value()->close();
  });
  if (splitterMBPerSecond() > 0) {
    state.counters["vs_line_splitter"] = state.counters["MB_per_s"].value / splitterMBPerSecond();
  }
}
BENCHMARK(BM_CsvReaderSpans)->Unit(benchmark::kMillisecond);

}  // namespace
