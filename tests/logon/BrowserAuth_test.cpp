#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <re2/re2.h>

#include "base/StringUtil.h"
#include "logon/TokenCache.h"
#include "platform/NetTestUtil.h"
#include "tests/logon/IdpPeers.h"

namespace kelvorinsql {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// A zombie stays only while its reaper has not run yet: waits for them to go, within a bound.
bool noZombiesLeft() {
  for (int i = 0; i < 100; ++i) {
    if (nettest::zombieChildren() == 0) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

class BrowserLogon : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { s_pPeers = std::make_unique<test::IdpPeers>(); }
  static void TearDownTestSuite() { s_pPeers.reset(); }
  void SetUp() override {
    ASSERT_TRUE(s_pPeers->ok()) << "the providers did not start (npm ci --prefix tests/logon/idp): " << s_pPeers->seen();
    clearOIDCCachesForTesting();
    std::filesystem::remove(out());
  }
  void TearDown() override { clearOIDCCachesForTesting(); }

  static std::string out() { return s_pPeers->dir.file("browser-seen.json"); }
  // The fake browser in one of its modes, with the authorization URL as its fourth argument.
  static std::string fakeBrowser(const std::string& sMode, const std::string& sMore = "") {
    return catV(KV_PYTHON, " ", KV_SOURCE_DIR, "/tests/logon/fake_browser.py ", sMode, " ", out(), " ",
                s_pPeers->certs->sCaCert, " PLACEHOLDER", sMore.empty() ? "" : " ", sMore);
  }
  // What the fake browser saw. It writes that after the listener's answer, which may be after
  // the logon has ended: waits for the file, within a bound.
  static nlohmann::json seen() {
    for (int i = 0; i < 200 && !std::filesystem::exists(out()); ++i) std::this_thread::sleep_for(50ms);
    std::string s = nettest::readFile(out());
    return s.empty() ? nlohmann::json() : nlohmann::json::parse(s, nullptr, false);
  }
  static ConParams params(const std::string& sMetadata, const std::string& sBrowser) {
    ConParams p = s_pPeers->params("BROWSER", sMetadata);
    p.M_sBrowser = sBrowser;
    p.M_uBrowserTimeout = 60;
    return p;
  }
  struct Logon {
    std::unique_ptr<kelvorinConnection> con;
    Error err;
  };
  static Logon logon(const ConParams& p) {
    std::filesystem::remove(out());
    Logon l{std::make_unique<kelvorinConnection>(p), Error()};
    l.err = l.con->doAllNeededOIDCFlows();
    return l;
  }

  static inline std::unique_ptr<test::IdpPeers> s_pPeers;
};

// oidc-provider with a native public client: the browser signs in (the login hint names the
// user) and agrees, the provider redirects to the listener, and the code with its verifier
// gives the token. A second logon is served from the cache without a browser.
TEST_F(BrowserLogon, LogsOnThroughTheProvidersPages) {
  ConParams p = params(s_pPeers->sOidc, fakeBrowser("follow"));
  p.M_sOIDCClientID = "browser1";
  p.M_sOIDCScope = "openid api";
  p.M_sUserName = "alice@example.com";
  Logon l = logon(p);
  ASSERT_FALSE(l.err) << l.err.Text() << "\n" << nettest::readFile(out());
  EXPECT_EQ(l.con->m_sLogMechForQJGSS, "JWT");
  EXPECT_EQ(l.con->m_extra.m_sOIDCTokenKind, "access_token email alice@example.com");
  EXPECT_TRUE(RE2::FullMatch(l.con->m_extra.m_sOIDCRedirectPort, "E[0-9]+")) << l.con->m_extra.m_sOIDCRedirectPort;
  nlohmann::json s = seen();
  EXPECT_EQ(s["status"], 200);
  EXPECT_THAT(s["body"].get<std::string>(), HasSubstr("KELVORIN BROWSER AUTHENTICATION COMPLETED"));
  EXPECT_THAT(s["body"].get<std::string>(), HasSubstr(R"(onload="setTimeout(window.close,5000);")"));

  std::filesystem::remove(out());
  Logon lCached = logon(p);
  ASSERT_FALSE(lCached.err) << lCached.err.Text();
  EXPECT_EQ(lCached.con->m_extra.m_sTokenCacheStatus, "H");
  EXPECT_FALSE(std::filesystem::exists(out()));

  // The user refuses: the provider sends the browser back with an error, which the page and the
  // logon report.
  ConParams pDeny = p;
  pDeny.M_sUserName = "deny@example.com";
  Logon lDeny = logon(pDeny);
  EXPECT_THAT(lDeny.err.Text(),
              HasSubstr("[Kelvorin SQL Driver] HttpServer received access_denied error The user said no"));
  EXPECT_THAT(seen()["body"].get<std::string>(), HasSubstr("KELVORIN BROWSER AUTHENTICATION FAILED"));
  EXPECT_TRUE(noZombiesLeft());
}

// oauth2-mock-server redirects at once, so curl serves as the browser; the verifier is checked by
// the provider. The fake browser shows that the URL is one argument, and how the page closes.
TEST_F(BrowserLogon, CurlAsBrowserAndThePagesTabTimeout) {
  ConParams p = params(s_pPeers->sMock, "curl -s -o /dev/null --cacert " + s_pPeers->certs->sCaCert + " -L PLACEHOLDER");
  p.M_sOIDCClientID = "kv";
  Logon l = logon(p);
  ASSERT_FALSE(l.err) << l.err.Text();
  EXPECT_EQ(l.con->m_sLogMechForQJGSS, "JWT");

  struct Case {
    std::int32_t nTabTimeout;
    std::string sOnload;  // empty: none
  };
  for (const Case& c : {Case{-1, ""}, Case{0, R"(onload="setTimeout(window.close,0);")"}}) {
    ConParams pTab = params(s_pPeers->sMock, fakeBrowser("follow", "\"an extra\" argument"));
    pTab.M_nBrowserTabTimeout = c.nTabTimeout;
    pTab.M_uOIDCCacheSize = 0;
    pTab.M_sUserName = "bob";
    pTab.M_sOIDCPrompt = "login";
    Logon lTab = logon(pTab);
    ASSERT_FALSE(lTab.err) << lTab.err.Text();
    nlohmann::json s = seen();
    const std::string sBody = s["body"];
    if (c.sOnload.empty()) {
      EXPECT_THAT(sBody, Not(HasSubstr("onload")));
    } else {
      EXPECT_THAT(sBody, HasSubstr(c.sOnload));
    }
    // The arguments as the command line wrote them, the URL whole in its own place.
    ASSERT_EQ(s["argv"].size(), 6u) << s.dump();
    EXPECT_EQ(s["argv"][4], "\"an extra\"");
    const std::string sURL = s["argv"][3];
    EXPECT_TRUE(sURL.starts_with(s_pPeers->sMock + "/authorize?response_type=code&client_id=&redirect_uri=http%3A%2F%2F127.0.0.1%3A"))
        << sURL;
    EXPECT_THAT(sURL, HasSubstr("&code_challenge_method=S256&scope=openid&state="));
    EXPECT_TRUE(sURL.ends_with("&login_hint=bob&prompt=login")) << sURL;
  }
  EXPECT_TRUE(noZombiesLeft());
}

// The listener and the callback, against the test provider, whose token endpoint records what
// it receives; its authorization endpoint is never visited.
class BrowserListener : public BrowserLogon {
 protected:
  void SetUp() override {
    BrowserLogon::SetUp();
    static const RE2 rePort("PORT ([0-9]+)");
    auto sPort = m_peer.waitFor(rePort);
    ASSERT_TRUE(sPort);
    m_sBase = "https://127.0.0.1:" + *sPort;
    configure({{"metadata_extra", {{"authorization_endpoint", m_sBase + "/authorize"}}}});
  }
  void configure(const nlohmann::json& j) {
    ConParams params;
    const std::string s = j.dump();
    ASSERT_FALSE(DoHttpRequest(params, "POST", m_sBase + "/_config", {}, std::vector<std::uint8_t>(s.begin(), s.end())).err);
  }
  nlohmann::json takeLog() {
    ConParams params;
    HttpResult r = DoHttpRequest(params, "GET", m_sBase + "/_log", {}, std::nullopt);
    return r.err ? nlohmann::json() : nlohmann::json::parse(r.pResponse->M_abyBody.begin(), r.pResponse->M_abyBody.end());
  }
  ConParams params(const std::string& sBrowser) {
    ConParams p = BrowserLogon::params(m_sBase, sBrowser);
    p.m_nOIDCSSLModeLevel = 2;  // the test provider's own certificate
    p.M_sOIDCClientID = "app";
    return p;
  }

  nettest::Child m_peer{{KV_PYTHON, std::string(KV_SOURCE_DIR) + "/tests/logon/idp_peer.py"}};
  std::string m_sBase;
};

TEST_F(BrowserListener, CallbackCases) {
  // Another path: 404 without a body, and no code.
  Logon l = logon(params(fakeBrowser("favicon")));
  EXPECT_THAT(l.err.Text(), HasSubstr("[Error 565] Did not receive authorization code for logmech BROWSER"));
  EXPECT_EQ(seen()["status"], 404);
  EXPECT_EQ(seen()["body"], "");

  // A code with another state: refused, and no token request is sent.
  l = logon(params(fakeBrowser("wrongstate")));
  EXPECT_THAT(l.err.Text(), HasSubstr("[Error 565]"));
  EXPECT_EQ(seen()["status"], 200);
  EXPECT_EQ(takeLog()["requests"].size(), 0u);

  // The provider's error, its description written with "+" for blanks.
  l = logon(params(fakeBrowser("error")));
  EXPECT_THAT(l.err.Text(), HasSubstr("] HttpServer received access_denied error User said no"));
  EXPECT_THAT(l.err.Text(), Not(HasSubstr("[Error ")));
  EXPECT_THAT(seen()["body"].get<std::string>(), HasSubstr("AUTHENTICATION FAILED"));

  // Control characters of the callback's error do not reach the error text: no forged lines.
  l = logon(params(fakeBrowser("errorlines")));
  EXPECT_THAT(l.err.Text(), HasSubstr("] HttpServer received access_deniedFORGED error User saidno"));

  // A percent-encoded code is decoded once and form-encoded again for the provider.
  l = logon(params(fakeBrowser("encoded")));
  EXPECT_THAT(l.err.Text(), HasSubstr("[Error 567] Failed to obtain token from Identity Provider"));
  nlohmann::json log = takeLog();
  ASSERT_EQ(log["requests"].size(), 1u);
  auto form = parseFormData(log["requests"][0]["body"].get<std::string>());
  EXPECT_EQ(form["grant_type"], "authorization_code");
  EXPECT_EQ(form["code"], "c/d+e f");
  EXPECT_EQ(form["client_id"], "app");
  EXPECT_EQ(form["code_verifier"].size(), 43u);
  EXPECT_THAT(log["requests"][0]["body"].get<std::string>(), HasSubstr("&code=c%2Fd%2Be+f&redirect_uri=http%3A%2F%2F127.0.0.1%3A"));
  EXPECT_TRUE(noZombiesLeft());
}

// A local connection that sends nothing ends at the browser time-out instead of holding the
// process-wide browser lock; the next browser logon then runs.
TEST_F(BrowserListener, IdleConnectionEndsAtTheBrowserTimeout) {
  ConParams p = params(fakeBrowser("idle"));
  p.M_uBrowserTimeout = 2;
  Logon l = logon(p);
  EXPECT_THAT(l.err.Text(), HasSubstr("[Error 560] Failed to read HTTP headers from browser"));
  EXPECT_THAT(l.err.Text(), HasSubstr("i/o timeout"));
  Logon lNext = logon(params(fakeBrowser("wrongstate")));
  EXPECT_THAT(lNext.err.Text(), HasSubstr("[Error 565]"));
}

// A logon that waits for another browser logon to finish waits only as long as its context
// lasts: cancelled, it returns without starting a browser.
TEST_F(BrowserListener, WaitForTheBrowserEndsWithTheContext) {
  auto [ctxHolder, cancelHolder] = platform::WithCancel(platform::Context::Background());
  ConParams pHolder = params(fakeBrowser("hold"));
  pHolder.M_uBrowserTimeout = 15;
  kelvorinConnection conHolder(pHolder);
  Error errHolder;
  std::thread holder([&] { errHolder = conHolder.doAllNeededOIDCFlows(&ctxHolder); });
  for (int i = 0; i < 600 && !std::filesystem::exists(out()); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(std::filesystem::exists(out())) << "the first browser did not start";

  const std::string sSecondOut = s_pPeers->dir.file("second-browser.json");
  std::filesystem::remove(sSecondOut);
  ConParams pWaiter = params(catV(KV_PYTHON, " ", KV_SOURCE_DIR, "/tests/logon/fake_browser.py favicon ", sSecondOut,
                                  " ", s_pPeers->certs->sCaCert, " PLACEHOLDER"));
  kelvorinConnection conWaiter(pWaiter);
  auto [ctxWaiter, cancelWaiter] = platform::WithCancel(platform::Context::Background());
  std::thread canceller([cancel = cancelWaiter] {
    std::this_thread::sleep_for(300ms);
    cancel();
  });
  Error errWaiter = conWaiter.doAllNeededOIDCFlows(&ctxWaiter);
  canceller.join();
  EXPECT_THAT(errWaiter.Text(), HasSubstr("the logon ended while another browser logon was running"));
  cancelHolder();
  holder.join();
  EXPECT_TRUE(errHolder);
  std::this_thread::sleep_for(2s);
  EXPECT_FALSE(std::filesystem::exists(sSecondOut)) << "a browser started for the cancelled logon";
  EXPECT_TRUE(noZombiesLeft());
}

TEST_F(BrowserListener, RedirectPortRange) {
  // Three free ports in a row; the first two taken.
  std::vector<std::unique_ptr<platform::TcpListener>> apHeld;
  int nFirst = 0;
  for (int nBase = 20000 + (::getpid() % 2000) * 10; nBase < 60000 && nFirst == 0; nBase += 7) {
    apHeld.clear();
    for (int i = 0; i < 3; ++i) {
      auto r = platform::TcpListener::Listen(static_cast<std::uint16_t>(nBase + i));
      if (!r.ok()) break;
      apHeld.push_back(std::move(r).value());
    }
    if (apHeld.size() == 3) nFirst = nBase;
  }
  ASSERT_NE(nFirst, 0);
  apHeld.pop_back();
  ConParams p = params(fakeBrowser("wrongstate"));
  p.M_sOIDCRedirectPort = catV(nFirst, "-", nFirst + 2);
  p.m_anRedirectPortRange = {nFirst, nFirst + 2};
  Logon l = logon(p);
  EXPECT_THAT(l.err.Text(), HasSubstr("[Error 565]"));
  EXPECT_EQ(l.con->m_extra.m_sOIDCRedirectPort, std::to_string(nFirst + 2));
  EXPECT_THAT(seen()["argv"][3].get<std::string>(), HasSubstr(catV("127.0.0.1%3A", nFirst + 2, "%2Fopenid-callback")));

  auto r = platform::TcpListener::Listen(static_cast<std::uint16_t>(nFirst + 2));
  ASSERT_TRUE(r.ok());
  apHeld.push_back(std::move(r).value());
  std::filesystem::remove(out());
  l = logon(p);
  EXPECT_THAT(l.err.Text(), HasSubstr("[Error 563] Failed to create HTTP listener for Browser Authentication"));
  EXPECT_FALSE(std::filesystem::exists(out()));
}

// What is refused before the browser starts: the validation, a missing or unstartable browser,
// and an authorization endpoint that could add arguments of its own to the browser's command.
TEST_F(BrowserListener, RefusedBeforeTheBrowserStarts) {
  struct Case {
    std::string sPassword, sLogData, sBrowser, sEndpoint;
    std::string sExpect;
  };
  const std::string sGood = m_sBase + "/authorize";
  const Case aCases[] = {
      {"p", "", fakeBrowser("favicon"), sGood, "[Error 553] Do not specify password with logmech BROWSER"},
      {"", "d", fakeBrowser("favicon"), sGood, "[Error 554] Do not specify logdata with logmech BROWSER"},
      {"", "", "", sGood, "[Error 555] Browser Authentication Mechanism requires browser to be specified for linux"},
      {"", "", "/no/such/browser PLACEHOLDER", sGood, "[Error 564] Cannot start browser command /no/such/browser " + sGood},
      {"", "", fakeBrowser("favicon"), sGood + "?a=1 --output=/tmp/x", "unusable authorization_endpoint"},
      {"", "", fakeBrowser("favicon"), sGood + "\"x", "unusable authorization_endpoint"},
      {"", "", fakeBrowser("favicon"), sGood + "\tx", "unusable authorization_endpoint \"" + sGood + "\\tx\""},
      {"", "", fakeBrowser("favicon"), "file:///etc/passwd", "unusable authorization_endpoint"},
      {"", "", fakeBrowser("favicon"), "", "unusable authorization_endpoint \"\""},
  };
  for (const Case& c : aCases) {
    configure({{"metadata_extra", {{"authorization_endpoint", c.sEndpoint}}}});
    ConParams p = params(c.sBrowser);
    p.M_sPassword = c.sPassword;
    p.M_sLogData = c.sLogData;
    p.M_uOIDCMetadataCache = 0;
    Logon l = logon(p);
    EXPECT_THAT(l.err.Text(), HasSubstr(c.sExpect)) << c.sEndpoint;
    EXPECT_FALSE(std::filesystem::exists(out())) << c.sEndpoint;
  }
}

}  // namespace
}  // namespace kelvorinsql
