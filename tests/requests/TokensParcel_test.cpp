// Identity-provider tokens in the control data of requests: the connection's token finders are
// answered from the process-wide token cache (or, end to end, by a real provider), and the test
// server decodes the tokens parcel and checks the control-data lengths.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/Config.h"
#include "core/KelvorinConnection.h"
#include "core/KelvorinDriver.h"
#include "logon/TokenCache.h"
#include "platform/Socket.h"
#include "requests/KelvorinStatement.h"
#include "server/ProtocolServer.h"
#include "tests/kelvgss/JwtTestIssuer.h"
#include "tests/logon/IdpPeers.h"
#include "tests/logon/LoggedTexts.h"
#include "tests/requests/ServerSession.h"

namespace kelvorinsql {
namespace {

using kvtest::Json;
using kvtest::ProtocolServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using platform::sql::NamedValue;
using platform::sql::Value;

const kvtest::JwtTestIssuer& issuer() {
  static const kvtest::JwtTestIssuer s_issuer;
  return s_issuer;
}

constexpr const char* kProvider = "https://idp.test/";
const std::string kMetadataURL = std::string("https://idp.test") + std::string(OIDC_METADATA_SUFFIX);

// The parameters of a connection that seeds the token cache for an ROPC connection: the cache
// keys on the provider check's TLS settings, and ROPC checks the provider in full by default.
ConParams ropcSeedParams() {
  ConParams params;
  params.M_sLogMech = "ROPC";
  params.m_nOIDCSSLModeLevel = 6;
  return params;
}

// Stores a token for (user, scope) in the token cache as the provider's answer to con's logon
// would, which records a finder on con when its oauth_level asks for one; the token.
std::string seedToken(kelvorinConnection& con, const std::string& sUser, const std::string& sPassword,
                      const std::string& sScope, bool bOAuthFlow) {
  const std::string sToken = issuer().token(
      {{"email", sUser.empty() ? "svc@example.com" : sUser}, {"scope", sScope}, {"exp", oidcTimeSecs() + 3600}});
  OIDCRun run{con, platform::Context::Background()};
  OIDCRequest req{sUser, sPassword, kMetadataURL, "client", sScope, bOAuthFlow};
  CacheContext cc;
  platform::Error err =
      putCacheEntry(run, req, "https://idp.test/token", Json{{"access_token", sToken}}.dump(), cc);
  EXPECT_FALSE(err) << err.Text();
  return sToken;
}

std::string reply(const std::string& sParcels) { return R"({"send": {"parcels": [)" + sParcels + "]}}"; }
const std::string DONE = R"({"success": {"activity_count": 1, "activity_type": 1}}, {"flavor": 11}, {"flavor": 12})";
const std::string RECV_START = R"({"recv": {"label": "start", "expect": {"kind": "Start"}}})";
// Over TLS, where the tokens may travel as they are.
std::string script(std::initializer_list<std::string> asSteps) {
  std::string s = R"({"tls": true, "steps": [)";
  for (const std::string& step : asSteps) s += step + ", ";
  return s + R"({"expect_closed": {}}]})";
}

class TokensParcelTest : public kvtest::ServerSessionTest {
 protected:
  void SetUp() override {
    ServerSessionTest::SetUp();
    clearOIDCCachesForTesting();
  }
  void TearDown() override { clearOIDCCachesForTesting(); }

  static ConParams params(std::uint32_t uRedrive) {
    ConParams p;
    p.M_sLogMech = "CRED";
    p.M_uOAuthLevel = 3;
    p.M_uRedrive = uRedrive;
    return p;
  }

  // The messages the server received.
  std::vector<Json> received() {
    closeAndCheck();
    std::vector<Json> a;
    for (const Json& j : m_server->Events("recv")) a.push_back(j["message"]);
    return a;
  }
};

// Server and gateway both able to take control data at level nLevel (1 control data, 2 also the
// recoverable protocol, 3 also redrive).
void controlDataLevel(kelvorinConnection& con, int nLevel) {
  auto gtw = std::make_shared<gtwConfig>();
  gtw->M_bControlData = nLevel >= 1;
  gtw->M_bRecoverableProtocol = nLevel >= 2;
  gtw->M_bRedrive = nLevel >= 3;
  con.m_gtwConfig = gtw;
  auto cfg = std::make_shared<config>(*con.m_config);
  cfg->M_uControlDataSupport = nLevel >= 1;
  cfg->M_uRNPSupport = nLevel >= 2;
  cfg->M_uRedriveSupport = nLevel >= 3;
  con.m_config = cfg;
  con.m_bSessionSupportsRNP = con.m_bSessionSupportsRedrive = con.m_bSessionShouldUseRedrive = nLevel >= 3;
}

// The logon token and an OAuth-scope token travel in finder order in the tokens parcel, inside
// control data whose length the start and end parcels and the header state alike; without
// control data (redrive 0, or a database that cannot take it) the request goes out plain.
TEST_F(TokensParcelTest, TokensTravelInTheControlDataWhenTheSessionTakesIt) {
  struct Case {
    std::uint32_t uRedrive;
    int nServerLevel;
    std::vector<int> aControlFlavors;  // empty: no control data
  };
  const Case aCases[] = {
      {1, 1, {197, 228, 198}},
      {3, 3, {197, 200, 201, 228, 198}},
      {0, 3, {}},
      {3, 0, {}},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(testing::Message() << "redrive " << c.uRedrive << ", server level " << c.nServerLevel);
    kelvorinConnection& con = open(script({RECV_START, reply(DONE)}), params(c.uRedrive));
    controlDataLevel(con, c.nServerLevel);
    const std::string sLogon = seedToken(con, "", "", "openid", false);
    const std::string sApi = seedToken(con, "", "", "api", true);
    ASSERT_EQ(con.m_setTokenFinders->Len(), 2u);
    ASSERT_FALSE(exec("SELECT 1")) << m_server->OtherOutput();
    std::vector<Json> msgs = received();
    ASSERT_EQ(msgs.size(), 1u);
    const Json& msg = msgs[0];
    EXPECT_EQ(msg["parcels"].back()["flavor"], 153);
    if (c.aControlFlavors.empty()) {
      EXPECT_EQ(msg["control_data_length"], 0);
      EXPECT_FALSE(msg.contains("control"));
      continue;
    }
    ASSERT_TRUE(msg.contains("control"));
    const Json& control = msg["control"];
    ASSERT_FALSE(control.contains("error")) << control["error"];
    EXPECT_EQ(control["flavors"].get<std::vector<int>>(), c.aControlFlavors);
    EXPECT_EQ(control["tokens"], Json::array({Json::array({"openid", sLogon}), Json::array({"api", sApi})}));
    // Header, start and end parcels agree (the server checks this), and the length is the
    // parcels' total: start and end 8 each, recoverable protocol 4 and redrive 5, and the tokens
    // parcel's header, count and length-prefixed texts.
    std::size_t nTokens = 4 + 4 + 2 + 6 + 2 + sLogon.size() + 2 + 3 + 2 + sApi.size();
    std::size_t nExpected = 8 + 8 + nTokens + (c.nServerLevel >= 3 ? 4 + 5 : 0);
    EXPECT_EQ(control["length"], nExpected);
  }
}

// A finder that cannot give its token fails a Start, which then sends nothing. A Continue and
// the Cancel of a Close log the failure and go, with the tokens of the finders before it.
TEST_F(TokensParcelTest, AFailingFinderStopsAStartButNotAContinueOrAClose) {
  {
    kelvorinConnection& con = open(script({}), params(1));
    controlDataLevel(con, 1);
    seedToken(con, "", "", "openid", false);
    con.m_setTokenFinders->Add("only\x1F" "two fields");
    platform::Error err = exec("SELECT 1");
    EXPECT_THAT(err.Text(), HasSubstr("A token finder has 2 fields instead of 6"));
    std::vector<Json> msgs = received();
    EXPECT_THAT(msgs, IsEmpty());
  }
  ConParams p = params(1);
  p.M_uLog = LOG_DEBUG;
  kelvorinConnection& con = open(
      script({RECV_START, reply(R"({"success": {"activity_count": 2, "activity_type": 1}},
                                   {"flavor": 71, "hex": "000101c10002"}, {"flavor": 10, "hex": "0000026869"})"),
              R"({"recv": {"label": "continue", "expect": {"kind": "Continue"}}})",
              reply(R"({"flavor": 10, "hex": "0000026869"}, {"flavor": 11})"),
              R"({"recv": {"label": "cancel", "expect": {"kind": "Continue"}}})",
              reply(R"({"success": {}})")}),
      p);
  controlDataLevel(con, 1);
  const std::string sLogon = seedToken(con, "", "", "openid", false);
  std::vector<NamedValue> aNone;
  auto rows = con.QueryContext(platform::Context::Background(), "SELECT a FROM t", aNone);
  ASSERT_TRUE(rows.ok()) << rows.err().Text();
  con.m_setTokenFinders->Add("only\x1F" "two fields");
  testing::internal::CaptureStdout();
  // The first row came with the Start's answer; the second needs a Continue.
  std::vector<Value> aRow(1);
  platform::Error errNext = (*rows)->Next(aRow);
  if (!errNext) errNext = (*rows)->Next(aRow);
  platform::Error errClose = (*rows)->Close();
  const std::string sLog = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(errNext) << errNext.Text();
  EXPECT_FALSE(errClose) << errClose.Text();
  EXPECT_THAT(sLog, HasSubstr("fetchNextParcel ignoring OIDC/OAuth token error"));
  EXPECT_THAT(sLog, HasSubstr("Rows.Close ignoring OIDC/OAuth token error"));
  std::vector<Json> msgs = received();
  ASSERT_EQ(msgs.size(), 3u);
  for (const Json& msg : msgs) {
    ASSERT_TRUE(msg.contains("control")) << msg["kind_name"];
    EXPECT_EQ(msg["control"]["tokens"], Json::array({Json::array({"openid", sLogon})})) << msg["kind_name"];
  }
}

// On plain TCP without a security context to encrypt them with, the tokens stay home: the Start
// fails saying why, and nothing goes out.
TEST_F(TokensParcelTest, WithoutEncryptionTokensStayHome) {
  kelvorinConnection& con = open(R"({"steps": [{"expect_closed": {}}]})", params(1));
  controlDataLevel(con, 1);
  seedToken(con, "", "", "openid", false);
  EXPECT_THAT(exec("SELECT 1").Text(),
              HasSubstr("Cannot send identity-provider tokens: the connection is not TLS and has no security context"));
  EXPECT_THAT(received(), IsEmpty());
}

// The token lookup of a Start runs under the request's context: a finder whose provider takes
// the connection and never answers (not even the TLS handshake) ends the request at its time
// limit (531) or its cancel (530).
TEST_F(TokensParcelTest, AStartsTokenLookupEndsWithTheRequest) {
  for (const bool bCancel : {false, true}) {
    SCOPED_TRACE(bCancel ? "cancel" : "request_timeout");
    auto listener = platform::TcpListener::Listen(0);
    ASSERT_TRUE(listener.ok()) << listener.err().Text();
    ConParams p = params(1);
    p.M_sLogMech = "ROPC";
    if (!bCancel) p.M_uRequestTimeout = 1;
    kelvorinConnection& con = open(script({}), p);
    controlDataLevel(con, 1);
    // user, password, provider, client, scope, OAuth flow: no cached token, so the lookup asks the
    // provider.
    con.m_setTokenFinders->Add("alice\x1F" "pw\x1F" "https://" + (*listener)->Addr() +
                               "/.well-known/openid-configuration\x1F" "client\x1F" "openid\x1F" "false");
    auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
    std::unique_ptr<platform::TcpConn> provider;  // held open and silent until the request ends
    std::thread silent([&, cancel = cancel] {
      (*listener)->SetAcceptDeadline(platform::SocketClock::now() + std::chrono::seconds(60));
      auto accepted = (*listener)->Accept();
      if (accepted.ok()) provider = std::move(accepted.value());
      if (bCancel) cancel();
    });
    platform::Error err = exec("SELECT 1", {}, ctx);
    silent.join();
    cancel();
    EXPECT_TRUE(provider != nullptr);
    EXPECT_THAT(err.Text(), HasSubstr(bCancel ? "[Error 530]" : "[Error 531]"));
    EXPECT_THAT(received(), IsEmpty());
  }
}

// ---- Whole connections: the identity-provider logon, then the DATABASE request ----------------

// The database's half: a JWT logon whose tokens the key checks, offering control data and naming
// the identity provider; then the DATABASE request, answered with success, and the steps given.
// Every byte the server receives is recorded.
std::unique_ptr<ProtocolServer> databaseServer(const std::string& sPublicKeyPem, const std::string& sIdp,
                                               const std::vector<std::string>& asMoreSteps = {}) {
  Json args = {{"mech", "JWT"},
               {"user", ""},
               {"password", ""},
               {"jwt", {{"public_key", sPublicKeyPem}}},
               {"config", {{"control_data", true}, {"idp", {"client", sIdp}}}}};
  Json call = {{"module", "logon_peer"}, {"function", "logon"}, {"args", args}};
  Json steps = Json::array({Json{{"call", call}},
                            Json{{"recv", {{"label", "database"}, {"expect", {{"kind", "Start"}}}}}},
                            Json::parse(reply(DONE))});
  for (const std::string& sStep : asMoreSteps) steps.push_back(Json::parse(sStep));
  steps.push_back(Json{{"expect_closed", Json::object()}});
  return ProtocolServer::Start(
      Json{{"connections", Json::array({Json{{"steps", steps}, {"record_stream", true}}})}}.dump());
}

struct Opened {
  std::unique_ptr<kelvorinConnection> con;
  platform::Error err;
  std::string sLog;
};

Opened openConnection(ProtocolServer& server, Json jParams) {
  jParams.update({{"host", "127.0.0.1"}, {"dbs_port", std::to_string(server.Port())}, {"sslmode", "DISABLE"},
                  {"cop", "false"}, {"logon_timeout", "60"}, {"database", "mydb"}, {"oauth_level", "1"}});
  auto parsed = ParseConParams(jParams.dump());
  if (!parsed.ok()) return {nullptr, parsed.err(), ""};
  testing::internal::CaptureStdout();
  NewConnectionResult r = newKelvorinConnection(std::move(parsed.value()));
  std::string sLog = testing::internal::GetCapturedStdout();
  return {std::move(r.pConnection), r.err, std::move(sLog)};
}

// The DATABASE request as the server received it.
Json databaseRequest(ProtocolServer& server, Opened& opened) {
  if (opened.con) opened.con->closeSocket(false, IGNORE_ERROR);
  EXPECT_TRUE(server.WaitDone()) << server.OtherOutput();
  EXPECT_THAT(server.Errors(), IsEmpty()) << server.OtherOutput();
  for (const Json& j : server.Events("recv")) {
    if (j["label"] == "database") return j["message"];
  }
  return Json();
}

// A logon with oauth_level 1 and database set: the token comes from the cache (no provider is
// asked), the logon succeeds, and the DATABASE request carries the logon token.
TEST(TokensOnConnections, DatabaseRequestAfterACachedTokenLogonCarriesTheToken) {
  setRequestServices(&kelvorinRequestServices());
  clearOIDCCachesForTesting();
  auto server = databaseServer(issuer().publicKeyPem(), kProvider);
  ASSERT_NE(server, nullptr);
  const Json jParams = {{"logmech", "ROPC"},  {"user", "alice@example.com"}, {"password", "pw-7"},
                        {"oidc_metadata", kProvider}, {"oidc_clientid", "client"}};
  kelvorinConnection seeder(ropcSeedParams());
  const std::string sToken = seedToken(seeder, "alice@example.com", "pw-7", "openid", false);
  Opened opened = openConnection(*server, jParams);
  ASSERT_FALSE(opened.err) << opened.err.Text() << server->OtherOutput();
  EXPECT_EQ(opened.con->m_extra.m_sTokenCacheStatus, "H");
  Json msg = databaseRequest(*server, opened);
  ASSERT_TRUE(msg.contains("control")) << msg.dump();
  EXPECT_THAT(msg["start"]["text"].get<std::string>(), HasSubstr("DATABASE \"mydb\""));
  EXPECT_THAT(msg["control"]["flavors"].get<std::vector<int>>(), ElementsAre(197, 228, 198));
  EXPECT_EQ(msg["control"]["tokens"], Json::array({Json::array({"openid", sToken})}));
  clearOIDCCachesForTesting();
}

// On plain TCP every message that carries the tokens goes encrypted, as the Connect does: the
// DATABASE request, a later request, its Continue and the Cancel of its Close arrive wrapped with
// confidentiality, whatever the security policy, and the token's bytes cross the wire nowhere.
TEST(TokensOnConnections, OnPlainTcpTheTokensTravelEncrypted) {
  setRequestServices(&kelvorinRequestServices());
  clearOIDCCachesForTesting();
  auto server = databaseServer(
      issuer().publicKeyPem(), kProvider,
      {RECV_START,
       reply(R"({"success": {"activity_count": 2, "activity_type": 1}},
                {"flavor": 71, "hex": "000101c10002"}, {"flavor": 10, "hex": "0000026869"})"),
       R"({"recv": {"label": "continue", "expect": {"kind": "Continue"}}})",
       reply(R"({"flavor": 10, "hex": "0000026869"}, {"flavor": 11})"),
       R"({"recv": {"label": "cancel", "expect": {"kind": "Continue"}}})", reply(R"({"success": {}})")});
  ASSERT_NE(server, nullptr);
  kelvorinConnection seeder(ropcSeedParams());
  const std::string sToken = seedToken(seeder, "alice@example.com", "pw-7", "openid", false);
  Opened opened = openConnection(*server, {{"logmech", "ROPC"},
                                           {"user", "alice@example.com"},
                                           {"password", "pw-7"},
                                           {"oidc_metadata", kProvider},
                                           {"oidc_clientid", "client"}});
  ASSERT_FALSE(opened.err) << opened.err.Text() << server->OtherOutput();
  EXPECT_FALSE(opened.con->m_params.M_bEncryptData);
  EXPECT_EQ(opened.con->m_uSecurityRequired, 0);
  std::vector<NamedValue> aNone;
  auto rows = opened.con->QueryContext(platform::Context::Background(), "SELECT a FROM t", aNone);
  ASSERT_TRUE(rows.ok()) << rows.err().Text();
  std::vector<Value> aRow(1);
  platform::Error err = (*rows)->Next(aRow);
  if (!err) err = (*rows)->Next(aRow);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_FALSE((*rows)->Close());
  databaseRequest(*server, opened);
  std::vector<std::string> asLabels;
  for (const Json& j : server->Events("recv")) {
    const std::string sLabel = j["label"].is_string() ? j["label"].get<std::string>() : "";
    if (sLabel != "database" && sLabel != "start" && sLabel != "continue" && sLabel != "cancel") continue;
    asLabels.push_back(sLabel);
    const Json& msg = j["message"];
    EXPECT_EQ(msg.value("wrapped", false), true) << sLabel;
    EXPECT_EQ(msg.value("confidential", false), true) << sLabel;
    EXPECT_EQ(msg.value("control", Json::object()).value("tokens", Json()),
              Json::array({Json::array({"openid", sToken})}))
        << sLabel;
  }
  EXPECT_THAT(asLabels, ElementsAre("database", "start", "continue", "cancel"));
  auto stream = server->WaitEvent("stream");
  ASSERT_TRUE(stream);
  std::string sWire;
  const std::string sHex = (*stream)["hex"];
  for (std::size_t i = 0; i + 1 < sHex.size(); i += 2) {
    sWire += static_cast<char>(std::stoi(sHex.substr(i, 2), nullptr, 16));
  }
  EXPECT_GT(sWire.size(), sToken.size());
  EXPECT_EQ(sWire.find(sToken), std::string::npos);
  EXPECT_EQ(sWire.find(sToken.substr(sToken.rfind('.') + 1)), std::string::npos);
  clearOIDCCachesForTesting();
}

// End to end: a password-flow logon against a real provider (its certificate checked in full
// by default), the JWT logon with its token, and the DATABASE request carrying that token; at
// the highest log level no line shows the password or the token.
TEST(TokensOnConnections, PasswordFlowLogonThenARequestWithItsTokenAgainstARealProvider) {
  setRequestServices(&kelvorinRequestServices());
  clearOIDCCachesForTesting();
  test::IdpPeers peers;
  ASSERT_TRUE(peers.ok()) << "the providers did not start (npm ci --prefix tests/logon/idp): " << peers.seen();
  auto server = databaseServer(peers.sMockKeyPem, peers.sMock);
  ASSERT_NE(server, nullptr);
  const std::string sPassword = "pa&ss word-e2e";
  Opened opened = openConnection(*server, {{"logmech", "ROPC"},
                                           {"user", "alice@example.com"},
                                           {"password", sPassword},
                                           {"oidc_metadata", peers.sMock},
                                           {"oidc_clientid", "kv"},
                                           {"sslca", peers.certs->sCaCert},
                                           {"log", "15"}});
  ASSERT_FALSE(opened.err) << opened.err.Text() << server->OtherOutput();
  EXPECT_THAT(opened.sLog, HasSubstr("OIDC token cache miss for user alice@example.com scope openid"));
  const std::string sToken = opened.con->m_sLogDataForQJGSS.substr(std::string("token=").size());
  ASSERT_FALSE(sToken.empty());
  Json msg = databaseRequest(*server, opened);
  ASSERT_TRUE(msg.contains("control")) << msg.dump();
  EXPECT_EQ(msg["control"]["tokens"], Json::array({Json::array({"openid", sToken})}));
  EXPECT_THAT(opened.sLog, HasSubstr("initControlData: m_setTokenFinders.Len=1 len(aasScopeTokenPairs)=1"));
  const std::string sSignature = sToken.substr(sToken.rfind('.') + 1);
  for (const std::string& sText : kvtest::loggedTexts(opened.sLog + opened.err.Text())) {
    EXPECT_EQ(sText.find(sPassword), std::string::npos);
    EXPECT_EQ(sText.find("pa%26ss+word"), std::string::npos);
    EXPECT_EQ(sText.find(sSignature), std::string::npos);
  }
  clearOIDCCachesForTesting();
}

}  // namespace
}  // namespace kelvorinsql
