// Whole logons through the logon controller with the LDAP, JWT, KRB5 and QJNEGO mechanisms, each
// against its acceptor in the test server (the Kerberos ones against a real KDC): the tokens on
// the wire, what the server's acceptor learnt, the Connect, and that no secret reaches a log line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/Config.h"
#include "core/KelvorinConnection.h"
#include "kelvgss/Dezuvad.h"
#include "server/ProtocolServer.h"
#include "tests/kelvgss/Krb5Realm.h"
#include "tests/kelvgss/JwtTestIssuer.h"
#include "tests/logon/LoggedTexts.h"
#include "transport/WireProtocol.h"

namespace kelvorinsql {
namespace {

using kvtest::Json;
using kvtest::ProtocolServer;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr const char* kPassword = "Ld@p/Pw\"7-secret";

std::string hexOf(std::string_view s) {
  static const char* kDigits = "0123456789abcdef";
  std::string sOut;
  for (unsigned char c : s) {
    sOut += kDigits[c >> 4];
    sOut += kDigits[c & 15];
  }
  return sOut;
}

std::string logonScenario(const Json& args) {
  Json call = {{"module", "logon_peer"}, {"function", "logon"}, {"args", args}};
  return Json{{"steps", Json::array({Json{{"call", call}}})}}.dump();
}

ConParams params(const char* sMech, bool bTls, std::string sUser = "", std::string sPassword = "",
                 std::string sLogData = "") {
  ConParams p;
  p.M_sHostName = "127.0.0.1";
  p.M_sLogMech = sMech;
  p.M_sUserName = std::move(sUser);
  p.M_sPassword = std::move(sPassword);
  p.M_sLogData = std::move(sLogData);
  p.M_sSSLMode = bTls ? "REQUIRE" : "DISABLE";
  p.M_uLog = LOG_TRACE | LOG_DEBUG | LOG_DUMP | LOG_TIMING;
  return p;
}

// No 12-byte piece of the secret shows in any log line or dump block (nor as hex text).
void expectNotLogged(const std::string& sLog, std::string_view sSecret, const std::string& sWhat) {
  constexpr std::size_t kWindow = 12;
  std::vector<std::string> asTexts = kvtest::loggedTexts(sLog);
  std::size_t nStep = sSecret.size() > 400 ? 7 : 1;
  for (std::size_t i = 0; i + std::min(kWindow, sSecret.size()) <= sSecret.size(); i += nStep) {
    std::string_view sPiece = sSecret.substr(i, std::min(kWindow, sSecret.size()));
    std::string sHex = hexOf(sPiece);
    for (const std::string& sText : asTexts) {
      std::size_t nAt = sText.find(sPiece);
      ASSERT_EQ(nAt, std::string::npos) << sWhat << " bytes " << i << ".. in:\n"
                                        << sText.substr(nAt < 300 ? 0 : nAt - 300, 400);
      ASSERT_EQ(sText.find(sHex), std::string::npos) << sWhat << " bytes " << i << ".. as hex";
    }
  }
}

// A log text that must show; the log itself is not printed, being long.
void expectLogged(const std::string& sLog, const std::string& sText) {
  EXPECT_NE(sLog.find(sText), std::string::npos) << "not logged: " << sText;
}

// The password's two halves around its quote, which some forms double.
void expectPasswordNotLogged(const std::string& sLog) {
  expectNotLogged(sLog, "Ld@p/Pw", "the password's first half");
  expectNotLogged(sLog, "7-secret", "the password's second half");
}

// One logon: the server with its arguments, a connection with its parameters, the output of
// every log category, and what the server saw.
struct LogonRun {
  std::unique_ptr<ProtocolServer> server;
  std::unique_ptr<kelvorinConnection> con;
  platform::Error err;
  std::string sLog;

  // pFirstSocket: a socket to another server that the logon starts on (the server of args is
  // then reached by a reconnect to its port); none: the logon starts on a socket to the server.
  LogonRun(const Json& args, ConParams p, bool bTls, std::shared_ptr<platform::Socket> pFirstSocket = nullptr) {
    server = ProtocolServer::Start(logonScenario(args), bTls);
    if (!server) return;
    p.M_uDbsPort = server->Port();
    con = std::make_unique<kelvorinConnection>(std::move(p));
    con->m_pSecurity = kelvgss::newDezuvadSecurity(*con);
    con->adoptSocket(pFirstSocket ? std::move(pFirstSocket) : server->Connect());
    auto [ctx, cancel] = platform::WithTimeout(platform::Context::Background(), std::chrono::seconds(60));
    ::testing::internal::CaptureStdout();
    err = con->logonController(nullptr, &ctx, nullptr);
    sLog = ::testing::internal::GetCapturedStdout();
    cancel();
  }
  ~LogonRun() {
    if (con) con->closeSocket(false, IGNORE_ERROR);
  }

  // The messages the server received, by kind name, in order.
  std::vector<Json> received() {
    con->closeSocket(false, IGNORE_ERROR);
    EXPECT_TRUE(server->WaitDone()) << server->OtherOutput();
    std::vector<Json> a;
    for (const Json& j : server->Events("recv")) a.push_back(j["message"]);
    return a;
  }
  std::vector<std::string> kinds() {
    std::vector<std::string> a;
    for (const Json& m : received()) a.push_back(m["kind_name"]);
    return a;
  }
  // The client's token in the Assign message's SSO Request parcel; after received() or kinds(),
  // which wait until the server has reported every message.
  std::string firstTokenBytes() {
    for (const Json& j : server->Events("recv")) {
      if (j["message"]["kind_name"] != "Assign") continue;
      std::string sHex = j["message"]["parcels"][1]["body_hex"];
      std::string s;
      for (std::size_t i = 8; i + 1 < sHex.size(); i += 2) {
        s.push_back(static_cast<char>(std::stoi(sHex.substr(i, 2), nullptr, 16)));
      }
      return s;
    }
    return {};
  }
};

using Kinds = std::vector<std::string>;

// The Connect event: wrapped on a plain socket, and without user and password.
void expectConnect(ProtocolServer& server, bool bWrapped, const std::string& sLogon) {
  auto connect = server.WaitEvent("connect");
  ASSERT_TRUE(connect) << server.OtherOutput();
  EXPECT_EQ((*connect)["wrapped"], bWrapped);
  EXPECT_EQ((*connect)["fields"]["logon"], sLogon);
}

// ---- LDAP ---------------------------------------------------------------------------------------

struct LdapCase {
  const char* sName;
  bool bTls;
  int nCaps;
  const char* sHeaderStart;  // the login token's first bytes
};

void PrintTo(const LdapCase& c, std::ostream* os) { *os << c.sName; }

class LdapLogon : public ::testing::TestWithParam<LdapCase> {};

// The four tokens: the first in the Assign, the login token in one SSO trip (unwrapped by the
// server into the quoted user and password), the property records in its answer; then the
// Connect, wrapped on a plain socket, with an empty credential string.
TEST_P(LdapLogon, LogsOnWithTheLoginToken) {
  const LdapCase& c = GetParam();
  Json args = {{"mech", "LDAP"}, {"user", "alice"}, {"password", kPassword}, {"account", "acct"},
               {"ldap", {{"caps", c.nCaps},
                         {"principal", "\"alice@@Ld\\@p\\/Pw\"\"7-secret\""},
                         {"properties", {{1, "alice", 0}, {7, "DBA_ROLE", 3}}}}}};
  ConParams p = params("LDAP", c.bTls, "alice", kPassword);
  p.M_sAccount = "acct";
  LogonRun run(args, p, c.bTls);
  ASSERT_NE(run.server, nullptr);
  ASSERT_FALSE(run.err) << run.err.Text() << run.server->OtherOutput();
  EXPECT_TRUE(run.con->m_bLoggedOn);
  EXPECT_EQ(run.con->m_nDHKE, 1);
  auto auth = run.server->WaitEvent("authenticated");
  ASSERT_TRUE(auth);
  EXPECT_EQ((*auth)["learnt"]["principal"], "\"alice@@Ld\\@p\\/Pw\"\"7-secret\"");
  EXPECT_EQ((*auth)["learnt"]["login_flags"], 0);
  expectConnect(*run.server, !c.bTls, ",,'acct'");
  std::vector<Json> msgs = run.received();
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[2]["kind_name"], "SSO");
  // Trip 2, the token's length, then the login token's header.
  EXPECT_EQ(std::string(msgs[2]["parcels"][0]["body_hex"]).substr(0, 4), "0002");
  EXPECT_EQ(std::string(msgs[2]["parcels"][0]["body_hex"]).substr(8, 8), c.sHeaderStart);
  EXPECT_THAT(run.server->Errors(), IsEmpty());
  expectLogged(run.sLog, "doGssCall output token:");
  expectPasswordNotLogged(run.sLog + run.err.Text());
}

INSTANTIATE_TEST_SUITE_P(Headers, LdapLogon,
                         ::testing::Values(LdapCase{"TcpUniqueIv", false, 0x1D, "03050200"},
                                           LdapCase{"TlsWithoutUniqueIv", true, 0x1C, "01020200"},
                                           LdapCase{"Tls", true, 0x1D, "03050200"}),
                         [](const auto& info) { return std::string(info.param.sName); });

// The server refuses what the client cannot go on with: a server without the short exchange or
// the enhanced QOPs, a property token whose length disagrees, no property records; and a wrong
// password, which the server turns down at the Connect.
TEST(LdapLogonFailures, EndWithTheMechanismsError) {
  struct Case {
    const char* sName;
    Json ldap;
    const char* sExpected;
    Kinds kinds;
  };
  const std::string sPrincipal = "\"alice@@Ld\\@p\\/Pw\"\"7-secret\"";
  const Case aCases[] = {
      {"no short exchange", {{"caps", 0x15}}, "0xE300022E", {"Config", "Assign"}},
      {"no enhanced QOP", {{"caps", 0x19}}, "0xE300022E", {"Config", "Assign"}},
      {"wrong property length", {{"length_delta", 3}}, "[Kelvorin Security]", {"Config", "Assign", "SSO"}},
      {"no property records", {{"properties", Json::array()}}, "[Kelvorin Security]",
       {"Config", "Assign", "SSO"}},
      {"wrong password", {{"principal", "\"alice@@other\""}},
       "[Kelvorin Database] [Error 8017] The UserId, Password or Account is invalid.",
       {"Config", "Assign", "SSO", "Connect"}},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.sName);
    Json args = {{"mech", "LDAP"}, {"user", "alice"}, {"password", kPassword}, {"ldap", c.ldap}};
    LogonRun run(args, params("LDAP", false, "alice", kPassword), false);
    ASSERT_NE(run.server, nullptr);
    EXPECT_THAT(run.err.Text(), HasSubstr(c.sExpected));
    EXPECT_FALSE(run.con->m_bLoggedOn);
    EXPECT_EQ(run.kinds(), c.kinds);
    EXPECT_THAT(run.server->Errors(), IsEmpty());
    expectPasswordNotLogged(run.sLog + run.err.Text());
  }
}

// ---- JWT ----------------------------------------------------------------------------------------

struct JwtCase {
  const char* sName;
  bool bTls;
  const char* sJwtArgs;  // merged into the server's jwt arguments
  bool bBypass;          // the server offers the TLS bypass
  Kinds kinds;
  const char* sError;    // empty: the logon succeeds
};

void PrintTo(const JwtCase& c, std::ostream* os) { *os << c.sName; }

const kvtest::JwtTestIssuer& issuer() {
  static const kvtest::JwtTestIssuer s_issuer;
  return s_issuer;
}

class JwtLogon : public ::testing::TestWithParam<JwtCase> {};

// "token=<jwt>" as logon data: on plain TCP the key exchange and the JWT wrapped in the last
// token (the server unwraps it and checks its signature), the Connect protected; over TLS with
// the server's bypass offer the JWT goes in the first token and the Connect in the clear, and a
// server that does not confirm the bypass gets no further message. No piece of the JWT's
// signature shows in the log (its header and claims do, in the debug lines).
TEST_P(JwtLogon, LogsOnWithTheToken) {
  const JwtCase& c = GetParam();
  std::string sJwt = issuer().token({{"sub", "alice"}, {"iss", "kv-test"}});
  Json jwt = Json::parse(c.sJwtArgs);
  jwt["public_key"] = issuer().publicKeyPem();
  Json args = {{"mech", "JWT"}, {"user", ""}, {"password", ""}, {"jwt", jwt}, {"bypass", c.bBypass}};
  LogonRun run(args, params("JWT", c.bTls, "", "", "token=" + sJwt), c.bTls);
  ASSERT_NE(run.server, nullptr);
  if (*c.sError == '\0') {
    ASSERT_FALSE(run.err) << run.err.Text() << run.server->OtherOutput();
    EXPECT_TRUE(run.con->m_bLoggedOn);
    auto auth = run.server->WaitEvent("authenticated");
    ASSERT_TRUE(auth);
    EXPECT_EQ((*auth)["learnt"]["claims"]["sub"], "alice");
    expectConnect(*run.server, !c.bTls, "");
  } else {
    EXPECT_THAT(run.err.Text(), HasSubstr(c.sError));
    EXPECT_FALSE(run.con->m_bLoggedOn);
  }
  EXPECT_EQ(run.kinds(), c.kinds);
  std::string sFirst = run.firstTokenBytes();
  EXPECT_THAT(run.server->Errors(), IsEmpty());
  // Only over the bypass does the first token carry the JWT itself.
  EXPECT_EQ(sFirst.find(sJwt) != std::string::npos, c.bTls && c.bBypass);
  expectLogged(run.sLog, "JWTPayload\n{\n \"iss\": \"kv-test\",\n \"sub\": \"alice\"\n}");
  std::string sSignature = sJwt.substr(sJwt.rfind('.') + 1);
  expectNotLogged(run.sLog + run.err.Text(), sSignature, "the JWT signature");
}

const Kinds kDhKinds = {"Config", "Assign", "SSO", "Connect"};

INSTANTIATE_TEST_SUITE_P(
    Paths, JwtLogon,
    ::testing::Values(
        JwtCase{"TcpOneByteCapabilities", false, "{}", false, kDhKinds, ""},
        JwtCase{"TcpFourByteCapabilities", false, R"({"caps_form": "be4", "newcaps_form": "be4"})", false,
                kDhKinds, ""},
        // A bypass offer on plain TCP changes nothing: the JWT still goes encrypted.
        JwtCase{"TcpIgnoresTheBypassOffer", false, R"({"order": [2, 0, 1]})", true, kDhKinds, ""},
        JwtCase{"TlsWithoutBypassOffer", true, "{}", false, kDhKinds, ""},
        JwtCase{"TlsBypass", true, "{}", true, {"Config", "Assign", "Connect"}, ""},
        JwtCase{"TlsBypassNotConfirmed", true, R"({"confirm": false})", true, {"Config", "Assign"},
                "0xE300047F"}),
    [](const auto& info) { return std::string(info.param.sName); });

// The bypass follows the socket the logon goes over: offered on a TLS socket, it is withdrawn
// when the gateway's deadline moves the logon to a plain one, so the JWT goes encrypted there,
// also when the plain socket's configuration answer repeats no mechanism offer.
TEST(JwtLogonAfterReconnect, PlainSocketTakesBackTheBypass) {
  std::string sJwt = issuer().token({{"sub", "alice"}});
  Json jwt = {{"public_key", issuer().publicKeyPem()}};
  for (const Json& mechs : {Json::array({"JWT"}), Json::array()}) {
    SCOPED_TRACE(mechs.dump());
    Json first = {{"mech", "JWT"}, {"bypass", true}, {"jwt", jwt}, {"stop_after", "config"},
                  {"config_delay_ms", 20}};
    Json second = {{"mech", "JWT"}, {"mechs", mechs}, {"bypass", true}, {"jwt", jwt}, {"user", ""}, {"password", ""}};
    auto tlsServer = ProtocolServer::Start(logonScenario(first), true);
    ASSERT_NE(tlsServer, nullptr);
    ConParams p = params("JWT", false, "", "", "token=" + sJwt);
    p.M_uGatewayDeadline = 0;
    p.m_nSSLModeLevel = 1;
    p.M_bCop = false;
    LogonRun run(second, p, false, tlsServer->Connect());
    ASSERT_NE(run.server, nullptr);
    ASSERT_FALSE(run.err) << run.err.Text() << run.server->OtherOutput();
    EXPECT_TRUE(run.con->m_bLoggedOn);
    EXPECT_EQ(run.kinds(), (Kinds{"Config", "Assign", "SSO", "Connect"}));
    std::string sFirst = run.firstTokenBytes();
    ASSERT_FALSE(sFirst.empty());
    EXPECT_EQ(sFirst.find(sJwt.substr(0, sJwt.find('.'))), std::string::npos);
    EXPECT_THAT(run.server->Errors(), IsEmpty());
    EXPECT_TRUE(tlsServer->WaitDone());
    EXPECT_THAT(tlsServer->Errors(), IsEmpty());
  }
}

// ---- The mechanisms behind the negotiation, without Kerberos ----------------------------------

// QJNEGO selecting QJ2 (with and without key verification, at once or after an incomplete round)
// or LDAP; a server that rejects every candidate.
TEST(NegotiatedLogon, SelectsQj2OrLdapOrIsRejected) {
  struct Case {
    const char* sName;
    Json nego;
    Json extra;
    const char* sError;
    const char* sLogon;
  };
  const std::string sCreds = "\"alice\",\"Ld@p/Pw\"\"7-secret\"";
  const Case aCases[] = {
      {"QJ2", {{"choose", "QJ2"}}, Json::object(), "", sCreds.c_str()},
      {"QJ2 with key verification", {{"choose", "QJ2"}}, {{"qj2", {{"verify", true}}}}, "", sCreds.c_str()},
      {"QJ2 after an incomplete round", {{"choose", "QJ2"}, {"incomplete_round", true}}, Json::object(), "",
       sCreds.c_str()},
      {"LDAP", {{"choose", "LDAP"}}, {{"ldap", {{"principal", "\"alice@@Ld\\@p\\/Pw\"\"7-secret\""}}}}, "", ""},
      {"LDAP after an incomplete round", {{"choose", "LDAP"}, {"incomplete_round", true}}, Json::object(), "", ""},
      {"rejected", {{"choose", "QJ2"}, {"reject", true}}, Json::object(), "0xE3000414", ""},
      // A selection before the candidate's own exchange has ended completes nothing.
      {"QJ2 selected before its exchange ends", {{"choose", "QJ2"}, {"select_without_token", true}}, Json::object(),
       "0xE3000411", ""},
      {"LDAP selected before its exchange ends", {{"choose", "LDAP"}, {"select_without_token", true}}, Json::object(),
       "0xE3000411", ""},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.sName);
    Json args = {{"mech", "QJNEGO"}, {"mechs", {"QJNEGO", "QJ2", "LDAP"}}, {"user", "alice"},
                 {"password", kPassword}, {"nego", c.nego}};
    args.update(c.extra);
    LogonRun run(args, params("QJNEGO", false, "alice", kPassword), false);
    ASSERT_NE(run.server, nullptr);
    if (*c.sError != '\0') {
      EXPECT_THAT(run.err.Text(), HasSubstr(c.sError));
      EXPECT_EQ(run.kinds(), (Kinds{"Config", "Assign"}));
    } else {
      ASSERT_FALSE(run.err) << run.err.Text() << run.server->OtherOutput();
      EXPECT_TRUE(run.con->m_bLoggedOn);
      auto auth = run.server->WaitEvent("authenticated");
      ASSERT_TRUE(auth);
      const Json& init = (*auth)["learnt"]["nego"]["init"];
      EXPECT_EQ(init["state"], 2);
      EXPECT_TRUE(init["mechs"].contains("QJ2"));
      EXPECT_TRUE(init["mechs"].contains("LDAP"));
      expectConnect(*run.server, true, c.sLogon);
    }
    expectLogged(run.sLog, "QJNEGO Negotiation Log");
    EXPECT_THAT(run.server->Errors(), IsEmpty());
    expectPasswordNotLogged(run.sLog + run.err.Text());
  }
}

// ---- Kerberos against a real KDC ----------------------------------------------------------------

class Krb5Logon : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { s_pRealm = new kelvgss::test::Krb5Realm(); }
  static void TearDownTestSuite() {
    delete s_pRealm;
    s_pRealm = nullptr;
  }
  std::string userPrincipal() { return s_pRealm->user() + "@" + s_pRealm->realm(); }
  static kelvgss::test::Krb5Realm* s_pRealm;
};

kelvgss::test::Krb5Realm* Krb5Logon::s_pRealm = nullptr;

// Single sign-on from the credential cache: the host name comes from the reverse look-up of the
// server's address (the service KELVORIN/localhost), the server accepts the ticket, the logon
// data goes in its own token when the server asks for it, and the Connect is wrapped by the
// system library. Logon data that the server did not ask for fails the logon, and a password in
// the logon data is refused. No piece of the ticket shows in any log line.
TEST_F(Krb5Logon, SingleSignOnFromTheCredentialCache) {
  struct Case {
    const char* sName;
    bool bServerAsks;
    const char* sLogData;
    Kinds kinds;
    const char* sError;
  };
  const Case aCases[] = {
      {"plain", false, "", {"Config", "Assign", "Connect"}, ""},
      {"logon data", true, "user=user profile=night", {"Config", "Assign", "SSO", "Connect"}, ""},
      {"logon data not asked for", false, "profile=night", {"Config", "Assign"}, "0xE30002F9"},
      // A password belongs to another mechanism's logon data: refused before anything is sent.
      {"password in logon data", true, "user=user password=Krb-Secret9", {"Config"}, "[Kelvorin Security]"},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.sName);
    Json args = {{"mech", "KRB5"}, {"user", ""}, {"password", ""}, {"krb5", {{"logdata", c.bServerAsks}}}};
    LogonRun run(args, params("KRB5", false, "", "", c.sLogData), false);
    ASSERT_NE(run.server, nullptr);
    if (*c.sError == '\0') {
      ASSERT_FALSE(run.err) << run.err.Text() << run.server->OtherOutput();
      EXPECT_TRUE(run.con->m_bLoggedOn);
      auto auth = run.server->WaitEvent("authenticated");
      ASSERT_TRUE(auth);
      EXPECT_EQ((*auth)["learnt"]["initiator"], userPrincipal());
      if (c.bServerAsks) {
        EXPECT_THAT(std::string((*auth)["learnt"]["logdata"]), HasSubstr("profile=night"));
      }
      expectConnect(*run.server, true, "");
    } else {
      EXPECT_THAT(run.err.Text(), HasSubstr(c.sError));
    }
    expectLogged(run.sLog, "Using hostname localhost");
    EXPECT_EQ(run.kinds(), c.kinds);
    std::string sFirst = run.firstTokenBytes();
    EXPECT_THAT(run.server->Errors(), IsEmpty());
    expectNotLogged(run.sLog + run.err.Text(), "Krb-Secret9", "the password");
    if (c.kinds.size() == 1) continue;
    ASSERT_GT(sFirst.size(), 200u);
    // The Kerberos token runs from behind the 16-byte header to the 17-byte trailer; its middle
    // lies in the ticket's cipher text, its end in the authenticator's.
    std::string sKrb = sFirst.substr(16, sFirst.size() - 33);
    expectNotLogged(run.sLog + run.err.Text(), sKrb.substr(sKrb.size() / 2, 160), "the ticket");
    expectNotLogged(run.sLog + run.err.Text(), sKrb.substr(sKrb.size() - 100), "the authenticator");
  }
}

// QJNEGO without user, password or logon data offers the Kerberos candidate alone; the server
// selects it and the logon completes from the credential cache.
TEST_F(Krb5Logon, NegotiatedSingleSignOnOffersKerberosAlone) {
  Json args = {{"mech", "QJNEGO"}, {"mechs", {"QJNEGO", "QJ2", "LDAP", "KRB5"}}, {"user", ""},
               {"password", ""}, {"nego", {{"choose", "KRB5"}}}};
  LogonRun run(args, params("QJNEGO", false), false);
  ASSERT_NE(run.server, nullptr);
  ASSERT_FALSE(run.err) << run.err.Text() << run.server->OtherOutput();
  EXPECT_TRUE(run.con->m_bLoggedOn);
  auto auth = run.server->WaitEvent("authenticated");
  ASSERT_TRUE(auth);
  EXPECT_EQ((*auth)["learnt"]["initiator"], userPrincipal());
  const Json& init = (*auth)["learnt"]["nego"]["init"];
  ASSERT_EQ(init["mechs"].size(), 1u) << init.dump();
  EXPECT_TRUE(init["mechs"].contains("KRB5"));
  expectConnect(*run.server, true, "");
  EXPECT_EQ(run.kinds(), (Kinds{"Config", "Assign", "Connect"}));
  EXPECT_THAT(run.server->Errors(), IsEmpty());
  expectLogged(run.sLog, "QJNEGO Negotiation Log");
}

// A server that completes the negotiation with Kerberos selected but without the acceptor's
// reply would skip the client's check of that reply (mutual authentication): the logon fails.
// With the reply, as above, it succeeds.
TEST_F(Krb5Logon, NegotiatedKerberosNeedsTheAcceptorsReply) {
  Json args = {{"mech", "QJNEGO"}, {"mechs", {"QJNEGO", "QJ2", "LDAP", "KRB5"}}, {"user", ""},
               {"password", ""}, {"nego", {{"choose", "KRB5"}, {"select_without_token", true}}}};
  LogonRun run(args, params("QJNEGO", false), false);
  ASSERT_NE(run.server, nullptr);
  EXPECT_THAT(run.err.Text(), HasSubstr("0xE3000411"));
  EXPECT_FALSE(run.con->m_bLoggedOn);
  EXPECT_EQ(run.kinds(), (Kinds{"Config", "Assign"}));
  EXPECT_THAT(run.server->Errors(), IsEmpty());
}

}  // namespace
}  // namespace kelvorinsql
