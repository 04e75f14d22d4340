// The server's half of a mechanism and of message protection (tests/server/qj2_cli.py, or another
// driver there such as ldap_jwt_cli.py) as a coprocess: one JSON request line in, one JSON answer
// line out. Byte strings travel as hex.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/kelvgss/CryptoTestUtil.h"

namespace kelvgss::test {

class Qj2Peer {
 public:
  explicit Qj2Peer(const char* pcScript = "qj2_cli.py") {
    int aToChild[2];
    int aFromChild[2];
    if (pipe2(aToChild, O_CLOEXEC) != 0 || pipe2(aFromChild, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    const std::string sScript = std::string(KV_TEST_SERVER_DIR) + "/" + pcScript;
    m_pid = fork();
    if (m_pid == 0) {
      dup2(aToChild[0], 0);
      dup2(aFromChild[1], 1);
      execl(KV_PYTHON, KV_PYTHON, sScript.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(aToChild[0]);
    close(aFromChild[1]);
    m_fdWrite = aToChild[1];
    m_fdRead = aFromChild[0];
  }
  ~Qj2Peer() {
    close(m_fdWrite);
    close(m_fdRead);
    if (m_pid > 0) waitpid(m_pid, nullptr, 0);
  }
  Qj2Peer(const Qj2Peer&) = delete;
  Qj2Peer& operator=(const Qj2Peer&) = delete;

  // One request; the answer, which holds "error" when the peer refused.
  nlohmann::json call(const nlohmann::json& request) {
    const std::string sLine = request.dump() + "\n";
    for (std::size_t uDone = 0; uDone < sLine.size();) {
      const ssize_t n = write(m_fdWrite, sLine.data() + uDone, sLine.size() - uDone);
      if (n <= 0) throw std::runtime_error("peer went away");
      uDone += static_cast<std::size_t>(n);
    }
    std::string sAnswer;
    for (;;) {
      const std::size_t uEnd = m_sPending.find('\n');
      if (uEnd != std::string::npos) {
        sAnswer = m_sPending.substr(0, uEnd);
        m_sPending.erase(0, uEnd + 1);
        break;
      }
      char ac[65536];
      const ssize_t n = read(m_fdRead, ac, sizeof ac);
      if (n <= 0) throw std::runtime_error("peer went away");
      m_sPending.append(ac, static_cast<std::size_t>(n));
    }
    return nlohmann::json::parse(sAnswer);
  }

  // The bytes of a field of an answer that must have succeeded.
  Bytes bytes(const nlohmann::json& request, const char* pcField = "token") {
    const nlohmann::json answer = call(request);
    if (answer.contains("error")) {
      ADD_FAILURE() << "peer refused " << request.dump().substr(0, 200) << ": " << answer["error"];
      return {};
    }
    return unhex(answer[pcField].get<std::string>());
  }

 private:
  pid_t m_pid = -1;
  int m_fdWrite = -1;
  int m_fdRead = -1;
  std::string m_sPending;
};

}  // namespace kelvgss::test
