// A bulk load of 1,000,000 bound rows of five columns through one execution of a job, over one and
// over four data sessions, against peers in this process that only acknowledge: each answers a
// request with Success carrying the number of data records it held. Reported: rows per second
// (wall time), the calling thread's CPU time per row ("cpu_ns_per_row"), the driver's CPU time
// per row on all its threads ("all_cpu_ns_per_row": the process's CPU time less the peers' own),
// heap allocations per row ("allocs_per_row", the peers' few per message included), and for four
// sessions "vs_one_session", its rows per second over those of one session measured earlier in
// the same run.
#include <benchmark/benchmark.h>

#include <atomic>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

#include "AllocCounter.h"
#include "CsvBenchFile.h"
#include "Smoke.h"
#include "requests/FileImporterCSV.h"
#include "bulk/RapidstowManager.h"
#include "core/KelvorinConnection.h"
#include "platform/Socket.h"
#include "requests/KelvorinStatement.h"
#include "transport/NetUtil.h"
#include "transport/WireProtocol.h"
#include "values/DataType.h"

namespace {

using namespace kelvorinsql;
using platform::sql::List;
using platform::sql::NamedValue;
using platform::sql::Value;
using Clock = std::chrono::steady_clock;

// Signed int, because the row loop passes its index straight to Value::Int32; the count checks
// cast it to unsigned.
const int ROWS = kvbench::sized(1000000, 4000);

// CPU time the peers' threads spent, in nanoseconds: what the driver's figures leave out.
std::atomic<std::int64_t> g_nPeerCpuNs{0};

// Serves both the thread clock and the process clock. Whole nanoseconds keep the differences exact
// when the peers' share is subtracted from the process's.
std::int64_t clockNs(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Answers every request of one connection with Success (activity count: its data records),
// End Statement and End Request, until the client goes away.
class AckPeer {
 public:
  // Port 0 lets the system pick a free port, so several peers can live side by side. The accept
  // deadline ends the thread when nobody dials within ten seconds. If listening fails, no thread
  // starts and Address() returns an empty string.
  AckPeer() {
    auto listener = platform::TcpListener::Listen(0);
    if (!listener.ok()) return;
    m_pListener = std::move(listener.value());
    m_pListener->SetAcceptDeadline(Clock::now() + std::chrono::seconds(10));
    m_thread = std::thread([this] { run(); });
  }
  // The join waits until run() returns, which takes a failed accept, read or write. The client's
  // socket therefore has to be closed before its peer is destroyed; the benchmarks declare the
  // peers ahead of the sessions, so the peers are destroyed after them.
  ~AckPeer() {
    if (m_thread.joinable()) m_thread.join();
  }
  std::string Address() const { return m_pListener ? m_pListener->Addr() : ""; }

 private:
  void run() {
    auto conn = m_pListener->Accept();
    if (!conn.ok()) return;
    platform::TcpConn& sock = *conn.value();
    Bytes abyMsg;
    std::int64_t nCpu = clockNs(CLOCK_THREAD_CPUTIME_ID);
    for (;;) {
      // The CPU time used since the previous pass is booked here, before the next blocking read,
      // so the cost of a message is added once the loop comes round after its reply. A thread
      // reads only its own clock this way, hence the shared atomic total.
      const std::int64_t nNow = clockNs(CLOCK_THREAD_CPUTIME_ID);
      g_nPeerCpuNs.fetch_add(nNow - nCpu, std::memory_order_relaxed);
      nCpu = nNow;
      // The buffer only grows: a message is read over the last one's bytes, not into fresh zeros.
      if (abyMsg.size() < MESSAGE_HEADER_LENGTH) abyMsg.resize(MESSAGE_HEADER_LENGTH);
      // The span is cut to the header length because the buffer may still be as long as an
      // earlier, larger message.
      if (!socketRead(sock, std::span(abyMsg).first(MESSAGE_HEADER_LENGTH)).ok()) return;
      const std::uint32_t uBody = messageBodyLength(abyMsg.data());
      const std::size_t nMessage = MESSAGE_HEADER_LENGTH + uBody;
      if (abyMsg.size() < nMessage) abyMsg.resize(nMessage);
      if (!socketRead(sock, std::span(abyMsg).subspan(MESSAGE_HEADER_LENGTH, uBody)).ok()) return;
      std::uint32_t uRecords = 0;
      // Walks the parcels of the body. Each starts with a two-byte flavor and a two-byte length
      // that includes these four header bytes: 0, 8, 0, 18 means flavor 8 with 14 bytes of body,
      // and the next parcel starts 18 bytes on. The bound is nMessage, not the buffer's size,
      // since bytes of an earlier message may lie behind it.
      for (std::size_t i = MESSAGE_HEADER_LENGTH; i + 4 <= nMessage;) {
        std::uint16_t uFlavor = static_cast<std::uint16_t>(abyMsg[i] << 8 | abyMsg[i + 1]);
        std::size_t nLength = static_cast<std::size_t>(abyMsg[i + 2] << 8 | abyMsg[i + 3]);
        // The flavor's high bit marks the long form, whose length is held in the four bytes after
        // the short header. The bit is cleared so that the comparison with PCLINDICDATA works for
        // both forms.
        if (uFlavor & 0x8000) {
          uFlavor &= 0x7FFF;
          nLength = getInt(abyMsg.data() + i + 4);
        }
        if (uFlavor == PCLINDICDATA) ++uRecords;
        // A length below the four header bytes cannot be a whole parcel, and a length of zero
        // would keep the loop at the same place forever.
        if (nLength < 4) break;
        i += nLength;
      }
      // The reply starts as a copy of the request's header, so the fields not overwritten below,
      // such as the request number, match the request being answered.
      Bytes abyReply(abyMsg.begin(), abyMsg.begin() + MESSAGE_HEADER_LENGTH);
      abyReply[MSG_OFFSET_CLASS] = MESSAGE_CLASS_RESPONSE;
      // An 18-byte parcel: four header bytes, the statement number 1, then the record count with
      // its high byte first. 70000 records, for example, are sent as 0, 1, 17, 112.
      const std::uint8_t abySuccess[] = {0, 8, 0, 18, 0, 1,
                                         static_cast<std::uint8_t>(uRecords >> 24), static_cast<std::uint8_t>(uRecords >> 16),
                                         static_cast<std::uint8_t>(uRecords >> 8), static_cast<std::uint8_t>(uRecords),
                                         0, 0, 0, 0, 0, 2, 0, 0};
      // Two parcels without a body, so each has the length 4. Their flavors must fit in one byte,
      // or the braces would not compile.
      const std::uint8_t abyEnds[] = {0, PCLENDSTATEMENT, 0, 4, 0, PCLENDREQUEST, 0, 4};
      abyReply.insert(abyReply.end(), std::begin(abySuccess), std::end(abySuccess));
      abyReply.insert(abyReply.end(), std::begin(abyEnds), std::end(abyEnds));
      // Set once both parts are appended, because it is taken from the final size: 18 + 8 = 26
      // bytes.
      setMessageBodyLength(abyReply.data(), static_cast<std::uint32_t>(abyReply.size() - MESSAGE_HEADER_LENGTH));
      // The copied header may announce control data that came with the request; the reply carries
      // none.
      putInt(abyReply.data() + MSG_OFFSET_CONTROL_DATA_LENGTH, 0);
      if (!sock.Write(abyReply).ok()) return;
    }
  }
  std::unique_ptr<platform::TcpListener> m_pListener;
  std::thread m_thread;
};

// Builds a session that counts as logged on without a logon exchange: the socket is adopted and
// the state a logon would leave is filled in by hand. Returns null when the dial fails, which
// includes a peer that could not listen.
std::unique_ptr<kelvorinConnection> sessionTo(const AckPeer& peer, ConParams params,
                                               const std::shared_ptr<const config>& cfg) {
  params.M_sHostName = "db";
  auto con = std::make_unique<kelvorinConnection>(std::move(params));
  auto sock = platform::DialTcp(peer.Address(), 5000, platform::Context::Background());
  if (!sock.ok()) return nullptr;
  con->adoptSocket(std::shared_ptr<platform::Socket>(std::move(sock.value())));
  con->m_bLoggedOn = true;
  con->m_uSessionNumber = 77;
  con->m_config = cfg;
  return con;
}

// Describes one parameter of the target table by hand, standing in for the metadata of a prepare
// request, which the peers' bare Success does not carry. The precision is 10 whatever the type.
std::shared_ptr<columnMetadata> param(const char* sName, std::uint16_t uType, std::uint64_t uBytes) {
  auto p = std::make_shared<columnMetadata>();
  p->M_sName = sName;
  p->M_uCookedDataType = uType;
  p->M_uByteCount = uBytes;
  p->M_uPrecision = 10;
  p->M_sDatabaseName = "db";
  p->M_sObjectName = "big";
  p->M_sTypeName = std::string(dataTypeInfo(uType).sName);
  return p;
}

// Kept in a function static so that the figure outlives one benchmark run and the four-session run
// can read it. Zero means that no one-session run has succeeded yet.
double& oneSessionRowsPerSecond() {
  static double d = 0;
  return d;
}

// Covers the calling thread alone; work the driver does on other threads shows up only in the
// process-wide figure.
double threadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

void BM_RapidstowLoad(benchmark::State& state) {
  const int nSessions = static_cast<int>(state.range(0));
  auto cfg = std::make_shared<config>();
  cfg->M_uMaxRequestSizeInBytes = 1000000;
  cfg->M_uMaxResponseSizeInBytes = 1000000;
  cfg->M_uSIPRequestSupport = cfg->M_uSIPResponseSupport = 1;
  std::vector<std::unique_ptr<AckPeer>> aPeers;
  // One peer per connection, since a peer accepts just once: index 0 serves the application
  // session, 1 the control session and 2 onwards the data sessions. Four data sessions thus need
  // six peers.
  for (int i = 0; i < nSessions + 2; ++i) aPeers.push_back(std::make_unique<AckPeer>());

  ConParams appParams;
  appParams.M_bManageErrorTables = false;
  auto app = sessionTo(*aPeers[0], appParams, cfg);
  ConParams controlParams;
  controlParams.M_uConnectFunction = 1;
  controlParams.M_sTMode = "KELV";
  ConParams dataParams;
  dataParams.M_uConnectFunction = 2;
  dataParams.M_sPartition = "RAPIDSTOW";
  if (!app) {
    state.SkipWithError("no peer");
    return;
  }
  app->m_bAutoCommit = false;
  // The statement gets a raw pointer to the application connection, so app must outlive these rows
  // and the job; the order of declaration sees to that.
  auto appRows = std::make_shared<KelvorinRows>(
      std::make_shared<kelvorinStatement>(app.get(), "INSERT INTO db.big VALUES (?, ?, ?, ?, ?)"), false);
  appRows->m_sNativeSQL = "INSERT INTO db.big VALUES (?, ?, ?, ?, ?)";
  appRows->m_bManageErrorTables = false;
  rapidstowManagerBase job(appRows);
  job.m_preparedRows = std::make_shared<KelvorinRows>(appRows->m_stmt, true);
  // The order and types follow the values of each bound row built below: integer, text, big
  // integer, double, text.
  job.m_preparedRows->m_aParamMetadata = {param("id", DT_INTEGER, 4), param("name", DT_VARCHAR, 40),
                                          param("v", DT_BIGINT, 8), param("f", DT_FLOAT, 8),
                                          param("note", DT_VARCHAR, 20)};
  job.m_sTableName = "\"db\".\"big\"";
  job.m_sTableNameErr1 = "\"db\".\"big_ERR_1\"";
  job.m_sTableNameErr2 = "\"db\".\"big_ERR_2\"";
  job.m_sBeginLoading = "BEGIN LOADING \"db\".\"big\" ERRORFILES \"db\".\"big_ERR_1\", \"db\".\"big_ERR_2\" WITH INTERVAL";
  job.m_controlSession = sessionTo(*aPeers[1], controlParams, cfg);
  for (int i = 0; i < nSessions; ++i) job.m_rapidstowCon.push_back(sessionTo(*aPeers[static_cast<std::size_t>(i + 2)], dataParams, cfg));
  // The sessions were placed in the job directly, so the flag is set by hand too.
  job.m_bConnected = true;

  double dCpuNs = 0, dWallNs = 0, dAllCpuNs = 0;
  std::uint64_t uAllocs = 0;
  std::int64_t nRows = 0;
  for (auto _ : state) {
    state.PauseTiming();
    List aRows;
    aRows.reserve(ROWS);
    for (int i = 0; i < ROWS; ++i) {
      // Row 3, for example, holds 3, "name of row", 21, 1.5 and "n". The rows are built anew for
      // each iteration because they are moved into the argument.
      aRows.push_back(Value::List({Value::Int32(i), Value::Text("name of row"), Value::Int64(i * 7LL),
                                   Value::Double(i * 0.5), Value::Text("n")}));
    }
    // The whole load is a single argument at position 1, a list whose elements are the rows.
    std::vector<NamedValue> aArgs = {NamedValue{"", 1, Value::List(std::move(aRows))}};
    std::uint64_t uCount = 0;
    const double dCpu0 = threadCpuNs();
    // The peers' time is subtracted at both ends, so the difference is the driver's own. If the
    // process clock goes from 10 to 110 ms and the peers' total from 2 to 32 ms, the driver used
    // 78 - 8 = 70 ms.
    const std::int64_t nProcess0 = clockNs(CLOCK_PROCESS_CPUTIME_ID) - g_nPeerCpuNs.load();
    const std::uint64_t uAllocs0 = g_uAllocations.load();
    const auto t0 = Clock::now();
    state.ResumeTiming();
    platform::Error err = job.executeInsert(&uCount, aArgs, platform::Context::Background());
    state.PauseTiming();
    dWallNs += static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
    dCpuNs += threadCpuNs() - dCpu0;
    uAllocs += g_uAllocations.load() - uAllocs0;
    dAllCpuNs += static_cast<double>(clockNs(CLOCK_PROCESS_CPUTIME_ID) - g_nPeerCpuNs.load() - nProcess0);
    // An execution without an error still fails if the count is not exact, so a rate is never
    // reported for a load that dropped or doubled rows.
    if (err || uCount != static_cast<std::uint64_t>(ROWS)) {
      state.SkipWithError(err ? err.Text().c_str() : "rows lost");
      break;
    }
    nRows += ROWS;
    // Frees the rows while the timer is paused; otherwise releasing them at the end of the scope
    // would count as load time.
    aArgs.clear();
    state.ResumeTiming();
  }
  // Without one successful load there is nothing to divide by.
  if (nRows == 0) return;
  const double dRowsPerSecond = static_cast<double>(nRows) / (dWallNs / 1e9);
  state.counters["rows_per_s"] = dRowsPerSecond;
  state.counters["cpu_ns_per_row"] = dCpuNs / static_cast<double>(nRows);
  state.counters["all_cpu_ns_per_row"] = dAllCpuNs / static_cast<double>(nRows);
  state.counters["allocs_per_row"] = static_cast<double>(uAllocs) / static_cast<double>(nRows);
  // The one-session run stores its rate and larger runs divide by it; if it was filtered out, the
  // counter is left off.
  if (nSessions == 1) {
    oneSessionRowsPerSecond() = dRowsPerSecond;
  } else if (oneSessionRowsPerSecond() > 0) {
    state.counters["vs_one_session"] = dRowsPerSecond / oneSessionRowsPerSecond();
  }
  job.m_bRapidstowing = false;
  (void)job.closeRapidstow();
  (void)app->Close();
}

// The CSV file of CsvBenchFile.h loaded over four data sessions by a CSV job, in MB/s of wall
// time ("MB_per_s"), beside the CSV reader's own rate over the same file in the same run
// ("reader_MB_per_s": the reader alone, value segments handed back as the load would drop them;
// "span_reader_MB_per_s": the reader alone as the load reads it, fields as byte spans), and the
// load's rate over the span reader's ("vs_span_reader").
void BM_RapidstowCsvLoad(benchmark::State& state) {
  constexpr int SESSIONS = 4;
  const kvbench::CsvFile& file = kvbench::csvFile();
  auto cfg = std::make_shared<config>();
  cfg->M_uMaxRequestSizeInBytes = 2100000;
  cfg->M_uMaxResponseSizeInBytes = 1000000;
  cfg->M_uMaxUsingDataSizeInBytes = 1000000;
  cfg->M_uSIPRequestSupport = cfg->M_uSIPResponseSupport = 1;
  std::vector<std::unique_ptr<AckPeer>> aPeers;
  for (int i = 0; i < SESSIONS + 2; ++i) aPeers.push_back(std::make_unique<AckPeer>());
  ConParams appParams;
  appParams.M_bManageErrorTables = false;
  auto app = sessionTo(*aPeers[0], appParams, cfg);
  ConParams controlParams;
  controlParams.M_uConnectFunction = 1;
  controlParams.M_sTMode = "KELV";
  ConParams dataParams;
  dataParams.M_uConnectFunction = 2;
  dataParams.M_sPartition = "RAPIDSTOW";
  if (!app) {
    state.SkipWithError("no peer");
    return;
  }
  app->m_bAutoCommit = false;
  const char* const pcInsert = "INSERT INTO db.big VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
  auto appRows = std::make_shared<KelvorinRows>(std::make_shared<kelvorinStatement>(app.get(), pcInsert), false);
  appRows->m_sNativeSQL = pcInsert;
  appRows->m_bManageErrorTables = false;
  rapidstowManagerCSV job(appRows);
  job.m_preparedRows = std::make_shared<KelvorinRows>(appRows->m_stmt, true);
  // Eight parameters, one for each marker in the INSERT, all declared as VARCHAR.
  for (const char* pc : {"id", "amount", "name", "city", "day", "stamp", "note", "code"}) {
    job.m_preparedRows->m_aParamMetadata.push_back(param(pc, DT_VARCHAR, 200));
  }
  // Called once the parameter metadata is in place; a result that tests true means failure.
  if (newRapidstowManagerCSV(job)) {
    state.SkipWithError("job set-up failed");
    return;
  }
  job.m_controlSession = sessionTo(*aPeers[1], controlParams, cfg);
  for (int i = 0; i < SESSIONS; ++i) {
    job.m_rapidstowCon.push_back(sessionTo(*aPeers[static_cast<std::size_t>(i + 2)], dataParams, cfg));
  }
  job.m_bConnected = true;

  double dReaderNs = 0, dSpanReaderNs = 0, dWallNs = 0;
  std::uint64_t uBytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The reader alone.
    {
      auto reader = newFileImporter(file.sPath, FILE_TYPE_CSV, ",", "\"");
      if (!reader.ok()) std::abort();
      const auto t0 = Clock::now();
      for (;;) {
        // The limit of 2097000 bytes stays 3000 below the maximum request size configured above,
        // and the span reader gets the same limit, so the two rates are comparable. An empty
        // segment marks the end of the file.
        BatchSegment seg = reader.value()->getBatchSegment(2097000, true);
        if (seg.err) std::abort();
        if (seg.aRows.empty()) break;
        reader.value()->recycle(std::move(seg.aRows));
      }
      dReaderNs += static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
      (void)reader.value()->close();
    }
    // The reader alone as the load reads it: fields as byte spans.
    {
      // A fresh importer, since the one before has been read to its end.
      auto reader = newFileImporter(file.sPath, FILE_TYPE_CSV, ",", "\"");
      if (!reader.ok()) std::abort();
      // One object serves the whole pass and is filled again by each call, so a segment's spans
      // are to be used before the next call.
      CsvSpans spans;
      const auto t0 = Clock::now();
      for (;;) {
        reader.value()->getSpanSegment(2097000, true, spans);
        if (spans.err) std::abort();
        if (spans.records() == 0) break;
      }
      dSpanReaderNs += static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
      (void)reader.value()->close();
    }
    // Opened before the clock starts, so the load's time leaves out opening the file, as the two
    // reader passes do.
    auto reader = newFileImporter(file.sPath, FILE_TYPE_CSV, ",", "\"");
    if (!reader.ok()) std::abort();
    job.setFileImporter(reader.value());
    // No values are bound: the records come from the importer handed to the job.
    std::vector<NamedValue> aNone;
    std::uint64_t uCount = 0;
    const auto t0 = Clock::now();
    state.ResumeTiming();
    platform::Error err = job.executeInsert(&uCount, aNone, platform::Context::Background());
    state.PauseTiming();
    dWallNs += static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
    (void)reader.value()->close();
    if (err || uCount != file.uRecords) {
      state.SkipWithError(err ? err.Text().c_str() : "records lost");
      break;
    }
    uBytes += file.uBytes;
    state.ResumeTiming();
  }
  if (uBytes == 0) return;
  // Megabytes are decimal: 200,000,000 bytes in 500,000,000 ns give 200 / 0.5 = 400 MB/s.
  state.counters["MB_per_s"] = static_cast<double>(uBytes) / 1e6 / (dWallNs / 1e9);
  state.counters["reader_MB_per_s"] = static_cast<double>(uBytes) / 1e6 / (dReaderNs / 1e9);
  state.counters["span_reader_MB_per_s"] = static_cast<double>(uBytes) / 1e6 / (dSpanReaderNs / 1e9);
  // Both passes cover the same bytes, so the ratio of the rates is the inverse ratio of the times:
  // 1.0 s for the span reader against 1.25 s for the load gives 0.8.
  state.counters["vs_span_reader"] = dSpanReaderNs / dWallNs;
  job.m_bRapidstowing = false;
  (void)job.closeRapidstow();
  (void)app->Close();
}

}  // namespace

BENCHMARK(BM_RapidstowCsvLoad)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
// Arg(1) has to come before Arg(4), which divides by its result. Real time is the basis because
// the work is spread over several threads, and the calling thread's CPU time would miss part of
// it.
BENCHMARK(BM_RapidstowLoad)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(kvbench::iterations(3))->UseRealTime();
