// A batch INSERT of 100,000 rows of five columns through the driver (conversion, type
// unification, segmenting, the request parcels, the exchanges) to a peer in this process that
// only acknowledges each request. Beside it, the baseline: the same request messages, built
// once beforehand, written to the same peer over a bare socket. Reported: rows per second, the
// calling thread's CPU per row, and "vs_raw", the driver's time over the baseline's.
#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <memory>
#include <thread>

#include "Smoke.h"
#include "core/Config.h"
#include "core/KelvorinConnection.h"
#include "requests/KelvorinRows.h"
#include "requests/KelvorinStatement.h"
#include "transport/NetUtil.h"
#include "transport/WireProtocol.h"
#include "platform/Socket.h"

namespace {

using namespace kelvorinsql;
using Clock = std::chrono::steady_clock;
using platform::sql::List;
using platform::sql::NamedValue;
using platform::sql::Value;

// The batch and the per-row counters of both benchmarks use this one count, so the figures stay
// comparable at either size.
const std::int64_t ROWS = kvbench::sized<std::int64_t>(100000, 2000);
constexpr const char* INSERT = "INSERT INTO t (a, b, c, d, e) VALUES (?, ?, ?, ?, ?)";

// Answers every request with Success, End Statement and End Request, until the client goes
// away; keeps the requests when asked, for the baseline to send again.
class AckPeer {
 public:
  // The thread starts last, when the listener it uses is in place. If listening fails there is no
  // thread and the address is empty, which the benchmarks report as a missing peer. A vector
  // passed in is not owned and must outlive the peer.
  explicit AckPeer(std::vector<Bytes>* pKept = nullptr) : m_pKept(pKept) {
    auto listener = platform::TcpListener::Listen(0);
    if (!listener.ok()) return;
    m_pListener = std::move(listener.value());
    m_pListener->SetAcceptDeadline(Clock::now() + std::chrono::seconds(10));
    m_thread = std::thread([this] { run(); });
  }
  // Waits for run() to return, which after a connection is accepted happens when a read or write
  // on it fails. The client side must therefore be closed first, or this join blocks; the
  // benchmarks declare the peer before the connection so that it is destroyed last.
  ~AckPeer() {
    if (m_thread.joinable()) m_thread.join();
  }
  std::string Address() const { return m_pListener ? m_pListener->Addr() : ""; }

 private:
  // Serves a single connection. The reply parcels are the same for every request and are built
  // once up front, so the loop only reads, patches a header and writes.
  void run() {
    auto conn = m_pListener->Accept();
    if (!conn.ok()) return;
    platform::TcpConn& sock = *conn.value();
    Bytes abyMsg;
    Bytes abySuccess(14, 0);
    putShort(abySuccess.data(), 1);
    putShort(abySuccess.data() + 12, 0);
    Bytes abyReplyParcels = makeParcelEx(false, PCLSUCCESS, {ByteSpan(abySuccess)});
    Bytes abyEnd = newParcel(false, PCLENDSTATEMENT, 0);
    abyReplyParcels.insert(abyReplyParcels.end(), abyEnd.begin(), abyEnd.end());
    abyEnd = newParcel(false, PCLENDREQUEST, 0);
    abyReplyParcels.insert(abyReplyParcels.end(), abyEnd.begin(), abyEnd.end());
    for (;;) {
      abyMsg.resize(MESSAGE_HEADER_LENGTH);
      if (!socketRead(sock, abyMsg).ok()) return;
      // The header is read first because it tells how long the body is; the body then lands behind
      // it in the same buffer, which leaves the complete message ready to be kept.
      abyMsg.resize(MESSAGE_HEADER_LENGTH + messageBodyLength(abyMsg.data()));
      if (!socketRead(sock, std::span(abyMsg).subspan(MESSAGE_HEADER_LENGTH)).ok()) return;
      if (m_pKept != nullptr) m_pKept->push_back(abyMsg);
      // The reply starts as a copy of the request's header, so every field not overwritten below
      // goes back as the client sent it.
      Bytes abyReply(abyMsg.begin(), abyMsg.begin() + MESSAGE_HEADER_LENGTH);
      abyReply[MSG_OFFSET_CLASS] = MESSAGE_CLASS_RESPONSE;
      setMessageBodyLength(abyReply.data(), static_cast<std::uint32_t>(abyReplyParcels.size()));
      setControlDataLength(abyReply.data(), 0);
      abyReply.insert(abyReply.end(), abyReplyParcels.begin(), abyReplyParcels.end());
      if (!sock.Write(abyReply).ok()) return;
    }
  }
  // Filled by the peer's thread without a lock, so the owner may read it only after the destructor
  // has joined that thread.
  std::vector<Bytes>* m_pKept;
  std::unique_ptr<platform::TcpListener> m_pListener;
  std::thread m_thread;
};

std::shared_ptr<platform::Socket> dial(const std::string& sAddress) {
  auto conn = platform::DialTcp(sAddress, 5000, platform::Context::Background());
  if (!conn.ok()) return nullptr;
  return std::shared_ptr<platform::Socket>(std::move(conn.value()));
}

// The peer answers every message alike and knows no logon, so the logged-on state, session number
// and configuration are set by hand instead of being negotiated. Null means that the peer could
// not be reached.
std::unique_ptr<kelvorinConnection> connect(const std::string& sAddress) {
  auto pSocket = dial(sAddress);
  if (!pSocket) return nullptr;
  auto con = std::make_unique<kelvorinConnection>(ConParams{});
  con->adoptSocket(pSocket);
  con->m_bLoggedOn = true;
  con->m_uSessionNumber = 1;
  auto cfg = std::make_shared<config>();
  cfg->M_uMaxRequestSizeInBytes = 1000000;
  cfg->M_uMaxResponseSizeInBytes = 1000000;
  cfg->M_uStatementIndependenceSupport = 1;
  con->m_config = cfg;
  return con;
}

// Five columns of the host types a batch usually binds.
std::vector<NamedValue> batch() {
  List aRows;
  aRows.reserve(ROWS);
  for (std::int64_t i = 0; i < ROWS; ++i) {
    aRows.push_back(Value::List({Value::Int32(static_cast<std::int32_t>(i)), Value::Int64(i * 1000),
                                 Value::Double(static_cast<double>(i) / 7), Value::Text("customer name"),
                                 Value::Text("row text that is longer than inline")}));
  }
  // The whole batch is one bound argument: a list of rows, each itself a list of five values for
  // the five markers in INSERT.
  std::vector<NamedValue> a(1);
  a[0].value = Value::List(std::move(aRows));
  return a;
}

// Counts the calling thread only, so the work of the peer's thread in the same process stays out
// of the driver's figure.
double threadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// Passes the baseline's mean time from BM_BatchInsertRaw to BM_BatchInsertDriver. Zero means that
// no baseline has been measured.
double& rawNsPerBatch() {
  static double d = 0;
  return d;
}

// The baseline: the batch's request messages, as the driver made them once, written to the peer
// and acknowledged, with no conversion or assembly.
void BM_BatchInsertRaw(benchmark::State& state) {
  // Filled by one untimed run of the driver in the block below. The end of that block joins the
  // peer's thread, so the messages are complete before the timed loop reads them.
  std::vector<Bytes> aMessages;
  {
    AckPeer peer(&aMessages);
    auto con = connect(peer.Address());
    if (!con) return state.SkipWithError("no peer");
    setRequestServices(&kelvorinRequestServices());
    auto a = batch();
    if (con->ExecContext(platform::Context::Background(), INSERT, a).err()) {
      return state.SkipWithError("batch failed");
    }
    // Closing the socket makes the peer's next read fail, which ends its thread and lets the block
    // finish.
    con->closeSocket(false, nullptr);
  }
  AckPeer peer;
  auto pSocket = dial(peer.Address());
  if (!pSocket) return state.SkipWithError("no peer");
  Bytes abyHeader(MESSAGE_HEADER_LENGTH);
  Bytes abyBody;
  auto t0 = Clock::now();
  for (auto _ : state) {
    for (const Bytes& abyMsg : aMessages) {
      // Each message waits for its reply before the next is sent.
      if (!pSocket->Write(abyMsg).ok() || !socketRead(*pSocket, abyHeader).ok()) {
        return state.SkipWithError("round trip failed");
      }
      abyBody.resize(messageBodyLength(abyHeader.data()));
      if (!socketRead(*pSocket, abyBody).ok()) return state.SkipWithError("round trip failed");
    }
  }
  double dNs = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
  pSocket->Close();
  if (state.iterations() > 0) rawNsPerBatch() = dNs / static_cast<double>(state.iterations());
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(ROWS * state.iterations()),
                                                    benchmark::Counter::kIsRate);
  state.counters["requests"] = static_cast<double>(aMessages.size());
}

void BM_BatchInsertDriver(benchmark::State& state) {
  setRequestServices(&kelvorinRequestServices());
  AckPeer peer;
  auto con = connect(peer.Address());
  if (!con) return state.SkipWithError("no peer");
  double dCpu = 0;
  double dWall = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto a = batch();
    state.ResumeTiming();
    // Wall and CPU time are taken right around the call, so building and freeing the rows and the
    // cost of pausing the timer do not enter the counters.
    const double dCpu0 = threadCpuNs();
    const auto t0 = Clock::now();
    platform::Error err = con->ExecContext(platform::Context::Background(), INSERT, a).err();
    dWall += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    dCpu += threadCpuNs() - dCpu0;
    if (err) return state.SkipWithError(err.Text().c_str());
    state.PauseTiming();
    a.clear();  // the rows are freed outside the timing
    state.ResumeTiming();
  }
  con->closeSocket(false, nullptr);
  const double dRows = static_cast<double>(ROWS * state.iterations());
  // The sum is in nanoseconds: one batch of 100,000 rows in 50 ms gives 100000 / (5e7 / 1e9), or
  // 2,000,000 rows per second.
  state.counters["rows_per_s"] = dRows / (dWall / 1e9);
  state.counters["cpu_ns_per_row"] = dCpu / dRows;
  // Left out when the baseline has not run, for instance when a filter selects only this
  // benchmark. A mean of 60 ms against a baseline of 20 ms gives 3.
  if (rawNsPerBatch() > 0 && state.iterations() > 0) {
    state.counters["vs_raw"] = dWall / static_cast<double>(state.iterations()) / rawNsPerBatch();
  }
}

// The baseline is registered first because benchmarks run in this order by default, and the
// driver's run needs its result for "vs_raw".
BENCHMARK(BM_BatchInsertRaw)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BatchInsertDriver)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
