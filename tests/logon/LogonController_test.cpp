#include "logon/LogonController.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "base/StringUtil.h"
#include "core/Config.h"
#include "core/KelvorinConnection.h"
#include "kelvgss/Dezuvad.h"
#include "server/ProtocolServer.h"
#include "tests/logon/LoggedTexts.h"
#include "transport/WireProtocol.h"

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer's allocator hooks: the free hook runs before a block is given back.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, std::size_t),
                                                         void (*)(const volatile void*));
extern "C" std::size_t __sanitizer_get_allocated_size(const volatile void*);
#endif

namespace kelvorinsql {
namespace {

using kvtest::ProtocolServer;

// While one is alive, every heap block given back is searched for the sought texts: a secret
// found there was left in memory that the process no longer controls. Needs the address
// sanitizer's allocator (the CI build); elsewhere it is not available.
class FreedBlockWatch {
 public:
  static bool available() {
#if defined(__SANITIZE_ADDRESS__)
    static const bool bInstalled = __sanitizer_install_malloc_and_free_hooks(&onMalloc, &onFree) != 0;
    return bInstalled;
#else
    return false;
#endif
  }
  explicit FreedBlockWatch(std::vector<std::string> asSought) : m_asSought(std::move(asSought)) {
    s_uFound.store(0);
    s_pSought = &m_asSought;
    s_bWatching.store(true, std::memory_order_release);
  }
  ~FreedBlockWatch() { s_bWatching.store(false, std::memory_order_release); }
  FreedBlockWatch(const FreedBlockWatch&) = delete;
  FreedBlockWatch& operator=(const FreedBlockWatch&) = delete;
  // The sought texts that some given-back block held.
  std::vector<std::string> found() const {
    std::vector<std::string> as;
    for (std::size_t i = 0; i < m_asSought.size(); ++i) {
      if ((s_uFound.load() >> i) & 1) as.push_back(m_asSought[i]);
    }
    return as;
  }

 private:
#if defined(__SANITIZE_ADDRESS__)
  static void onMalloc(const volatile void*, std::size_t) {}
  static void onFree(const volatile void* p) {
    if (p == nullptr || !s_bWatching.load(std::memory_order_acquire)) return;
    const std::string_view sBlock(const_cast<const char*>(static_cast<const volatile char*>(p)),
                                  __sanitizer_get_allocated_size(p));
    for (std::size_t i = 0; i < s_pSought->size(); ++i) {
      if (sBlock.find((*s_pSought)[i]) != std::string_view::npos) s_uFound.fetch_or(1u << i);
    }
  }
#endif
  static inline std::atomic<bool> s_bWatching{false};
  static inline std::atomic<unsigned> s_uFound{0};
  static inline const std::vector<std::string>* s_pSought = nullptr;
  std::vector<std::string> m_asSought;
};
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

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

// ---- The whole logon against the database's half in the test server ---------------------------

using kvtest::Json;

constexpr const char* kPassword = "Pw-7q!Secret\"x";  // a double quote inside, to be doubled

// A scenario whose one connection runs the server's half of the logon with these arguments.
std::string logonScenario(const Json& args) {
  Json call = {{"module", "logon_peer"}, {"function", "logon"}, {"args", args}};
  return Json{{"steps", Json::array({Json{{"call", call}}})}}.dump();
}

// The server's arguments: the credentials it accepts and what it answers with.
Json serverArgs(Json extra = Json::object()) {
  Json args = {{"user", "guest"}, {"password", kPassword}, {"session", 4321}, {"host_id", 7},
               {"lsn", 99}};
  args.update(extra);
  return args;
}

ConParams logonParams(bool bTls) {
  ConParams params;
  params.M_sHostName = "127.0.0.1";
  params.M_sUserName = "guest";
  params.M_sPassword = kPassword;
  params.M_sSSLMode = bTls ? "REQUIRE" : "DISABLE";
  return params;
}

// A connection with its security facade, on a socket to the server (for TLS, after the
// WebSocket upgrade to the gateway).
std::unique_ptr<kelvorinConnection> connectionTo(ProtocolServer& server, ConParams params) {
  auto con = std::make_unique<kelvorinConnection>(std::move(params));
  con->m_pSecurity = kelvgss::newDezuvadSecurity(*con);
  con->adoptSocket(server.Connect());
  return con;
}

std::vector<int> flavorsOf(const Json& msg) {
  std::vector<int> a;
  for (const Json& p : msg["parcels"]) a.push_back(p["flavor"]);
  return a;
}

std::string hexText(std::string_view s) { return hexOf(Bytes(s.begin(), s.end())); }

struct LogonCase {
  const char* sName;
  bool bTls;
  const char* sServerExtra;  // JSON merged into the server's arguments
  bool bExpectSsoTrip;
  std::vector<int> aConnectFlavors;
  std::string sSessOptHex;
};

void PrintTo(const LogonCase& c, std::ostream* os) { *os << c.sName; }

class Qj2LogonTest : public ::testing::TestWithParam<LogonCase> {};

// The whole conversation as the server saw it: each message's nonce, request number and exact
// parcels; the Connect protected on a plain socket and in the clear on TLS; the session facts
// the connection keeps; a Logoff over the established session.
TEST_P(Qj2LogonTest, LogsOnWithTheExpectedTranscript) {
  const LogonCase& c = GetParam();
  Json args = serverArgs(Json::parse(c.sServerExtra));
  args["logoff"] = true;
  auto server = ProtocolServer::Start(logonScenario(args), c.bTls);
  ASSERT_NE(server, nullptr);
  auto con = connectionTo(*server, logonParams(c.bTls));
  platform::Context ctx = platform::Context::Background();

  platform::Error err = con->logonController(nullptr, &ctx, nullptr);
  ASSERT_FALSE(err) << err.Text() << server->OtherOutput();
  EXPECT_TRUE(con->m_bLoggedOn);
  EXPECT_EQ(con->m_uSessionNumber, 4321u);
  EXPECT_EQ(con->m_uHostID, 7u);
  EXPECT_EQ(con->m_uLogonSequenceNumber, 99u);
  EXPECT_EQ(con->m_nDHKE, c.bExpectSsoTrip ? 1 : 0);

  std::uint64_t uNonce = 0;
  auto config = server->WaitReceived();
  ASSERT_TRUE(config);
  EXPECT_EQ((*config)["kind_name"], "Config");
  EXPECT_EQ((*config)["nonce"], ++uNonce);
  EXPECT_EQ((*config)["request"], 0);
  EXPECT_EQ(flavorsOf(*config), std::vector<int>{PCLCLIENTCONFIG});

  auto assign = server->WaitReceived();
  ASSERT_TRUE(assign);
  EXPECT_EQ((*assign)["kind_name"], "Assign");
  EXPECT_EQ((*assign)["nonce"], ++uNonce);
  EXPECT_EQ((*assign)["request"], 0);
  ASSERT_EQ(flavorsOf(*assign), (std::vector<int>{PCLASSIGN, PCLSSOREQ}));
  EXPECT_EQ((*assign)["parcels"][0]["body_hex"], std::string(64, '0'));
  std::string sFirstToken = (*assign)["parcels"][1]["body_hex"];
  EXPECT_EQ(sFirstToken.substr(0, 4), "0000");  // then the token's length and the token

  if (c.bExpectSsoTrip) {
    auto sso = server->WaitReceived();
    ASSERT_TRUE(sso);
    EXPECT_EQ((*sso)["kind_name"], "SSO");
    EXPECT_EQ((*sso)["nonce"], ++uNonce);
    EXPECT_EQ((*sso)["request"], 0);
    ASSERT_EQ(flavorsOf(*sso), std::vector<int>{PCLSSOREQ});
    EXPECT_EQ(std::string((*sso)["parcels"][0]["body_hex"]).substr(0, 4), "0002");
  }

  auto wire = server->WaitReceived();
  ASSERT_TRUE(wire);
  EXPECT_EQ((*wire)["kind_name"], "Connect");
  EXPECT_EQ((*wire)["wrapped"], !c.bTls);
  auto connect = server->WaitEvent("connect");
  ASSERT_TRUE(connect);
  const Json& msg = (*connect)["message"];
  EXPECT_EQ(msg["nonce"], ++uNonce);
  EXPECT_EQ(msg["request"], 0);
  EXPECT_EQ(flavorsOf(msg), c.aConnectFlavors);
  const Json& fields = (*connect)["fields"];
  EXPECT_EQ(fields["logon"], "\"guest\",\"Pw-7q!Secret\"\"x\"");
  EXPECT_EQ(fields["sessopt_hex"], c.sSessOptHex);
  EXPECT_EQ(fields["partition"], "ZRQ/SQL         ");
  EXPECT_EQ(fields["lsn"], 0);
  EXPECT_EQ(fields["connect_function"], 0);
  if (fields.contains("data_text")) {
    EXPECT_THAT(std::string(fields["data_text"]), ::testing::StartsWith("127.0.0.1 "));
    EXPECT_THAT(std::string(fields["data_text"]), ::testing::EndsWith(" 01 LSS"));
  }
  if (fields.contains("client_attributes_hex")) {
    EXPECT_THAT(std::string(fields["client_attributes_hex"]), ::testing::EndsWith("7fff0000"));
  }

  // The session goes on under the agreed protection: a Logoff and its answer.
  Bytes abyLogoff = con->makeRequestMessage(MESSAGE_KIND_LOGOFF, kelvorinConnection::NEXT_NONCE,
                                            kelvorinConnection::NEXT_REQUEST_NUMBER,
                                            {makeParcelEx(false, PCLLOGOFF, {})});
  NetworkIO nio;
  nio.abyMsgToSend = abyLogoff;
  NetworkResult logoff = con->sendAndReceive(nio);
  ASSERT_FALSE(logoff.err) << logoff.err.Text();
  EXPECT_FALSE(con->processMessageSuccessOrError(logoff.abyResponseMsg, true));
  EXPECT_TRUE(server->WaitEvent("logoff"));
  con->closeSocket(false, IGNORE_ERROR);
  EXPECT_TRUE(server->WaitDone()) << server->OtherOutput();
  EXPECT_THAT(server->Errors(), IsEmpty()) << server->OtherOutput();
}

// Session options: tmode's first letter, "NNDE", the workload and redrive bytes, 0 1 0, and the
// catalog byte for servers that report VSD support.
const std::string kPlainSessOpt = hexText("DNNDE") + "0000" "000100";

INSTANTIATE_TEST_SUITE_P(
    Transports, Qj2LogonTest,
    ::testing::Values(
        LogonCase{"TcpDiffieHellman", false, "{}", true,
                  {PCLLOGON, PCLSESSOPT, PCLCONNECT, PCLDATA}, kPlainSessOpt},
        LogonCase{"TcpKeyVerificationAndServerFeatures", false,
                  R"({"qj2": {"verify": true},
                      "config": {"vsd": 1, "check_workload": 1, "client_attributes": 1}})",
                  true, {PCLLOGON, PCLSESSOPT, PCLCONNECT, PCLDATA, PCLCLIENTATTRIBUTES},
                  hexText("DNNDE") + "3100" "000100" + hexText("N")},
        LogonCase{"TcpIgnoresTheTlsOnlyProperty", false, R"({"bypass": true})", true,
                  {PCLLOGON, PCLSESSOPT, PCLCONNECT, PCLDATA}, kPlainSessOpt},
        LogonCase{"TlsSingleTokenBypass", true,
                  R"({"bypass": true, "config": {"client_attributes": 2}})", false,
                  {PCLLOGON, PCLSESSOPT, PCLCONNECT, PCLCLIENTATTRIBUTES}, kPlainSessOpt},
        LogonCase{"TlsDiffieHellman", true, "{}", true,
                  {PCLLOGON, PCLSESSOPT, PCLCONNECT, PCLDATA}, kPlainSessOpt}),
    [](const auto& info) { return std::string(info.param.sName); });

// Logons that send no Assign: logmech NONE stops after the configuration, token mode without a
// database sends nothing at all; neither is logged on.
TEST(LogonWithoutSession, NoneAndTokenModeStopEarly) {
  {
    auto server = ProtocolServer::Start(logonScenario(serverArgs({{"stop_after", "config"}})));
    ASSERT_NE(server, nullptr);
    ConParams params = logonParams(false);
    params.M_sLogMech = "NONE";
    auto con = connectionTo(*server, params);
    EXPECT_FALSE(con->logonController(nullptr, nullptr, nullptr));
    EXPECT_FALSE(con->m_bLoggedOn);
    EXPECT_THAT(con->m_pSecurity->FormatAvailableMechs(), HasSubstr("QJ2"));
    con->closeSocket(false, IGNORE_ERROR);
    EXPECT_TRUE(server->WaitDone());
    EXPECT_THAT(server->Errors(), IsEmpty());
    EXPECT_EQ(server->Events("recv").size(), 1u);
  }
  {
    ConParams params = logonParams(false);
    params.M_sHostName = "-none";
    params.M_bTokenMode = true;
    kelvorinConnection con(params);
    con.m_pSecurity = kelvgss::newDezuvadSecurity(con);
    // No socket at all: nothing may be sent.
    EXPECT_FALSE(con.logonController(nullptr, nullptr, nullptr));
    EXPECT_FALSE(con.m_bLoggedOn);
  }
}

struct FailureCase {
  const char* sName;
  const char* sServerExtra;
  std::vector<std::string> asExpected;  // pieces of the error text
  bool bInternal = false;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.sName; }

class LogonFailureTest : public ::testing::TestWithParam<FailureCase> {};

// Each step's failures come back with their code and text, and the connection stays not logged
// on. An Error parcel in an SSO answer fails the logon as a Failure parcel does.
TEST_P(LogonFailureTest, FailsWithTheStepsError) {
  const FailureCase& c = GetParam();
  auto server = ProtocolServer::Start(logonScenario(serverArgs(Json::parse(c.sServerExtra))));
  ASSERT_NE(server, nullptr);
  auto con = connectionTo(*server, logonParams(false));
  platform::Error err = con->logonController(nullptr, nullptr, nullptr);
  ASSERT_TRUE(err) << server->OtherOutput();
  for (const std::string& s : c.asExpected) EXPECT_THAT(err.Text(), HasSubstr(s));
  EXPECT_EQ(err.Is(platform::ErrorKind::InternalFailure), c.bInternal) << err.Text();
  EXPECT_FALSE(con->m_bLoggedOn);
  con->closeSocket(false, IGNORE_ERROR);
  EXPECT_TRUE(server->WaitDone()) << server->OtherOutput();
  EXPECT_THAT(server->Errors(), IsEmpty());
}

const std::string kNoConfig =
    "[Kelvorin SQL Driver] The Kelvorin Database did not provide the expected Config Response parcel";
const std::string kNoSso =
    "[Kelvorin SQL Driver] The Kelvorin Database did not provide the expected SSO Response parcel";
const std::string kScripted = "[Kelvorin Database] [Error 3747] Refused here";

INSTANTIATE_TEST_SUITE_P(
    Steps, LogonFailureTest,
    ::testing::Values(
        FailureCase{"ConfigFailure",
                    R"({"fault": {"at": "config", "kind": "failure", "code": 3747, "text": "Refused here"}})",
                    {kNoConfig}},
        FailureCase{"ConfigMissing", R"({"fault": {"at": "config", "kind": "missing"}})",
                    {kNoConfig}},
        FailureCase{"AssignFailure",
                    R"({"fault": {"at": "assign", "kind": "failure", "code": 3747, "text": "Refused here"}})",
                    {kScripted}},
        FailureCase{"AssignError",
                    R"({"fault": {"at": "assign", "kind": "error", "code": 3747, "text": "Refused here"}})",
                    {kScripted}},
        FailureCase{"AssignWithoutSsoResponse", R"({"fault": {"at": "assign", "kind": "missing"}})",
                    {kNoSso}},
        FailureCase{"AssignShortSsoResponse", R"({"fault": {"at": "assign", "kind": "short"}})",
                    {"SSO Response parcel body of 2 bytes"}, true},
        FailureCase{"SsoFailure",
                    R"({"fault": {"at": "sso", "kind": "failure", "code": 3747, "text": "Refused here"}})",
                    {kScripted}},
        FailureCase{"SsoError",
                    R"({"fault": {"at": "sso", "kind": "error", "code": 3747, "text": "Refused here"}})",
                    {kScripted}},
        FailureCase{"SsoWithoutSsoResponse", R"({"fault": {"at": "sso", "kind": "missing"}})",
                    {kNoSso}},
        FailureCase{"WrongVerifyKeyAnswer", R"({"qj2": {"verify": true, "wrong_verify": true}})",
                    {"[Kelvorin Security] [Error 0xD0000/"}},
        FailureCase{"ConnectFailure",
                    R"({"fault": {"at": "connect", "kind": "failure", "code": 3747, "text": "Refused here"}})",
                    {kScripted}},
        FailureCase{"ConnectUnexpectedParcel", R"({"fault": {"at": "connect", "kind": "unexpected"}})",
                    {"[Kelvorin SQL Driver] Connect Response message contains unexpected parcel"}},
        FailureCase{"WrongPassword", R"({"password": "another one"})",
                    {"[Kelvorin Database] [Error 8017] The UserId, Password or Account is invalid."}}),
    [](const auto& info) { return std::string(info.param.sName); });

// An unrelated parcel beside the SSO Response in the Assign and SSO answers is passed over.
TEST(LogonTolerance, UnrelatedParcelsInTokenAnswersAreSkipped) {
  for (const char* sAt : {"assign", "sso"}) {
    auto server = ProtocolServer::Start(
        logonScenario(serverArgs({{"fault", {{"at", sAt}, {"kind", "unexpected"}}}})));
    ASSERT_NE(server, nullptr);
    auto con = connectionTo(*server, logonParams(false));
    platform::Error err = con->logonController(nullptr, nullptr, nullptr);
    EXPECT_FALSE(err) << sAt << ": " << err.Text();
    EXPECT_TRUE(con->m_bLoggedOn);
    con->closeSocket(false, IGNORE_ERROR);
    EXPECT_TRUE(server->WaitDone());
    EXPECT_THAT(server->Errors(), IsEmpty());
  }
}

// The credential checks come before anything leaves for the Assign.
TEST(LogonCredentials, MissingCredentialsFailBeforeTheAssign) {
  struct Case {
    const char* sMech;
    const char* sUser;
    const char* sPassword;
    const char* sExpected;
  };
  const Case aCases[] = {
      {"QJ2", "guest", "", "[Error 544] QJ2 logon mechanism requires username and password"},
      {"QJ2", "", "pw", "[Error 544] QJ2 logon mechanism requires username and password"},
      {"LDAP", "guest", "",
       "[Error 545] LDAP logon mechanism requires username and password, or logdata"},
  };
  for (const Case& c : aCases) {
    ConParams params = logonParams(false);
    params.M_sLogMech = c.sMech;
    params.M_sUserName = c.sUser;
    params.M_sPassword = c.sPassword;
    auto server = ProtocolServer::Start(
        logonScenario(serverArgs({{"stop_after", "config"}, {"mechs", {"QJ2", "LDAP"}}})));
    ASSERT_NE(server, nullptr);
    auto con = connectionTo(*server, params);
    platform::Error err = con->logonController(nullptr, nullptr, nullptr);
    EXPECT_THAT(err.Text(), HasSubstr(c.sExpected));
    con->closeSocket(false, IGNORE_ERROR);
    EXPECT_TRUE(server->WaitDone());
    EXPECT_EQ(server->Events("recv").size(), 1u);
    EXPECT_THAT(server->Errors(), IsEmpty());
  }
}

TEST(LogonCredentials, CredentialStringQuotesEachPart) {
  struct Case {
    const char* sUser;
    const char* sPassword;
    const char* sAccount;
    bool bNoTransmit;
    const char* sExpected;
  };
  const Case aCases[] = {
      {"u", "p", "a", false, R"("u","p",'a')"},
      {"u\"1", "p\"2", "a'3", false, R"("u""1","p""2",'a''3')"},
      {"u", "", "", false, R"("u")"},
      {"", "", "acct", false, ",,'acct'"},
      {"", "", "", false, ""},
      {"u", "p", "a", true, ",,'a'"},
  };
  for (const Case& c : aCases) {
    ConParams params;
    params.M_sUserName = c.sUser;
    params.M_sPassword = c.sPassword;
    params.M_sAccount = c.sAccount;
    kelvorinConnection con(params);
    con.m_pSecurity = kelvgss::newDezuvadSecurity(con);
    con.m_bNoTransmitCredentials = c.bNoTransmit;
    EXPECT_EQ(con.composeCredString(), c.sExpected);
  }
}

// Mechanisms with their own credentials pass through; the identity-provider mechanisms need a
// database that names a provider.
TEST(LogonIdentityProviders, OwnCredentialMechanismsPassThrough) {
  for (const char* sMech : {"QJ2", "LDAP", "JWT", "KRB5", "QJNEGO", "NONE"}) {
    ConParams params;
    params.M_sLogMech = sMech;
    kelvorinConnection con(params);
    EXPECT_FALSE(con.doAllNeededOIDCFlows()) << sMech;
  }
  for (const char* sMech : {"BEARER", "BROWSER", "CODE"}) {
    ConParams params;
    params.M_sLogMech = sMech;
    kelvorinConnection con(params);
    EXPECT_THAT(con.doAllNeededOIDCFlows().Text(),
                HasSubstr("[Error 556] This database does not support logmech " + std::string(sMech)));
  }
}

// A server that falls silent: the logon ends when its context's deadline passes (error 531), and
// at once when the context is cancelled (error 530).
TEST(LogonBounds, EndsAtTheDeadlineAndAtOnceOnCancel) {
  for (bool bCancel : {false, true}) {
    auto server = ProtocolServer::Start(
        logonScenario(serverArgs({{"fault", {{"at", "assign"}, {"kind", "silence"}}}})));
    ASSERT_NE(server, nullptr);
    auto con = connectionTo(*server, logonParams(false));
    auto [ctx, cancel] = bCancel ? platform::WithCancel(platform::Context::Background())
                                 : platform::WithTimeout(platform::Context::Background(),
                                                         std::chrono::milliseconds(1500));
    std::thread canceller;
    if (bCancel) {
      canceller = std::thread([&server, cancel = cancel] {
        server->WaitEvent("recv", ProtocolServer::WAIT_MS, [](const Json& j) { return j["label"] == "assign"; });
        cancel();
      });
    }
    platform::Error err = con->logonController(nullptr, &ctx, nullptr);
    if (canceller.joinable()) canceller.join();
    EXPECT_THAT(err.Text(), HasSubstr(bCancel ? "[Error 530]" : "[Error 531]"));
    EXPECT_FALSE(con->m_bLoggedOn);
    cancel();
    con->closeSocket(false, IGNORE_ERROR);
    EXPECT_TRUE(server->WaitDone());
  }
}

// Without a logon time limit (logon_timeout 0, the default) a server that falls silent at any
// step still ends the logon: each of the database's replies is waited for no longer than an
// unanswered exchange may wait (error 531), also under a context that never ends. The steps run
// side by side, each against its own server, so the test waits that limit once.
TEST(LogonBounds, WithoutLogonTimeoutASilentServerStillEndsTheLogon) {
  const char* aSteps[] = {"config", "assign", "connect"};
  std::vector<std::future<std::string>> aResults;
  for (const char* sAt : aSteps) {
    aResults.push_back(std::async(std::launch::async, [sAt] {
      auto server = ProtocolServer::Start(logonScenario(
          serverArgs({{"fault", {{"at", sAt}, {"kind", "silence"}, {"max_ms", 150000}}}})));
      if (server == nullptr) return std::string("no server");
      ConParams params = logonParams(false);
      EXPECT_EQ(params.M_uLogonTimeout, 0u);
      auto con = connectionTo(*server, params);
      platform::Context ctxNeverEnds = platform::Context::Background();
      platform::Error err = con->logonController(nullptr, &ctxNeverEnds, nullptr);
      EXPECT_FALSE(con->m_bLoggedOn);
      con->closeSocket(false, IGNORE_ERROR);
      EXPECT_TRUE(server->WaitDone());
      return err.Text();
    }));
  }
  for (std::size_t i = 0; i < aResults.size(); ++i) {
    EXPECT_THAT(aResults[i].get(), HasSubstr("[Error 531]")) << aSteps[i];
  }
}

// With every log category on, DUMP included, no line and no dump block of a whole logon (and of a
// refused one) shows the password, in plain text or inside a message.
TEST(LogonSecrets, NoLogLineShowsThePassword) {
  for (bool bTls : {false, true}) {
    for (const char* sPassword : {kPassword, "another one"}) {
      SCOPED_TRACE(std::string(bTls ? "TLS " : "TCP ") + sPassword);
      auto server = ProtocolServer::Start(
          logonScenario(serverArgs({{"qj2", {{"verify", true}}}})), bTls);
      ASSERT_NE(server, nullptr);
      ConParams params = logonParams(bTls);
      params.M_uLog = LOG_TRACE | LOG_DEBUG | LOG_DUMP | LOG_TIMING;
      params.M_sPassword = sPassword;
      auto con = connectionTo(*server, params);
      ::testing::internal::CaptureStdout();
      platform::Error err = con->logonController(nullptr, nullptr, nullptr);
      std::string sOut = ::testing::internal::GetCapturedStdout();
      EXPECT_EQ(static_cast<bool>(err), std::string(sPassword) != kPassword) << err.Text();
      EXPECT_THAT(sOut, HasSubstr("DUMP"));
      EXPECT_THAT(sOut, HasSubstr("GssInit SUCCESS"));
      // Its quote comes doubled in the credential string, so the part before the quote is what
      // is searched for.
      std::string sSought = std::string(sPassword).substr(0, std::string(sPassword).find('"'));
      for (const std::string& sText : kvtest::loggedTexts(sOut + err.Text())) {
        EXPECT_EQ(sText.find(sSought), std::string::npos) << sText;
      }
      con->closeSocket(false, IGNORE_ERROR);
      EXPECT_TRUE(server->WaitDone());
    }
  }
}

// The logon leaves no copy of the credential string in the memory it gives back: the string, the
// Logon parcel, the Connect message and, on TLS, its frame copy are wiped before they go.
TEST(LogonSecrets, NoGivenBackBlockHoldsTheCredentials) {
  if (!FreedBlockWatch::available()) GTEST_SKIP() << "needs the address sanitizer's allocator hooks";
  // Long enough to live on the heap in every text that holds it.
  const std::string sPassword = "Pw-7q!Secret\"x-and-a-tail-beyond-short-texts";
  const std::string sCredentials = "\"guest\",\"Pw-7q!Secret\"\"x-and-a-tail-beyond-short-texts\"";
  for (bool bTls : {false, true}) {
    SCOPED_TRACE(bTls ? "TLS" : "TCP");
    auto server = ProtocolServer::Start(
        logonScenario(serverArgs({{"password", sPassword}, {"qj2", {{"verify", true}}}})), bTls);
    ASSERT_NE(server, nullptr);
    ConParams params = logonParams(bTls);
    params.M_sPassword = sPassword;
    auto con = connectionTo(*server, params);
    platform::Error err;
    std::vector<std::string> asFound, asSought = {sCredentials};
    {
      FreedBlockWatch watch(std::move(asSought));
      err = con->logonController(nullptr, nullptr, nullptr);
      asFound = watch.found();
    }
    EXPECT_FALSE(err) << err.Text();
    EXPECT_THAT(asFound, IsEmpty());
    con->closeSocket(false, IGNORE_ERROR);
    EXPECT_TRUE(server->WaitDone());
  }
}

// A token given as logon data shows its header and claims in the debug log, never its signature.
TEST(LogonSecrets, TokenLogonDataShowsOnlyHeaderAndClaims) {
  auto server = ProtocolServer::Start(logonScenario(serverArgs({{"stop_after", "config"}})));
  ASSERT_NE(server, nullptr);
  ConParams params = logonParams(false);
  params.M_uLog = LOG_DEBUG;
  params.M_sLogMech = "JWT";
  // {"alg":"RS256","typ":"JWT"} . {"sub":"guest"} . "signature"
  params.M_sLogData = "token=eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJndWVzdCJ9.c2lnbmF0dXJl";
  auto con = connectionTo(*server, params);
  ::testing::internal::CaptureStdout();
  platform::Error err = con->logonController(nullptr, nullptr, nullptr);
  std::string sOut = ::testing::internal::GetCapturedStdout();
  // The server offers no JWT mechanism, so the facade refuses it.
  EXPECT_THAT(err.Text(), HasSubstr("[Kelvorin Security]"));
  EXPECT_THAT(sOut, HasSubstr("JWTHeader\n{\n \"alg\": \"RS256\",\n \"typ\": \"JWT\"\n}"));
  EXPECT_THAT(sOut, HasSubstr("JWTPayload\n{\n \"sub\": \"guest\"\n}"));
  EXPECT_THAT(sOut, Not(HasSubstr("c2lnbmF0dXJl")));
  con->closeSocket(false, IGNORE_ERROR);
  EXPECT_TRUE(server->WaitDone());
}

// Whatever the size and depth of a token's payload, the debug log shows a bounded text of it, with
// secret members masked; laying out a deeply nested document must not exhaust the stack.
TEST(LogonSecrets, TokenPartsShowABoundedMaskedText) {
  const std::string sDeep = std::string(200000, '[') + std::string(200000, ']');
  struct Case {
    std::string sPayload;
    std::vector<std::string> asShown, asHidden;
  };
  const Case aCases[] = {
      {sDeep, {"JWTPayload\n[[[[", "\n(cut to 4096 of 400000 bytes)"}, {}},
      {R"({"access_token": "AT-1", "x": )" + sDeep + "}",
       {R"(JWTPayload
{"access_token": "********", "x": [[[)"},
       {"AT-1"}},
      {R"({"sub": "guest", "refresh_token": "RT-2", "acc\u0065ss_token": "AT-3"})",
       {"JWTPayload\n{\n \"sub\": \"guest\",\n \"refresh_token\": \"********\""},
       {"RT-2", "AT-3"}},
      // Cut inside a secret value: masked to the end of its line.
      {R"({"password": ")" + std::string(20000, 'S') + R"("})", {R"({"password": "********)"}, {"SSSS"}},
      // Too long to lay out: a colon inside a string starts no member, and a secret that is no
      // string is masked whole.
      {R"({"aud_list":[":"],"access_token":"AT-4","o":{":":1},"refresh_token":"RT-5","pad":")" +
           std::string(20000, 'x') + R"("})",
       {R"("access_token":"********")", R"("refresh_token":"********")"}, {"AT-4", "RT-5"}},
      {R"({"client_secret":{"v":"CS-6"},"password":["PW-7"],"pad":")" + std::string(20000, 'x') + R"("})",
       {R"({"client_secret":"********","password":"********")"}, {"CS-6", "PW-7"}},
      {R"({"sub": {"client_secret": {"v": "CS-8"}}})", {R"("client_secret": "********")"}, {"CS-8"}},
      // Many short secrets: the masks are longer than the values, and the cut still bounds the text.
      {"{" + [] {
         std::string s;
         for (int n = 0; n < 2000; ++n) s += R"("id_token":"",)";
         return s;
       }() + R"("n":1})",
       {R"({"id_token":"********","id_token":"********",)", "\n(cut to 4096 of 28007 bytes)"}, {}},
  };
  for (const Case& c : aCases) {
    ConParams params;
    params.M_uLog = LOG_DEBUG;
    kelvorinConnection con(params);
    con.m_sLogMechForQJGSS = "JWT";
    con.m_sLogDataForQJGSS = "token=" + encodeRawURLBase64(std::string_view(R"({"alg":"none"})")) + "." +
                             encodeRawURLBase64(std::string_view(c.sPayload)) + ".sig";
    ::testing::internal::CaptureStdout();
    con.debugJWTParts();
    const std::string sOut = ::testing::internal::GetCapturedStdout();
    SCOPED_TRACE(c.sPayload.substr(0, 60));
    EXPECT_LT(sOut.size(), 6000u);
    // The shown part of the payload keeps to its bound.
    const std::size_t nShown = sOut.find("JWTPayload\n");
    ASSERT_NE(nShown, std::string::npos);
    const std::size_t nNote = sOut.find("\n(cut to ", nShown);
    if (nNote != std::string::npos) {
      EXPECT_LE(nNote - nShown - 11, 4096u);
    }
    EXPECT_THAT(sOut, HasSubstr("JWTHeader\n{\n \"alg\": \"none\"\n}"));
    for (const std::string& s : c.asShown) EXPECT_THAT(sOut, HasSubstr(s));
    for (const std::string& s : c.asHidden) EXPECT_THAT(sOut, Not(HasSubstr(s)));
  }
}

// A logon that outlasts the gateway's deadline leaves its socket, connects again, sends the Config
// message on the new socket and logs on there.
TEST(LogonAfterConnect, GatewayDeadlineMovesTheLogonToANewSocket) {
  auto call = [](const Json& args) {
    Json step = {{"call", {{"module", "logon_peer"}, {"function", "logon"}, {"args", args}}}};
    return Json{{"steps", Json::array({step})}};
  };
  Json scenario = {{"connections", Json::array({call(serverArgs({{"stop_after", "config"},
                                                                   {"config_delay_ms", 20}})),
                                                 call(serverArgs())})}};
  auto server = ProtocolServer::Start(scenario.dump());
  ASSERT_NE(server, nullptr);
  ConParams params = logonParams(false);
  params.M_uGatewayDeadline = 0;
  params.m_nSSLModeLevel = 1;
  params.M_bCop = false;
  params.M_uDbsPort = server->Port();
  auto con = connectionTo(*server, params);
  auto [ctx, cancel] = platform::WithTimeout(platform::Context::Background(), std::chrono::seconds(30));
  platform::Error err = con->logonController(nullptr, &ctx, nullptr);
  ASSERT_FALSE(err) << err.Text() << server->OtherOutput();
  EXPECT_TRUE(con->m_bLoggedOn);
  con->closeSocket(false, IGNORE_ERROR);
  EXPECT_TRUE(server->WaitDone()) << server->OtherOutput();
  EXPECT_THAT(server->Errors(), IsEmpty()) << server->OtherOutput();
  std::vector<std::pair<int, std::string>> aSeen;
  for (const Json& j : server->Events("recv")) aSeen.emplace_back(j["conn"], j["message"]["kind_name"]);
  using Seen = std::vector<std::pair<int, std::string>>;
  EXPECT_EQ(aSeen, (Seen{{0, "Config"}, {1, "Config"}, {1, "Assign"}, {1, "SSO"}, {1, "Connect"}}));
  cancel();
}

// A resumed session after the gateway's deadline: both Config messages and the Reassign carry the
// record's nonce, the Reconnect its request number; the SSO trip and the Reconnect take new nonces.
TEST(LogonAfterConnect, ResumedSessionCarriesTheRecordsNumbers) {
  auto call = [](const Json& args) {
    Json step = {{"call", {{"module", "logon_peer"}, {"function", "logon"}, {"args", args}}}};
    return Json{{"steps", Json::array({step})}};
  };
  Json scenario = {{"connections",
                    Json::array({call(serverArgs({{"stop_after", "config"}, {"config_delay_ms", 20}})),
                                 call(serverArgs({{"resume", true}}))})}};
  auto server = ProtocolServer::Start(scenario.dump());
  ASSERT_NE(server, nullptr);
  ConParams params = logonParams(false);
  params.M_uGatewayDeadline = 0;
  params.m_nSSLModeLevel = 1;
  params.M_bCop = false;
  params.M_uDbsPort = server->Port();
  auto con = connectionTo(*server, params);
  con->m_uCryptoNonce = 40;
  con->m_uCurrentRequestNumber = 9;
  Reconnect record{40, 9};
  auto [ctx, cancel] = platform::WithTimeout(platform::Context::Background(), std::chrono::seconds(30));
  platform::Error err = con->logonController(nullptr, &ctx, &record);
  ASSERT_FALSE(err) << err.Text() << server->OtherOutput();
  EXPECT_TRUE(con->m_bLoggedOn);
  con->closeSocket(false, IGNORE_ERROR);
  EXPECT_TRUE(server->WaitDone()) << server->OtherOutput();
  EXPECT_THAT(server->Errors(), IsEmpty()) << server->OtherOutput();
  struct Seen {
    int nConn;
    std::string sKind;
    std::uint64_t uNonce;
    bool operator==(const Seen&) const = default;
  };
  std::vector<Seen> aSeen;
  for (const Json& j : server->Events("recv")) {
    if (!j["message"]["wrapped"]) aSeen.push_back({j["conn"], j["message"]["kind_name"], j["message"]["nonce"]});
  }
  EXPECT_EQ(aSeen, (std::vector<Seen>{{0, "Config", 40}, {1, "Config", 40}, {1, "Reassign", 40}, {1, "SSO", 41}}));
  auto connect = server->WaitEvent("connect");
  ASSERT_TRUE(connect);
  EXPECT_EQ((*connect)["message"]["kind_name"], "Reconnect");
  EXPECT_EQ((*connect)["message"]["nonce"], 42);
  EXPECT_EQ((*connect)["message"]["request"], 9);
  cancel();
}

// sslmode PREFER: the connect phase checks the plain socket with a Config message of its own
// (the HTTPS port refuses), and the logon then sends its Config again on the same socket.
TEST(LogonAfterConnect, PreferSendsASecondConfigOnTheSameSocket) {
  Json call = {{"module", "logon_peer"}, {"function", "logon"},
               {"args", serverArgs({{"config_only", 1}})}};
  Json logon = {{"steps", Json::array({Json{{"call", call}}})}};
  Json idle = {{"steps", Json::array()}};
  auto listener = [](const char* sAddress, const char* sPort, bool bTls, const Json& script) {
    return Json{{"address", sAddress}, {"port", sPort}, {"tls", bTls}, {"repeat_last", true},
                {"connections", Json::array({script})}};
  };
  // The port names are bound on 127.0.0.9 too, so the HTTPS port of 127.0.0.2 refuses.
  Json scenario = {{"listeners", Json::array({listener("127.0.0.9", "https", true, idle),
                                              listener("127.0.0.9", "dbs", false, idle),
                                              listener("127.0.0.2", "dbs", false, logon)})}};
  auto server = ProtocolServer::Start(scenario.dump());
  ASSERT_NE(server, nullptr);
  ConParams params = logonParams(false);
  params.M_sHostName = "127.0.0.2";
  params.M_sSSLMode = "PREFER";
  params.m_nSSLModeLevel = 3;
  params.M_bCop = false;
  params.M_uDbsPort = server->PortOf("dbs");
  params.M_uHTTPSPort = server->PortOf("https");
  params.M_uLCCIntervalMs = 60000;
  kelvorinConnection con(params);
  con.m_pSecurity = kelvgss::newDezuvadSecurity(con);
  auto [ctx, cancel] = platform::WithTimeout(platform::Context::Background(), std::chrono::seconds(30));

  platform::Error err = con.connectToHost(ctx, nullptr);
  ASSERT_FALSE(err) << err.Text();
  err = con.logonController(nullptr, &ctx, nullptr);
  ASSERT_FALSE(err) << err.Text() << server->OtherOutput();
  EXPECT_TRUE(con.m_bLoggedOn);

  std::vector<std::pair<std::string, std::uint64_t>> aSeen;
  while (auto msg = server->WaitReceived(2000)) aSeen.emplace_back((*msg)["kind_name"], (*msg).value("nonce", 0));
  ASSERT_GE(aSeen.size(), 4u);
  EXPECT_EQ(aSeen[0], (std::pair<std::string, std::uint64_t>{"Config", 1}));
  EXPECT_EQ(aSeen[1], (std::pair<std::string, std::uint64_t>{"Config", 2}));
  EXPECT_EQ(aSeen[2], (std::pair<std::string, std::uint64_t>{"Assign", 3}));
  EXPECT_EQ(aSeen[3].first, "SSO");
  con.closeSocket(false, IGNORE_ERROR);
  cancel();
  EXPECT_THAT(server->Errors(), IsEmpty()) << server->OtherOutput();
}

}  // namespace
}  // namespace kelvorinsql
