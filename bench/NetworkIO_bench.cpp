// Round trips of one message through the connection's exchange (sendAndReceive) against the same
// round trip over the bare socket, both to one echo peer on the loopback address in this process.
// The exchange benchmarks report "vs_raw": their time per round trip over the bare socket's,
// measured earlier in the same run (the raw benchmarks are registered first).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <thread>

#include "core/KelvorinConnection.h"
#include "transport/NetUtil.h"
#include "transport/NetworkIO.h"
#include "transport/WireProtocol.h"
#include "platform/Socket.h"

namespace {

using namespace kelvorinsql;
using Clock = std::chrono::steady_clock;

// Sends every message back with the Response class, until the client goes away.
class EchoPeer {
 public:
  EchoPeer() {
    auto listener = platform::TcpListener::Listen(0);
    if (!listener.ok()) return;
    m_pListener = std::move(listener.value());
    m_pListener->SetAcceptDeadline(Clock::now() + std::chrono::seconds(10));
    m_thread = std::thread([this] { run(); });
  }
  ~EchoPeer() {
    if (m_thread.joinable()) m_thread.join();
  }
  std::string Address() const { return m_pListener ? m_pListener->Addr() : ""; }

 private:
  void run() {
    auto conn = m_pListener->Accept();
    if (!conn.ok()) return;
    platform::TcpConn& sock = *conn.value();
    Bytes abyMsg;
    for (;;) {
      abyMsg.resize(MESSAGE_HEADER_LENGTH);
      if (!socketRead(sock, abyMsg).ok()) return;
      abyMsg.resize(MESSAGE_HEADER_LENGTH + messageBodyLength(abyMsg.data()));
      if (!socketRead(sock, std::span(abyMsg).subspan(MESSAGE_HEADER_LENGTH)).ok()) return;
      abyMsg[MSG_OFFSET_CLASS] = MESSAGE_CLASS_RESPONSE;
      if (!sock.Write(abyMsg).ok()) return;
    }
  }
  std::unique_ptr<platform::TcpListener> m_pListener;
  std::thread m_thread;
};

std::shared_ptr<platform::Socket> dial(const std::string& sAddress) {
  auto conn = platform::DialTcp(sAddress, 5000, platform::Context::Background());
  if (!conn.ok()) return nullptr;
  return std::shared_ptr<platform::Socket>(std::move(conn.value()));
}

Bytes requestOfLength(kelvorinConnection& con, std::size_t nLength) {
  Bytes abyBody(nLength - MESSAGE_HEADER_LENGTH - 8, 0x5A);
  Bytes abyParcel = makeParcelEx(true, PCLREQUEST, {ByteSpan(abyBody)});
  return con.makeRequestMessage(MESSAGE_KIND_START, kelvorinConnection::NEXT_NONCE,
                                kelvorinConnection::NEXT_REQUEST_NUMBER, {abyParcel});
}

// Nanoseconds per raw round trip, by message length.
std::map<std::int64_t, double>& rawTimes() {
  static std::map<std::int64_t, double> map;
  return map;
}

// Runs fRoundTrip once per iteration over a fresh connection to an echo peer; the nanoseconds
// per round trip, or 0 when no round trip was timed.
template <class F>
double timeRoundTrips(benchmark::State& state, F fRoundTrip) {
  EchoPeer peer;
  auto pSocket = dial(peer.Address());
  if (!pSocket) {
    state.SkipWithError("no echo peer");
    return 0;
  }
  kelvorinConnection con(ConParams{});
  con.adoptSocket(pSocket);
  Bytes abyMsg = requestOfLength(con, static_cast<std::size_t>(state.range(0)));
  auto t0 = Clock::now();
  for (auto _ : state) {
    if (!fRoundTrip(con, abyMsg)) {
      state.SkipWithError("round trip failed");
      return 0;
    }
  }
  double dNs = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
  state.SetBytesProcessed(state.iterations() * state.range(0) * 2);
  con.closeSocket(false, IGNORE_ERROR);
  return state.iterations() > 0 ? dNs / static_cast<double>(state.iterations()) : 0;
}

void BM_RawSocketRoundTrip(benchmark::State& state) {
  Bytes abyReply;
  double dNs = timeRoundTrips(state, [&](kelvorinConnection& con, const Bytes& abyMsg) {
    abyReply.resize(abyMsg.size());
    bool bOk = con.m_socket->Write(abyMsg).ok() && socketRead(*con.m_socket, abyReply).ok();
    benchmark::DoNotOptimize(abyReply.data());
    return bOk;
  });
  if (dNs > 0) rawTimes()[state.range(0)] = dNs;
}

// The exchange; with range(1) set, under a context, so that every receive watches it.
void BM_ExchangeRoundTrip(benchmark::State& state) {
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  double dNs = timeRoundTrips(state, [&](kelvorinConnection& con, const Bytes& abyMsg) {
    NetworkIO nio;
    nio.abyMsgToSend = abyMsg;
    if (state.range(1) != 0) nio.ctx = ctx;
    NetworkResult r = con.sendAndReceive(nio);
    benchmark::DoNotOptimize(r.abyResponseMsg.data());
    return !r.err && r.abyResponseMsg.size() == abyMsg.size();
  });
  auto it = rawTimes().find(state.range(0));
  if (dNs > 0 && it != rawTimes().end()) state.counters["vs_raw"] = dNs / it->second;
}

BENCHMARK(BM_RawSocketRoundTrip)->Arg(64 << 10)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_ExchangeRoundTrip)
    ->ArgsProduct({{64 << 10, 1 << 20}, {0, 1}})
    ->ArgNames({"len", "ctx"})
    ->UseRealTime();

}  // namespace
