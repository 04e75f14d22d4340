#include "logon/TokenCache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/StringUtil.h"
#include "core/ConParams.h"
#include "core/Config.h"
#include "kelvgss/Dezuvad.h"
#include "kelvgss/QjgssStatus.h"
#include "logon/SecUtil.h"
#include "platform/NetTestUtil.h"
#include "tests/kelvgss/CryptoTestUtil.h"
#include "tests/kelvgss/MechanismLogon.h"
#include "tests/kelvgss/Qj2Peer.h"
#include "tests/kelvgss/RecordingLogger.h"
#include "tests/logon/IdpPeers.h"
#include "tests/logon/LoggedTexts.h"

namespace kelvorinsql {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

std::string b64url(std::string_view s) {
  static constexpr char A[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < s.size(); i += 3) {
    unsigned n = (static_cast<unsigned char>(s[i]) << 16) | (static_cast<unsigned char>(s[i + 1]) << 8) |
                 static_cast<unsigned char>(s[i + 2]);
    out += {A[n >> 18], A[(n >> 12) & 63], A[(n >> 6) & 63], A[n & 63]};
  }
  if (s.size() - i == 1) {
    unsigned n = static_cast<unsigned char>(s[i]) << 16;
    out += {A[n >> 18], A[(n >> 12) & 63]};
  } else if (s.size() - i == 2) {
    unsigned n = (static_cast<unsigned char>(s[i]) << 16) | (static_cast<unsigned char>(s[i + 1]) << 8);
    out += {A[n >> 18], A[(n >> 12) & 63], A[(n >> 6) & 63]};
  }
  return out;
}

TEST(OIDCJson, MembersAreReadWithAParser) {
  ConParams params;
  kelvorinConnection con(params);
  struct Case {
    std::string_view sJSON, sKey;
    std::string_view sExpect;  // "!" + text: an error containing the text
  };
  const Case aStrings[] = {
      {R"({"token_endpoint": "https:\/\/idp.example\/token"})", "token_endpoint", "https://idp.example/token"},
      {R"({"a": {"access_token": "x"}, "access_token": "y"})", "access_token", "y"},
      {R"({"s": "q\"uote"})", "s", "q\"uote"},
      {"{\"k\"\t:\n \"v\"}", "k", "v"},
      {R"({"K": "v"})", "k", "!Failed to parse"},
      {R"({"k": 5})", "k", "!Failed to parse"},
      {R"({"k": ""})", "k", ""},
      {R"(not json "k": "v")", "k", "!Failed to parse"},
      {R"({"a.": "v", "ab": "w"})", "a.", "v"},
  };
  for (const Case& c : aStrings) {
    auto r = getStringFromJSON(con, c.sKey, c.sJSON, 0, "Failed to parse metadata JSON from Identity Provider");
    if (c.sExpect.starts_with("!")) {
      ASSERT_FALSE(r.ok()) << c.sJSON;
      EXPECT_THAT(r.err().Text(), HasSubstr(c.sExpect.substr(1)));
    } else {
      ASSERT_TRUE(r.ok()) << c.sJSON << r.err().Text();
      EXPECT_EQ(*r, c.sExpect) << c.sJSON;
    }
  }
  // Without an error text a missing member is empty, or the default for an integer.
  EXPECT_EQ(getStringFromJSON(con, "x", "{}", 0, "").value(), "");

  struct IntCase {
    std::string_view sJSON;
    std::int64_t nExpect;
    std::string_view sError;
  };
  const IntCase aInts[] = {
      {R"({"exp": 1767225600})", 1767225600, ""},
      {R"({"exp": "1767225600"})", -7, ""},
      {R"({"exp": 3.5})", 3, ""},
      {R"({"exp": -5})", -7, ""},
      {R"({"inner": {"exp": 9}})", -7, ""},
      {R"({"exp": 99999999999999999999})", 0, "JSON key exp has non-numeric value"},
      {R"({"exp": 9223372036854775807})", 9223372036854775807, ""},
  };
  for (const IntCase& c : aInts) {
    auto r = getIntFromJSON(con, "exp", c.sJSON, 0, "", -7);
    if (!c.sError.empty()) {
      ASSERT_FALSE(r.ok()) << c.sJSON;
      EXPECT_THAT(r.err().Text(), HasSubstr(c.sError));
    } else {
      ASSERT_TRUE(r.ok()) << c.sJSON;
      EXPECT_EQ(*r, c.nExpect) << c.sJSON;
    }
  }
}

TEST(OIDCForm, DecodingAndEncoding) {
  const std::pair<std::string_view, std::string_view> aDecode[] = {
      {"a+b%2Fc", "a b/c"}, {"50%", "50%"}, {"%zz", "%zz"}, {"%4", "%4"}, {"", ""}, {"%41%62", "Ab"}};
  for (const auto& [sIn, sOut] : aDecode) EXPECT_EQ(decodeURLParameter(sIn), sOut) << sIn;

  auto m = parseFormData("client_id=c%2F1&scope=a+b&x=y=z&novalue&client_id2=&x=last");
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"client_id", "c/1"}, {"scope", "a b"}, {"x", "last"},
                                                   {"client_id2", ""}}));
  EXPECT_TRUE(parseFormData("").empty());

  EXPECT_EQ(formEncode("aZ9-_.~ &/:%\xC3\xA9"), "aZ9-_.~+%26%2F%3A%25%C3%A9");
}

TEST(OIDCHttp, ErrorResponseTexts) {
  ConParams params;
  kelvorinConnection con(params);
  struct Case {
    std::int64_t nCode;
    std::string_view sReason, sBody, sError, sDetail;
  };
  const Case aCases[] = {
      {400, "Bad Request", R"({"error": "invalid_grant", "error_description": "wrong password"})", "invalid_grant",
       "code 400 wrong password from"},
      {401, "Unauthorized", R"({"Error": "invalid_client"})", "invalid_client", "code 401 invalid_client from"},
      {500, "Internal Server Error", R"({"error": "x", "error_description": "y"})", "",
       "code 500 Internal Server Error from"},
      {401, "", "not json", "", "code 401 from"},
  };
  for (const Case& c : aCases) {
    auto [sError, err] = parseHttpErrorResponse(con, "https://idp/t", c.nCode, c.sReason, c.sBody);
    EXPECT_EQ(sError, c.sError);
    EXPECT_THAT(err.Text(), HasSubstr("[Error 558] Received error response " + std::string(c.sDetail) +
                                      " URL https://idp/t"));
  }
}

TEST(OIDCHttp, SilentPeerEndsAtTheTimeLimitOrWithTheContext) {
  auto pListener = std::move(platform::TcpListener::Listen(0).value());
  std::string sURL = "http://" + pListener->Addr() + "/";
  std::vector<std::shared_ptr<platform::Socket>> apHeld;
  std::thread t([&] {
    for (int i = 0; i < 2; ++i) {
      auto c = pListener->Accept();
      if (c.ok()) apHeld.push_back(std::move(c.value()));
    }
  });
  ConParams params;
  HttpResult r = DoHttpRequest(params, "GET", sURL, {}, std::nullopt, HttpPurpose::General,
                               platform::Context::Background(), 200);
  EXPECT_TRUE(r.err);

  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  std::thread tCancel([c = cancel] {
    std::this_thread::sleep_for(100ms);
    c();
  });
  r = DoHttpRequest(params, "GET", sURL, {}, std::nullopt, HttpPurpose::General, ctx);
  tCancel.join();
  EXPECT_THAT(r.err.Text(), HasSubstr("context canceled"));
  t.join();
}

TEST(OIDCCache, KeysAndTokenParts) {
  auto key = [](std::string_view sUser, std::string_view sPassword, std::string_view sLogData) {
    return composeCacheKey("ROPC", "https://i/x", "c", "openid profile", "access_token", "email", sUser, sPassword,
                           sLogData);
  };
  EXPECT_EQ(key("Alice", "p&w", ""), "ROPC&https%3A%2F%2Fi%2Fx&c&openid+profile&access_token&email&alice&p%26w&");
  EXPECT_EQ(key("ALICE", "p&w", ""), key("alice", "p&w", ""));
  EXPECT_NE(key("alice", "p1", ""), key("alice", "p2", ""));
  EXPECT_NE(key("", "", "a=1"), key("", "", "a=2"));

  auto parts = getJWTHeaderAndPayload(b64url("{\"alg\":\"none\"}") + "." + b64url("{\"exp\":1}") + ".s");
  ASSERT_TRUE(parts.ok());
  EXPECT_EQ(parts->first, "{\"alg\":\"none\"}");
  EXPECT_EQ(parts->second, "{\"exp\":1}");
  EXPECT_EQ(getJWTHeaderAndPayload("a.b").value(), (std::pair<std::string, std::string>()));
  EXPECT_FALSE(getJWTHeaderAndPayload("YQ==.YQ.s").ok());
}

// Validations of the three flows: the first failing check of the table decides.
TEST(OIDCFlows, ValidationErrors) {
  struct Case {
    std::string sMech, sUser, sPassword, sLogData, sClientID, sScope, sOAuthScopes;
    std::string sExpect;  // empty: passes
  };
  const Case aCases[] = {
      {"CRED", "u", "p", "", "", "", "", "[Error 552] Do not specify user with logmech CRED"},
      {"CRED", "", "p", "", "", "", "", "[Error 553] Do not specify password with logmech CRED"},
      {"CRED", "", "", "x=1", "c", "", "", "[Error 554] Do not specify oidc_clientid with logmech CRED"},
      {"CRED", "", "", "x=1", "", "s", "", "[Error 554] Do not specify oidc_scope with logmech CRED"},
      {"CRED", "", "", "x=1", "", "", "a", "[Error 554] Do not specify oauth_scopes with logmech CRED"},
      {"CRED", "", "", "", "", "", "", "] Connection parameter logdata is required with logmech CRED"},
      {"CRED", "", "", "client_id=c", "", "", "", ""},
      {"SECRET", "", "", "s", "c", "openid", "", ""},
      {"SECRET", "", "", "s", "", "", "x", "[Error 554] Do not specify oauth_scopes with logmech SECRET"},
      {"SECRET", "", "", "", "", "", "", "] Connection parameter logdata is required with logmech SECRET"},
      {"ROPC", "", "", "", "", "", "", "] Connection parameter user is required with logmech ROPC"},
      {"ROPC", "u", "", "x", "", "", "", "] Connection parameter password is required with logmech ROPC"},
      {"ROPC", "u", "p", "x", "", "", "", "[Error 554] Do not specify logdata with logmech ROPC"},
      {"ROPC", "u", "p", "", "", "", "a|b", ""},
  };
  for (const Case& c : aCases) {
    ConParams params;
    params.M_sLogMech = c.sMech;
    params.M_sUserName = c.sUser;
    params.M_sPassword = c.sPassword;
    params.M_sLogData = c.sLogData;
    params.M_sOIDCClientID = c.sClientID;
    params.M_sOIDCScope = c.sScope;
    params.M_sOAuthScopes = c.sOAuthScopes;
    kelvorinConnection con(params);
    Error err = c.sMech == "CRED" ? validateClientCredFlow(con)
                : c.sMech == "SECRET" ? validateClientSecretFlow(con)
                                      : validatePasswordFlow(con);
    if (c.sExpect.empty()) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      EXPECT_THAT(err.Text(), HasSubstr(c.sExpect));
    }
  }
}

// The identity-provider step before any request: a database without a provider, and the rules
// that keep secrets off unprotected or database-chosen URLs.
TEST(OIDCFlows, RefusedBeforeAnyRequest) {
  struct Case {
    std::string sHost, sMetadata, sGtwURL, sGtwClientID, sOIDCSSLMode;
    int nLevel;
    std::string sExpect;
  };
  const Case aCases[] = {
      {"db", "", "", "c", "", 3, "[Error 556] This database does not support logmech ROPC"},
      {"db", "", "https://idp", "", "", 3, "[Error 556] This database does not support logmech ROPC"},
      {"db", "", "https://idp", "c", "", 3, "identity provider URL from the database is not trusted"},
      {"-none", "http://127.0.0.1:1/", "", "", "", 3, "Credentials are sent only over https, not to URL http://"},
      // The metadata URL: trailing slashes go, the discovery suffix is added unless present in any
      // case (a closed port makes the request fail with the URL in its text).
      {"-none", "https://127.0.0.1:1/a//", "", "", "", 3,
       "HTTP request failed for https://127.0.0.1:1/a/.well-known/openid-configuration\n"},
      {"-none", "https://127.0.0.1:1/a/.Well-Known/OpenID-Configuration//", "", "", "", 3,
       "HTTP request failed for https://127.0.0.1:1/a/.Well-Known/OpenID-Configuration\n"},
  };
  for (const Case& c : aCases) {
    ConParams params;
    params.M_sLogMech = "ROPC";
    params.M_sUserName = "alice";
    params.M_sPassword = "pw";
    params.M_sHostName = c.sHost;
    params.M_sOIDCMetadata = c.sMetadata;
    params.m_nOIDCSSLModeLevel = c.nLevel;
    kelvorinConnection con(params);
    auto gtw = std::make_shared<gtwConfig>();
    gtw->M_sIdentityProviderURL = c.sGtwURL;
    gtw->M_sIdentityProviderClientID = c.sGtwClientID;
    con.m_gtwConfig = gtw;
    EXPECT_THAT(con.doAllNeededOIDCFlows().Text(), HasSubstr(c.sExpect));
    EXPECT_EQ(con.m_sLogMechForQJGSS, "");
  }
}

// ---- Against a provider ----

class IdpPeer {
 public:
  IdpPeer() : m_child({KV_PYTHON, std::string(KV_SOURCE_DIR) + "/tests/logon/idp_peer.py"}) {
    static const RE2 re("PORT ([0-9]+)");
    if (auto s = m_child.waitFor(re)) m_sBase = "https://127.0.0.1:" + *s;
  }
  const std::string& base() const { return m_sBase; }
  nlohmann::json takeLog() {
    ConParams params;
    HttpResult r = DoHttpRequest(params, "GET", m_sBase + "/_log", {}, std::nullopt);
    if (r.err) return nullptr;
    return nlohmann::json::parse(r.pResponse->M_abyBody.begin(), r.pResponse->M_abyBody.end());
  }
  void configure(const nlohmann::json& j) {
    ConParams params;
    std::string s = j.dump();
    DoHttpRequest(params, "POST", m_sBase + "/_config", {}, std::vector<std::uint8_t>(s.begin(), s.end()));
  }

 private:
  nettest::Child m_child;
  std::string m_sBase;
};

class OIDCProvider : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(m_peer.base().empty()) << "the provider did not start";
    clearOIDCCachesForTesting();
  }
  void TearDown() override {
    shiftOIDCClockForTesting(-m_nShiftMs);
    clearOIDCCachesForTesting();
  }
  void shift(std::int64_t nSecs) {
    shiftOIDCClockForTesting(nSecs * 1000);
    m_nShiftMs += nSecs * 1000;
  }
  ConParams params(std::string_view sMech) const {
    ConParams p;
    p.M_sHostName = "-none";
    p.M_sLogMech = sMech;
    p.M_sOIDCMetadata = m_peer.base() + "/";
    if (sMech == "ROPC") {
      p.M_sUserName = "alice@example.com";
      p.M_sPassword = "pa&ss word";
      p.M_sOIDCClientID = "client1";
    } else if (sMech == "SECRET") {
      p.M_sOIDCClientID = "client1";
      p.M_sLogData = "secret1";
    } else {
      p.M_sLogData = "grant_type=client_credentials&client_id=client1&client_secret=secret1&scope=api";
    }
    return p;
  }
  // Logs on one connection's identity-provider step; its result and the connection.
  struct Logon {
    std::unique_ptr<kelvorinConnection> con;
    Error err;
  };
  Logon logon(const ConParams& p) {
    Logon l{std::make_unique<kelvorinConnection>(p), Error()};
    l.err = l.con->doAllNeededOIDCFlows();
    return l;
  }
  static std::string tokenOf(const kelvorinConnection& con) {
    return con.m_sLogDataForQJGSS.starts_with("token=") ? con.m_sLogDataForQJGSS.substr(6) : std::string();
  }

  IdpPeer m_peer;
  std::int64_t m_nShiftMs = 0;
};

TEST_F(OIDCProvider, EachFlowSendsItsRequestAndTurnsTheLogonIntoJWT) {
  struct Case {
    std::string sMech;
    std::string sHeader;  // a line the token request must carry
    std::string sBody;
  };
  const Case aCases[] = {
      {"ROPC", "Content-Type: application/x-www-form-urlencoded",
       "grant_type=password&client_id=client1&scope=openid&username=alice%40example.com&password=pa%26ss+word"},
      {"SECRET", "Authorization: Basic Y2xpZW50MTpzZWNyZXQx",
       "grant_type=client_credentials&scope=openid"},
      {"CRED", "Content-Length: 79",
       "grant_type=client_credentials&client_id=client1&client_secret=secret1&scope=api"},
  };
  for (const Case& c : aCases) {
    Logon l = logon(params(c.sMech));
    ASSERT_FALSE(l.err) << c.sMech << ": " << l.err.Text();
    const kelvorinConnection& con = *l.con;
    EXPECT_EQ(con.m_sLogMechForQJGSS, "JWT");
    EXPECT_EQ(std::count(con.m_sLogDataForQJGSS.begin(), con.m_sLogDataForQJGSS.end(), '.'), 2);
    EXPECT_TRUE(con.m_bNoTransmitCredentials);
    EXPECT_EQ(con.m_extra.m_sTokenCacheStatus, "M");
    EXPECT_EQ(con.m_extra.m_sRefreshTokenAvail, "Y");
    EXPECT_EQ(con.m_extra.m_sOIDCMetadataURL, m_peer.base() + "/.well-known/openid-configuration");
    EXPECT_EQ(con.m_extra.m_sIdpProtocol.substr(0, 4), "TLSv");
    nlohmann::json log = m_peer.takeLog();
    ASSERT_EQ(log["requests"].size(), 1u) << c.sMech;
    std::string sHead = log["requests"][0]["head"];
    EXPECT_THAT(sHead, HasSubstr("POST /token HTTP/1.0\r\n"));
    EXPECT_THAT(sHead, HasSubstr(c.sHeader + "\r\n"));
    EXPECT_EQ(log["requests"][0]["body"], c.sBody);
    if (c.sMech == "ROPC") {
      EXPECT_EQ(con.m_extra.m_sOIDCTokenKind, "access_token email Alice@example.com");
    }
  }
}

TEST_F(OIDCProvider, ProviderRefusalsAndMissingMembers) {
  {
    ConParams p = params("ROPC");
    p.M_sPassword = "wrong";
    Logon l = logon(p);
    EXPECT_THAT(l.err.Text(), HasSubstr("[Error 567] Failed to obtain token from Identity Provider"));
    EXPECT_THAT(l.err.Text(), HasSubstr("[Error 558] Received error response code 400 wrong user or password"));
    EXPECT_EQ(l.con->m_sLogMechForQJGSS, "");
  }
  {
    ConParams p = params("SECRET");
    p.M_sLogData = "wrong";
    Logon l = logon(p);
    EXPECT_THAT(l.err.Text(), HasSubstr("code 401 client authentication failed"));
  }
  {
    ConParams p = params("ROPC");
    p.M_sOIDCToken = "id_token";
    EXPECT_THAT(logon(p).err.Text(), HasSubstr("[Error 568] Missing id_token in response from Identity Provider"));
    p = params("ROPC");
    p.M_sOIDCClaim = "upn";
    EXPECT_THAT(logon(p).err.Text(), HasSubstr("[Error 568] Missing upn in response from Identity Provider"));
  }
  {
    ConParams p = params("ROPC");
    p.M_sOIDCMetadata = "https://127.0.0.1:1/";
    EXPECT_THAT(logon(p).err.Text(), HasSubstr("[Error 566] Failed to obtain metadata from Identity Provider"));
  }
  m_peer.takeLog();
}

TEST_F(OIDCProvider, CacheStatusesWithAMovingClock) {
  ConParams p = params("ROPC");
  auto status = [&](const ConParams& pp) {
    Logon l = logon(pp);
    EXPECT_FALSE(l.err) << l.err.Text();
    return std::make_tuple(l.con->m_extra.m_sTokenCacheStatus, l.con->m_extra.m_sTokenReuseCount, tokenOf(*l.con));
  };
  auto [s1, n1, t1] = status(p);
  EXPECT_EQ(s1, "M");
  auto [s2, n2, t2] = status(p);
  EXPECT_EQ(s2, "H");
  EXPECT_EQ(n2, "1");
  EXPECT_EQ(t2, t1);
  // The token is stored under its claim value (Alice@...); a user name that differs only in case
  // finds it.
  ConParams pUpper = p;
  pUpper.M_sUserName = "ALICE@EXAMPLE.COM";
  auto [sU, nU, tU] = status(pUpper);
  EXPECT_EQ(sU, "H");
  EXPECT_EQ(nU, "2");
  // 15 % of 3600 s before the expiry the token counts as expired; the refresh gives a new one.
  shift(3600 - 540 - 5);
  EXPECT_EQ(std::get<0>(status(p)), "H");
  shift(10);
  auto [s3, n3, t3] = status(p);
  EXPECT_EQ(s3, "R");
  EXPECT_NE(t3, t1);
  nlohmann::json log = m_peer.takeLog();
  std::string sLast = log["requests"].back()["body"];
  EXPECT_TRUE(sLast.starts_with("grant_type=refresh_token&refresh_token=rt-")) << sLast;
  EXPECT_THAT(sLast, Not(HasSubstr("client_secret")));

  // A refresh answered 401 is treated like 400: status F and the grant flow runs.
  m_peer.configure({{"refresh", "401"}});
  shift(4000);
  Logon lF = logon(p);
  ASSERT_FALSE(lF.err) << lF.err.Text();
  EXPECT_EQ(lF.con->m_extra.m_sTokenCacheStatus, "F");
  EXPECT_FALSE(tokenOf(*lF.con).empty());
  m_peer.configure({{"refresh", "ok"}});

  // Refresh turned off: D; cache turned off: O with the reuse count 0.
  shift(4000);
  ConParams pNoRefresh = p;
  pNoRefresh.M_bOIDCRefresh = false;
  EXPECT_EQ(std::get<0>(status(pNoRefresh)), "D");
  ConParams pOff = p;
  pOff.M_uOIDCCacheSize = 0;
  auto [sO, nO, tO] = status(pOff);
  EXPECT_EQ(sO, "O");
  EXPECT_EQ(nO, "0");
  EXPECT_FALSE(tO.empty());

  // A token without expiry is expired at the next lookup: X without a refresh token, D with one
  // and refresh turned off.
  m_peer.configure({{"exp", false}, {"refresh_token", false}});
  ConParams pNoExp = params("SECRET");
  EXPECT_EQ(std::get<0>(status(pNoExp)), "M");
  EXPECT_EQ(std::get<0>(status(pNoExp)), "X");
  m_peer.configure({{"refresh_token", true}});
  pNoExp.M_sOIDCScope = "other";
  EXPECT_EQ(std::get<0>(status(pNoExp)), "M");
  pNoExp.M_bOIDCRefresh = false;
  EXPECT_EQ(std::get<0>(status(pNoExp)), "D");
  m_peer.configure({{"exp", true}});
}

TEST_F(OIDCProvider, EvictionMetadataCacheScopesAndFinders) {
  // LRU at oidc_cache_size: the entry touched least recently leaves.
  ConParams p1 = params("SECRET"), p2 = params("SECRET"), p3 = params("SECRET");
  p1.M_uOIDCCacheSize = p2.M_uOIDCCacheSize = p3.M_uOIDCCacheSize = 2;
  p1.M_sOIDCScope = "s1";
  p2.M_sOIDCScope = "s2";
  p3.M_sOIDCScope = "s3";
  for (ConParams* pp : {&p1, &p2}) ASSERT_FALSE(logon(*pp).err);
  shift(1);
  EXPECT_EQ(logon(p1).con->m_extra.m_sTokenCacheStatus, "H");  // s1 now newer than s2
  shift(1);
  ASSERT_FALSE(logon(p3).err);
  EXPECT_EQ(tokenCacheSizeForTesting(), 2u);
  EXPECT_EQ(logon(p1).con->m_extra.m_sTokenCacheStatus, "H");
  EXPECT_EQ(logon(p2).con->m_extra.m_sTokenCacheStatus, "M");

  // The metadata document was fetched once; a zero lifetime fetches it again each time.
  EXPECT_EQ(m_peer.takeLog()["metadata_gets"], 1);
  ConParams pNoMd = params("SECRET");
  pNoMd.M_uOIDCMetadataCache = 0;
  pNoMd.M_sOIDCScope = "s4";
  ASSERT_FALSE(logon(pNoMd).err);
  pNoMd.M_sOIDCScope = "s5";
  ASSERT_FALSE(logon(pNoMd).err);
  EXPECT_EQ(m_peer.takeLog()["metadata_gets"], 2);

  // oauth_scopes: one token per scope in order; finders by oauth_level.
  struct Case {
    std::uint32_t nLevel;
    bool bTokenMode;
    std::vector<std::string> asFinderScopes;
  };
  const Case aCases[] = {
      {0, false, {}},
      {1, false, {"openid"}},
      {2, false, {"api.read", "api.write"}},
      {0, true, {"openid", "api.read", "api.write"}},
  };
  for (const Case& c : aCases) {
    ConParams p = params("ROPC");
    p.M_sOAuthScopes = "api.read||api.write";
    p.M_uOAuthLevel = c.nLevel;
    p.M_bTokenMode = c.bTokenMode;
    Logon l = logon(p);
    ASSERT_FALSE(l.err) << l.err.Text();
    EXPECT_EQ(l.con->m_extra.m_sOAuthScopes, "api.read|api.write");
    EXPECT_EQ(l.con->m_extra.m_sOAuthRefreshAvail.size(), 2u);
    EXPECT_EQ(l.con->m_extra.m_sLogonOIDCScope, "openid");
    std::vector<std::string> asScopes;
    for (const std::string& s : l.con->m_setTokenFinders->ToSlice()) {
      std::vector<std::string> f;
      std::size_t i = 0;
      for (std::size_t j; (j = s.find('\x1F', i)) != std::string::npos; i = j + 1) f.push_back(s.substr(i, j - i));
      f.push_back(s.substr(i));
      ASSERT_EQ(f.size(), 6u);
      asScopes.push_back(f[4]);
      // A finder gives the same token again, from the cache.
      auto r = findToken(*l.con, s, platform::Context::Background());
      ASSERT_TRUE(r.ok()) << r.err().Text();
      ASSERT_EQ(r->size(), 2u);
      EXPECT_EQ((*r)[0], f[4]);
    }
    EXPECT_EQ(asScopes, c.asFinderScopes) << c.nLevel;
  }
  EXPECT_FALSE(findToken(*logon(params("ROPC")).con, "a\x1F" "b", platform::Context::Background()).ok());
  m_peer.takeLog();
}

TEST_F(OIDCProvider, SecretsStayOutOfTheLog) {
  ConParams p = params("ROPC");
  p.M_uLog = 0xF;  // trace, debug, dump, timing
  std::string sLog;
  {
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    Logon l = logon(p);
    logon(p);  // a cache hit
    sLog = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    ASSERT_FALSE(l.err) << l.err.Text();
    std::string sToken = tokenOf(*l.con);
    EXPECT_NE(sLog.find("getCacheEntry: OIDC token cache hit with valid access_token reused once for user "
                        "alice@example.com scope openid"),
              std::string::npos);
    for (std::string_view sSecret : {std::string_view("pa%26ss+word"), std::string_view("pa&ss word"),
                                     std::string_view(sToken), std::string_view("rt-")}) {
      EXPECT_EQ(sLog.find(sSecret), std::string::npos) << sSecret;
    }
  }
  m_peer.takeLog();
}

// Every mechanism sends something only the provider may read (a code with its verifier, a
// device code, a refresh token, or a credential): http metadata is refused before anything is
// fetched, and so is a provider URL that the database alone names unless its certificate is
// checked in full. The URL's password shows nowhere.
TEST(OIDCFlows, CodesDeviceCodesAndRefreshTokensTravelOnlyOverHttps) {
  struct Case {
    std::string sMech, sHost, sMetadata, sGtwURL;
    std::string sExpect;
  };
  const Case aCases[] = {
      {"CODE", "-none", "http://kv:Url-Pw9@127.0.0.1:1/", "",
       "Credentials are sent only over https, not to URL http://kv:"},
      {"BROWSER", "-none", "http://kv:Url-Pw9@127.0.0.1:1/", "",
       "Credentials are sent only over https, not to URL http://kv:"},
      {"CODE", "db", "", "https://kv:Url-Pw9@idp/", "identity provider URL from the database is not trusted"},
      {"BROWSER", "db", "", "https://kv:Url-Pw9@idp/", "identity provider URL from the database is not trusted"},
  };
  for (const Case& c : aCases) {
    ConParams params;
    params.M_sLogMech = c.sMech;
    params.M_sBrowser = "/no/such/browser PLACEHOLDER";
    params.M_sHostName = c.sHost;
    params.M_sOIDCMetadata = c.sMetadata;
    params.m_nOIDCSSLModeLevel = 2;
    params.M_uLog = LOG_DEBUG;
    kelvorinConnection con(params);
    auto gtw = std::make_shared<gtwConfig>();
    gtw->M_sIdentityProviderURL = c.sGtwURL;
    gtw->M_sIdentityProviderClientID = "c";
    con.m_gtwConfig = gtw;
    testing::internal::CaptureStdout();
    Error err = con.doAllNeededOIDCFlows();
    const std::string sLog = testing::internal::GetCapturedStdout();
    EXPECT_THAT(err.Text(), HasSubstr(c.sExpect)) << c.sMech;
    EXPECT_THAT(sLog + err.Text(), Not(HasSubstr("Url-Pw9"))) << c.sMech;
  }

  // An expired token whose refresh token would go to an http provider is not refreshed there.
  clearOIDCCachesForTesting();
  ConParams params;
  params.M_sLogMech = "BROWSER";
  kelvorinConnection con(params);
  OIDCRun run{con, platform::Context::Background()};
  const OIDCRequest req{"", "", "http://127.0.0.1:1/.well-known/openid-configuration", "c", "openid", false};
  const std::string sToken = b64url(R"({"alg":"none"})") + "." + b64url(R"({"exp":1000})") + ".sig";
  CacheContext cc;
  ASSERT_FALSE(putCacheEntry(run, req, "http://127.0.0.1:1/token",
                             R"({"access_token": ")" + sToken + R"(", "refresh_token": "rt-1"})", cc));
  Error err = getCacheEntry(run, req, cc);
  EXPECT_THAT(err.Text(), HasSubstr("Credentials are sent only over https, not to URL http://127.0.0.1:1/"));
  clearOIDCCachesForTesting();
}

// A document that a connection fetched without checking the provider's certificate is not used
// by a connection that checks in full: that one fetches for itself, fails on the self-signed
// certificate with 566, and posts nothing.
TEST_F(OIDCProvider, MetadataFetchedUncheckedServesNoStricterConnection) {
  ConParams pAllow = params("ROPC");
  pAllow.m_nOIDCSSLModeLevel = 2;
  ASSERT_FALSE(logon(pAllow).err);
  EXPECT_EQ(m_peer.takeLog()["requests"].size(), 1u);
  ConParams pFull = pAllow;
  pFull.m_nOIDCSSLModeLevel = 6;
  pFull.M_sOIDCScope = "another";  // not in the token cache
  EXPECT_THAT(logon(pFull).err.Text(), HasSubstr("[Error 566] Failed to obtain metadata from Identity Provider"));
  EXPECT_EQ(m_peer.takeLog()["requests"].size(), 0u);
}

// A token serves only connections that check its provider as the one that obtained it did: one
// that checks in full looks for its own token (and, against the self-signed provider, fails
// before posting anything), and one that trusts other authorities obtains its own.
TEST_F(OIDCProvider, TokensServeOnlyConnectionsWithTheSameTLSSettings) {
  nettest::TempDir dir;
  std::optional<nettest::TestCerts> certs = nettest::makeTestCerts(dir, "ec");
  ASSERT_TRUE(certs);
  ConParams pAllow = params("ROPC");
  pAllow.m_nOIDCSSLModeLevel = 2;
  ASSERT_FALSE(logon(pAllow).err);
  m_peer.takeLog();
  struct Case {
    const char* pcName;
    int nLevel;
    std::string sCAFile;
    const char* pcStatus;  // the token cache status, or the error
    std::size_t nPosts;
  };
  const Case aCases[] = {
      {"same settings", 2, "", "H", 0},
      {"checked in full", 6, "", "[Error 566] Failed to obtain metadata from Identity Provider", 0},
      {"other authorities", 2, certs->sCaCert, "M", 1},
  };
  for (const Case& c : aCases) {
    ConParams p = pAllow;
    p.m_nOIDCSSLModeLevel = c.nLevel;
    p.M_sSSLCAFile = c.sCAFile;
    Logon l = logon(p);
    if (std::string_view(c.pcStatus).size() == 1) {
      ASSERT_FALSE(l.err) << c.pcName << ": " << l.err.Text();
      EXPECT_EQ(l.con->m_extra.m_sTokenCacheStatus, c.pcStatus) << c.pcName;
    } else {
      EXPECT_THAT(l.err.Text(), HasSubstr(c.pcStatus)) << c.pcName;
    }
    EXPECT_EQ(m_peer.takeLog()["requests"].size(), c.nPosts) << c.pcName;
  }
}

// Without oidc_sslmode every flow checks the provider in full: each sends a secret (a password,
// an authorization code with its verifier, a device code), so against the self-signed provider
// each is refused before it posts anything or starts a browser. oidc_sslmode ALLOW keeps them
// going.
TEST_F(OIDCProvider, EveryFlowChecksTheProviderInFullByDefault) {
  nettest::TempDir dir;
  m_peer.configure({{"metadata_extra", {{"authorization_endpoint", m_peer.base() + "/authorize"}}}});
  const std::string sSeen = dir.file("browser-seen.json");
  struct Case {
    const char* pcMech;
    nlohmann::json jMore;
    const char* pcAllowed;  // what the logon gives with oidc_sslmode ALLOW: "" for success
  };
  const Case aCases[] = {
      {"ROPC", {{"user", "alice@example.com"}, {"password", "pa&ss word"}}, ""},
      {"CODE", {{"code_append_file", dir.file("prompt.txt")}}, ""},
      // The fake browser answers the listener with the provider's refusal.
      {"BROWSER",
       {{"browser", catV(KV_PYTHON, " ", KV_SOURCE_DIR, "/tests/logon/fake_browser.py error ", sSeen, " - PLACEHOLDER")},
        {"browser_timeout", "60"}},
       "HttpServer received access_denied error User said no"},
  };
  for (const Case& c : aCases) {
    for (const char* pcSSLMode : {"", "ALLOW"}) {
      SCOPED_TRACE(catV(c.pcMech, " oidc_sslmode=", pcSSLMode));
      clearOIDCCachesForTesting();
      std::filesystem::remove(sSeen);
      nlohmann::json j = {{"host", "db"}, {"logmech", c.pcMech}, {"oidc_metadata", m_peer.base() + "/"},
                          {"oidc_clientid", "client1"}};
      j.update(c.jMore);
      if (*pcSSLMode != '\0') j["oidc_sslmode"] = pcSSLMode;
      auto parsed = ParseConParams(j.dump());
      ASSERT_TRUE(parsed.ok()) << parsed.err().Text();
      kelvorinConnection con(*parsed);
      auto gtw = std::make_shared<gtwConfig>();
      gtw->M_sIdentityProviderURL = m_peer.base();
      gtw->M_sIdentityProviderClientID = "client1";
      con.m_gtwConfig = gtw;
      Error err = con.doAllNeededOIDCFlows();
      if (*pcSSLMode == '\0') {
        EXPECT_EQ(con.m_params.m_nOIDCSSLModeLevel, 6);
        EXPECT_THAT(err.Text(), HasSubstr("[Error 566] Failed to obtain metadata from Identity Provider"));
        EXPECT_EQ(m_peer.takeLog()["requests"].size(), 0u);
        EXPECT_FALSE(std::filesystem::exists(sSeen));
      } else if (*c.pcAllowed == '\0') {
        EXPECT_FALSE(err) << err.Text();
        EXPECT_GE(m_peer.takeLog()["requests"].size(), 1u);
      } else {
        EXPECT_THAT(err.Text(), HasSubstr(c.pcAllowed));
      }
    }
  }
  m_peer.configure({{"metadata_extra", nlohmann::json::object()}});
  m_peer.takeLog();
}

// A response body beyond 1 MiB fails the exchange with an error that names the limit, and
// nothing of it is cached: the next logon fetches the document again.
TEST_F(OIDCProvider, ResponseBodiesHaveALimit) {
  m_peer.configure({{"metadata_pad", 5 << 20}});
  Error err = logon(params("ROPC")).err;
  EXPECT_THAT(err.Text(), HasSubstr("[Error 566] Failed to obtain metadata from Identity Provider"));
  EXPECT_THAT(err.Text(), HasSubstr("is larger than 1048576 bytes"));
  m_peer.configure({{"metadata_pad", 0}});
  EXPECT_FALSE(logon(params("ROPC")).err);
  EXPECT_EQ(m_peer.takeLog()["metadata_gets"], 2);
}

// A number beyond the range of a double (1e999) in a metadata document, a device authorization
// response or a JWK file is a parse error of that document, never an exception.
TEST_F(OIDCProvider, NumbersBeyondADoubleAreParseErrors) {
  struct Case {
    std::string sMech;
    nlohmann::json jConfig;
    std::string sExpect;
  };
  const Case aCases[] = {
      {"CODE", {{"metadata_raw", R"("x": 1e999)"}}, "Failed to parse metadata JSON from Identity Provider"},
      {"BROWSER", {{"metadata_raw", R"("x": 1e999)"}}, "Failed to parse metadata JSON from Identity Provider"},
      {"ROPC", {{"metadata_raw", R"("x": 1e999)"}}, "Failed to parse metadata JSON from Identity Provider"},
      {"CODE", {{"device_raw", R"({"device_code": "d", "interval": 1e999})"}},
       "Failed to parse Device Authorization Response from Identity Provider"},
  };
  for (const Case& c : aCases) {
    clearOIDCCachesForTesting();
    m_peer.configure({{"metadata_raw", ""}, {"device_raw", R"({"device_code": "d", "interval": 1})"}});
    m_peer.configure(c.jConfig);
    ConParams p = params(c.sMech);
    if (c.sMech != "ROPC") {
      p.M_sLogData.clear();
      p.M_sBrowser = "/no/such/browser PLACEHOLDER";
    }
    EXPECT_THAT(logon(p).err.Text(), HasSubstr(c.sExpect)) << c.sMech << " " << c.jConfig;
  }
  m_peer.configure({{"metadata_raw", ""}});
  nettest::TempDir dir;
  nettest::writeFile(dir.file("key.jwk"), R"({"kty": "RSA", "n": "AQAB", "e": "AQAB", "x": 1e999})");
  ConParams p;
  kelvorinConnection con(p);
  auto key = loadPrivateKeyFromJWKFile(con, "RSA", dir.file("key.jwk"));
  ASSERT_FALSE(key.ok());
  EXPECT_THAT(key.err().Text(), HasSubstr("Unable to parse JWK file " + dir.file("key.jwk")));
  EXPECT_THAT(key.err().Text(), HasSubstr("a number beyond the range of a double"));
  m_peer.takeLog();
}

// The provider's device-code numbers are clamped before they become clock durations: the
// largest interval waits five minutes per poll (here ended by the logon's context), and the
// largest lifetime keeps the polling going instead of failing at once.
TEST_F(OIDCProvider, DeviceCodeTimesAreClamped) {
  nettest::TempDir dir;
  ConParams p = params("CODE");
  p.M_sLogData.clear();
  p.M_sCodeAppendFile = dir.file("prompt.txt");
  p.M_uLog = LOG_TIMING;
  m_peer.configure({{"device_raw", R"({"device_code": "d", "user_code": "U", "interval": 9223372036854775807})"}});
  {
    kelvorinConnection con(p);
    auto [ctx, cancel] = platform::WithTimeout(platform::Context::Background(), 2s);
    testing::internal::CaptureStdout();
    Error err = con.doAllNeededOIDCFlows(&ctx);
    const std::string sLog = testing::internal::GetCapturedStdout();
    cancel();
    EXPECT_THAT(err.Text(), HasSubstr("Failed to obtain token from Identity Provider"));
    EXPECT_THAT(sLog, HasSubstr("Sleeping for 300000 ms"));
    EXPECT_EQ(m_peer.takeLog()["requests"].size(), 1u);  // the device authorization, no poll
  }
  m_peer.configure(
      {{"device_raw", R"({"device_code": "d", "user_code": "U", "interval": 1, "expires_in": 9223372036854775807})"}});
  Logon l = logon(p);
  EXPECT_FALSE(l.err) << l.err.Text();
  EXPECT_EQ(m_peer.takeLog()["requests"].size(), 2u);  // the device authorization and one poll
  m_peer.configure({{"device_raw", R"({"device_code": "d", "interval": 1})"}});
}

// A token whose exp is the largest 64-bit value stays valid in the cache: its early-refresh
// amount is worked out without overflow.
TEST_F(OIDCProvider, ExpiryAtTheEndOfTimeDoesNotOverflow) {
  m_peer.configure({{"exp", false}, {"exp_value", "9223372036854775807"}});
  ConParams p = params("ROPC");
  p.M_uLog = LOG_DEBUG;
  ASSERT_FALSE(logon(p).err);
  testing::internal::CaptureStdout();
  Logon l = logon(p);
  const std::string sLog = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(l.err) << l.err.Text();
  EXPECT_EQ(l.con->m_extra.m_sTokenCacheStatus, "H");
  EXPECT_THAT(sLog, HasSubstr(" bValid=true "));
  m_peer.takeLog();
}

// At the highest log level a token under a member name of the connection's choosing and every
// value of a client-credentials form but grant_type, client_id and scope stay out of the log; so
// do tokens and refresh tokens whose member names the provider writes with \u escapes, which the
// driver reads like any other name.
TEST_F(OIDCProvider, TokensUnderAnyMemberNameAndFormSecretsStayOutOfTheLog) {
  nettest::TempDir dir;
  for (bool bEscaped : {false, true}) {
    for (const char* pcMember : {"jwt", "access_token"}) {
      if (!bEscaped && std::string_view(pcMember) == "access_token") continue;
      m_peer.configure({{"token_member", pcMember}, {"escape_names", bEscaped}});
      for (const char* pcMech : {"ROPC", "CRED", "CODE"}) {
        SCOPED_TRACE(catV(pcMech, " ", pcMember, bEscaped ? " escaped" : ""));
        clearOIDCCachesForTesting();
        ConParams p = params(pcMech);
        p.M_sOIDCToken = pcMember;
        p.M_uLog = 0xF;
        if (std::string_view(pcMech) == "CRED") p.M_sLogData += "&api_key=K-7fz";
        if (std::string_view(pcMech) == "CODE") {
          p.M_sLogData.clear();
          p.M_sCodeAppendFile = dir.file("prompt.txt");
        }
        testing::internal::CaptureStdout();
        Logon l = logon(p);
        const std::string sLog = testing::internal::GetCapturedStdout();
        ASSERT_FALSE(l.err) << l.err.Text();
        const std::string sToken = tokenOf(*l.con);
        const std::string sPayload =
            sToken.substr(sToken.find('.') + 1, sToken.rfind('.') - sToken.find('.') - 1);
        ASSERT_FALSE(sPayload.empty());
        std::string sShown;
        for (const std::string& sText : kvtest::loggedTexts(sLog)) {
          EXPECT_EQ(sText.find(sPayload), std::string::npos);
          for (const char* pcSecret : {"K-7fz", "secret1", "dc-7Secret", "\"rt-"}) {
            EXPECT_EQ(sText.find(pcSecret), std::string::npos) << pcSecret;
          }
          sShown += sText;
        }
        if (std::string_view(pcMech) == "CRED") {
          EXPECT_THAT(sShown, HasSubstr("grant_type=client_credentials&client_id=client1&client_secret=********"
                                        "&scope=api&api_key=********"));
        }
      }
    }
  }
  m_peer.configure({{"token_member", "access_token"}, {"escape_names", false}});
  m_peer.takeLog();
}

}  // namespace
}  // namespace kelvorinsql

namespace kelvorinsql {
namespace {

// The providers from the npm registry (tests/logon/idp): oidc-provider for the client-credentials
// logons, oauth2-mock-server for the password grant; both over https with a certificate from a
// test authority, so the provider's certificate is checked in full.
class RealProviders : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { s_pPeers = std::make_unique<test::IdpPeers>(); }
  static void TearDownTestSuite() { s_pPeers.reset(); }
  void SetUp() override {
    ASSERT_TRUE(s_pPeers->ok()) << "the providers did not start (npm ci --prefix tests/logon/idp): "
                                << s_pPeers->seen();
    clearOIDCCachesForTesting();
  }
  void TearDown() override {
    shiftOIDCClockForTesting(-m_nShiftMs);
    clearOIDCCachesForTesting();
  }
  static ConParams params(std::string_view sMech) {
    ConParams p = s_pPeers->params(sMech, sMech == "ROPC" ? s_pPeers->sMock : s_pPeers->sOidc);
    if (sMech == "ROPC") {
      p.M_sUserName = "alice@example.com";
      p.M_sPassword = "pa&ss word";
      p.M_sOIDCClientID = "kv";
    } else if (sMech == "SECRET") {
      p.M_sOIDCClientID = "client1";
      p.M_sOIDCScope = "api";
      p.M_sLogData = "secret1";
    } else {
      p.M_sLogData = "grant_type=client_credentials&client_id=client2&client_secret=secret2&scope=api";
    }
    return p;
  }
  struct Logon {
    std::unique_ptr<kelvorinConnection> con;
    Error err;
  };
  static Logon logon(const ConParams& p, std::shared_ptr<gtwConfig> gtw = nullptr) {
    Logon l{std::make_unique<kelvorinConnection>(p), Error()};
    l.con->m_gtwConfig = std::move(gtw);
    l.err = l.con->doAllNeededOIDCFlows();
    return l;
  }

  static inline std::unique_ptr<test::IdpPeers> s_pPeers;
  std::int64_t m_nShiftMs = 0;
};

TEST_F(RealProviders, EachFlowLogsOnWithAProviderToken) {
  struct Case {
    std::string sMech, sTokenKind;
  };
  const Case aCases[] = {
      {"SECRET", "access_token email client1@example.com"},
      {"CRED", "access_token email client2@example.com"},
      {"ROPC", "access_token email alice@example.com"},
  };
  for (const Case& c : aCases) {
    Logon l = logon(params(c.sMech));
    ASSERT_FALSE(l.err) << c.sMech << ": " << l.err.Text();
    EXPECT_EQ(l.con->m_sLogMechForQJGSS, "JWT");
    EXPECT_TRUE(l.con->m_sLogDataForQJGSS.starts_with("token=ey")) << c.sMech;
    EXPECT_TRUE(l.con->m_bNoTransmitCredentials);
    EXPECT_EQ(l.con->m_extra.m_sOIDCTokenKind, c.sTokenKind);
    EXPECT_EQ(l.con->m_extra.m_sTokenCacheStatus, "M");
    EXPECT_FALSE(l.con->m_extra.m_sIdpCertStatus.empty());
    // A second logon is served from the cache.
    EXPECT_EQ(logon(params(c.sMech)).con->m_extra.m_sTokenCacheStatus, "H") << c.sMech;
  }
}

TEST_F(RealProviders, ProviderReachedThroughAProxyWithCredentials) {
  std::unique_ptr<nettest::Child> pProxy;
  std::uint16_t uProxy = nettest::startTinyproxy(pProxy, s_pPeers->dir, "kvuser", "proxy-pw");
  ASSERT_NE(uProxy, 0) << "tinyproxy did not start";
  ConParams p = params("SECRET");
  p.M_sProxyBypassHosts = "nothing.example";
  p.m_urlHTTPSProxy = platform::ParseUrl("http://127.0.0.1:" + std::to_string(uProxy)).value();
  p.M_sHTTPSProxyUser = "kvuser";
  p.M_sHTTPSProxyPassword = "proxy-pw";
  Logon l = logon(p);
  ASSERT_FALSE(l.err) << l.err.Text();
  EXPECT_EQ(l.con->m_extra.m_sIdpProxyUsed, "127.0.0.1:" + std::to_string(uProxy));
  EXPECT_EQ(l.con->m_sLogMechForQJGSS, "JWT");
}

TEST_F(RealProviders, GatewayURLCertificateCheckRefreshAndRefusals) {
  // A provider that the database names is trusted with the secret at VERIFY-FULL.
  {
    ConParams p = params("SECRET");
    p.M_sHostName = "db.example";
    p.M_sOIDCMetadata.clear();
    p.M_sOIDCClientID.clear();
    auto gtw = std::make_shared<gtwConfig>();
    gtw->M_sIdentityProviderURL = s_pPeers->sOidc + "/";
    gtw->M_sIdentityProviderClientID = "client1";
    gtw->M_sIdentityProviderOIDCScope = "api";
    Logon l = logon(p, gtw);
    EXPECT_FALSE(l.err) << l.err.Text();
    EXPECT_EQ(l.con->m_extra.m_sOIDCClientID, "client1");
    EXPECT_EQ(l.con->m_extra.m_sLogonOIDCScope, "api");
  }
  // A provider certificate from another authority fails the check: no metadata, no secret sent.
  {
    nettest::TempDir dirOther;
    auto other = nettest::makeTestCerts(dirOther, "ec");
    ASSERT_TRUE(other);
    ConParams p = params("SECRET");
    p.M_sSSLCAFile = other->sCaCert;
    p.M_uOIDCMetadataCache = 0;
    p.M_uOIDCCacheSize = 0;
    EXPECT_THAT(logon(p).err.Text(), HasSubstr("[Error 566] Failed to obtain metadata from Identity Provider"));
  }
  // The client authentication fails: 567 with the provider's error as cause.
  {
    ConParams p = params("SECRET");
    p.M_sLogData = "wrong";
    Error err = logon(p).err;
    EXPECT_THAT(err.Text(), HasSubstr("[Error 567] Failed to obtain token from Identity Provider"));
    EXPECT_THAT(err.Text(), HasSubstr("[Error 558] Received error response code 401"));
  }
  // The password grant's token expires; its refresh token obtains a new one.
  {
    ConParams p = params("ROPC");
    ASSERT_FALSE(logon(p).err);
    shiftOIDCClockForTesting(4000 * 1000);
    m_nShiftMs += 4000 * 1000;
    Logon l = logon(p);
    ASSERT_FALSE(l.err) << l.err.Text();
    EXPECT_EQ(l.con->m_extra.m_sTokenCacheStatus, "R");
  }
}

// The provider's token, as the logon step leaves it for the security layer, logs on with the JWT
// mechanism: the database's side of the mechanism verifies its signature with the provider's key.
TEST_F(RealProviders, ProviderTokenLogsOnWithTheJwtMechanism) {
  ASSERT_FALSE(s_pPeers->sMockKeyPem.empty());
  Logon l = logon(params("ROPC"));
  ASSERT_FALSE(l.err) << l.err.Text();
  ASSERT_EQ(l.con->m_sLogMechForQJGSS, "JWT");

  kelvgss::test::Qj2Peer peer("ldap_jwt_cli.py");
  const nlohmann::json qops = nlohmann::json::array({nlohmann::json::array({kelvgss::QJGSS_MODE_AEADGCM, 256,
                                                                            kelvgss::QJGSS_ALG_NAME_SHA256, 0})});
  nlohmann::json created = peer.call({{"op", "jwt_new"}, {"id", "idp"}, {"caps", 0x15}, {"qops", qops},
                                      {"public_key", s_pPeers->sMockKeyPem}});
  ASSERT_FALSE(created.contains("error")) << created.dump();

  kelvgss::test::RecordingLogger logger;
  auto pFacade = kelvgss::newDezuvadSecurity(logger);
  ASSERT_EQ(pFacade->GssAppendCommonMechsList(kelvgss::test::authMechParcel(kelvgss::JWT_MECH_OID, true), true).Major,
            0u);
  ASSERT_EQ(pFacade->GssSetUserMechInfo(l.con->m_sLogMechForQJGSS, l.con->m_sLogDataForQJGSS).Major, 0u);
  ASSERT_EQ(pFacade->GssInit("dbhost", "", "", true).status.Major, 0u);
  auto first = pFacade->GssCall({});
  ASSERT_EQ(first.status.Major, kelvgss::GSS_S_CONTINUE_NEEDED);
  nlohmann::json info = peer.call({{"op", "jwt_client_info"}, {"id", "idp"}, {"token", kelvgss::test::hex(first.abyOut)}});
  ASSERT_FALSE(info.contains("error")) << info.dump();
  EXPECT_EQ(info["claims"]["email"], "alice@example.com");
  auto last = pFacade->GssCall(kelvgss::test::unhex(info["token"].get<std::string>()));
  EXPECT_EQ(last.status.Major, kelvgss::GSS_S_COMPLETE) << last.status.Err.Text();
  // The token never shows in the security layer's lines.
  const std::string sToken = l.con->m_sLogDataForQJGSS.substr(6);
  EXPECT_EQ(logger.all().find(sToken.substr(sToken.rfind('.') + 1)), std::string::npos);
}

}  // namespace
}  // namespace kelvorinsql
