/*
 * Checks how a request takes its settings, what its text form looks like, and how the web service
 * and token escape functions behave over https. The first tests need no peer: parameters go into a
 * kelvorinConnection, a server configuration may be attached, and a KelvorinRows built from a
 * statement copies or computes its members while it is constructed. The fixture tests share child
 * processes, identity providers and an https stub, that are started once for the suite. They run
 * calls through toNativeSQL, where the escape functions do their work, and then compare the result
 * with the stub's request log. Reading that log empties it, so the place of each read decides
 * which calls it covers.
 */
#include "requests/KelvorinRows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <re2/re2.h>

#include "base/Log.h"
#include "base/StringUtil.h"
#include "core/Config.h"
#include "core/KelvorinConnection.h"
#include "logon/TokenCache.h"
#include "platform/NetTestUtil.h"
#include "requests/NativeSQL.h"
#include "tests/logon/IdpPeers.h"

namespace kelvorinsql {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// The numbers and the strings differ from one another, so a member filled from the wrong parameter
// fails its comparison in the first test. The flags are mixed for the same reason: two are false
// while the others are true.
ConParams requestParams() {
  ConParams p;
  p.M_bFakeResultSets = true;
  p.M_bColumnName = true;
  p.M_bPOSIXlt = true;
  p.M_uRequestTimeout = 9;
  p.M_uErrorQueryCount = 3;
  p.M_uErrorQueryInterval = 40;
  p.M_sErrorTable1Suffix = "_a";
  p.M_sErrorTable2Suffix = "_b";
  p.M_sErrorTableDatabase = "errdb";
  p.M_bManageErrorTables = false;
  p.M_uSessions = 6;
  p.M_sFieldSeparator = ";";
  p.M_sFieldQuote = "'";
  p.M_bGovern = false;
  p.M_bKelvorinValues = true;
  // Lies between the two sizes of capableServer, below its request size of 2000000 and above its
  // response size of 500000, so the two limits of a request can be told apart.
  p.M_uMaxMessageBodySize = 1000000;
  return p;
}

// Offers LOBs and statement information, so that a false flag in a test comes from the parameters,
// the partition or the kind of request and not from the server.
std::shared_ptr<config> capableServer() {
  auto c = std::make_shared<config>();
  c->M_uMultipartParcelAndLOBSupport = 1;
  c->M_uSIPResponseSupport = 1;
  c->M_uSIPRequestSupport = 1;
  c->M_uMaxRequestSizeInBytes = 2000000;
  c->M_uMaxResponseSizeInBytes = 500000;
  c->M_uMaxAvailableBytesInResponseRow = 65000;
  return c;
}

TEST(KelvorinRowsTest, InitialValuesComeFromParametersAndFixedDefaults) {
  kelvorinConnection con(requestParams());
  con.m_config = capableServer();
  KelvorinRows rows(std::make_shared<kelvorinStatement>(&con, "select 1"), true);
  EXPECT_TRUE(rows.m_bFakeResultSets);
  EXPECT_TRUE(rows.m_bColumnName);
  EXPECT_TRUE(rows.m_bPOSIXlt);
  EXPECT_EQ(rows.m_uRequestTimeout, 9u);
  EXPECT_EQ(rows.m_uErrorQueryCount, 3u);
  EXPECT_EQ(rows.m_uErrorQueryInterval, 40u);
  EXPECT_EQ(rows.m_sErrorTable1Suffix, "_a");
  EXPECT_EQ(rows.m_sErrorTable2Suffix, "_b");
  EXPECT_EQ(rows.m_sErrorTableDatabase, "errdb");
  EXPECT_FALSE(rows.m_bManageErrorTables);
  EXPECT_EQ(rows.m_uSessions, 6u);
  EXPECT_EQ(rows.m_sFieldSeparator, ";");
  EXPECT_EQ(rows.m_sFieldQuote, "'");
  EXPECT_FALSE(rows.m_bIsGoverned);
  EXPECT_TRUE(rows.m_bKelvorinValues);
  // Fixed initial values.
  EXPECT_EQ(rows.m_byRPO, 'B');
  EXPECT_EQ(rows.m_byLOBSelect, 'I');
  EXPECT_EQ(rows.m_byCLOBTranslate, 'L');
  EXPECT_EQ(rows.m_byAGKR, 0);
  EXPECT_TRUE(rows.m_bUseUDTTransforms);
  EXPECT_TRUE(rows.m_bUseArrayTransform);
  EXPECT_EQ(rows.m_uRowsHandle, 0u);
  EXPECT_EQ(rows.m_sNativeSQL, "");
  EXPECT_EQ(rows.m_nFakeState, 0);
  // Computed from the parameters, the server and the partition.
  EXPECT_TRUE(rows.m_bUseLOB);
  EXPECT_TRUE(rows.m_bWantSIP);
  EXPECT_TRUE(rows.m_bSendSIP);
  // The parameter's 1000000 wins here, because the server would take up to 2000000.
  EXPECT_EQ(rows.m_uRequestLimit, 1000000u);
  // The server's 500000, which is below the parameter's 1000000.
  EXPECT_EQ(rows.m_uResponseLimit, 500000u);
  EXPECT_TRUE(rows.m_bWantBigRows);
  // Needs auto-commit mode, which a new connection starts in; the table test below shows the flag
  // false for ZRQ/SQL once auto-commit is off.
  EXPECT_TRUE(rows.m_bCommitRequest);
  EXPECT_FALSE(rows.m_bBypassTxCommands);
}

// The three ZRQ/SQL rows change one input at a time: without an expected result set LOBs go off,
// and without auto-commit only the commit flag does. The other rows keep both inputs true, so
// their differences come from the partition. For zrqcons and Monitor the commit flag stays false
// even in auto-commit mode, and the transaction commands are bypassed.
TEST(KelvorinRowsTest, ComputedValuesByPartitionAndRequestKind) {
  struct Case {
    std::string sPartition;
    bool bResultSetExpected;
    bool bAutoCommit;
    bool bUseLOB, bSendSIP, bCommit, bBypass;
  };
  for (const Case& c : std::vector<Case>{
           {"ZRQ/SQL", true, true, true, true, true, false},
           {"ZRQ/SQL", false, true, false, true, true, false},
           {"ZRQ/SQL", true, false, true, true, false, false},
           {"zrqcons", true, true, false, false, false, true},
           {"Monitor", true, true, false, false, false, true},
           {"RAPIDSTOW", true, true, true, true, true, false},
           {"EXPORT", true, true, true, true, true, false},
       }) {
    ConParams p = requestParams();
    p.M_sPartition = c.sPartition;
    kelvorinConnection con(p);
    con.m_config = capableServer();
    // Must be set before the request is built, because the request works out its commit flag in
    // its constructor.
    con.m_bAutoCommit = c.bAutoCommit;
    KelvorinRows rows(std::make_shared<kelvorinStatement>(&con, ""), c.bResultSetExpected);
    SCOPED_TRACE(c.sPartition);
    EXPECT_EQ(rows.m_bUseLOB, c.bUseLOB);
    EXPECT_TRUE(rows.m_bWantSIP);  // not tied to the partition
    EXPECT_EQ(rows.m_bSendSIP, c.bSendSIP);
    EXPECT_EQ(rows.m_bCommitRequest, c.bCommit);
    EXPECT_EQ(rows.m_bBypassTxCommands, c.bBypass);
  }
  // A server without the features, or switched off by parameters.
  ConParams p = requestParams();
  // The server still offers both features, so the parameters alone turn them off. Without the wish
  // for statement information none is sent either, although the default partition would allow it.
  p.M_bLOBSupport = false;
  p.M_bSIPSupport = false;
  p.M_uMaxMessageBodySize = 64768;
  kelvorinConnection con(p);
  con.m_config = capableServer();
  KelvorinRows rows(std::make_shared<kelvorinStatement>(&con, ""), true);
  EXPECT_FALSE(rows.m_bUseLOB);
  EXPECT_FALSE(rows.m_bWantSIP);
  EXPECT_FALSE(rows.m_bSendSIP);
  EXPECT_FALSE(rows.m_bWantBigRows);  // the limit must exceed 64768
  // The whole name has to match, in upper or lower case; one extra letter already gives Other.
  EXPECT_EQ(sessionPartitionOf("eXpOrT"), SessionPartition::Export);
  EXPECT_EQ(sessionPartitionOf("EXPORTX"), SessionPartition::Other);
}

TEST(KelvorinRowsTest, TextForms) {
  kelvorinConnection con(requestParams());
  // With 150 bytes the text is over the limit of 100, so both forms show 100 letters and three
  // dots.
  const std::string s150(150, 'a');
  KelvorinRows rows(std::make_shared<kelvorinStatement>(&con, s150), true);
  // Set by hand, as no response is read here. They appear as req=5 and actcnt=12, while the
  // members left alone print as 0 or false.
  rows.m_uRequestNumber = 5;
  rows.m_uActivityCount = 12;
  EXPECT_THAT(rows.m_stmt->String(),
              MatchesRegex(".* con=0x[0-9a-f]+ .* stmt=0x[0-9a-f]+ sql=a{100}\\.\\.\\."));
  EXPECT_THAT(rows.String(),
              MatchesRegex(".* sql=a{100}\\.\\.\\. rows=0x[0-9a-f]+ noex=false fake=0 freed=false "
                           "closed=false req=5 stmt=0 acttype=0 actcnt=12 params=0 cols=0"));
  // Exactly 100 bytes still fit: nothing is cut and no dots are added.
  kelvorinStatement stmt100(&con, std::string(100, 'b'));
  EXPECT_THAT(stmt100.String(), MatchesRegex(".* sql=b{100}"));
  // Cut on a character boundary: 99 ASCII bytes and a two-byte character.
  kelvorinStatement stmtUtf8(&con, std::string(99, 'c') + "\xC3\xA9" + "tail");
  // The text has 105 bytes. A cut after 100 would keep the first byte of the two-byte character
  // and leave invalid UTF-8, so the cut moves back to 99.
  EXPECT_THAT(stmtUtf8.String(), MatchesRegex(".* sql=c{99}\\.\\.\\."));
}

// Token mode against a web service over https (a stub with a certificate of the test authority)
// with a token from oidc-provider.
class WebService : public ::testing::Test {
 protected:
  // The peers come first because the stub is started with their certificate and key. A failed
  // start is not asserted here: it leaves the peers not ok or s_sStub empty, and SetUp then fails
  // each test with a reason.
  static void SetUpTestSuite() {
    s_pPeers = std::make_unique<test::IdpPeers>();
    if (!s_pPeers->ok()) return;
    s_pStub = std::make_unique<nettest::Child>(std::vector<std::string>{
        KV_PYTHON, std::string(KV_SOURCE_DIR) + "/tests/requests/ws_stub.py", s_pPeers->certs->sCert,
        s_pPeers->certs->sKey});
    static const RE2 rePort("PORT ([0-9]+)");
    if (auto s = s_pStub->waitFor(rePort)) s_sStub = "https://127.0.0.1:" + *s;
  }
  // Runs in the reverse of the start order, so the stub ends before the peers whose certificate it
  // uses.
  static void TearDownTestSuite() {
    s_pStub.reset();
    s_pPeers.reset();
  }
  void SetUp() override {
    ASSERT_TRUE(s_pPeers->ok()) << "the providers did not start (npm ci --prefix tests/logon/idp): " << s_pPeers->seen();
    ASSERT_FALSE(s_sStub.empty());
    // A token cached by an earlier test would otherwise be reused, and the identity-provider step
    // of this test would not really run.
    clearOIDCCachesForTesting();
    // The result is dropped on purpose: the read empties the log, so the test counts only its own
    // requests.
    takeLog();
  }
  void TearDown() override { clearOIDCCachesForTesting(); }

  // A token-mode connection that has run its identity-provider step.
  static std::unique_ptr<kelvorinConnection> tokenModeConnection(std::uint64_t uLog = 0) {
    ConParams p = s_pPeers->params("SECRET", s_pPeers->sOidc);
    p.M_sOIDCClientID = "client1";
    p.M_sOIDCScope = "api";
    p.M_sLogData = "secret1";
    p.M_bTokenMode = true;
    // The two closing slashes test the join of endpoint and path: "/json" has to reach the stub as
    // /api/json, with a single slash.
    p.M_sWsEndpoint = s_sStub + "/api//";
    p.M_uLog = uLog;
    auto con = std::make_unique<kelvorinConnection>(p);
    Error err = con->doAllNeededOIDCFlows();
    // EXPECT and not ASSERT, because ASSERT returns without a value and can't be used in a
    // function that returns one.
    EXPECT_FALSE(err) << err.Text();
    return con;
  }
  struct Outcome {
    Error err;
    std::string sText;
  };
  // Runs only the translation of a fresh request, which is enough to carry out the escape
  // functions; their output replaces them in m_sNativeSQL. No database connection is needed.
  // Callers look at err before they rely on sText.
  static Outcome translate(kelvorinConnection& con, const std::string& sText) {
    auto rows = std::make_shared<KelvorinRows>(std::make_shared<kelvorinStatement>(&con, sText), true);
    Error err = toNativeSQL(*rows);
    return {err, rows->m_sNativeSQL};
  }
  // Takes all requests logged since the last read. If the stub can't be reached the result is a
  // JSON null, so a check for one entry fails instead of throwing on a parse.
  static nlohmann::json takeLog() {
    ConParams params;
    HttpResult r = DoHttpRequest(params, "GET", s_sStub + "/_log", {}, std::nullopt);
    return r.err ? nlohmann::json() : nlohmann::json::parse(r.pResponse->M_abyBody.begin(), r.pResponse->M_abyBody.end());
  }
  // The log holds bodies as base64, because a body such as FB FF is not valid UTF-8 and has no
  // direct form in JSON. One that can't be decoded becomes "<bad>", which matches none of the
  // expected bodies.
  static std::string bodyOf(const nlohmann::json& request) {
    auto r = smartDecodeBase64(request["body"].get<std::string>());
    return r.ok() ? std::string(r->begin(), r->end()) : std::string("<bad>");
  }

  // Shared by the whole suite and valid between SetUpTestSuite and TearDownTestSuite. s_sStub has
  // no closing slash, so paths are appended with a leading one.
  static inline std::unique_ptr<test::IdpPeers> s_pPeers;
  static inline std::unique_ptr<nettest::Child> s_pStub;
  static inline std::string s_sStub;
};

TEST_F(WebService, CallsTheServiceWithTheConnectionsToken) {
  auto con = tokenModeConnection();
  Outcome token = translate(*con, "{fn kelvorin_nativesql}{fn kelvorin_provide(token)}");
  ASSERT_FALSE(token.err) << token.err.Text();
  // The provided token is the one that the identity-provider step stored in the connection's log
  // data behind the prefix "token=".
  EXPECT_EQ(con->m_sLogDataForQJGSS, "token=" + token.sText);

  nettest::writeFile(s_pPeers->dir.file("body.json"), "{\"from\": \"file\"}");
  struct Case {
    std::string sCall;
    std::string sMethod, sPath, sBody;
    std::string sResult;
  };
  // "e30" decodes to {} and "-_8", in the URL alphabet and without padding, to FB FF. A path
  // without a leading slash still goes below /api, while a full URL on the endpoint's host
  // replaces the path. JSON bodies are passed on as they came, so 2.50 keeps its zero. A 404 is a
  // result with its code, not an error.
  const Case aCases[] = {
      {"GET, /json", "GET", "/api/json", "", R"({"code":200,"message":"OK","body":{"items": [1, 2.50], "next": null}})"},
      {"POST, json, base64:e30", "POST", "/api/json", "{}", R"({"code":200,"message":"OK","body":{"items": [1, 2.50], "next": null}})"},
      {"PUT, /echo, base64:-_8", "PUT", "/api/echo", "\xFB\xFF", R"({"code":200,"message":"OK","body":{"seen": true}})"},
      {"POST, " + s_sStub + "/other, file:" + s_pPeers->dir.file("body.json"), "POST", "/other", R"({"from": "file"})",
       R"({"code":200,"message":"OK","body":{"seen": true}})"},
      // A body that is no JSON becomes a JSON string; an empty one null.
      {"GET, /text", "GET", "/api/text", "", R"({"code":200,"message":"OK","body":"say \"hi\"\nthen \u003cgo\u003e"})"},
      {"DELETE, /missing", "DELETE", "/api/missing", "", R"({"code":404,"message":"Not Found","body":null})"},
  };
  for (const Case& c : aCases) {
    Outcome o = translate(*con, "{fn kelvorin_nativesql}{fn kelvorin_web_service(" + c.sCall + ")}");
    ASSERT_FALSE(o.err) << c.sCall << ": " << o.err.Text();
    EXPECT_EQ(o.sText, c.sResult) << c.sCall;
    EXPECT_TRUE(nlohmann::json::accept(o.sText)) << o.sText;
    nlohmann::json log = takeLog();
    // One call sends one request; the read here also clears the log for the next case.
    ASSERT_EQ(log.size(), 1u) << c.sCall;
    EXPECT_EQ(log[0]["method"], c.sMethod);
    EXPECT_EQ(log[0]["path"], c.sPath);
    EXPECT_EQ(bodyOf(log[0]), c.sBody);
    // The headers in order, the token as bearer token, and a length also for an empty body.
    std::vector<std::string> asHeaders;
    for (const auto& h : log[0]["headers"]) asHeaders.push_back(h[0].get<std::string>() + ": " + h[1].get<std::string>());
    // Guards the fixed indexes below. The first two headers are not compared.
    ASSERT_GE(asHeaders.size(), 6u);
    EXPECT_EQ(asHeaders[2], "Content-Type: application/json");
    EXPECT_EQ(asHeaders[3], "Accept: application/json");
    EXPECT_EQ(asHeaders[4], "Authorization: Bearer " + token.sText);
    EXPECT_EQ(asHeaders[5], catV("Content-Length: ", c.sBody.size()));
  }
}

// What is refused before anything is sent: bodies without a known prefix or that cannot be had,
// methods that are no HTTP token, full URLs of another scheme, host or port (which would carry
// the token away), and every call without kelvorin_nativesql.
TEST_F(WebService, RefusedWithoutSendingAnything) {
  auto con = tokenModeConnection();
  const std::string sHost = s_sStub.substr(std::string("https://").size());
  const std::string sPort = sHost.substr(sHost.find(':') + 1);
  struct Case {
    std::string sCall, sExpect;
  };
  // The prefixes are matched with their case, so FILE: is refused like an unknown one. In the last
  // row the part before the @ is user information of the URL, which makes evil.example the host
  // although the endpoint's address comes first.
  const Case aCases[] = {
      {"POST, /x, FILE:/etc/hostname", "kelvorin_web_service request body must start with file: or base64:"},
      {"POST, /x, text:abc", "kelvorin_web_service request body must start with file: or base64:"},
      {"POST, /x, file:/no/such/file", "kelvorin_web_service cannot read request body file /no/such/file"},
      {"POST, /x, base64:e30*", "kelvorin_web_service cannot decode base64 request body e30*"},
      {"GET /x HTTP/1.0\r\nX-Evil: 1\r\n\r\nGET, /x", "is not a valid HTTP method"},
      {"GET, https://evil.example:" + sPort + "/steal", "does not name the scheme, host and port of ws_endpoint"},
      {"GET, https://127.0.0.1:1/steal", "does not name the scheme, host and port of ws_endpoint"},
      {"GET, https://127.0.0.1:" + sPort + "@evil.example/steal", "does not name the scheme, host and port"},
  };
  for (const Case& c : aCases) {
    Outcome o = translate(*con, "{fn kelvorin_nativesql}{fn kelvorin_web_service(" + c.sCall + ")}");
    EXPECT_THAT(o.err.Text(), HasSubstr(c.sExpect)) << c.sCall;
  }
  // A path below the endpoint that merely looks like a URL stays below the endpoint.
  Outcome o = translate(*con, "{fn kelvorin_nativesql}{fn kelvorin_web_service(GET, http://evil.example/x)}");
  ASSERT_FALSE(o.err) << o.err.Text();
  nlohmann::json log = takeLog();
  // The loop above did not read the log, so a single entry also shows that none of its refused
  // calls reached the stub.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["path"], "/api/http://evil.example/x");

  // Without kelvorin_nativesql: refused, with no request sent and no token looked up.
  con->m_params.M_uLog = LOG_DEBUG;
  testing::internal::CaptureStdout();
  o = translate(*con, "SELECT {fn kelvorin_web_service(GET, /json)}, {fn kelvorin_provide(token)}");
  const std::string sLog = testing::internal::GetCapturedStdout();
  EXPECT_THAT(o.err.Text(), HasSubstr("Escape function kelvorin_nativesql is required"));
  EXPECT_EQ(takeLog().size(), 0u);
  EXPECT_THAT(sLog, Not(HasSubstr("getCacheEntry")));

  // Outside token mode both are refused.
  ConParams p;
  kelvorinConnection conPlain(p);
  EXPECT_THAT(translate(conPlain, "{fn kelvorin_nativesql}{fn kelvorin_web_service(GET, /json)}").err.Text(),
              HasSubstr("kelvorin_web_service is only available in token mode"));
  EXPECT_THAT(translate(conPlain, "{fn kelvorin_nativesql}{fn kelvorin_provide(token)}").err.Text(),
              HasSubstr("kelvorin_provide(token) is only available in token mode"));
}

// With every log category on, the token shows in no line, neither from the HTTP dumps nor from
// the translation's lines.
TEST_F(WebService, TokenMaskedInEveryLogLine) {
  // Capturing starts before the connection is made, so the exchange with the identity provider is
  // covered too.
  testing::internal::CaptureStdout();
  auto con = tokenModeConnection(0xF);
  Outcome token = translate(*con, "{fn kelvorin_nativesql}{fn kelvorin_provide(token)}");
  Outcome call = translate(*con, "{fn kelvorin_nativesql}{fn kelvorin_web_service(GET, /json)}");
  const std::string sLog = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(token.err) << token.err.Text();
  ASSERT_FALSE(call.err) << call.err.Text();
  ASSERT_GT(token.sText.size(), 40u);
  // These three lines show that logging was on for both functions and for the HTTP dump; without
  // them the missing token would prove nothing.
  EXPECT_THAT(sLog, HasSubstr("< leave provideToken "));
  EXPECT_THAT(sLog, HasSubstr("> enter webService "));
  EXPECT_THAT(sLog, HasSubstr("Transmit HTTP request " + s_sStub + "/api/json"));
  // Splits a token of the form aaa.bbb.ccc: with dots at 3 and 7 the parts searched for are "bbb"
  // and "ccc". Checking them one by one also catches a line that shows only a piece of the token.
  const std::size_t iFirstDot = token.sText.find('.');
  const std::size_t iLastDot = token.sText.rfind('.');
  for (const std::string& sPart : {token.sText.substr(iFirstDot + 1, iLastDot - iFirstDot - 1),
                                   token.sText.substr(iLastDot + 1)}) {
    EXPECT_THAT(sLog, Not(HasSubstr(sPart)));
  }
}

}  // namespace
}  // namespace kelvorinsql
