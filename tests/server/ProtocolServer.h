// The protocol test server (kvserver.py) as a GoogleTest helper: starts it as a child process with
// a scenario, collects its transcript events as they come, opens gates, opens the client side of
// a connection (plain TCP, or TLS with the WebSocket upgrade), and stops it.
//
//   auto server = kvtest::ProtocolServer::Start(R"({"steps": [{"recv": "start"}, ...]})");
//   ASSERT_NE(server, nullptr);
//   auto socket = server->Connect();
//   ...
//   auto recv = server->WaitEvent("recv");          // the driver's message, as the server read it
//   EXPECT_TRUE(server->WaitDone());                // every connection script has ended
//   EXPECT_THAT(server->Errors(), IsEmpty());
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Context.h"
#include "platform/Socket.h"
#include "platform/Tls.h"

extern char** environ;

namespace kvtest {

using Json = nlohmann::json;

class ProtocolServer {
 public:
  // How long a test waits for an event of the server by default: an upper bound on a wait that
  // would otherwise be endless, generous enough for a loaded, sanitized run.
  static constexpr int WAIT_MS = 240000;

  // Starts the server with a scenario (JSON text); with bTls (or the scenario's own "tls") it
  // speaks TLS and expects the WebSocket upgrade. Null (with a test failure recorded) when it does
  // not come up.
  static std::unique_ptr<ProtocolServer> Start(const std::string& sScenarioJson, bool bTls = false) {
    auto p = std::unique_ptr<ProtocolServer>(new ProtocolServer());
    if (!p->launch(sScenarioJson, bTls)) return nullptr;
    return p;
  }

  ~ProtocolServer() { Stop(); }
  ProtocolServer(const ProtocolServer&) = delete;
  ProtocolServer& operator=(const ProtocolServer&) = delete;

  std::uint16_t Port() const { return m_uPort; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(m_uPort); }
  bool Tls() const { return m_bTls; }
  // The certificate authority that signed the server's certificate (TLS only).
  std::string CaFile() const { return m_sCaFile; }
  // The number behind a port name of a scenario with "listeners"; 0 for an unknown name.
  std::uint16_t PortOf(const std::string& sName) const {
    auto it = m_mapPorts.find(sName);
    return it == m_mapPorts.end() ? 0 : it->second;
  }

  // The client side of one connection: plain TCP, or TLS and the WebSocket upgrade to
  // "/gateway". Null (with a test failure recorded) when it cannot be opened.
  std::shared_ptr<platform::Socket> Connect() {
    auto tcp = platform::DialTcp(Address(), 10000, platform::Context::Background());
    if (!tcp.ok()) {
      ADD_FAILURE() << "connect to the test server: " << tcp.err().Text();
      return nullptr;
    }
    if (!m_bTls) return std::shared_ptr<platform::Socket>(std::move(tcp.value()));
    platform::TlsSettings settings;
    settings.sServerName = "localhost";
    auto tls = platform::TlsClient(std::move(tcp.value()), settings);
    if (!tls.ok()) {
      ADD_FAILURE() << "TLS handshake with the test server: " << tls.err().Text();
      return nullptr;
    }
    std::shared_ptr<platform::Socket> pSocket(std::move(tls.value()));
    if (!upgrade(*pSocket)) return nullptr;
    return pSocket;
  }

  // Waits for the next event of the type (any type for an empty one) not yet taken by an earlier
  // wait, that the predicate accepts; none after the timeout.
  std::optional<Json> WaitEvent(const std::string& sType, int nTimeoutMs = WAIT_MS,
                                const std::function<bool(const Json&)>& fAccept = nullptr) {
    std::unique_lock lock(m_mtx);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
    for (;;) {
      for (std::size_t i = 0; i < m_aEvents.size(); ++i) {
        const Json& j = m_aEvents[i];
        if (!m_abTaken[i] && (sType.empty() || j.value("event", "") == sType) &&
            (!fAccept || fAccept(j))) {
          m_abTaken[i] = true;
          return j;
        }
      }
      if (m_bEnded || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      m_cv.wait_until(lock, deadline);
    }
  }

  // The next message the server received (its "message" object), in order of arrival.
  std::optional<Json> WaitReceived(int nTimeoutMs = WAIT_MS) {
    auto j = WaitEvent("recv", nTimeoutMs);
    if (!j) return std::nullopt;
    return (*j)["message"];
  }

  // Every event so far of the type (all for an empty type), taken or not.
  std::vector<Json> Events(const std::string& sType = "") const {
    std::lock_guard lock(m_mtx);
    std::vector<Json> a;
    for (const Json& j : m_aEvents) {
      if (sType.empty() || j.value("event", "") == sType) a.push_back(j);
    }
    return a;
  }

  // The texts of the server's "error" events: a script that went otherwise than written.
  std::vector<std::string> Errors() const {
    std::vector<std::string> a;
    for (const Json& j : Events("error")) a.push_back(j.value("text", ""));
    return a;
  }

  // Waits until every connection script of the scenario has ended.
  bool WaitDone(int nTimeoutMs = WAIT_MS) {
    std::unique_lock lock(m_mtx);
    return m_cv.wait_for(lock, std::chrono::milliseconds(nTimeoutMs), [&] {
      if (m_bEnded) return true;
      for (const Json& j : m_aEvents) {
        if (j.value("event", "") == "done") return true;
      }
      return false;
    });
  }

  // Opens one gate of the scripts (a "gate" step, or a "pause": "gate" between pieces).
  void Release() {
    static const char acLine[] = "release\n";
    if (m_fdIn >= 0) [[maybe_unused]] ssize_t n = ::write(m_fdIn, acLine, sizeof acLine - 1);
  }

  // Stops the server: the end of its input ends it.
  void Stop() {
    if (m_fdIn >= 0) {
      ::close(m_fdIn);
      m_fdIn = -1;
    }
    if (m_pid > 0) {
      int st = 0;
      for (int i = 0; i < 500 && ::waitpid(m_pid, &st, WNOHANG) == 0; ++i) ::usleep(10000);
      if (::waitpid(m_pid, &st, WNOHANG) == 0) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, &st, 0);
      }
      m_pid = -1;
    }
    if (m_reader.joinable()) m_reader.join();
    if (m_fdOut >= 0) {
      ::close(m_fdOut);
      m_fdOut = -1;
    }
    if (!m_sCertDir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(m_sCertDir, ec);
      m_sCertDir.clear();
    }
  }

  // The server's output lines that were not events (a Python traceback, for one).
  std::string OtherOutput() const {
    std::lock_guard lock(m_mtx);
    return m_sOther;
  }

 private:
  ProtocolServer() = default;

  bool launch(const std::string& sScenarioJson, bool bTls) {
    Json jScenario = Json::parse(sScenarioJson, nullptr, false);
    if (jScenario.is_discarded()) {
      ADD_FAILURE() << "scenario is not JSON: " << sScenarioJson;
      return false;
    }
    m_bTls = bTls || jScenario.value("tls", false);
    std::vector<std::string> asArgs = {KV_PYTHON, std::string(KV_TEST_SERVER_DIR) + "/kvserver.py",
                                       "--scenario-json", sScenarioJson};
    if (m_bTls) {
      std::string sTemplate = (std::filesystem::temp_directory_path() / "kvserver-XXXXXX").string();
      std::vector<char> buf(sTemplate.begin(), sTemplate.end());
      buf.push_back('\0');
      if (::mkdtemp(buf.data()) == nullptr) {
        ADD_FAILURE() << "cannot make a folder for the test certificates";
        return false;
      }
      m_sCertDir = buf.data();
      asArgs.insert(asArgs.end(), {"--tls", "--cert-dir", m_sCertDir});
    }
    // A server that died must not take the test with it when a gate is opened.
    ::signal(SIGPIPE, SIG_IGN);
    int afdOut[2], afdIn[2];
    if (::pipe2(afdOut, O_CLOEXEC) != 0 || ::pipe2(afdIn, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe";
      return false;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, afdOut[1], 1);
    posix_spawn_file_actions_adddup2(&fa, afdOut[1], 2);
    posix_spawn_file_actions_adddup2(&fa, afdIn[0], 0);
    std::vector<char*> argv;
    for (std::string& s : asArgs) argv.push_back(s.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&m_pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(afdOut[1]);
    ::close(afdIn[0]);
    m_fdOut = afdOut[0];
    m_fdIn = afdIn[1];
    if (rc != 0) {
      m_pid = -1;
      ADD_FAILURE() << "cannot start " << KV_PYTHON;
      return false;
    }
    m_reader = std::thread([this] { readOutput(); });
    auto listening = WaitEvent("listening", 60000);
    if (!listening) {
      ADD_FAILURE() << "the test server did not start:\n" << OtherOutput();
      return false;
    }
    m_uPort = static_cast<std::uint16_t>((*listening)["port"].get<int>());
    if ((*listening)["ca"].is_string()) m_sCaFile = (*listening)["ca"].get<std::string>();
    if (listening->contains("ports")) {
      for (auto& [sName, jPort] : (*listening)["ports"].items()) {
        m_mapPorts[sName] = static_cast<std::uint16_t>(jPort.get<int>());
      }
    }
    return true;
  }

  void readOutput() {
    std::string sBuf;
    char ac[65536];
    for (;;) {
      ssize_t n = ::read(m_fdOut, ac, sizeof ac);
      if (n <= 0) break;
      sBuf.append(ac, static_cast<std::size_t>(n));
      std::size_t iNl;
      while ((iNl = sBuf.find('\n')) != std::string::npos) {
        std::string sLine = sBuf.substr(0, iNl);
        sBuf.erase(0, iNl + 1);
        std::lock_guard lock(m_mtx);
        if (sLine.rfind("EVENT ", 0) == 0) {
          Json j = Json::parse(sLine.substr(6), nullptr, false);
          if (!j.is_discarded()) {
            m_aEvents.push_back(std::move(j));
            m_abTaken.push_back(false);
          }
        } else if (sLine.rfind("PORT ", 0) != 0) {
          m_sOther += sLine + "\n";
        }
        m_cv.notify_all();
      }
    }
    std::lock_guard lock(m_mtx);
    m_bEnded = true;
    m_cv.notify_all();
  }

  bool upgrade(platform::Socket& socket) {
    std::string sKey = "dGhlIHNhbXBsZSBub25jZQ==";  // any 16 bytes in base64 will do
    std::string sRequest = "GET /gateway HTTP/1.1\r\nHost: " + Address() +
                           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " +
                           sKey + "\r\nSec-WebSocket-Version: 13\r\n\r\n";
    auto w = socket.Write(std::span(reinterpret_cast<const std::uint8_t*>(sRequest.data()),
                                    sRequest.size()));
    if (!w.ok()) {
      ADD_FAILURE() << "upgrade request: " << w.err().Text();
      return false;
    }
    // Byte by byte, so that nothing after the reply's end is taken from the stream.
    std::string sReply;
    socket.SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS));
    while (sReply.size() < 4 || sReply.compare(sReply.size() - 4, 4, "\r\n\r\n") != 0) {
      std::uint8_t by;
      auto r = socket.Read(std::span(&by, 1));
      if (!r.ok()) {
        ADD_FAILURE() << "upgrade reply: " << r.err().Text() << " after " << sReply;
        return false;
      }
      sReply.push_back(static_cast<char>(by));
    }
    socket.SetReadDeadline(platform::NoDeadline);
    if (sReply.rfind("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n", 0) != 0) {
      ADD_FAILURE() << "upgrade refused: " << sReply;
      return false;
    }
    return true;
  }

  mutable std::mutex m_mtx;
  std::condition_variable m_cv;
  std::vector<Json> m_aEvents;
  std::vector<bool> m_abTaken;
  std::string m_sOther;
  bool m_bEnded = false;
  pid_t m_pid = -1;
  int m_fdOut = -1;
  int m_fdIn = -1;
  std::thread m_reader;
  std::uint16_t m_uPort = 0;
  bool m_bTls = false;
  std::string m_sCaFile;
  std::map<std::string, std::uint16_t> m_mapPorts;
  std::string m_sCertDir;
};

// n bytes of the pattern that the server's "fill" parcels carry: byte i is i mod 251.
inline std::vector<std::uint8_t> fillBytes(std::size_t n) {
  std::vector<std::uint8_t> aby(n);
  for (std::size_t i = 0; i < n; ++i) aby[i] = static_cast<std::uint8_t>(i % 251);
  return aby;
}

}  // namespace kvtest
