// Connecting to a host: every discovered address paired with the ports the sslmode allows,
// recently failed pairs left out, connect attempts run in parallel tasks (a limited number at
// once, started an interval apart), and the finished attempts judged one at a time on the
// caller's thread: the certificate check and the WebSocket upgrade on TLS sockets and, for
// sslmode ALLOW and PREFER, the gateway's port offers from a configuration-only exchange. The
// first attempt that passes gives the connection its socket; the others are cancelled, closed and
// awaited.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/KelvorinConnection.h"
#include "platform/Context.h"
#include "platform/Error.h"
#include "platform/Socket.h"
#include "transport/CopDiscovery.h"
#include "transport/NetUtil.h"

namespace kelvorinsql {

using SystemTime = std::chrono::system_clock::time_point;

// A condition variable over the lock L. A signal given while nobody waits stays pending (at
// most one) and ends the next Wait at once; waiters recheck their condition after every wake.
class Monitor {
 public:
  std::mutex L;
  // Called with L held (through lock): releases L, waits for a signal or, with a non-zero
  // timeout, for the timeout, and takes L again.
  void Wait(std::unique_lock<std::mutex>& lock, std::chrono::nanoseconds timeout);
  // Never waits for L, so it may be called with or without L held.
  void Signal();

 private:
  std::mutex m_mtxWake;
  std::condition_variable m_cvWake;
  bool m_bPending = false;  // guarded by m_mtxWake
};

struct ConnectThread;

// The queue of finished attempts.
struct WorkerThreadList {
  Monitor m_mon;
  std::deque<std::shared_ptr<ConnectThread>> m_listCompletedThreads;  // guarded by m_mon.L

  // Waits while the queue is empty, at most durTimeout (0: no limit) and no longer than ctx
  // runs, then takes the whole queue (possibly empty).
  std::vector<std::shared_ptr<ConnectThread>> waitForThreads(std::chrono::nanoseconds durTimeout,
                                                             const platform::Context& ctx);
  void reportCompletion(std::shared_ptr<ConnectThread> thread);
};

// One connect attempt. Its task writes the fields until it reports; the caller reads them only
// after the task has ended, except m_cancelConnect, which is set before the task starts.
struct ConnectThread : std::enable_shared_from_this<ConnectThread> {
  socketAddress m_sockAddr;
  std::shared_ptr<platform::Socket> m_socket;  // plain or TLS; none when the connect failed
  std::string m_sProxyUsed;
  std::thread m_death;  // the running task; joining it waits for its end
  platform::CancelFunc m_cancelConnect;
  std::chrono::nanoseconds m_durElapsedTime{0};
  bool m_bHTTPSFailure = false;  // a retry may cure the failure
  platform::Error m_err;
  SystemTime m_timeFailure{};
  std::string m_sCertStatus;

  // Starts the task. Its context is derived from ctxParent (the caller's), so that the caller's
  // deadline and cancellation reach the attempt.
  void start(const kelvorinConnection& con, const socketAddress& sockAddr, std::uint32_t nTimeoutMs,
             const std::shared_ptr<WorkerThreadList>& wtl, const platform::Context& ctxParent);
  void run(const kelvorinConnection& con, const socketAddress& sockAddr, std::uint32_t nTimeoutMs,
           const std::shared_ptr<WorkerThreadList>& wtl);
  // Waits for the task to end (at once when it has ended or never started).
  void waitForDeath();
  // The record with its field names.
  std::string String() const;

 private:
  platform::Context m_ctxConnect;
};

// The process-wide times of the last failed attempt per address and port.
class ConnectFailureMap {
 public:
  void Store(const std::string& sAddressAndPort, SystemTime t);
  std::optional<SystemTime> Load(const std::string& sAddressAndPort) const;
  std::vector<std::pair<std::string, SystemTime>> Entries() const;
  void Erase(const std::string& sAddressAndPort);

 private:
  mutable std::mutex m_mtx;
  std::map<std::string, SystemTime> m_map;
};
extern ConnectFailureMap g_mapConnectFailures;

// "{key=time, key=time}" with each time as a local date and time.
std::string formatSyncMap(const ConnectFailureMap& m);
// Local "year-month-day.hours:minutes:seconds.milliseconds".
std::string formatFailureTime(SystemTime t);

// Whether the header lines of an upgrade reply accept the upgrade: the "HTTP/1.1 101" status
// line first, then, among the other lines in any order and letter case, an Upgrade header naming
// websocket. A Sec-WebSocket-Accept line is not examined.
bool isWebSocketUpgradeAccepted(const std::vector<std::string>& asLines);

// Checks the attempt's TLS certificate at the connection's sslmode level; sets the attempt's
// certificate status and, when the check rejects it, its error.
void checkCertForThread(const kelvorinConnection& con, ConnectThread& thread);

// Judges a finished attempt; on false the attempt's m_err says why.
bool isUsableSocket(kelvorinConnection& con, const platform::Context& ctx, ConnectThread& thread,
                    const Reconnect* pReconnect);

// connectToHost with the look-up to use for host discovery.
platform::Error connectToHost(kelvorinConnection& con, const platform::Context& ctx,
                              const Reconnect* pReconnect, const HostResolver& resolve);

}  // namespace kelvorinsql
