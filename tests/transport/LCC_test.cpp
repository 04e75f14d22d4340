#include "transport/LCC.h"

#include <dirent.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "base/StringUtil.h"
#include "server/ProtocolServer.h"

using namespace kelvorinsql;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

constexpr int DISABLE = 1, ALLOW = 2, PREFER = 3, REQUIRE = 4, VERIFY_FULL = 6;

// The descriptors the process holds, with what each refers to.
std::set<std::string> openDescriptors() {
  std::set<std::string> set;
  DIR* pDir = ::opendir("/proc/self/fd");
  if (pDir == nullptr) return set;
  int fdDir = ::dirfd(pDir);
  while (dirent* pEntry = ::readdir(pDir)) {
    std::string sName = pEntry->d_name;
    if (sName == "." || sName == ".." || sName == std::to_string(fdDir)) continue;
    char acTarget[512];
    ssize_t n = ::readlink(("/proc/self/fd/" + sName).c_str(), acTarget, sizeof acTarget - 1);
    set.insert(sName + "->" + std::string(acTarget, n > 0 ? static_cast<std::size_t>(n) : 0));
  }
  ::closedir(pDir);
  return set;
}

// The host "db" of the tests: with cop false it stands for the given addresses, in order.
HostResolver resolverFor(std::vector<std::string> asAddresses) {
  return [asAddresses](const std::string& sName) -> platform::Result<std::vector<std::string>> {
    if (sName == "db") return asAddresses;
    return platform::Error::New("lookup " + sName + ": no such host");
  };
}

ConParams paramsFor(int nLevel, std::uint32_t uDbsPort, std::uint32_t uHTTPSPort) {
  ConParams params;
  params.M_sHostName = "db";
  params.M_bCop = false;
  params.m_nSSLModeLevel = nLevel;
  params.M_uDbsPort = uDbsPort;
  params.M_uHTTPSPort = uHTTPSPort;
  params.M_uConnectTimeoutMs = 20000;
  params.M_uLCCIntervalMs = 50;
  return params;
}

struct Outcome {
  platform::Error err;
  std::string sLog;
  std::int64_t nAttempts = 0;
  std::int64_t nFailures = 0;
  std::int64_t nRetries = 0;
  bool bTls = false;
  std::string sConnectedHostName;
};

// Runs connectToHost on a fresh connection and closes whatever socket it got; the descriptors
// open before and after must be the same.
Outcome runConnect(const ConParams& params, const std::vector<std::string>& asAddresses,
                const platform::Context& ctx = platform::Context::Background(),
                bool bCaptureLog = false) {
  Outcome out;
  ctx.DoneFd();  // the context's own descriptor, made when first asked for, lives with it
  auto before = openDescriptors();
  {
    kelvorinConnection con(params);
    if (bCaptureLog) ::testing::internal::CaptureStdout();
    out.err = connectToHost(con, ctx, nullptr, resolverFor(asAddresses));
    if (bCaptureLog) out.sLog = ::testing::internal::GetCapturedStdout();
    out.nAttempts = con.m_nConnectAttempts;
    out.nFailures = con.m_nConnectFailures;
    out.nRetries = con.m_nHTTPSRetries;
    out.bTls = con.m_socket && con.m_socket->AsTls() != nullptr;
    out.sConnectedHostName = con.m_sConnectedHostName;
    EXPECT_EQ(out.err.IsNil(), con.m_socket != nullptr);
    if (con.m_socket) con.m_socket->Close();
  }
  // A context that ended on another thread (its deadline, a cancel) may be released there a
  // moment later, closing its descriptor then.
  auto after = openDescriptors();
  for (int i = 0; i < 100 && after != before; ++i) {
    std::this_thread::sleep_for(milliseconds(20));
    after = openDescriptors();
  }
  EXPECT_EQ(after, before) << "a descriptor was left open";
  return out;
}

std::size_t countOf(const std::string& s, const std::string& sPart) {
  std::size_t n = 0;
  for (std::size_t i = s.find(sPart); i != std::string::npos; i = s.find(sPart, i + 1)) ++n;
  return n;
}

std::string listener(const std::string& sAddress, const std::string& sPort, bool bTls,
                     const std::string& sScript) {
  return "{\"address\":\"" + sAddress + "\",\"port\":\"" + sPort + "\",\"tls\":" +
         (bTls ? "true" : "false") + ",\"repeat_last\":true,\"connections\":[" + sScript + "]}";
}

std::string scenario(const std::vector<std::string>& asListeners) {
  std::string s = "{\"listeners\":[";
  for (std::size_t i = 0; i < asListeners.size(); ++i) s += (i ? "," : "") + asListeners[i];
  return s + "]}";
}

// A connection that the driver keeps or closes; the server only waits for its end.
constexpr const char* IDLE = R"({"steps":[]})";

}  // namespace

// ---- the pieces ----

TEST(LCCPieces, WaitForThreadsTakesWhatWasReportedAndEndsWithTheContext) {
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  WorkerThreadList wtl;
  // Nothing reported: the wait ends after its limit, empty.
  EXPECT_THAT(wtl.waitForThreads(milliseconds(1), ctx), IsEmpty());
  // A report made before the wait is taken at once, even by a wait without limit.
  auto thread = std::make_shared<ConnectThread>();
  wtl.reportCompletion(thread);
  auto taken = wtl.waitForThreads(milliseconds(0), ctx);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0], thread);
  // A wait without limit ends when the context is cancelled.
  auto fut = std::async(std::launch::async, [&wtl, ctx = ctx] { return wtl.waitForThreads(milliseconds(0), ctx); });
  std::this_thread::sleep_for(milliseconds(20));
  auto uId = ctx.OnDone([&wtl] { wtl.m_mon.Signal(); });
  cancel();
  ASSERT_EQ(fut.wait_for(seconds(180)), std::future_status::ready);
  EXPECT_THAT(fut.get(), IsEmpty());
  ctx.RemoveOnDone(uId);
}

TEST(LCCPieces, FailureMapTextAndUpgradeReplyCheck) {
  ConnectFailureMap m;
  EXPECT_EQ(formatSyncMap(m), "{}");
  auto t1 = std::chrono::system_clock::now();
  auto t2 = t1 + seconds(5);
  m.Store("10.0.0.2:1025", t2);
  m.Store("10.0.0.1:443", t1);
  EXPECT_EQ(formatSyncMap(m), "{10.0.0.1:443=" + formatFailureTime(t1) + ", 10.0.0.2:1025=" +
                                  formatFailureTime(t2) + "}");
  EXPECT_EQ(formatFailureTime(t1).size(), std::string("2006-01-02.15:04:05.000").size());

  // The status line and the Upgrade line decide; the accept key, right, wrong or missing, does not.
  const std::string sAccept = "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
  struct Case {
    std::vector<std::string> asLines;
    bool bAccepted;
  } aCases[] = {
      {{"HTTP/1.1 101 Switching Protocols", "Upgrade: websocket", "Connection: Upgrade", sAccept}, true},
      {{"HTTP/1.1 101 Switching Protocols", "Connection: Upgrade", sAccept, "Upgrade: websocket"}, true},
      {{"HTTP/1.1 101 Web Socket Protocol Handshake", "UPGRADE: WebSocket", "sec-websocket-accept:x"}, true},
      {{"HTTP/1.1 101 Switching Protocols", "Upgrade: websocket"}, true},
      {{"HTTP/1.1 101 Switching Protocols", "Upgrade: websocket", "Connection: Upgrade"}, true},
      {{"HTTP/1.1 101 Switching Protocols", "Upgrade: websocket", "Sec-WebSocket-Accept: wrong"}, true},
      {{"HTTP/1.1 101 Switching Protocols", "Connection: Upgrade", sAccept}, false},
      {{"HTTP/1.1 101 Switching Protocols", "Upgrade: h2c", sAccept}, false},
      {{"Upgrade: websocket", "HTTP/1.1 101 Switching Protocols", sAccept}, false},
      {{"HTTP/1.1 200 OK", "Upgrade: websocket", sAccept}, false},
      {{"HTTP/1.0 101 Switching Protocols", "Upgrade: websocket", sAccept}, false},
      {{}, false},
  };
  for (const Case& c : aCases) {
    EXPECT_EQ(isWebSocketUpgradeAccepted(c.asLines), c.bAccepted) << ::testing::PrintToString(c.asLines);
  }
}

// ---- candidates ----

TEST(LCC, CandidateOrderFollowsTheSslMode) {
  // Nothing listens on ports 1 and 2 of these addresses: every attempt is refused at once.
  struct Case {
    int nLevel;
    const char* sCandidates;
  } aCases[] = {
      {DISABLE, "[socket:db/127.0.0.2:1 socket:db/127.0.0.3:1]"},
      {ALLOW, "[socket:db/127.0.0.2:1 https:db/127.0.0.2:2 socket:db/127.0.0.3:1 https:db/127.0.0.3:2]"},
      {PREFER, "[https:db/127.0.0.2:2 socket:db/127.0.0.2:1 https:db/127.0.0.3:2 socket:db/127.0.0.3:1]"},
      {REQUIRE, "[https:db/127.0.0.2:2 https:db/127.0.0.3:2]"},
      {VERIFY_FULL, "[https:db/127.0.0.2:2 https:db/127.0.0.3:2]"},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.nLevel);
    ConParams params = paramsFor(c.nLevel, 1, 2);
    params.M_uLog = 2 | 8;  // DEBUG and TIMING
    Outcome out = runConnect(params, {"127.0.0.2", "127.0.0.3"}, platform::Context::Background(), true);
    EXPECT_THAT(out.sLog, HasSubstr(std::string("setSockAddrs=") + c.sCandidates));
    std::size_t nCandidates = countOf(c.sCandidates, ":db/");
    EXPECT_EQ(out.nAttempts, static_cast<std::int64_t>(nCandidates));
    EXPECT_EQ(out.nFailures, static_cast<std::int64_t>(nCandidates));
    EXPECT_EQ(countOf(out.sLog, " ms and failed, waiting for thread took "), nCandidates);
    EXPECT_THAT(out.err.Text(), HasSubstr("Failed to connect to db"));
    // Every failure is chained, newest first, below the one message.
    EXPECT_EQ(countOf(out.err.Text(), "connection attempt to "), nCandidates);
    EXPECT_EQ(out.nRetries, 0);
  }
}

TEST(LCC, TokenModeWithoutHostLooksNothingUp) {
  ConParams params = paramsFor(PREFER, 1, 2);
  params.M_sHostName = "-none";
  kelvorinConnection con(params);
  bool bAsked = false;
  HostResolver resolve = [&bAsked](const std::string&) -> platform::Result<std::vector<std::string>> {
    bAsked = true;
    return platform::Error::New("no look-up expected");
  };
  EXPECT_TRUE(connectToHost(con, platform::Context::Background(), nullptr, resolve).IsNil());
  EXPECT_FALSE(bAsked);
  EXPECT_EQ(con.m_socket, nullptr);
  EXPECT_EQ(con.m_nConnectAttempts, 0);
}

TEST(LCC, FailFastSkipsAddressesThatFailedWithinTheTimeToLive) {
  ConParams params = paramsFor(DISABLE, 1, 2);
  params.M_uConnectFailureTTL = 30;
  params.M_uLog = 8;
  auto now = std::chrono::system_clock::now();
  struct Case {
    const char* sName;
    std::optional<seconds> failedAgo;  // none: no failure on record
    bool bSkipped;
  } aCases[] = {
      {"never failed", std::nullopt, false},
      {"failed 10 s ago", seconds(10), true},
      {"failed 40 s ago", seconds(40), false},
      {"failure time in the future", seconds(-10), false},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.sName);
    g_mapConnectFailures.Erase("127.0.0.2:1");
    if (c.failedAgo) g_mapConnectFailures.Store("127.0.0.2:1", now - *c.failedAgo);
    Outcome out = runConnect(params, {"127.0.0.2"}, platform::Context::Background(), true);
    EXPECT_EQ(countOf(out.sLog, "Fail-fast connection attempt skipped due to failure at "), c.bSkipped ? 1u : 0u);
    EXPECT_EQ(out.nAttempts, c.bSkipped ? 0 : 1);
    if (c.bSkipped) {
      EXPECT_THAT(out.sLog, HasSubstr(", 127.0.0.2:1 will become usable at "));
      EXPECT_THAT(out.err.Text(),
                  HasSubstr("Failed to connect to db because all IP addresses for this database have had "
                            "recent connection failures within the Connect Failure Time-to-Live of 30 seconds"));
    } else {
      // The refused attempt is on record now.
      auto t = g_mapConnectFailures.Load("127.0.0.2:1");
      ASSERT_TRUE(t.has_value());
      EXPECT_GE(*t, now);
    }
  }
  g_mapConnectFailures.Erase("127.0.0.2:1");
}

// ---- attempts in parallel ----

TEST(LCC, AttemptsStartAnIntervalApartUpToTheLimit) {
  struct Case {
    std::uint32_t uLimit;
    std::uint32_t uIntervalMs;
    std::size_t nRunningAtOnce;  // attempts the server sees while every one of them is held
  } aCases[] = {
      {2, 50, 2},
      {3, 50, 3},
      {3, 60000, 1},  // the next attempt waits for the interval or for one to finish
      {0, 50, 1},     // a limit of 0 is taken as 1
      {3, 0, 3},      // an interval of 0 starts every attempt at once
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(::testing::Message() << "limit " << c.uLimit << " interval " << c.uIntervalMs);
    // Each server holds its connection before the handshake until a gate opens, then drops it.
    const char* sHeld = R"({"hold_gate":true,"drop":true})";
    auto server = kvtest::ProtocolServer::Start(scenario({listener("127.0.0.2", "https", true, sHeld),
                                                          listener("127.0.0.3", "https", true, sHeld),
                                                          listener("127.0.0.4", "https", true, sHeld)}));
    ASSERT_NE(server, nullptr);
    ConParams params = paramsFor(REQUIRE, 1, server->PortOf("https"));
    params.M_uLCCLimit = c.uLimit;
    params.M_uLCCIntervalMs = c.uIntervalMs;
    auto fut = std::async(std::launch::async, [&] {
      return runConnect(params, {"127.0.0.2", "127.0.0.3", "127.0.0.4"});
    });
    std::vector<std::string> asOrder;
    for (std::size_t i = 0; i < c.nRunningAtOnce; ++i) {
      auto accept = server->WaitEvent("accept");
      ASSERT_TRUE(accept.has_value());
      asOrder.push_back((*accept)["address"]);
    }
    // No further attempt while these are held.
    EXPECT_FALSE(server->WaitEvent("accept", 400).has_value());
    for (int i = 0; i < 3; ++i) server->Release();
    for (std::size_t i = c.nRunningAtOnce; i < 3; ++i) {
      auto accept = server->WaitEvent("accept");
      ASSERT_TRUE(accept.has_value());
      asOrder.push_back((*accept)["address"]);
    }
    // Attempts started at once reach the server in any order.
    if (c.uIntervalMs == 0) std::sort(asOrder.begin(), asOrder.end());
    EXPECT_EQ(asOrder, (std::vector<std::string>{"127.0.0.2", "127.0.0.3", "127.0.0.4"}));
    ASSERT_EQ(fut.wait_for(seconds(180)), std::future_status::ready);
    Outcome out = fut.get();
    EXPECT_THAT(out.err.Text(), HasSubstr("Failed to connect to db"));
    EXPECT_EQ(out.nAttempts, 3);
    EXPECT_EQ(out.nFailures, 3);
  }
}

TEST(LCC, FirstUsableAttemptWinsAndTheSlowOneIsCancelledAndClosed) {
  // 127.0.0.2 stalls before its handshake; 127.0.0.3 answers, and wins.
  auto server = kvtest::ProtocolServer::Start(scenario({
      listener("127.0.0.2", "https", true, R"({"hold_gate":true,"steps":[]})"),
      listener("127.0.0.3", "https", true, IDLE),
  }));
  ASSERT_NE(server, nullptr);
  ConParams params = paramsFor(REQUIRE, 1, server->PortOf("https"));
  params.M_uLog = 8;
  Outcome out = runConnect(params, {"127.0.0.2", "127.0.0.3"}, platform::Context::Background(), true);
  EXPECT_TRUE(out.err.IsNil()) << out.err.Text();
  EXPECT_TRUE(out.bTls);
  EXPECT_EQ(out.sConnectedHostName, "db");
  EXPECT_EQ(out.nAttempts, 2);
  EXPECT_EQ(out.nFailures, 0);
  EXPECT_THAT(out.sLog, HasSubstr("Discarded connection attempt to https:db/127.0.0.2:"));
  EXPECT_THAT(out.sLog, HasSubstr("HTTPS connection attempt to https:db/127.0.0.3:"));
  EXPECT_THAT(out.sLog, HasSubstr("db connection total time "));

  // The upgrade request, exactly.
  auto upgrade = server->WaitEvent("upgrade");
  ASSERT_TRUE(upgrade.has_value());
  EXPECT_EQ((*upgrade)["request_line"], "GET /gateway HTTP/1.1");
  const auto& headers = (*upgrade)["headers"];
  ASSERT_EQ(headers.size(), 5u);
  std::string sPort = std::to_string(server->PortOf("https"));
  EXPECT_EQ(headers[0], kvtest::Json::array({"Host", "127.0.0.3:" + sPort}));
  EXPECT_EQ(headers[1], kvtest::Json::array({"Upgrade", "websocket"}));
  EXPECT_EQ(headers[2], kvtest::Json::array({"Connection", "Upgrade"}));
  EXPECT_EQ(headers[3][0], "Sec-WebSocket-Key");
  EXPECT_EQ(headers[3][1].get<std::string>().size(), 24u);
  EXPECT_EQ(headers[4], kvtest::Json::array({"Sec-WebSocket-Version", "13"}));
  server->Release();
  EXPECT_TRUE(server->WaitDone());
}

// ---- the upgrade ----

TEST(LCC, UpgradeRepliesAreJudgedAndOnlyNonHttpOnesRetried) {
  struct Case {
    const char* sName;
    const char* sReply;   // what the server answers to the upgrade request
    bool bUsable;
    int nAttempts;        // with the default budget of two retries for one address
    const char* sError;
  } aCases[] = {
      {"the usual reply", nullptr, true, 1, ""},
      {"headers in another order and case",
       "HTTP/1.1 101 Switching Protocols\r\nconnection: upgrade\r\nsec-websocket-accept: {accept}\r\n"
       "UPGRADE: WebSocket\r\n\r\n",
       true, 1, ""},
      // Gateways that omit or miscompute the accept key are served.
      {"accept key of another key",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n",
       true, 1, ""},
      {"no accept key", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
       true, 1, ""},
      {"no Upgrade line", "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n\r\n", false, 1,
       "unexpected 57-byte length HTTP response HTTP/1.1 101 Switching Protocols\nConnection: Upgrade"},
      {"refused", "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n", false, 1,
       "unexpected 47-byte length HTTP response HTTP/1.1 400 Bad Request\nContent-Length: 0"},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", false, 3, "unexpected 19-byte length HTTP response SSH-2.0-OpenSSH"},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.sName);
    std::string sScript = c.sReply == nullptr
                              ? std::string(IDLE)
                              : kvtest::Json({{"upgrade_reply", c.sReply}, {"steps", kvtest::Json::array()}}).dump();
    auto server = kvtest::ProtocolServer::Start(scenario({listener("127.0.0.2", "https", true, sScript)}));
    ASSERT_NE(server, nullptr);
    Outcome out = runConnect(paramsFor(REQUIRE, 1, server->PortOf("https")), {"127.0.0.2"});
    EXPECT_EQ(out.err.IsNil(), c.bUsable) << out.err.Text();
    EXPECT_EQ(out.nAttempts, c.nAttempts);
    EXPECT_EQ(out.nRetries, c.nAttempts - 1);
    for (int i = 0; i < c.nAttempts; ++i) EXPECT_TRUE(server->WaitEvent("upgrade").has_value());
    if (!c.bUsable) {
      EXPECT_THAT(out.err.Text(), HasSubstr(c.sError));
      EXPECT_EQ(countOf(out.err.Text(), "HTTPS connection attempt to https:db/127.0.0.2:"),
                static_cast<std::size_t>(c.nAttempts));
    }
  }
}

TEST(LCC, ReplyCutShortIsRetriedAndACertificateRejectionIsNot) {
  // Unreadable replies: read failures, retried.
  struct Case {
    std::string sScript;
    const char* sCause;
  } aCases[] = {
      {R"({"upgrade_reply":"HTTP/1.1 101 Switching Protocols\r\n","steps":[{"close":{}}]})", "EOF"},
      {kvtest::Json({{"upgrade_reply", "HTTP/1.1 101 " + std::string(20000, 'x')},
                     {"steps", kvtest::Json::array({kvtest::Json({{"gate", kvtest::Json::object()}})})}})
           .dump(),
       "HTTP header line longer than 8192 bytes"},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.sCause);
    auto server = kvtest::ProtocolServer::Start(scenario({listener("127.0.0.2", "https", true, c.sScript)}));
    ASSERT_NE(server, nullptr);
    Outcome out = runConnect(paramsFor(REQUIRE, 1, server->PortOf("https")), {"127.0.0.2"});
    EXPECT_THAT(out.err.Text(), HasSubstr("Failed to read HTTP response from 127.0.0.2:"));
    EXPECT_THAT(out.err.Text(), HasSubstr("Caused by " + std::string(c.sCause)));
    EXPECT_EQ(out.nAttempts, 3);
    EXPECT_EQ(out.nRetries, 2);
    for (int i = 0; i < 3; ++i) server->Release();
  }
  {
    // VERIFY-FULL and a certificate from an authority the driver was not told of: refused before
    // the upgrade, and not retried.
    auto server = kvtest::ProtocolServer::Start(scenario({listener("127.0.0.2", "https", true, IDLE)}));
    ASSERT_NE(server, nullptr);
    Outcome out = runConnect(paramsFor(VERIFY_FULL, 1, server->PortOf("https")), {"127.0.0.2"});
    EXPECT_THAT(out.err.Text(), HasSubstr("Failed to connect to db"));
    EXPECT_EQ(out.nAttempts, 1);
    EXPECT_EQ(out.nRetries, 0);
    EXPECT_THAT(server->Events("upgrade"), IsEmpty());
  }
}

TEST(LCC, PlainPortAtDisable) {
  auto server = kvtest::ProtocolServer::Start(scenario({listener("127.0.0.2", "dbs", false, IDLE)}));
  ASSERT_NE(server, nullptr);
  Outcome out = runConnect(paramsFor(DISABLE, server->PortOf("dbs"), 2), {"127.0.0.2"});
  EXPECT_TRUE(out.err.IsNil()) << out.err.Text();
  EXPECT_FALSE(out.bTls);
  EXPECT_EQ(out.nAttempts, 1);
}

// ---- the caller's bounds ----

TEST(LCC, StalledAttemptsEndWithTheCallersDeadlineOrCancel) {
  const char* sConfigStalls = R"({"steps":[{"recv":"config"},{"gate":{}}]})";
  struct Case {
    const char* sName;
    bool bTls;            // the port: TLS under REQUIRE, else plain under ALLOW
    const char* sScript;  // where the server stalls
    const char* sEvent;   // the server's event once the driver is stuck there
    bool bCancel;         // cancel the context, else let its deadline pass
  } aCases[] = {
      {"handshake, deadline", true, R"({"hold_gate":true,"steps":[]})", "accept", false},
      {"handshake, cancel", true, R"({"hold_gate":true,"steps":[]})", "accept", true},
      {"upgrade, deadline", true, R"({"upgrade_gate":true,"steps":[]})", "tls", false},
      {"upgrade, cancel", true, R"({"upgrade_gate":true,"steps":[]})", "tls", true},
      {"configuration, deadline", false, sConfigStalls, "recv", false},
      {"configuration, cancel", false, sConfigStalls, "recv", true},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.sName);
    auto server = kvtest::ProtocolServer::Start(
        scenario({listener("127.0.0.2", c.bTls ? "https" : "dbs", c.bTls, c.sScript),
                  listener("127.0.0.9", c.bTls ? "dbs" : "https", !c.bTls, IDLE)}));
    ASSERT_NE(server, nullptr);
    ConParams params = paramsFor(c.bTls ? REQUIRE : ALLOW, server->PortOf("dbs"), server->PortOf("https"));
    params.M_uConnectTimeoutMs = 0;  // no limit of the attempt's own
    Outcome out;
    {
      auto [ctx, cancel] = c.bCancel ? platform::WithCancel(platform::Context::Background())
                                     : platform::WithTimeout(platform::Context::Background(), milliseconds(2000));
      auto fut = std::async(std::launch::async, [&, ctx = ctx] { return runConnect(params, {"127.0.0.2"}, ctx); });
      ASSERT_TRUE(server->WaitEvent(c.sEvent).has_value());
      if (c.bCancel) cancel();
      ASSERT_EQ(fut.wait_for(seconds(180)), std::future_status::ready);
      out = fut.get();
    }
    EXPECT_THAT(out.err.Text(), HasSubstr("Failed to connect to db"));
    EXPECT_THAT(out.err.Text(), HasSubstr(c.bCancel ? "context canceled" : "context deadline exceeded"));
    server->Release();
  }
}

TEST(LCC, TheConnectTimeLimitAlsoBoundsTheExchangesAfterTheConnect) {
  // No limit from the caller; the gateway never answers the configuration exchange. Each try is
  // ended by the connect time limit, and the failure is retried as one a retry may cure.
  auto server = kvtest::ProtocolServer::Start(
      scenario({listener("127.0.0.2", "dbs", false, R"({"steps":[{"recv":"config"},{"gate":{}}]})"),
                listener("127.0.0.9", "https", true, IDLE)}));
  ASSERT_NE(server, nullptr);
  ConParams params = paramsFor(PREFER, server->PortOf("dbs"), server->PortOf("https"));
  params.M_uConnectTimeoutMs = 200;
  Outcome out = runConnect(params, {"127.0.0.2"});
  EXPECT_THAT(out.err.Text(), HasSubstr("Failed to connect to db"));
  EXPECT_THAT(out.err.Text(), HasSubstr("context deadline exceeded"));
  EXPECT_EQ(out.nAttempts, 4);  // the refused HTTPS port, then the plain one three times
  EXPECT_EQ(out.nRetries, 2);
  for (int i = 0; i < 3; ++i) server->Release();
}

// ---- the gateway's port offers (ALLOW and PREFER) ----

namespace {

// Answers the Config message; item 16 of the gateway's configuration, when given, offers the
// legacy port (first byte) and the HTTPS port (second byte).
std::string configReply(const char* sItem16Hex) {
  return R"({"steps":[{"recv":{"label":"config","expect":{"kind":"Config"}}},)"
         R"({"send":{"parcels":[{"config_response":{}},{"gateway_config":{"items":[)" +
         (sItem16Hex == nullptr ? std::string("[1,\"01\"]") : std::string("[16,\"") + sItem16Hex + "\"]") +
         "]}}]}}]}";
}

}  // namespace

TEST(LCC, AllowAndPreferFollowTheGatewaysPortOffers) {
  constexpr const char* NONE = "";  // nothing listens: the port refuses
  const std::string sConfigFails = R"({"steps":[{"recv":"config"},{"close":{}}]})";
  struct Case {
    const char* sName;
    int nLevel;
    std::string sHTTPS;  // the script of the TLS port, or NONE
    std::string sDbs;    // the script of the plain port, or NONE
    bool bUsable;
    bool bTls;
    int nAttempts;
    const char* sError;  // the newest failure of the chain
  } aCases[] = {
      {"PREFER, HTTPS refused, the gateway offers HTTPS", PREFER, NONE, configReply("0101"), false,
       false, 2, "sslmode=PREFER cannot use Kelvorin port "},
      {"PREFER, HTTPS refused, the gateway offers only the legacy port", PREFER, NONE,
       configReply("0100"), true, false, 2, ""},
      {"PREFER, HTTPS refused, a gateway without TLS", PREFER, NONE, configReply(nullptr), true,
       false, 2, ""},
      {"PREFER over TLS", PREFER, configReply("0101"), NONE, true, true, 1, ""},
      {"ALLOW, legacy port refused, the gateway offers it", ALLOW, configReply("0101"), NONE, false,
       true, 2, "sslmode=ALLOW cannot use HTTPS port "},
      {"ALLOW, legacy port refused, a gateway without TLS", ALLOW, configReply(nullptr), NONE, false,
       true, 2, "sslmode=ALLOW cannot use HTTPS port "},
      {"ALLOW, legacy port refused, the gateway offers only HTTPS", ALLOW, configReply("0001"), NONE,
       true, true, 2, ""},
      {"ALLOW over the legacy port", ALLOW, NONE, configReply("0101"), true, false, 1, ""},
      // A failed configuration exchange may be cured by a retry: two more for one address.
      {"PREFER, the configuration exchange fails", PREFER, NONE, sConfigFails, false, false, 4,
       "Kelvorin connection attempt to socket:db/127.0.0.2:"},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.sName);
    std::vector<std::string> asListeners;
    // Both port names are bound on 127.0.0.2 and 127.0.0.9, so the one without a listener refuses.
    asListeners.push_back(listener("127.0.0.9", "https", true, IDLE));
    asListeners.push_back(listener("127.0.0.9", "dbs", false, IDLE));
    if (c.sHTTPS != NONE) asListeners.push_back(listener("127.0.0.2", "https", true, c.sHTTPS));
    if (c.sDbs != NONE) asListeners.push_back(listener("127.0.0.2", "dbs", false, c.sDbs));
    auto server = kvtest::ProtocolServer::Start(scenario(asListeners));
    ASSERT_NE(server, nullptr);
    std::uint32_t uDbs = server->PortOf("dbs"), uHTTPS = server->PortOf("https");
    ConParams params = paramsFor(c.nLevel, uDbs, uHTTPS);
    // The next port is tried only once the first has failed, however slow a loaded machine is.
    params.M_uLCCIntervalMs = 60000;
    Outcome out = runConnect(params, {"127.0.0.2"});
    EXPECT_EQ(out.err.IsNil(), c.bUsable) << out.err.Text();
    EXPECT_EQ(out.nAttempts, c.nAttempts);
    if (c.bUsable) {
      EXPECT_EQ(out.bTls, c.bTls);
      continue;
    }
    // Newest first: the failure named, then the refused connect of the other port.
    const std::string& sText = out.err.Text();
    std::size_t nNewest = sText.find(c.sError);
    std::size_t nRefused = sText.find("connection refused");
    EXPECT_NE(nNewest, std::string::npos) << sText;
    EXPECT_NE(nRefused, std::string::npos) << sText;
    EXPECT_LT(nNewest, nRefused) << sText;
    if (c.nLevel == PREFER && c.nAttempts == 2) {
      EXPECT_THAT(sText, HasSubstr(formatV("sslmode=PREFER cannot use Kelvorin port %v connection because "
                                           "the database has HTTPS connections enabled, but a connection "
                                           "cannot be made on HTTPS port %v",
                                           uDbs, uHTTPS)));
    }
    if (c.nLevel == ALLOW) {
      EXPECT_THAT(sText, HasSubstr(formatV("sslmode=ALLOW cannot use HTTPS port %v connection because the "
                                           "database has Kelvorin port connections enabled, but a "
                                           "connection cannot be made on Kelvorin port %v",
                                           uHTTPS, uDbs)));
    }
  }
}

TEST(LCC, WhatATimedOutAttemptLeftUnreadDoesNotReachTheNextAttempt) {
  // 127.0.0.2 answers the configuration exchange with half a message header and stalls; its
  // attempt ends with the connect time limit. 127.0.0.3 answers in full and wins.
  const std::string sHalfHeader =
      R"({"steps":[{"recv":"config"},{"send":{"raw_hex":"0302000000000000000000000000000000000000000000000000"}},)"
      R"({"silence":{"max_ms":120000}}]})";
  auto server = kvtest::ProtocolServer::Start(scenario({listener("127.0.0.2", "dbs", false, sHalfHeader),
                                                        listener("127.0.0.3", "dbs", false, configReply("0100")),
                                                        listener("127.0.0.9", "https", true, IDLE)}));
  ASSERT_NE(server, nullptr);
  ConParams params = paramsFor(PREFER, server->PortOf("dbs"), server->PortOf("https"));
  params.M_uConnectTimeoutMs = 1500;
  params.M_uLCCIntervalMs = 60000;  // 127.0.0.3 starts only once the first has failed
  Outcome out = runConnect(params, {"127.0.0.2", "127.0.0.3"});
  EXPECT_TRUE(out.err.IsNil()) << out.err.Text();
  EXPECT_FALSE(out.bTls);
  EXPECT_EQ(out.nAttempts, 4);  // each address's refused HTTPS port, then its plain one
  // The server reports what it read through a pipe that may lag the driver: wait for both.
  EXPECT_TRUE(server->WaitEvent("recv").has_value());
  EXPECT_TRUE(server->WaitEvent("recv").has_value());
}
