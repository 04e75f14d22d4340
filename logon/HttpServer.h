// The one-shot HTTP listener of the browser logon: it listens on the IPv4 loopback address,
// accepts one connection from the browser, reads its request, answers it with a small page and
// hands the callback's query parameters to the waiting logon.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "base/ErrorUtil.h"
#include "platform/Error.h"
#include "platform/Socket.h"

namespace kelvorinsql {

class httpServer {
 public:
  // Listens on the first port of [first, last] that can be bound (port 0: one the system
  // chooses) and starts the listener task. The browser has nBrowserTimeoutInMs from now to
  // connect and send its request; a negative tab time-out makes a page that stays open.
  static platform::Result<std::unique_ptr<httpServer>> newHttpServer(const ErrorSource& con,
                                                                     std::array<int, 2> anPortRange,
                                                                     std::string sExpectedPrefix,
                                                                     std::int64_t nBrowserTimeoutInMs,
                                                                     std::int64_t nBrowserTabTimeoutInMs);
  // Stops the task (see stop) and waits for it.
  ~httpServer();
  httpServer(const httpServer&) = delete;
  httpServer& operator=(const httpServer&) = delete;

  // The listening port in decimal.
  std::string getLocalPort() const;
  // Waits until the task has finished: the callback's parameters, or the task's error. An
  // invalid request gives no error and no parameters.
  std::pair<std::map<std::string, std::string>, platform::Error> waitForRequestParams();
  // Ends the wait now, as if the browser's time had run out. Any thread may call it.
  void stop();

 private:
  httpServer(const ErrorSource& con, std::string sExpectedPrefix, std::int64_t nBrowserTimeoutInMs,
             std::int64_t nBrowserTabTimeoutInMs, std::unique_ptr<platform::TcpListener> pListener);
  void run();

  const ErrorSource& m_con;
  std::string m_sExpectedPrefix;
  std::int64_t m_nBrowserTimeoutInMs;
  std::int64_t m_nBrowserTabTimeoutInMs;
  std::unique_ptr<platform::TcpListener> m_listener;
  platform::SocketClock::time_point m_deadline;
  // Written by the task before it finishes; read after the join.
  std::map<std::string, std::string> m_mapRequestParams;
  platform::Error m_err;
  std::thread m_thread;
  bool m_bJoined = false;
  std::mutex m_mutexConn;  // guards m_pConn and m_bStopped
  platform::Socket* m_pConn = nullptr;
  bool m_bStopped = false;
};

}  // namespace kelvorinsql
