/*
 * Connects to one of a host's addresses by running staggered attempts on their own threads and
 * keeping the first that passes judgement. connectToHost builds the candidates from discoverCops
 * and the port order, leaving out those with a recent recorded failure. An attempt connects,
 * stores its outcome in its ConnectThread and queues itself on a shared WorkerThreadList, which
 * wakes the calling thread. The calling thread joins it and only then judges it: certificate
 * check, WebSocket upgrade, gateway configuration. Attempts left over are cancelled, joined and
 * closed before the return, because their threads refer to the connection.
 */
#include "transport/LCC.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <tuple>

#include "base/ErrorUtil.h"
#include "base/Log.h"
#include "base/StringUtil.h"
#include "base/TimeUtil.h"
#include "core/Config.h"
#include "platform/ContextWaits.h"
#include "platform/Tls.h"
#include "transport/CertChecker.h"

namespace kelvorinsql {

using platform::Error;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::steady_clock;
using std::chrono::system_clock;

// Shared by the connections of the process and keyed by address and port text. connectToHost
// judges an entry by its age and leaves it in place when it has expired.
ConnectFailureMap g_mapConnectFailures;

namespace {

// The upgrade reply is read through this bound: a peer that never ends its header cannot make
// the reader grow without limit.
constexpr std::size_t MAX_UPGRADE_REPLY_BYTES = 16384;
// How long a wait that ran into the context's deadline waits for the timer to mark the context.
constexpr std::chrono::seconds CONTEXT_MARK_GRACE{1};

// Cuts off fractions: 1.9 ms is shown as "1 ms".
std::string wholeMillis(nanoseconds d) {
  return catV(std::chrono::duration_cast<milliseconds>(d).count(), " ms");
}

std::string base64Standard(std::span<const std::uint8_t> aby) {
  // Four characters for every started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes. For 16 bytes that is 4 * 6 + 1 = 25, and the resize below leaves 24.
  std::string s(4 * ((aby.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(s.data()), aby.data(),
                          static_cast<int>(aby.size()));
  s.resize(static_cast<std::size_t>(n));
  return s;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter because tolower is undefined for negative char values other than
           // EOF.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::span<const std::uint8_t> textBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A read side that fails once a number of bytes has been read through it.
class BoundedReader final : public platform::Socket {
 public:
  BoundedReader(platform::Socket& inner, std::size_t nLimit) : m_inner(inner), m_nLeft(nLimit) {}
  platform::Result<std::size_t> Read(std::span<std::uint8_t> aby) override {
    // The error comes on the first read after the limit is used up, not on the read that reaches
    // it.
    if (m_nLeft == 0) {
      return Error::New(catV("the HTTP response header is longer than ", MAX_UPGRADE_REPLY_BYTES,
                             " bytes"));
    }
    // The request is cut to what is left, so m_nLeft cannot drop below zero: with 100 bytes left,
    // a 4096-byte buffer is offered to the socket as 100.
    auto r = m_inner.Read(aby.first(std::min(aby.size(), m_nLeft)));
    if (r.ok()) m_nLeft -= *r;
    return r;
  }
  platform::Result<std::size_t> Write(std::span<const std::uint8_t> aby) override {
    return m_inner.Write(aby);
  }
  void SetReadDeadline(platform::SocketClock::time_point tp) override { m_inner.SetReadDeadline(tp); }
  void SetWriteDeadline(platform::SocketClock::time_point tp) override {
    m_inner.SetWriteDeadline(tp);
  }
  Error Close() override { return m_inner.Close(); }
  Error CloseAbortive() override { return m_inner.CloseAbortive(); }
  bool IsClosed() const override { return m_inner.IsClosed(); }
  std::string LocalAddr() const override { return m_inner.LocalAddr(); }
  std::string RemoteAddr() const override { return m_inner.RemoteAddr(); }

 private:
  // Borrowed: the wrapped socket must outlive the reader, and it stays open when the reader goes.
  platform::Socket& m_inner;
  std::size_t m_nLeft;
};

// Bounds the upgrade exchange on an attempt's socket by the context's deadline and
// cancellation. Undone on the way out, so that the exchanges after it set their own bounds.
class ExchangeBounds {
 public:
  ExchangeBounds(platform::Socket& sock, const platform::Context& ctx) : m_sock(sock) {
    // A context without a deadline sets NoDeadline, which also lifts a bound left from an earlier
    // step.
    m_sock.SetDeadline(ctx.Deadline().value_or(platform::NoDeadline));
    // Cancellation is attached to the TCP connection, which for a TLS socket is the one beneath
    // it. Any other kind of socket leaves m_pTcp null and is bounded by the deadline alone.
    if (platform::TlsConn* pTls = m_sock.AsTls()) {
      m_pTcp = &pTls->Tcp();
    } else {
      m_pTcp = dynamic_cast<platform::TcpConn*>(&m_sock);
    }
    if (m_pTcp != nullptr) m_pTcp->SetContext(&ctx);
  }
  ~ExchangeBounds() {
    // The TCP connection holds only a pointer to the context, so it must be taken back before that
    // context goes out of scope.
    if (m_pTcp != nullptr) m_pTcp->SetContext(nullptr);
    m_sock.SetDeadline(platform::NoDeadline);
  }
  ExchangeBounds(const ExchangeBounds&) = delete;
  ExchangeBounds& operator=(const ExchangeBounds&) = delete;

 private:
  platform::Socket& m_sock;
  platform::TcpConn* m_pTcp = nullptr;
};

std::string joinLines(const std::vector<std::string>& as) {
  std::string s;
  for (std::size_t i = 0; i < as.size(); ++i) {
    if (i > 0) s += "\n";
    s += as[i];
  }
  return s;
}

const char* kindOf(const socketAddress& a) { return a.m_bUseHTTPS ? "HTTPS" : "Kelvorin"; }

}  // namespace

// ---- Monitor and the queue of finished attempts ----

void Monitor::Wait(std::unique_lock<std::mutex>& lock, nanoseconds timeout) {
  // The caller's lock is let go first so that reportCompletion can take it. A Signal that arrives
  // before the wait begins is not lost, because it leaves m_bPending set.
  lock.unlock();
  {
    std::unique_lock wake(m_mtxWake);
    auto pending = [this] { return m_bPending; };
    // A timeout of 0 means no limit here, not an immediate return.
    if (timeout.count() == 0) {
      m_cvWake.wait(wake, pending);
    } else {
      m_cvWake.wait_for(wake, timeout, pending);
    }
    // Several signals before this point count as one, and a wake may stem from an earlier signal.
    // Callers must therefore test their own condition again, as the loop in waitForThreads does.
    m_bPending = false;
  }
  lock.lock();
}

// Takes only m_mtxWake, so it can be called with or without L held. Wait never holds m_mtxWake
// while it retakes L, which rules out a deadlock with reportCompletion, where L is taken first.
void Monitor::Signal() {
  {
    std::lock_guard wake(m_mtxWake);
    m_bPending = true;
  }
  m_cvWake.notify_one();
}

std::vector<std::shared_ptr<ConnectThread>> WorkerThreadList::waitForThreads(
    nanoseconds durTimeout, const platform::Context& ctx) {
  std::unique_lock lock(m_mon.L);
  auto tStart = steady_clock::now();
  // The result is empty when the time runs out or the context ends before an attempt has finished.
  // Attempts already queued are returned even then.
  while (m_listCompletedThreads.empty() && !ctx.IsDone()) {
    if (durTimeout.count() == 0) {
      m_mon.Wait(lock, nanoseconds(0));
    } else {
      // Measured from the start on each pass, so an early wake does not lengthen the wait: with
      // 250 ms allowed, a wake after 100 ms leaves 150.
      nanoseconds left = tStart + durTimeout - steady_clock::now();
      // Must end the loop here, since a remainder of 0 would make Monitor::Wait block without
      // limit.
      if (left < nanoseconds(1)) break;
      m_mon.Wait(lock, left);
    }
  }
  std::vector<std::shared_ptr<ConnectThread>> listToReturn(m_listCompletedThreads.begin(),
                                                           m_listCompletedThreads.end());
  // Emptied under the lock, so a finished attempt is handed out once. connectToHost depends on
  // this when it erases the attempt from listThreads.
  m_listCompletedThreads.clear();
  return listToReturn;
}

void WorkerThreadList::reportCompletion(std::shared_ptr<ConnectThread> thread) {
  std::lock_guard lock(m_mon.L);
  m_listCompletedThreads.push_back(std::move(thread));
  m_mon.Signal();
}

// ---- One attempt ----

void ConnectThread::start(const kelvorinConnection& con, const socketAddress& sockAddr,
                          std::uint32_t nTimeoutMs, const std::shared_ptr<WorkerThreadList>& wtl,
                          const platform::Context& ctxParent) {
  // An attempt has its own cancel so that it can be ended alone, while the end of the parent
  // context still reaches it.
  auto [ctx, cancel] = platform::WithCancel(ctxParent);
  m_ctxConnect = ctx;
  m_cancelConnect = cancel;
  auto self = shared_from_this();
  // The captured self keeps the object alive while the thread runs. The address is copied because
  // the caller's reference points into a vector that may grow and move. The connection is captured
  // by reference, so the thread must be joined before the connection goes.
  m_death = std::thread([self, &con, sockAddr, nTimeoutMs, wtl] {
    self->run(con, sockAddr, nTimeoutMs, wtl);
  });
}

void ConnectThread::run(const kelvorinConnection& con, const socketAddress& sockAddr,
                        std::uint32_t nTimeoutMs, const std::shared_ptr<WorkerThreadList>& wtl) {
  {
    // The enclosing block closes the trace scope before the attempt is reported; from then on the
    // connecting thread reads and changes the fields.
    KV_TRACE_SCOPE(con.hasTraceLog(), "ConnectThread.run ", con.String(), " thread=", String());
    m_sockAddr = sockAddr;
    auto t0 = steady_clock::now();
    ConnectedSocket cs = connectSocket(con.m_params, sockAddr, nTimeoutMs, m_ctxConnect);
    m_durElapsedTime = steady_clock::now() - t0;
    m_socket = std::move(cs.sock);
    m_sProxyUsed = std::move(cs.sProxyUsed);
    m_err = std::move(cs.err);
    // The failure uses the wall clock because it is compared across connections and shown in logs,
    // while the elapsed time above uses the steady clock, which is not moved by clock changes.
    if (m_err) m_timeFailure = system_clock::now();
  }
  wtl->reportCompletion(shared_from_this());
}

void ConnectThread::waitForDeath() {
  // A second call, or a call on an attempt that was not started, returns at once.
  if (m_death.joinable()) m_death.join();
}

std::string ConnectThread::String() const {
  std::string sSocket = "<nil>";
  if (m_socket) sSocket = catV(m_socket->AsTls() ? "tls:" : "tcp:", m_socket->LocalAddr(), "->",
                               m_socket->RemoteAddr());
  std::string sTime = m_timeFailure == SystemTime{} ? "<zero>" : formatFailureTime(m_timeFailure);
  return catV("{m_sockAddr:", m_sockAddr.String(), " m_socket:", sSocket,
              " m_sProxyUsed:", m_sProxyUsed, " m_durElapsedTime:", wholeMillis(m_durElapsedTime),
              " m_bHTTPSFailure:", m_bHTTPSFailure, " m_err:", m_err.String(),
              " m_timeFailure:", sTime, " m_sCertStatus:", m_sCertStatus, "}");
}

// ---- The failure map ----

void ConnectFailureMap::Store(const std::string& sAddressAndPort, SystemTime t) {
  std::lock_guard lock(m_mtx);
  m_map[sAddressAndPort] = t;
}

std::optional<SystemTime> ConnectFailureMap::Load(const std::string& sAddressAndPort) const {
  std::lock_guard lock(m_mtx);
  auto it = m_map.find(sAddressAndPort);
  if (it == m_map.end()) return std::nullopt;
  return it->second;
}

// Returns a copy, so callers can format or walk the entries without holding the lock.
std::vector<std::pair<std::string, SystemTime>> ConnectFailureMap::Entries() const {
  std::lock_guard lock(m_mtx);
  return {m_map.begin(), m_map.end()};
}

void ConnectFailureMap::Erase(const std::string& sAddressAndPort) {
  std::lock_guard lock(m_mtx);
  m_map.erase(sAddressAndPort);
}

std::string formatFailureTime(SystemTime t) {
  std::time_t tt = system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  auto ms = std::chrono::duration_cast<milliseconds>(t.time_since_epoch()).count() % 1000;
  // The remainder keeps the sign of a time before the epoch; adding 1000 turns -250 into 750 and
  // keeps the value in 0 to 999.
  if (ms < 0) ms += 1000;
  return formatLogTime(tm, static_cast<int>(ms));
}

std::string formatSyncMap(const ConnectFailureMap& m) {
  std::string s = "{";
  bool bFirst = true;
  for (const auto& [sKey, t] : m.Entries()) {
    if (!bFirst) s += ", ";
    bFirst = false;
    s += sKey + "=" + formatFailureTime(t);
  }
  return s + "}";
}

// ---- Judging an attempt ----

bool isWebSocketUpgradeAccepted(const std::vector<std::string>& asLines) {
  if (asLines.empty()) return false;
  HttpStatus status = parseHttpHeader(asLines[0]);
  // Only an HTTP/1.1 status line with code 101 will do; "HTTP/1.0 101" is refused.
  if (!status.bMatched || status.nCode != 101 || !asLines[0].starts_with("HTTP/1.1 ")) return false;
  // The accept key is not examined: gateways that omit or miscompute it have always been served,
  // and on this channel the certificate check has already vouched for the peer.
  for (std::size_t i = 1; i < asLines.size(); ++i) {
    std::string_view sLine = asLines[i];
    std::size_t nColon = sLine.find(':');
    if (nColon == std::string_view::npos) continue;
    std::string_view sName = trimSpace(sLine.substr(0, nColon));
    std::string_view sValue = trimSpace(sLine.substr(nColon + 1));
    // The whole value has to be the one word, in any case: "upgrade: WebSocket" passes, while a
    // value listing several protocols does not.
    if (equalsIgnoreCase(sName, "Upgrade") && equalsIgnoreCase(sValue, "websocket")) return true;
  }
  return false;
}

void checkCertForThread(const kelvorinConnection& con, const platform::Context& ctx, ConnectThread& thread) {
  KV_TRACE_SCOPE(con.hasTraceLog(), "checkCertForThread ", con.String(), " thread=", thread.String());
  platform::TlsConn* pTls = thread.m_socket ? thread.m_socket->AsTls() : nullptr;
  if (pTls == nullptr) {
    // Callers pass only TLS attempts; a plain one has no certificate to judge.
    thread.m_err = con.makeDriverError(Error(), 0, "The connection has no TLS certificate to check");
    return;
  }
  // The status is kept even when the check fails, and m_err is overwritten either way.
  // m_bHTTPSFailure is not touched, so a refused certificate does not by itself lead to a retry.
  CertCheckResult result = checkCert(con.m_params, con.m_params.m_nSSLModeLevel, *pTls, thread.m_sockAddr, ctx);
  thread.m_sCertStatus = std::move(result.sCertStatus);
  thread.m_err = std::move(result.err);
}

namespace {

// The WebSocket upgrade on a TLS attempt; false with the attempt's error set when refused.
bool upgradeToWebSocket(const kelvorinConnection& con, const platform::Context& ctx,
                        ConnectThread& thread) {
  const std::string& sAddr = thread.m_sockAddr.m_sAddressAndPort;
  // The WebSocket protocol asks for a nonce of 16 random bytes, sent as base64.
  std::uint8_t abyKey[16];
  if (RAND_bytes(abyKey, sizeof abyKey) != 1) {
    thread.m_err = con.makeDriverError(Error(), 0, "Failed to generate a WebSocket key");
    return false;
  }
  std::string sKey = base64Standard(abyKey);
  std::string sRequest = catV("GET /gateway HTTP/1.1\r\nHost: ", sAddr,
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ",
                              sKey, "\r\nSec-WebSocket-Version: 13\r\n\r\n");
  platform::Socket& sock = *thread.m_socket;
  // Covers both the write and the read below and is undone on each return.
  ExchangeBounds bounds(sock, ctx);

  if (con.hasDumpLog()) dumpLogHexDump("Transmit HTTP request to " + sAddr, textBytes(sRequest));
  auto t0 = steady_clock::now();
  auto w = sock.Write(textBytes(sRequest));
  if (!w.ok()) {
    if (con.hasTimingLog()) {
      timingLog(catV("Transmit HTTP request to ", sAddr, " took ", formatElapsed(t0), " and failed"));
    }
    // A failed write leaves m_bHTTPSFailure as it was, unlike a failed read, so it does not ask
    // for a retry.
    thread.m_err = con.makeDriverError(w.err(), 0, "Failed to transmit HTTP request to " + sAddr);
    return false;
  }
  if (con.hasTimingLog()) timingLog(catV("Transmit HTTP request to ", sAddr, " took ", formatElapsed(t0)));

  t0 = steady_clock::now();
  BoundedReader reader(sock, MAX_UPGRADE_REPLY_BYTES);
  HttpHeaders reply = readHttpHeaders(reader);
  if (reply.err) {
    if (con.hasTimingLog()) {
      timingLog(catV("Read HTTP response from ", sAddr, " took ", formatElapsed(t0), " and failed"));
    }
    // Marks the attempt as one that connectToHost may queue again.
    thread.m_bHTTPSFailure = true;
    thread.m_err = con.makeDriverError(reply.err, 0, "Failed to read HTTP response from " + sAddr);
    return false;
  }
  if (con.hasTimingLog()) timingLog(catV("Read HTTP response from ", sAddr, " took ", formatElapsed(t0)));
  if (con.hasDumpLog()) dumpLogHexDump("Received HTTP response from " + sAddr, reply.abyRaw);

  if (!isWebSocketUpgradeAccepted(reply.asLines)) {
    static constexpr std::string_view HTTP = "HTTP";
    // A reply that starts with "HTTP" is a proper refusal and is not retried; other bytes count as
    // a failure of the HTTPS channel. The size test keeps the comparison from reading past a
    // shorter reply.
    bool bHttp = reply.abyRaw.size() >= 4 &&
                 std::equal(HTTP.begin(), HTTP.end(), reply.abyRaw.begin());
    if (!bHttp) thread.m_bHTTPSFailure = true;
    thread.m_err = con.makeDriverError(
        Error(), 0,
        formatV("The database returned an unexpected %v-byte length HTTP response %v",
                reply.abyRaw.size(), joinLines(reply.asLines)));
    return false;
  }
  return true;
}

// Runs on the connecting thread after the attempt's own thread has ended. Each false return goes
// with thread.m_err set, and connectToHost relies on that to count the failure and close the
// socket.
bool judge(kelvorinConnection& con, const platform::Context& ctxCaller, ConnectThread& thread,
           const Reconnect* pReconnect) {
  if (thread.m_err) return false;
  const ConParams& params = con.m_params;
  // The exchanges of the judgement (upgrade, configuration) get the connect time limit afresh,
  // within what is left of the caller's time: a peer that stalls after the connect cannot hold
  // the call when the caller set no limit.
  platform::Context ctx = ctxCaller;
  platform::CancelFunc release;
  if (params.M_uConnectTimeoutMs != 0) {
    std::tie(ctx, release) = platform::WithTimeout(ctxCaller, milliseconds(params.M_uConnectTimeoutMs));
  }
  // Releases the timer on each way out. The function is empty when no time limit was set, hence
  // the test.
  struct Release {
    platform::CancelFunc& f;
    ~Release() {
      if (f) f();
    }
  } releaseOnExit{release};
  // A plain connection skips the certificate check and the upgrade. On TLS the check comes first,
  // so no request is sent to a peer whose certificate was refused.
  bool bTLS = thread.m_socket && thread.m_socket->AsTls() != nullptr;
  if (bTLS) {
    // The check's revocation fetches run under the attempt's context: the logon time limit and
    // the caller's cancel end them.
    checkCertForThread(con, ctx, thread);
    if (thread.m_err) return false;
    // A check whose fetches the context cut short may have passed on what it could learn; the
    // attempt still ends with the context. A fetch cut short by its socket's deadline may come
    // back a moment before the timer marks the context, so that is waited for briefly.
    if (platform::EndedOrDue(ctx, CONTEXT_MARK_GRACE)) {
      thread.m_err = con.makeDriverError(ctx.Err(), 0, "The certificate check did not complete");
      return false;
    }
    if (!upgradeToWebSocket(con, ctx, thread)) return false;
  }
  int nLevel = params.m_nSSLModeLevel;
  if (con.hasDebugLog()) {
    debugLog(formatV("Connection to %v m_nSSLModeLevel=%v bTLSSocket=%v", thread.m_sockAddr, nLevel, bTLS));
  }
  // Other levels are settled by their port list. Levels 2 and 3 may use either port, so the
  // gateway's configuration has to confirm the one that connected.
  if (nLevel != 2 && nLevel != 3) return true;

  // This exchange fills the configuration read below, so it has to come before the port
  // comparison.
  if (Error err = con.logonController(thread.m_socket, &ctx, pReconnect)) {
    thread.m_err = err;
    thread.m_bHTTPSFailure = true;
    return false;
  }
  gtwConfig gtw;
  if (con.m_gtwConfig) gtw = *con.m_gtwConfig;
  bool bLegacy = gtw.isLegacyPortAvailable();
  bool bHTTPS = gtw.isHTTPSPortAvailable();
  if (con.hasDebugLog()) {
    debugLog(formatV("Connection to %v m_nSSLModeLevel=%v bTLSSocket=%v isLegacyPortAvailable=%v "
                     "isHTTPSPortAvailable=%v",
                     thread.m_sockAddr, nLevel, bTLS, bLegacy, bHTTPS));
  }
  // Level 2 tries the Kelvorin port first and accepts HTTPS only if the gateway does not offer the
  // Kelvorin port. If it does, a TLS connection that got here first is refused instead of silently
  // changing the channel.
  if (nLevel == 2 && bTLS && bLegacy) {
    thread.m_err = con.makeDriverError(
        Error(), 0,
        formatV("sslmode=ALLOW cannot use HTTPS port %v connection because the database has "
                "Kelvorin port connections enabled, but a connection cannot be made on Kelvorin "
                "port %v",
                params.M_uHTTPSPort, params.M_uDbsPort));
    return false;
  }
  // The mirror case: level 3 accepts a plain connection only when the gateway reports no HTTPS
  // port.
  if (nLevel == 3 && !bTLS && bHTTPS) {
    thread.m_err = con.makeDriverError(
        Error(), 0,
        formatV("sslmode=PREFER cannot use Kelvorin port %v connection because the database has "
                "HTTPS connections enabled, but a connection cannot be made on HTTPS port %v",
                params.M_uDbsPort, params.M_uHTTPSPort));
    return false;
  }
  return true;
}

}  // namespace

bool isUsableSocket(kelvorinConnection& con, const platform::Context& ctx, ConnectThread& thread,
                    const Reconnect* pReconnect) {
  KV_TRACE_SCOPE(con.hasTraceLog(), "isUsableSocket ", con.String(), " thread=", thread.String());
  // A failure to connect keeps the time that run recorded; only an error that arose in the
  // judgement is stamped here. Without the stamp the failure map would store a zero time, and the
  // address would not be skipped on later connects.
  bool bHadError = static_cast<bool>(thread.m_err);
  bool bUsable = judge(con, ctx, thread, pReconnect);
  if (!bHadError && thread.m_err) thread.m_timeFailure = system_clock::now();
  return bUsable;
}

// ---- Connecting ----

namespace {

// The order is the order of the attempts. The default covers level 0 as well as those above 3.
std::vector<std::uint32_t> portsForLevel(const ConParams& params) {
  switch (params.m_nSSLModeLevel) {
    case 1: return {params.M_uDbsPort};
    case 2: return {params.M_uDbsPort, params.M_uHTTPSPort};
    case 3: return {params.M_uHTTPSPort, params.M_uDbsPort};
    default: return {params.M_uHTTPSPort};
  }
}

std::string joinAddresses(const std::vector<socketAddress>& a) {
  std::string s = "[";
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (i > 0) s += " ";
    s += a[i].String();
  }
  return s + "]";
}

}  // namespace

Error connectToHost(kelvorinConnection& con, const platform::Context& ctx,
                    const Reconnect* pReconnect, const HostResolver& resolve) {
  KV_TRACE_SCOPE(con.hasTraceLog(), "connectToHost ", con.String());
  const ConParams& params = con.m_params;
  // Returns success without a look-up and without a socket being adopted.
  if (params.M_sHostName == "-none") return {};

  auto rPairs = discoverCops(con, params, resolve);
  if (!rPairs.ok()) return rPairs.err();
  const std::vector<nameAddress>& aPairs = *rPairs;

  // The list stays on the connection, so one that is already filled is used as it is.
  if (con.m_auPorts.empty()) {
    con.m_auPorts = portsForLevel(params);
    if (con.hasDebugLog()) {
      debugLog(formatV("connectToHost: m_nSSLModeLevel=%v len(m_auPorts)=%v m_auPorts=%v",
                       params.m_nSSLModeLevel, con.m_auPorts.size(), con.m_auPorts));
    }
  }
  if (con.hasDebugLog()) {
    debugLog(formatV("Before connect loop: g_mapConnectFailures=%v", formatSyncMap(g_mapConnectFailures)));
  }

  std::uint32_t nHTTPSRetry =
      aPairs.size() == 1 && params.m_nSSLModeLevel >= 3 ? params.M_uHTTPSRetry : 0;

  std::vector<socketAddress> setSockAddrs;
  auto tNow = system_clock::now();
  auto durTTL = std::chrono::seconds(params.M_uConnectFailureTTL);
  // The ports of one address come before the next address: for addresses A and B with the level 3
  // ports, the order is A HTTPS, A Kelvorin, B HTTPS, B Kelvorin.
  for (const nameAddress& pair : aPairs) {
    for (std::uint32_t uPort : con.m_auPorts) {
      socketAddress addr = makeDatabaseSocketAddress(params, pair.m_sHostName, pair.m_sAddress, uPort);
      // With a lifetime of 5 seconds, a failure at 12:00:00 blocks the address until just before
      // 12:00:05. A lifetime of 0 blocks nothing, and a failure time in the future, as after the
      // clock was set back, is ignored.
      if (auto tFailure = g_mapConnectFailures.Load(addr.m_sAddressAndPort);
          tFailure && *tFailure <= tNow && tNow < *tFailure + durTTL) {
        if (con.hasTimingLog()) {
          timingLog(formatV("Fail-fast connection attempt skipped due to failure at %v, %v will "
                            "become usable at %v",
                            formatFailureTime(*tFailure), addr.m_sAddressAndPort,
                            formatFailureTime(*tFailure + durTTL)));
        }
        continue;
      }
      bool bDuplicate = std::any_of(setSockAddrs.begin(), setSockAddrs.end(), [&](const socketAddress& a) {
        return a.m_sAddressAndPort == addr.m_sAddressAndPort;
      });
      if (!bDuplicate) setSockAddrs.push_back(std::move(addr));
    }
  }
  if (con.hasDebugLog()) debugLog("setSockAddrs=" + joinAddresses(setSockAddrs));

  con.m_nConnectAttempts = 0;
  auto tStart = steady_clock::now();
  // Shared ownership, because the attempt threads and the callback below hold the list as well.
  auto wtl = std::make_shared<WorkerThreadList>();
  // The caller's context ends the wait for finished attempts at once.
  std::uint64_t uOnDone = ctx.OnDone([wtl] { wtl->m_mon.Signal(); });
  std::vector<std::shared_ptr<ConnectThread>> listThreads;
  std::size_t iSockAddr = 0;
  std::shared_ptr<ConnectThread> threadToUse;
  Error errLast;
  Error errInterrupt;
  // A limit of 0 would start nothing and wait for ever; one attempt at a time is the least
  // that connects.
  std::size_t nLimit = std::max<std::uint32_t>(params.M_uLCCLimit, 1);
  // Evaluated afresh at each call. An attempt occupies a slot until the loop has taken it from the
  // list, even if it has already finished.
  auto canStart = [&] { return listThreads.size() < nLimit && iSockAddr < setSockAddrs.size(); };

  // Ends with a winner, or when nothing is left to start and nothing is running. An index is used
  // because a retry can append to setSockAddrs during the loop.
  while (!threadToUse && (iSockAddr < setSockAddrs.size() || !listThreads.empty())) {
    if (ctx.IsDone()) {
      errInterrupt = ctx.Err();
      break;
    }
    if (canStart()) {
      ++con.m_nConnectAttempts;
      const socketAddress& addr = setSockAddrs[iSockAddr];
      if (con.hasTimingLog()) {
        timingLog(formatV("Attempting %v connection %v to %v", kindOf(addr), con.m_nConnectAttempts,
                          addr.m_sAddressAndPort));
      }
      auto thread = std::make_shared<ConnectThread>();
      listThreads.push_back(thread);
      thread->start(con, addr, params.M_uConnectTimeoutMs, wtl, ctx);
      ++iSockAddr;
    }
    // A wait of 0 means no limit, so an interval of 0 takes the finished attempts without waiting
    // and starts the next attempt at once.
    nanoseconds durWait = canStart() ? std::max(nanoseconds(milliseconds(params.M_uLCCIntervalMs)), nanoseconds(1))
                                     : nanoseconds(0);
    // With a limit of 3, an interval of 250 ms and no attempt finishing, attempts start at about
    // 0, 250 and 500 ms; after that the wait lasts until one finishes or the context ends.
    for (const std::shared_ptr<ConnectThread>& thread : wtl->waitForThreads(durWait, ctx)) {
      // Taken out before it is judged, so that listThreads holds only the attempts the clean-up
      // after the loop must cancel.
      listThreads.erase(std::find(listThreads.begin(), listThreads.end(), thread));
      auto tWait = steady_clock::now();
      // Reporting is the thread's last step, so this join is short, and after it the fields can be
      // used without a lock.
      thread->waitForDeath();
      if (con.hasTimingLog()) {
        const char* sOutcome = thread->m_err ? "failed" : threadToUse ? "succeeded but was discarded" : "succeeded";
        timingLog(formatV("%v connection attempt to %v with timeout %v ms took %v and %v, waiting for thread took %v",
                          kindOf(thread->m_sockAddr), thread->m_sockAddr, params.M_uConnectTimeoutMs,
                          wholeMillis(thread->m_durElapsedTime), sOutcome, formatElapsed(tWait)));
      }
      // One batch can hold several finished attempts. Once there is a winner, the rest are not
      // judged, only closed.
      if (!threadToUse && isUsableSocket(con, ctx, *thread, pReconnect)) threadToUse = thread;
      if (thread->m_err) {
        ++con.m_nConnectFailures;
        // Recorded even when the address is about to be retried. The retry still goes ahead,
        // because the map is consulted only while the candidate list is built.
        g_mapConnectFailures.Store(thread->m_sockAddr.m_sAddressAndPort, thread->m_timeFailure);
        Error errWrapped = con.makeDriverError(
            thread->m_err, 0,
            formatV("%v connection attempt to %v with timeout %v ms took %v and failed",
                    kindOf(thread->m_sockAddr), thread->m_sockAddr, params.M_uConnectTimeoutMs,
                    wholeMillis(thread->m_durElapsedTime)));
        // Puts the newest failure in front and the earlier ones behind it as causes, so the final
        // error carries the whole chain.
        errLast = concatErrors(errWrapped, CAUSED_BY, errLast);
        thread->m_err = errLast;
        if (thread->m_socket) thread->m_socket->Close();
        if (thread->m_bHTTPSFailure && nHTTPSRetry >= 1) {
          if (con.hasDebugLog()) {
            debugLog(formatV("nHTTPSRetry=%v m_sockAddr=%v", nHTTPSRetry, thread->m_sockAddr));
          }
          // Goes to the end of the list, behind candidates not yet started. The retry count is
          // shared by the whole call: a count of 2 allows two extra attempts altogether.
          setSockAddrs.push_back(thread->m_sockAddr);
          ++con.m_nHTTPSRetries;
          --nHTTPSRetry;
        }
      } else if (thread != threadToUse && thread->m_socket) {
        thread->m_socket->Close();
      }
    }
  }

  // The last attempt may have failed because the caller's context ended during its judgement.
  if (!threadToUse && !errInterrupt && platform::EndedOrDue(ctx, CONTEXT_MARK_GRACE)) errInterrupt = ctx.Err();
  // Reached with attempts that are still running or finished without being taken. The join is
  // required because their threads use con, and one that did connect leaves a socket to close.
  for (const std::shared_ptr<ConnectThread>& thread : listThreads) {
    thread->m_cancelConnect();
    auto tWait = steady_clock::now();
    thread->waitForDeath();
    if (thread->m_socket) thread->m_socket->Close();
    if (con.hasTimingLog()) {
      timingLog(formatV("Discarded connection attempt to %v, waiting for thread took %v",
                        thread->m_sockAddr, formatElapsed(tWait)));
    }
  }
  // The context may live longer than this call, so the callback must not stay registered.
  ctx.RemoveOnDone(uOnDone);

  con.m_durConnectTotalTime = steady_clock::now() - tStart;
  if (con.hasTimingLog()) {
    timingLog(formatV("%v connection total time %v", params.M_sHostName, wholeMillis(con.m_durConnectTotalTime)));
  }

  // Failures of other attempts are not returned once there is a winner; they remain in the
  // counters and the failure map.
  if (threadToUse) {
    con.adoptSocket(threadToUse->m_socket);
    con.m_sProxyUsed = threadToUse->m_sProxyUsed;
    con.m_sCertStatus = threadToUse->m_sCertStatus;
    con.m_durConnectTime = threadToUse->m_durElapsedTime;
    con.m_sConnectedHostName = threadToUse->m_sockAddr.m_sResolvedHostName;
    return {};
  }
  // An ended context is named first, with the failures gathered so far as its cause.
  if (errInterrupt) {
    return con.makeDriverError(concatErrors(errInterrupt, CAUSED_BY, errLast), 0,
                               "Failed to connect to " + params.M_sHostName);
  }
  if (errLast) return con.makeDriverError(errLast, 0, "Failed to connect to " + params.M_sHostName);
  // Reached only when no attempt was made: an attempt that was taken either won or set errLast, so
  // the failure map must have ruled out the candidates.
  return con.makeDriverError(
      Error(), 0,
      formatV("Failed to connect to %v because all IP addresses for this database have had recent "
              "connection failures within the Connect Failure Time-to-Live of %v seconds",
              params.M_sHostName, params.M_uConnectFailureTTL));
}

Error kelvorinConnection::connectToHost(const platform::Context& ctx, const Reconnect* pReconnect) {
  return kelvorinsql::connectToHost(*this, ctx, pReconnect, systemResolve);
}

}  // namespace kelvorinsql
