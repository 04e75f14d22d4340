/*
 * Tests the BEARER logon, in which the client signs an assertion with its private key and trades
 * it for a token. A plain test covers the settings that are refused up front. The BearerProvider
 * fixture starts the identity providers once for its tests, derives the key and certificate files
 * from one PEM key, and clears the OIDC caches around each test. Its tests run whole logons, with
 * and without a cached token, and then read the assertion back from a peer that logs its requests.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <re2/re2.h>

#include "base/StringUtil.h"
#include "logon/TokenCache.h"
#include "platform/NetTestUtil.h"
#include "tests/logon/IdpPeers.h"

namespace kelvorinsql {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Returns the decoded middle part of a token: for "a.b.c" the dots are at 1 and 3, so the one
// character from 2 is decoded. Text that does not decode gives an empty string, which the JSON
// parser of the caller then rejects.
std::string payloadOf(std::string_view sJWT) {
  const std::size_t i = sJWT.find('.');
  const std::size_t j = sJWT.find('.', i + 1);
  auto r = decodeRawURLBase64(sJWT.substr(i + 1, j - i - 1));
  return r.ok() ? std::string(r->begin(), r->end()) : std::string();
}

// The checks of the BEARER flow that come before any request.
TEST(BearerFlow, RefusedBeforeAnyRequest) {
  struct Case {
    std::string sUser, sPassword, sOAuthScopes, sAlgorithm, sLogData, sKey;
    std::string sExpect;
  };
  // Each row breaks one rule and leaves the other settings acceptable, so the expected text can
  // only come from that rule. Texts that start with "]" leave the error number open.
  const Case aCases[] = {
      {"u", "", "", "RS256", "", "k.pem", "[Error 552] Do not specify user with logmech BEARER"},
      {"", "p", "", "RS256", "", "k.pem", "[Error 553] Do not specify password with logmech BEARER"},
      {"", "", "a", "RS256", "", "k.pem", "[Error 554] Do not specify oauth_scopes with logmech BEARER"},
      {"", "", "", "rs256", "", "k.pem", "] Invalid argument rs256 was specified for the jws_algorithm connection parameter"},
      {"", "", "", "RS256", "x", "k.pem", "[Error 554] Do not specify logdata with logmech BEARER"},
      {"", "", "", "RS512", "", "", "] Connection parameter jws_private_key is required with logmech BEARER"},
      {"", "", "", "RS384", "", "k.key", "] Private key file k.key is missing a supported file extension .pem or .jwk"},
  };
  for (const Case& c : aCases) {
    ConParams p;
    p.M_sHostName = "-none";
    p.M_sLogMech = "BEARER";
    // No provider is expected on this port, so a flow that went on to a request would fail with
    // another text than the expected one.
    p.M_sOIDCMetadata = "https://127.0.0.1:1/";
    p.M_sUserName = c.sUser;
    p.M_sPassword = c.sPassword;
    p.M_sOAuthScopes = c.sOAuthScopes;
    p.M_sJWSAlgorithm = c.sAlgorithm;
    p.M_sLogData = c.sLogData;
    p.M_sJWSPrivateKey = c.sKey;
    kelvorinConnection con(p);
    EXPECT_THAT(con.doAllNeededOIDCFlows().Text(), HasSubstr(c.sExpect));
  }
}

class BearerProvider : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_pPeers = std::make_unique<test::IdpPeers>();
    // A fatal check is left to SetUp, which fails each test with the providers' output; without
    // them there is no key to derive files from.
    if (!s_pPeers->ok()) return;
    const nettest::TempDir& d = s_pPeers->dir;
    auto jwk = test::jwkOfPem(s_pPeers->sBearerKey, "k1");
    if (jwk) nettest::writeFile(d.file("bearer.jwk"), jwk->dump());
    if (jwk) {
      // Must follow the first write: both files hold the same key, and only the second lacks the
      // key id.
      jwk->erase("kid");
      nettest::writeFile(d.file("bearer-nokid.jwk"), jwk->dump());
    }
    // A self-signed certificate for the same key, so that it matches the signature; the x5t cases
    // need it.
    nettest::runOk({"openssl", "req", "-x509", "-key", s_pPeers->sBearerKey, "-subj", "/CN=bearer1", "-days", "2",
                    "-out", d.file("bearer-cert.pem")});
  }
  static void TearDownTestSuite() { s_pPeers.reset(); }
  void SetUp() override {
    ASSERT_TRUE(s_pPeers->ok()) << "the providers did not start (npm ci --prefix tests/logon/idp): " << s_pPeers->seen();
    clearOIDCCachesForTesting();
  }
  void TearDown() override { clearOIDCCachesForTesting(); }

  static ConParams params(const std::string& sKey, const std::string& sCert, const std::string& sAlgorithm) {
    ConParams p = s_pPeers->params("BEARER", s_pPeers->sOidc);
    p.M_sOIDCClientID = "bearer1";
    p.M_sOIDCScope = "api";
    p.M_sJWSPrivateKey = sKey;
    p.M_sJWSCert = sCert;
    p.M_sJWSAlgorithm = sAlgorithm;
    return p;
  }
  static std::string file(const std::string& sName) { return s_pPeers->dir.file(sName); }

  static inline std::unique_ptr<test::IdpPeers> s_pPeers;
};

// The client proves itself with a token signed by its key, from a PEM or a JWK file, with each
// algorithm; the provider checks the signature with the client's public key.
TEST_F(BearerProvider, LogsOnWithPrivateKeyJWT) {
  struct Case {
    std::string sKey, sCert, sAlgorithm, sHeaderParams;
  };
  // The last column is what the token header should carry besides the algorithm: kid comes from
  // the JWK file and x5t from the certificate, so a PEM key alone gives neither.
  const Case aCases[] = {
      {s_pPeers->sBearerKey, "", "RS256", ""},
      {file("bearer.jwk"), "", "RS384", "kid"},
      {file("bearer.jwk"), file("bearer-cert.pem"), "RS512", "kid,x5t"},
      {file("bearer-nokid.jwk"), file("bearer-cert.pem"), "RS256", "x5t"},
  };
  for (const Case& c : aCases) {
    // The cases share client and scope, so a token cached by one could serve the next, and its key
    // and algorithm would go untested.
    clearOIDCCachesForTesting();
    kelvorinConnection con(params(c.sKey, c.sCert, c.sAlgorithm));
    Error err = con.doAllNeededOIDCFlows();
    ASSERT_FALSE(err) << c.sKey << " " << c.sAlgorithm << ": " << err.Text();
    EXPECT_EQ(con.m_sLogMechForQJGSS, "JWT");
    EXPECT_EQ(con.m_extra.m_sOIDCTokenKind, "access_token email bearer1@example.com");
    EXPECT_EQ(con.m_extra.m_sJWSAlgorithm, c.sAlgorithm);
    EXPECT_EQ(con.m_extra.m_sJWTHeaderParams, c.sHeaderParams);
  }
  // A cached token serves the next logon without a new assertion, so even a broken algorithm
  // setting is not looked at.
  kelvorinConnection con(params(file("bearer.jwk"), "", "RS256"));
  ASSERT_FALSE(con.doAllNeededOIDCFlows());
  ConParams p = params(file("bearer.jwk"), "", "RS256");
  p.M_sJWSAlgorithm = "rs256";
  kelvorinConnection conCached(p);
  EXPECT_FALSE(conCached.doAllNeededOIDCFlows());
  // "H" shows that the token came from the cache; success alone would not prove that.
  EXPECT_EQ(conCached.m_extra.m_sTokenCacheStatus, "H");

  // Another key than the one the provider knows: refused by the provider.
  ConParams pOther = params(file("other.pem"), "", "RS256");
  // The parameters above hold only the path, so the key may be created now, as long as it exists
  // before the logon.
  ASSERT_TRUE(nettest::runOk({"openssl", "genpkey", "-algorithm", "RSA", "-out", file("other.pem")}));
  // Without this the token cached above could answer, and the unknown key would never reach the
  // provider.
  pOther.M_uOIDCCacheSize = 0;
  kelvorinConnection conOther(pOther);
  Error err = conOther.doAllNeededOIDCFlows();
  EXPECT_THAT(err.Text(), HasSubstr("[Error 567] Failed to obtain token from Identity Provider"));
  EXPECT_THAT(err.Text(), HasSubstr("code 401"));
}

// The assertion as the provider receives it, read from the test provider's request log: the
// client id and endpoint are JSON strings, so a client id with quotes adds no claims, and the
// expiry lies a minute ahead. Neither the assertion nor the key shows in the log.
TEST_F(BearerProvider, AssertionClaimsAreEscaped) {
  nettest::Child peer({KV_PYTHON, std::string(KV_SOURCE_DIR) + "/tests/logon/idp_peer.py"});
  static const RE2 rePort("PORT ([0-9]+)");
  auto sPort = peer.waitFor(rePort);
  ASSERT_TRUE(sPort);
  const std::string sBase = "https://127.0.0.1:" + *sPort;
  ConParams p = params(file("bearer.jwk"), "", "RS256");
  p.M_sOIDCMetadata = sBase;
  p.m_nOIDCSSLModeLevel = 2;  // the test provider's own certificate
  // Pasted unescaped into the claims, this would end the string after evil and add a sub claim of
  // admin.
  p.M_sOIDCClientID = R"(evil", "sub": "admin)";
  p.M_uLog = 0xF;
  testing::internal::CaptureStdout();
  kelvorinConnection con(p);
  Error err = con.doAllNeededOIDCFlows();
  const std::string sLog = testing::internal::GetCapturedStdout();
  // The logon is meant to fail here; the peer has recorded the request by then, which is all the
  // test needs.
  EXPECT_THAT(err.Text(), HasSubstr("[Error 567]"));

  ConParams pLog;
  HttpResult r = DoHttpRequest(pLog, "GET", sBase + "/_log", {}, std::nullopt);
  ASSERT_FALSE(r.err) << r.err.Text();
  nlohmann::json log = nlohmann::json::parse(r.pResponse->M_abyBody.begin(), r.pResponse->M_abyBody.end());
  // Fatal, because the next line reads the first entry.
  ASSERT_EQ(log["requests"].size(), 1u);
  auto form = parseFormData(log["requests"][0]["body"].get<std::string>());
  EXPECT_EQ(form["grant_type"], "client_credentials");
  EXPECT_EQ(form["client_assertion_type"], "urn:ietf:params:oauth:client-assertion-type:jwt-bearer");
  const std::string sAssertion = form["client_assertion"];
  nlohmann::json claims = nlohmann::json::parse(payloadOf(sAssertion));
  EXPECT_EQ(claims.size(), 5u);
  // The whole client id must come back, quotes included; an injected claim would cut iss down to
  // evil.
  EXPECT_EQ(claims["iss"], p.M_sOIDCClientID);
  EXPECT_EQ(claims["sub"], p.M_sOIDCClientID);
  EXPECT_EQ(claims["aud"], sBase + "/token");
  EXPECT_EQ(claims["jti"].get<std::string>().size(), 22u);
  // The clock is read after the logon, so the difference has shrunk a little; 30 to 90 seconds
  // ahead is accepted.
  EXPECT_NEAR(claims["exp"].get<double>(), static_cast<double>(std::time(nullptr) + 60), 30.0);
  EXPECT_THAT(sLog, HasSubstr(R"(doBearerFlow: header={"alg": "RS256", "kid": "k1", "typ": "JWT"})"));
  // Signature and signed part are searched for separately, so a log that shows just one of them
  // also fails.
  EXPECT_THAT(sLog, Not(HasSubstr(sAssertion.substr(sAssertion.rfind('.') + 1))));
  EXPECT_THAT(sLog, Not(HasSubstr(sAssertion.substr(0, sAssertion.rfind('.')))));
}

}  // namespace
}  // namespace kelvorinsql
