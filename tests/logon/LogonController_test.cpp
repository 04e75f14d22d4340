#include "logon/LogonController.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/Config.h"
#include "core/KelvorinConnection.h"
#include "kelvgss/Dezuvad.h"
#include "server/ProtocolServer.h"
#include "transport/WireProtocol.h"

namespace kelvorinsql {
namespace {

using kvtest::ProtocolServer;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

std::string hexOf(const Bytes& aby) {
  static const char* kDigits = "0123456789abcdef";
  std::string s;
  for (std::uint8_t b : aby) {
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
}

// The items the client always sends, and those that the redrive level adds, as the server reads
// them: the security-layer version before the product version, and the control-data and policy
// items before the recoverable-protocol and redrive items.
const std::string kVersionItems = "00020004" "14000000" "0001000c" "5158562032302e30302e3030";
const std::string kTrailingItems = "0009000101" "000b000101" "000e0000" "000f0000";

TEST(ClientConfigBody, ItemsFollowTheRedriveLevel) {
  struct Case {
    std::uint32_t uRedrive;
    std::string sHex;
  };
  const Case aCases[] = {
      {0, "00000001" + kVersionItems + kTrailingItems},
      {1, "00000001" + kVersionItems + "00040000" "0008000101" + kTrailingItems},
      {2, "00000001" + kVersionItems + "00040000" "0008000101" "00030000" + kTrailingItems},
      {3, "00000001" + kVersionItems + "00040000" "0008000101" "00030000" "00050000" +
              kTrailingItems},
      {7, "00000001" + kVersionItems + "00040000" "0008000101" "00030000" "00050000" +
              kTrailingItems},
  };
  for (const Case& c : aCases) {
    EXPECT_EQ(hexOf(makeClientConfigBody(c.uRedrive)), c.sHex) << c.uRedrive;
  }
  EXPECT_EQ(makeClientConfigBody(0).size(), 46u);
  EXPECT_EQ(makeClientConfigBody(3).size(), 63u);
}

std::unique_ptr<kelvorinConnection> newConnection(std::string sHost = "127.0.0.1") {
  ConParams params;
  params.M_sHostName = std::move(sHost);
  auto con = std::make_unique<kelvorinConnection>(std::move(params));
  con->m_pSecurity = kelvgss::newDezuvadSecurity(*con);
  return con;
}

const char* kConfigReply = R"({"send": {"parcels": [
    {"config_response": {"first_session": 7, "items": [[1, "41"]]}},
    {"gateway_config": {"items": [[1, "01"], [16, "0001"]]}},
    {"auth_mech": {"mechanism": "QJ2", "properties": [[16, 1]]}}]}})";

class ConfigHandshakeTest : public ::testing::TestWithParam<bool> {};

TEST_P(ConfigHandshakeTest, ConfigOnlyRunsOnTheGivenSocket) {
  auto server = ProtocolServer::Start(
      std::string(R"({"steps": [{"recv": {"label": "config", "expect": {"kind": "Config"}}},)") +
          kConfigReply + R"(, {"expect_closed": {}}]})",
      GetParam());
  ASSERT_NE(server, nullptr);
  auto con = newConnection();
  auto pSocket = server->Connect();
  ASSERT_NE(pSocket, nullptr);
  platform::Context ctx = platform::Context::Background();

  platform::Error err = con->logonController(pSocket, &ctx, nullptr);
  ASSERT_FALSE(err) << err.Text();

  auto msg = server->WaitReceived();
  ASSERT_TRUE(msg.has_value());
  EXPECT_EQ((*msg)["class"], 1);
  EXPECT_EQ((*msg)["request"], 0);
  ASSERT_EQ((*msg)["parcels"].size(), 1u);
  EXPECT_EQ((*msg)["parcels"][0]["flavor"], PCLCLIENTCONFIG);
  EXPECT_EQ((*msg)["parcels"][0]["body_hex"], hexOf(makeClientConfigBody(3)));

  EXPECT_EQ(con->m_config->M_uFirstSessionNumber, 7u);
  EXPECT_EQ(con->m_config->M_sDefaultTransactionSemantics, "A");
  EXPECT_EQ(con->m_gtwConfig->M_uSSOSupport, 1);
  EXPECT_TRUE(con->m_gtwConfig->isHTTPSPortAvailable());
  EXPECT_FALSE(con->m_gtwConfig->isLegacyPortAvailable());
  EXPECT_THAT(con->m_pSecurity->FormatAvailableMechs(), HasSubstr("QJ2"));
  // The socket was only borrowed: the connection has not taken it.
  EXPECT_EQ(con->m_socket, nullptr);
  pSocket->Close();
  EXPECT_TRUE(server->WaitDone()) << server->OtherOutput();
  EXPECT_THAT(server->Errors(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Transports, ConfigHandshakeTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Tcp"; });

TEST(ConfigHandshake, RefusesAReplyThatDoesNotStartWithTheConfigResponse) {
  const char* aReplies[] = {
      // The gateway's parcel first, although a Config Response follows.
      R"({"send": {"parcels": [{"gateway_config": {"items": [[1, "01"]]}},
                               {"config_response": {}}]}})",
      // Only a header.
      R"({"send": {"parcels": []}})",
      R"({"send": {"parcels": [{"success": {}}]}})",
  };
  for (const char* sReply : aReplies) {
    auto server = ProtocolServer::Start(std::string(R"({"steps": [{"recv": "config"},)") + sReply +
                                        R"(, {"expect_closed": {}}]})");
    ASSERT_NE(server, nullptr);
    auto con = newConnection();
    auto pSocket = server->Connect();
    ASSERT_NE(pSocket, nullptr);
    platform::Error err = con->logonController(pSocket, nullptr, nullptr);
    EXPECT_THAT(err.Text(), HasSubstr("[Kelvorin SQL Driver] The Kelvorin Database did not provide "
                                      "the expected Config Response parcel"))
        << sReply;
    pSocket->Close();
    EXPECT_TRUE(server->WaitDone());
  }
}

TEST(ConfigHandshake, MalformedConfigurationIsAnInternalFailure) {
  // A Config Response body that stops inside its fixed part.
  auto server = ProtocolServer::Start(R"({"steps": [{"recv": "config"},
      {"send": {"parcels": [{"flavor": 43, "hex": "0000000100000001"}]}},
      {"expect_closed": {}}]})");
  ASSERT_NE(server, nullptr);
  auto con = newConnection();
  auto pSocket = server->Connect();
  ASSERT_NE(pSocket, nullptr);
  platform::Error err = con->logonController(pSocket, nullptr, nullptr);
  EXPECT_TRUE(err.Is(platform::ErrorKind::InternalFailure)) << err.Text();
  EXPECT_EQ(con->m_config->M_uFirstSessionNumber, 0u);
  pSocket->Close();
  EXPECT_TRUE(server->WaitDone());
}

TEST(ConfigHandshake, NoDatabaseHostSendsNothing) {
  auto server = ProtocolServer::Start(R"({"steps": [{"expect_closed": {}}]})");
  ASSERT_NE(server, nullptr);
  auto con = newConnection("-none");
  auto pSocket = server->Connect();
  ASSERT_NE(pSocket, nullptr);
  EXPECT_FALSE(con->logonController(pSocket, nullptr, nullptr));
  pSocket->Close();
  EXPECT_TRUE(server->WaitDone());
  EXPECT_THAT(server->Events("recv"), IsEmpty());
}

}  // namespace
}  // namespace kelvorinsql
