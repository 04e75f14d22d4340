// Real Kerberos peers for tests: a throw-away KDC realm (tests/server/krb5_realm.py) and the
// server's half of the KRB5 mechanism over python3-gssapi (tests/server/krb5_cli.py), each a
// coprocess spoken to in JSON lines. Every wait on them is bounded; a coprocess that outlives its
// object is killed.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/kelvgss/CryptoTestUtil.h"

namespace kelvgss::test {

class LineCoprocess {
 public:
  explicit LineCoprocess(const std::string& sScript) {
    int aToChild[2];
    int aFromChild[2];
    if (pipe2(aToChild, O_CLOEXEC) != 0 || pipe2(aFromChild, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    const std::string sPath = std::string(KV_TEST_SERVER_DIR) + "/" + sScript;
    m_pid = fork();
    if (m_pid == 0) {
      dup2(aToChild[0], 0);
      dup2(aFromChild[1], 1);
      execl(KV_PYTHON, KV_PYTHON, sPath.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(aToChild[0]);
    close(aFromChild[1]);
    m_fdWrite = aToChild[1];
    m_fdRead = aFromChild[0];
  }
  ~LineCoprocess() {
    // The end of its input tells the coprocess to clean up and leave.
    close(m_fdWrite);
    close(m_fdRead);
    if (m_pid <= 0) return;
    for (int i = 0; i < 300; ++i) {
      if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
  }
  LineCoprocess(const LineCoprocess&) = delete;
  LineCoprocess& operator=(const LineCoprocess&) = delete;

  void writeLine(const std::string& sLine) {
    const std::string s = sLine + "\n";
    for (std::size_t uDone = 0; uDone < s.size();) {
      const ssize_t n = write(m_fdWrite, s.data() + uDone, s.size() - uDone);
      if (n <= 0) throw std::runtime_error("coprocess went away");
      uDone += static_cast<std::size_t>(n);
    }
  }

  // The next line, waiting at most nSeconds.
  std::string readLine(int nSeconds = 60) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(nSeconds);
    for (;;) {
      const std::size_t uEnd = m_sPending.find('\n');
      if (uEnd != std::string::npos) {
        std::string sLine = m_sPending.substr(0, uEnd);
        m_sPending.erase(0, uEnd + 1);
        return sLine;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) throw std::runtime_error("coprocess did not answer in time");
      pollfd pfd{m_fdRead, POLLIN, 0};
      if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
      char ac[65536];
      const ssize_t n = read(m_fdRead, ac, sizeof ac);
      if (n <= 0) throw std::runtime_error("coprocess went away");
      m_sPending.append(ac, static_cast<std::size_t>(n));
    }
  }

  nlohmann::json call(const nlohmann::json& request) {
    writeLine(request.dump());
    return nlohmann::json::parse(readLine());
  }

 private:
  pid_t m_pid = -1;
  int m_fdWrite = -1;
  int m_fdRead = -1;
  std::string m_sPending;
};

// A KDC with the principals `user` (credential cache filled) and `KELVORIN/localhost` (keytab).
// Its environment is set in this process, so that the system library and the acceptor started
// afterwards use it; it is put back when the realm ends.
class Krb5Realm {
 public:
  Krb5Realm() : m_process("krb5_realm.py") {
    m_description = nlohmann::json::parse(m_process.readLine(120));
    if (m_description.contains("error")) throw std::runtime_error(m_description["error"].get<std::string>());
    for (const auto& [sName, value] : m_description["env"].items()) {
      const char* pcOld = std::getenv(sName.c_str());
      m_aSaved.emplace_back(sName, pcOld != nullptr ? std::optional<std::string>(pcOld) : std::nullopt);
      setenv(sName.c_str(), value.get<std::string>().c_str(), 1);
    }
  }
  ~Krb5Realm() {
    for (const auto& [sName, sOld] : m_aSaved) {
      if (sOld) {
        setenv(sName.c_str(), sOld->c_str(), 1);
      } else {
        unsetenv(sName.c_str());
      }
    }
  }

  std::string realm() const { return m_description["realm"]; }
  std::string user() const { return m_description["user"]; }
  // A credential cache that holds nothing.
  std::string emptyCcache() const { return m_description["empty_ccache"]; }

 private:
  LineCoprocess m_process;
  nlohmann::json m_description;
  std::vector<std::pair<std::string, std::optional<std::string>>> m_aSaved;
};

// The server's half of KRB5; started after the realm, whose environment it inherits.
class Krb5Peer {
 public:
  Krb5Peer() : m_process("krb5_cli.py") {}

  nlohmann::json call(const nlohmann::json& request) { return m_process.call(request); }

  // An answer that must have succeeded.
  nlohmann::json ok(const nlohmann::json& request) {
    nlohmann::json answer = call(request);
    if (answer.contains("error")) {
      ADD_FAILURE() << "peer refused " << request.dump().substr(0, 200) << ": " << answer["error"];
    }
    return answer;
  }
  Bytes token(const nlohmann::json& request) {
    nlohmann::json answer = ok(request);
    return answer.contains("token") ? unhex(answer["token"].get<std::string>()) : Bytes();
  }

 private:
  LineCoprocess m_process;
};

}  // namespace kelvgss::test
