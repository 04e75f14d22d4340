// A request that nemCancelRequest or request_timeout interrupts, against a server that answers the
// request and its Abort in the ways a database may: each reply under the kind of the message it
// answers or every reply under Start; the held answer crossing the Abort on the wire (the Abort's
// answer after it), the Abort answered by one message only, or a held answer that asks for an
// acknowledgement. The request ends with 530 or 531 once the first message of it arrives after
// the Abort, the connection is kept, and every later request on it gets exactly its own rows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "bridge/kelvorinsql.h"
#include "server/ProtocolServer.h"

namespace bridge {
namespace {

using kvtest::Json;
using kvtest::ProtocolServer;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

std::string take(char* pc) {
  if (pc == nullptr) return "<null>";
  std::string s = pc;
  std::free(pc);
  return s;
}

// The row record of one VARCHAR value, in hex.
std::string textRecord(const std::string& s) {
  char acLength[17];
  std::snprintf(acLength, sizeof acLength, "%016zx", s.size());
  std::string sHex = "53" + std::string(acLength);
  for (unsigned char ch : s) {
    char ac[3];
    std::snprintf(ac, sizeof ac, "%02x", ch);
    sHex += ac;
  }
  return sHex + "5a";
}

struct Created {
  std::string sError;
  std::uint64_t uRows = 0;
};

Created create(std::uint64_t uConn, const std::string& sText) {
  Created c;
  char* pcError = nullptr;
  std::uint8_t abyNone[] = {'Z'};
  nemCreateRows(0, uConn, const_cast<char*>(sText.c_str()), sizeof abyNone, abyNone, &pcError,
                &c.uRows);
  c.sError = take(pcError);
  return c;
}

// Every row of the result, each as its record in hex, then the close; or the first error.
std::string rowsOf(std::uint64_t uRows) {
  std::string sRows;
  for (;;) {
    char* pcError = nullptr;
    std::int32_t n = -1;
    void* p = nullptr;
    nemFetchRow(0, uRows, &pcError, &n, &p);
    std::string sError = take(pcError);
    if (sError != "<null>") return sError;
    if (p == nullptr) break;
    const auto* pby = static_cast<const unsigned char*>(p);
    for (std::int32_t i = 0; i < n; ++i) {
      char ac[3];
      std::snprintf(ac, sizeof ac, "%02x", pby[i]);
      sRows += ac;
    }
    nemFreePointer(0, p);
  }
  char* pcError = nullptr;
  nemCloseRows(0, uRows, &pcError);
  std::string sError = take(pcError);
  return sError != "<null>" ? sError : sRows;
}

class HostAbort : public ::testing::TestWithParam<bool> {};

TEST_P(HostAbort, RequestEndsWithItsFirstMessageAfterTheAbortAndTheConnectionStaysInStep) {
  const bool bTls = GetParam();
  struct Manner {
    const char* sName;
    Json args;                   // of request_peer.crossing
    const char* sDatabaseError;  // that the interrupted request's error also holds
  };
  const Manner aManners[] = {
      {"held answer, then the Abort's answer", Json::object(), nullptr},
      {"held answer, then the Abort's answer, every reply under Start",
       {{"reply_kind", "Start"}},
       nullptr},
      {"the Abort answered once, as a failure",
       {{"abort_answer", "once"}},
       "[Error 2646] Request aborted by user"},
      {"the Abort answered once, as a failure under Start",
       {{"abort_answer", "once"}, {"reply_kind", "Start"}},
       "[Error 2646] Request aborted by user"},
      {"held answer asking for an acknowledgement", {{"ack", true}}, nullptr},
      {"held answer asking for an acknowledgement, every reply under Start",
       {{"ack", true}, {"reply_kind", "Start"}},
       nullptr},
  };
  constexpr int ROUNDS = 2;
  for (const Manner& m : aManners) {
    for (bool bCancel : {false, true}) {
      SCOPED_TRACE(std::string(m.sName) + (bCancel ? ", nemCancelRequest" : ", request_timeout") +
                   (bTls ? ", TLS" : ""));
      Json logon = {
          {"call", {{"module", "logon_peer"}, {"function", "logon"}, {"args", Json::object()}}}};
      Json crossing = {
          {"call", {{"module", "request_peer"}, {"function", "crossing"}, {"args", m.args}}}};
      auto server =
          ProtocolServer::Start(Json{{"steps", Json::array({logon, crossing})}}.dump(), bTls);
      ASSERT_NE(server, nullptr);
      Json params = {{"host", "127.0.0.1"},
                     {"cop", "false"},
                     {"user", "guest"},
                     {"password", "secret"},
                     {"logon_timeout", "30"}};
      if (bTls) {
        params.update({{"sslmode", "REQUIRE"}, {"https_port", std::to_string(server->Port())}});
      } else {
        params.update({{"sslmode", "DISABLE"}, {"dbs_port", std::to_string(server->Port())}});
      }
      // The server holds the answer until the Abort arrives, so the time limit always fires.
      if (!bCancel) params["request_timeout"] = "2";
      const std::string sParams = params.dump();
      char* pcError = nullptr;
      std::uint64_t uConn = 0;
      nemCreateConnection(0, nullptr, const_cast<char*>(sParams.c_str()), &pcError, &uConn);
      ASSERT_EQ(take(pcError), "<null>");
      for (int nRound = 1; nRound <= ROUNDS; ++nRound) {
        SCOPED_TRACE("round " + std::to_string(nRound));
        const std::string sHeld = "SELECT 'HOLD " + std::to_string(nRound) + "'";
        Created held;
        std::thread request([&] { held = create(uConn, sHeld); });
        if (bCancel) {
          auto start = server->WaitEvent("recv", ProtocolServer::WAIT_MS, [&sHeld](const Json& j) {
            return j["label"] == "start" && j["message"].contains("start") &&
                   j["message"]["start"]["text"] == sHeld;
          });
          EXPECT_TRUE(start.has_value());
          nemCancelRequest(0, uConn, &pcError);
          EXPECT_EQ(take(pcError), "<null>");
        }
        request.join();
        EXPECT_THAT(held.sError, HasSubstr(bCancel ? "[Error 530]" : "[Error 531]"));
        if (m.sDatabaseError != nullptr) {
          EXPECT_THAT(held.sError, HasSubstr(m.sDatabaseError));
        }
        for (int i = 1; i <= 2; ++i) {
          const std::string sSQL =
              "SELECT 'after " + std::to_string(nRound) + "." + std::to_string(i) + "'";
          Created after = create(uConn, sSQL);
          ASSERT_EQ(after.sError, "<null>") << "the connection was not kept in step";
          EXPECT_EQ(rowsOf(after.uRows), textRecord(sSQL));
        }
      }
      nemCloseConnection(0, uConn, &pcError);
      EXPECT_EQ(take(pcError), "<null>");
      EXPECT_TRUE(server->WaitDone());
      EXPECT_THAT(server->Errors(), IsEmpty()) << server->OtherOutput();
      EXPECT_EQ(server->Events("crossed").size(), static_cast<std::size_t>(ROUNDS));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, HostAbort, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Tls" : "Tcp";
                         });

}  // namespace
}  // namespace bridge
