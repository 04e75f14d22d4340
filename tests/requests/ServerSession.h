// A logged-on session over a connection to the protocol test server, for request tests whose
// server side is a `call` step of request_peer.py.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/Config.h"
#include "core/KelvorinConnection.h"
#include "requests/KelvorinStatement.h"
#include "server/ProtocolServer.h"

namespace kvtest {

// The scenario of one connection that runs request_peer.<function>(args), then waits for the
// driver to close.
inline std::string requestPeerScenario(const char* pcFunction, const Json& jArgs) {
  Json jCall = {{"module", "request_peer"}, {"function", pcFunction}, {"args", jArgs}};
  Json j = {{"steps", Json::array({Json{{"call", jCall}}, Json{{"expect_closed", Json::object()}}})}};
  return j.dump();
}

inline std::string sha256Hex(std::string_view s) {
  unsigned char ab[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), ab);
  static const char* HEX = "0123456789abcdef";
  std::string sHex;
  for (unsigned char b : ab) sHex += {HEX[b >> 4], HEX[b & 15]};
  return sHex;
}

// The server's limits: request and response sizes of 1,000,000 bytes unless a test says else.
inline std::shared_ptr<kelvorinsql::config> serverLimits(std::uint32_t uRequest = 1000000) {
  auto c = std::make_shared<kelvorinsql::config>();
  c->M_uMaxRequestSizeInBytes = uRequest;
  c->M_uMaxResponseSizeInBytes = 1000000;
  return c;
}

class ServerSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { kelvorinsql::setRequestServices(&kelvorinsql::kelvorinRequestServices()); }

  kelvorinsql::kelvorinConnection& open(const std::string& sScenario,
                                        kelvorinsql::ConParams params = kelvorinsql::ConParams(),
                                        std::shared_ptr<kelvorinsql::config> cfg = serverLimits(),
                                        bool bTls = false) {
    m_server = ProtocolServer::Start(sScenario, bTls);
    if (!m_server) throw std::runtime_error("no test server");
    params.M_sHostName = "db";
    m_con = std::make_unique<kelvorinsql::kelvorinConnection>(params);
    m_con->adoptSocket(m_server->Connect());
    m_con->m_bLoggedOn = true;
    m_con->m_uSessionNumber = 4711;
    m_con->m_config = std::move(cfg);
    return *m_con;
  }

  // The driver closes; the server's script ran as written.
  void closeAndCheck(int nTimeoutMs = 60000) {
    m_con->closeSocket(false, nullptr);
    EXPECT_TRUE(m_server->WaitDone(nTimeoutMs));
    EXPECT_THAT(m_server->Errors(), ::testing::IsEmpty()) << m_server->OtherOutput();
  }

  platform::Error exec(std::string_view sSQL, std::vector<platform::sql::NamedValue> aArgs = {},
                       const platform::Context& ctx = platform::Context::Background()) {
    return m_con->ExecContext(ctx, sSQL, aArgs).err();
  }

  // Cancels the context when the server reaches a gate, then opens the gate.
  std::thread cancelAtGate(const platform::CancelFunc& cancel) {
    return std::thread([this, cancel] {
      if (m_server->WaitEvent("gate")) cancel();
      m_server->Release();
    });
  }

  std::unique_ptr<ProtocolServer> m_server;
  std::unique_ptr<kelvorinsql::kelvorinConnection> m_con;
};

}  // namespace kvtest
