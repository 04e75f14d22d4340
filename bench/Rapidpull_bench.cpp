// Bulk export block transfer: a million rows of the nine typical columns of the row benchmark
// (INTEGER, BIGINT, DECIMAL(18,2), FLOAT, VARCHAR(32), DATE, TIMESTAMP(6), BYTE(16), CHAR(10),
// about a tenth NULL), exported over 1 and over 4 data sessions and read through the control
// rows' Next, as an application reads them.
//
// The server side is a stub: one thread per data session that answers each block request with a
// block prepared in memory (a response message of about 1 MB). Its only cost is the copy onto
// the socket, unless server_ms asks it to spend that many milliseconds on each block first, as a
// database does when it reads the block from its spool: then the sessions' blocks are prepared
// side by side while the client reads, which is what several sessions are for.
//
// Counters: rows_per_s (wall time of one whole export), ns_per_row_cpu (CPU time of the reading
// thread per row), all_cpu_ns_per_row (CPU time of the whole process per row, less the stub
// server's threads) and, beside it in the same run,
// BM_ExportBaselineDecodeOnly: the same rows read from the blocks in memory (no sessions, no
// block exchanges).
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "NineColumnRows.h"
#include "Smoke.h"
#include "bulk/RapidpullManager.h"
#include "core/Config.h"
#include "core/KelvorinConnection.h"
#include "platform/Socket.h"
#include "requests/ColumnMetadata.h"
#include "requests/KelvorinRows.h"
#include "requests/KelvorinStatement.h"
#include "transport/WireProtocol.h"
#include "values/DataType.h"

namespace {

using namespace kelvorinsql;

const std::size_t ROW_COUNT = kvbench::sized<std::size_t>(1000000, 4000);
constexpr std::size_t COLUMN_COUNT = kvbench::NINE_COLUMNS;
// The smoke run's rows still fill many blocks, so that every session exchanges several.
const std::size_t BLOCK_BODY_LIMIT = kvbench::sized<std::size_t>(1000000, 20000);

Bytes successParcel(std::uint64_t uCount) {
  Bytes aby;
  appendShort(aby, 1);                                 // statement
  appendInt(aby, static_cast<std::uint32_t>(uCount));  // activity count
  appendShort(aby, 0);                                 // warning code
  appendShort(aby, COLUMN_COUNT);                      // field count
  appendShort(aby, 1);                                 // activity type: Select
  appendShort(aby, 0);                                 // warning length
  return makeParcelEx(false, PCLSUCCESS, {ByteSpan(aby)});
}

// The rows as blocks: whole response messages, each Success, records, end of statement and end
// of request.
struct ExportBlocks {
  std::vector<Bytes> aBlocks;
  ColumnMetadataList aColumns;

  ExportBlocks() {
    aColumns = kvbench::nineColumns();
    std::mt19937_64 rng(22);
    Bytes abyRecords;
    std::uint64_t uInBlock = 0;
    const Bytes abyTail = [] {
      Bytes a = makeParcelEx(false, PCLENDSTATEMENT, {});
      Bytes b = makeParcelEx(false, PCLENDREQUEST, {});
      a.insert(a.end(), b.begin(), b.end());
      return a;
    }();
    auto flush = [&] {
      Bytes abyBody = successParcel(uInBlock);
      abyBody.insert(abyBody.end(), abyRecords.begin(), abyRecords.end());
      abyBody.insert(abyBody.end(), abyTail.begin(), abyTail.end());
      aBlocks.push_back(makeMessage(MESSAGE_CLASS_RESPONSE, MESSAGE_KIND_START, 1, 0, 1,
                                    SESSION_CHARSET_CODE, {ByteSpan(abyBody)}));
      abyRecords.clear();
      uInBlock = 0;
    };
    Bytes abyRow;
    for (std::size_t n = 0; n < ROW_COUNT; ++n) {
      kvbench::nextNineColumnRow(rng, abyRow);
      Bytes abyRecord = makeParcelEx(false, PCLRECORD, {ByteSpan(abyRow)});
      if (abyRecords.size() + abyRecord.size() + 64 > BLOCK_BODY_LIMIT) flush();
      abyRecords.insert(abyRecords.end(), abyRecord.begin(), abyRecord.end());
      ++uInBlock;
    }
    flush();
  }
};

const ExportBlocks& blocks() {
  static const ExportBlocks s_blocks;
  return s_blocks;
}

bool readAll(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t k = ::read(fd, p, n);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

// Writes the header and then the body, with as few system calls as the socket takes.
bool writeAll(int fd, const std::uint8_t* pHeader, std::size_t nHeader, const std::uint8_t* pBody, std::size_t nBody) {
  iovec aio[2] = {{const_cast<std::uint8_t*>(pHeader), nHeader}, {const_cast<std::uint8_t*>(pBody), nBody}};
  iovec* pio = aio;
  int nio = 2;
  while (nio > 0) {
    ssize_t k = ::writev(fd, pio, nio);
    if (k <= 0) return false;
    auto n = static_cast<std::size_t>(k);
    while (nio > 0 && n >= pio->iov_len) {
      n -= pio->iov_len;
      ++pio;
      --nio;
    }
    if (nio > 0) {
      pio->iov_base = static_cast<std::uint8_t*>(pio->iov_base) + n;
      pio->iov_len -= n;
    }
  }
  return true;
}

std::chrono::nanoseconds cpuTime(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// CPU time the stub server's threads spent, to be taken off the process's.
std::atomic<std::int64_t> g_nServerCpuNs{0};

// One data session's server side: each block request is answered with its prepared block, under
// the request number of the request it answers, as a server answers.
void serveDataSession(int fd, int nServerMs) {
  struct CountCpu {
    ~CountCpu() { g_nServerCpuNs += cpuTime(CLOCK_THREAD_CPUTIME_ID).count(); }
  } countCpu;
  const ExportBlocks& b = blocks();
  std::vector<std::uint8_t> aby(MESSAGE_HEADER_LENGTH);
  for (;;) {
    if (!readAll(fd, aby.data(), MESSAGE_HEADER_LENGTH)) break;
    const std::uint32_t uBody = messageBodyLength(aby.data());
    std::vector<std::uint8_t> abyBody(uBody);
    if (!readAll(fd, abyBody.data(), uBody)) break;
    // PCLREQUEST first: the statement number and the block number.
    if (uBody < 4 + 8) break;
    const std::uint32_t uBlock = getInt(abyBody.data() + 4 + 4);
    if (uBlock == 0 || uBlock > b.aBlocks.size()) break;
    if (nServerMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(nServerMs));
    const Bytes& abyBlock = b.aBlocks[uBlock - 1];
    std::uint8_t abyHeader[MESSAGE_HEADER_LENGTH];
    std::memcpy(abyHeader, abyBlock.data(), MESSAGE_HEADER_LENGTH);
    std::memcpy(abyHeader + MSG_OFFSET_REQUEST_NUMBER, aby.data() + MSG_OFFSET_REQUEST_NUMBER, 4);
    if (!writeAll(fd, abyHeader, MESSAGE_HEADER_LENGTH, abyBlock.data() + MESSAGE_HEADER_LENGTH,
                  abyBlock.size() - MESSAGE_HEADER_LENGTH)) {
      break;
    }
  }
  ::close(fd);
}

std::chrono::nanoseconds threadCpuTime() { return cpuTime(CLOCK_THREAD_CPUTIME_ID); }

// A benchmark whose export fails has no figure to give: it says why and stops the run.
[[noreturn]] void exportFailed(const char* pcWhat, const platform::Error& err) {
  std::fprintf(stderr, "%s: %s\n", pcWhat, err ? err.Text().c_str() : "no error");
  std::abort();
}

std::shared_ptr<config> serverConfig() {
  auto cfg = std::make_shared<config>();
  cfg->M_uMaxRequestSizeInBytes = 1000000;
  cfg->M_uMaxResponseSizeInBytes = 1000000;
  return cfg;
}

// One whole export: the job's block stream started as executeSelect starts it, then every row
// read through the control rows.
void BM_ExportBlocks(benchmark::State& state) {
  const auto nSessions = static_cast<std::size_t>(state.range(0));
  const int nServerMs = static_cast<int>(state.range(1));
  const ExportBlocks& b = blocks();
  std::chrono::nanoseconds cpu{0};
  std::chrono::nanoseconds allCpu{0};
  std::chrono::nanoseconds wall{0};
  std::uint64_t uRows = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ConParams appParams;
    appParams.M_sHostName = "db";
    kelvorinConnection appCon(appParams);
    appCon.m_config = serverConfig();
    ConParams controlParams = appParams;
    controlParams.M_uConnectFunction = 1;
    auto control = std::make_shared<kelvorinConnection>(controlParams);
    control->m_config = serverConfig();
    auto appRows = std::make_shared<KelvorinRows>(std::make_shared<kelvorinStatement>(&appCon, "SELECT"), true);
    auto job = std::make_shared<rapidpullManagerBase>(appRows);
    auto controlRows = std::make_shared<KelvorinRows>(std::make_shared<kelvorinStatement>(control.get(), "SELECT"), true);
    controlRows->m_aColumnMetadata = b.aColumns;
    controlRows->m_uStatementNumber = 1;
    controlRows->m_uActivityType = 1;
    controlRows->m_uActivityCount = b.aBlocks.size();
    std::vector<std::thread> aServers;
    for (std::size_t i = 0; i < nSessions; ++i) {
      int afd[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM, 0, afd) != 0) std::abort();
      ConParams dataParams = appParams;
      dataParams.M_sPartition = "export";
      dataParams.M_uConnectFunction = 2;
      auto data = std::make_shared<kelvorinConnection>(dataParams);
      data->m_config = serverConfig();
      data->m_bLoggedOn = true;
      data->adoptSocket(std::make_shared<platform::TcpConn>(afd[0]));
      job->m_rapidpullCon.push_back(data);
      aServers.emplace_back(serveDataSession, afd[1], nServerMs);
    }
    job->m_rapidpullRows.assign(nSessions, nullptr);
    job->m_rapidpullRowsSkip.assign(nSessions, false);
    job->m_controlRows = controlRows;
    job->m_bConnected = true;
    controlRows->m_rapidpullManager = job;
    std::vector<platform::sql::Value> aRow(COLUMN_COUNT);
    state.ResumeTiming();

    const std::int64_t nServerBefore = g_nServerCpuNs.load();
    const auto processStart = cpuTime(CLOCK_PROCESS_CPUTIME_ID);
    const auto cpuStart = threadCpuTime();
    const auto wallStart = std::chrono::steady_clock::now();
    platform::Context ctx = platform::Context::Background();
    job->initStatementBlock();
    job->initBindMetadata();
    if (platform::Error err = job->requestResults(ctx)) exportFailed("requestResults", err);
    if (platform::Error err = job->receiveResults(ctx)) exportFailed("receiveResults", err);
    if (platform::Error err = job->requestResults(ctx)) exportFailed("requestResults", err);
    std::uint64_t uRead = 0;
    for (;;) {
      platform::Error err = controlRows->Next(aRow);
      if (err.Is(platform::ErrorKind::EndOfData)) break;
      if (err) exportFailed("Next", err);
      ++uRead;
    }
    cpu += threadCpuTime() - cpuStart;
    wall += std::chrono::steady_clock::now() - wallStart;
    const auto processEnd = cpuTime(CLOCK_PROCESS_CPUTIME_ID);
    uRows += uRead;

    state.PauseTiming();
    if (uRead != ROW_COUNT) std::abort();
    for (auto& pData : job->m_rapidpullCon) pData->closeSocket(false, nullptr);
    for (std::thread& t : aServers) t.join();
    // The servers idle outside the timed part: all their time is taken off.
    allCpu += processEnd - processStart - std::chrono::nanoseconds(g_nServerCpuNs.load() - nServerBefore);
    controlRows->m_rapidpullManager.reset();
    state.ResumeTiming();
  }
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(uRows), benchmark::Counter::kIsRate);
  state.counters["ns_per_row_cpu"] = static_cast<double>(cpu.count()) / static_cast<double>(uRows);
  state.counters["all_cpu_ns_per_row"] = static_cast<double>(allCpu.count()) / static_cast<double>(uRows);
  state.counters["blocks"] = static_cast<double>(b.aBlocks.size());
  // Rows per second over those of one session with the same server time, measured earlier in the
  // same run.
  static std::map<int, double> s_mapOneSession;
  const double dRowsPerSecond = static_cast<double>(uRows) / (static_cast<double>(wall.count()) / 1e9);
  if (nSessions == 1) {
    s_mapOneSession[nServerMs] = dRowsPerSecond;
  } else if (s_mapOneSession.count(nServerMs) != 0) {
    state.counters["vs_one_session"] = dRowsPerSecond / s_mapOneSession[nServerMs];
  }
}
BENCHMARK(BM_ExportBlocks)
    ->ArgNames({"sessions", "server_ms"})
    ->Args({1, 0})
    ->Args({4, 0})
    ->Args({1, 20})
    ->Args({4, 20})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(kvbench::iterations(3));

// The same rows read from the blocks held in memory by one rows object per block, without
// sessions or exchanges: the decoding floor of the export.
void BM_ExportBaselineDecodeOnly(benchmark::State& state) {
  const ExportBlocks& b = blocks();
  ConParams params;
  params.M_sHostName = "db";
  params.M_sPartition = "export";
  kelvorinConnection con(params);
  con.m_config = serverConfig();
  std::chrono::nanoseconds cpu{0};
  std::uint64_t uRows = 0;
  std::vector<platform::sql::Value> aRow(COLUMN_COUNT);
  for (auto _ : state) {
    const auto cpuStart = threadCpuTime();
    for (const Bytes& abyBlock : b.aBlocks) {
      KelvorinRows rows(std::make_shared<kelvorinStatement>(&con, ""), true);
      rows.m_aColumnMetadata = b.aColumns;
      rows.m_pResponse = std::shared_ptr<const Bytes>(std::shared_ptr<const Bytes>(), &abyBlock);
      auto parcels = getParcelHeadersFromCurrent(ByteSpan(*rows.m_pResponse).subspan(MESSAGE_HEADER_LENGTH));
      if (!parcels || rows.processResponseBundle(platform::Error(), *parcels)) std::abort();
      while (!rows.Next(aRow)) ++uRows;
    }
    cpu += threadCpuTime() - cpuStart;
  }
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(uRows), benchmark::Counter::kIsRate);
  state.counters["ns_per_row_cpu"] = static_cast<double>(cpu.count()) / static_cast<double>(uRows);
}
BENCHMARK(BM_ExportBaselineDecodeOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kvbench::iterations(3));

}  // namespace
