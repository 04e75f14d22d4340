#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include <re2/re2.h>

#include "base/StringUtil.h"
#include "logon/TokenCache.h"
#include "platform/NetTestUtil.h"
#include "tests/logon/IdpPeers.h"

namespace kelvorinsql {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::vector<std::string> linesOf(const std::string& s) {
  std::vector<std::string> as;
  std::istringstream in(s);
  for (std::string sLine; std::getline(in, sLine);) as.push_back(sLine);
  return as;
}

// The thirteen lines of one prompt: one timestamp on all of them, the rules of 89 hyphens, the
// page and the code.
void expectPrompt(const std::vector<std::string>& asLines, std::size_t iFirst, const std::string& sURL,
                  const std::string& sCode) {
  ASSERT_GE(asLines.size(), iFirst + 13);
  const std::string& sTime = asLines[iFirst];
  EXPECT_TRUE(RE2::FullMatch(sTime, R"(\d{4}-\d\d-\d\d\.\d\d:\d\d:\d\d\.\d{3})")) << sTime;
  const std::string asExpected[13] = {
      sTime, sTime + " " + std::string(89, '-'), sTime,
      sTime + " To proceed with Kelvorin authentication, use your web browser to visit the following URL:", sTime,
      sTime + "   " + sURL, sTime, sTime + " Then confirm the following code:", sTime, sTime + "   " + sCode, sTime,
      sTime + " " + std::string(89, '-'), sTime};
  for (std::size_t i = 0; i < 13; ++i) EXPECT_EQ(asLines[iFirst + i], asExpected[i]) << i;
}

TEST(DeviceCodeFlow, ValidationAndThePromptOutputs) {
  for (auto [sPassword, sLogData, sExpect] :
       {std::tuple{"p", "", "[Error 553] Do not specify password with logmech CODE"},
        std::tuple{"", "d", "[Error 554] Do not specify logdata with logmech CODE"}}) {
    ConParams p;
    p.M_sLogMech = "CODE";
    p.M_sUserName = "a user is allowed";
    p.M_sPassword = sPassword;
    p.M_sLogData = sLogData;
    kelvorinConnection con(p);
    EXPECT_THAT(validateDeviceCodeFlow(con).Text(), HasSubstr(sExpect));
  }

  // A file that does not exist is created; a second prompt is appended to it.
  nettest::TempDir dir;
  ConParams p;
  p.M_sCodeAppendFile = dir.file("prompts.txt");
  kelvorinConnection con(p);
  ASSERT_FALSE(displayCodeToUser(con, "https://idp/device?user_code=AB-CD", "AB-CD"));
  ASSERT_FALSE(displayCodeToUser(con, "https://idp/device", "EF-GH"));
  auto asLines = linesOf(nettest::readFile(p.M_sCodeAppendFile));
  EXPECT_EQ(asLines.size(), 26u);
  expectPrompt(asLines, 0, "https://idp/device?user_code=AB-CD", "AB-CD");
  expectPrompt(asLines, 13, "https://idp/device", "EF-GH");

  // "-ERR" in any case is standard error; "-out" and an empty value standard output.
  for (const char* pcTarget : {"-ERR", "-Out", ""}) {
    ConParams pStd;
    pStd.M_sCodeAppendFile = pcTarget;
    kelvorinConnection conStd(pStd);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ASSERT_FALSE(displayCodeToUser(conStd, "https://idp/d", "XY"));
    const std::string sOut = testing::internal::GetCapturedStdout();
    const std::string sErr = testing::internal::GetCapturedStderr();
    expectPrompt(linesOf(std::string(pcTarget) == "-ERR" ? sErr : sOut), 0, "https://idp/d", "XY");
    EXPECT_EQ((std::string(pcTarget) == "-ERR" ? sOut : sErr), "");
  }

  ConParams pBad;
  pBad.M_sCodeAppendFile = dir.file("no/such/dir/prompts.txt");
  kelvorinConnection conBad(pBad);
  EXPECT_THAT(displayCodeToUser(conBad, "u", "c").Text(),
              HasSubstr("Unable to open file " + pBad.M_sCodeAppendFile +
                        " specified by code_append_file connection parameter"));
}

// oidc-provider's device flow; the test script of peers.mjs answers the polls and approves the
// code when its script runs out.
class DeviceProvider : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { s_pPeers = std::make_unique<test::IdpPeers>(); }
  static void TearDownTestSuite() { s_pPeers.reset(); }
  void SetUp() override {
    ASSERT_TRUE(s_pPeers->ok()) << "the providers did not start (npm ci --prefix tests/logon/idp): " << s_pPeers->seen();
    clearOIDCCachesForTesting();
  }
  void TearDown() override { clearOIDCCachesForTesting(); }

  static void script(const nlohmann::json& j) {
    ConParams params;
    params.m_nOIDCSSLModeLevel = 2;
    const std::string s = j.dump();
    ASSERT_FALSE(DoHttpRequest(params, "POST", s_pPeers->sOidc + "/_device", {},
                               std::vector<std::uint8_t>(s.begin(), s.end()))
                     .err);
  }
  static int polls() {
    ConParams params;
    HttpResult r = DoHttpRequest(params, "GET", s_pPeers->sOidc + "/_device", {}, std::nullopt);
    return r.err ? -1 : nlohmann::json::parse(r.pResponse->M_abyBody.begin(), r.pResponse->M_abyBody.end())["polls"].get<int>();
  }
  static ConParams params(const std::string& sClient = "device1") {
    ConParams p = s_pPeers->params("CODE", s_pPeers->sOidc);
    p.M_sOIDCClientID = sClient;
    p.M_sOIDCScope = "openid api";
    p.M_sCodeAppendFile = s_pPeers->dir.file("prompt.txt");
    p.M_uLog = LOG_TIMING | LOG_DEBUG;
    return p;
  }
  struct Logon {
    Error err;
    std::string sLog;
    std::unique_ptr<kelvorinConnection> con;
  };
  static Logon logon(const ConParams& p) {
    Logon l{Error(), std::string(), std::make_unique<kelvorinConnection>(p)};
    std::filesystem::remove(p.M_sCodeAppendFile);
    testing::internal::CaptureStdout();
    l.err = l.con->doAllNeededOIDCFlows();
    l.sLog = testing::internal::GetCapturedStdout();
    return l;
  }

  static inline std::unique_ptr<test::IdpPeers> s_pPeers;
};

TEST_F(DeviceProvider, LogsOnAfterTheUserConfirms) {
  script({{"script", {"pending"}}});
  Logon l = logon(params());
  ASSERT_FALSE(l.err) << l.err.Text();
  EXPECT_EQ(l.con->m_sLogMechForQJGSS, "JWT");
  EXPECT_EQ(l.con->m_extra.m_sOIDCTokenKind, "access_token email device-user@example.com");
  EXPECT_EQ(polls(), 2);
  // The prompt names the provider's complete verification URI and the user code in it.
  auto asLines = linesOf(nettest::readFile(params().M_sCodeAppendFile));
  ASSERT_EQ(asLines.size(), 13u);
  std::string sURL = asLines[5].substr(asLines[5].find("   ") + 3);
  std::string sCode = asLines[9].substr(asLines[9].find("   ") + 3);
  EXPECT_EQ(sURL, s_pPeers->sOidc + "/device?user_code=" + sCode);
  expectPrompt(asLines, 0, sURL, sCode);
  // The default interval of 5 seconds, and no device code or token in the log.
  EXPECT_THAT(l.sLog, HasSubstr("Sleeping for 5000 ms"));
  EXPECT_THAT(l.sLog, HasSubstr("device_code=********"));
  const std::string sToken = l.con->m_sLogDataForQJGSS.substr(6);
  EXPECT_THAT(l.sLog, Not(HasSubstr(sToken.substr(sToken.rfind('.')))));
}

// slow_down lengthens the wait by 5 seconds for every later poll.
TEST_F(DeviceProvider, SlowDownAddsFiveSeconds) {
  script({{"script", {"slow_down"}}});
  Logon l = logon(params());
  ASSERT_FALSE(l.err) << l.err.Text();
  EXPECT_EQ(polls(), 2);
  EXPECT_THAT(l.sLog, HasSubstr("Sleeping for 5000 ms"));
  EXPECT_THAT(l.sLog, HasSubstr("Sleeping for 10000 ms"));
}

// What ends the polling: the provider's other answers, the device code's lifetime (without a
// further poll), and an interval of 0, which is raised to the default instead of polling
// without pause.
TEST_F(DeviceProvider, WhatEndsThePolling) {
  script({{"script", {"expired_token"}}});
  Logon l = logon(params());
  EXPECT_THAT(l.err.Text(), HasSubstr("[Error 558] Received error response code 400 the device code has expired from URL " +
                                      s_pPeers->sOidc + "/token"));
  EXPECT_EQ(polls(), 1);

  // authorization_pending continues only with status 400.
  script({{"script", {"pending401"}}});
  l = logon(params());
  EXPECT_THAT(l.err.Text(), HasSubstr("[Error 558] Received error response code 401 authorization_pending"));
  EXPECT_EQ(polls(), 1);

  // device-short's codes live 2 seconds, shorter than one interval.
  script({{"script", {"pending", "pending", "pending"}}});
  l = logon(params("device-short"));
  EXPECT_THAT(l.err.Text(), HasSubstr("] Failed to obtain token from Identity Provider"));
  EXPECT_THAT(l.err.Text(), HasSubstr("the device code expired after 2 seconds"));
  EXPECT_EQ(polls(), 0);

  script({{"script", nlohmann::json::array()}, {"interval", 0}});
  l = logon(params());
  ASSERT_FALSE(l.err) << l.err.Text();
  EXPECT_THAT(l.sLog, HasSubstr("doDeviceCodeFlow: interval=0 "));
  EXPECT_THAT(l.sLog, HasSubstr("Sleeping for 5000 ms"));
  EXPECT_EQ(polls(), 1);
}

}  // namespace
}  // namespace kelvorinsql
