// Requests interrupted just as their answer comes: the answer crosses the Abort on the wire, and
// the Abort's answer may follow it. The request ends with its interrupt error once the answer
// arrives, and every later request on the connection gets its own rows, never those of the
// request before it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "requests/ServerSession.h"

namespace kelvorinsql {
namespace {

using kvtest::Json;
using kvtest::ProtocolServer;
using platform::sql::NamedValue;
using platform::sql::Value;

// The rows of a query, each row's one column as text; the error that ended it, if any.
platform::Result<std::vector<std::string>> queryTexts(kelvorinConnection& con,
                                                      const std::string& sSQL,
                                                      const platform::Context& ctx) {
  std::vector<NamedValue> aNone;
  auto rows = con.QueryContext(ctx, sSQL, aNone);
  if (!rows.ok()) return rows.err();
  std::vector<std::string> as;
  std::vector<Value> aRow(1);
  for (;;) {
    platform::Error err = (*rows)->Next(aRow);
    if (err.Is(platform::ErrorKind::EndOfData)) break;
    if (err) return err;
    as.push_back(aRow[0].TextIf() != nullptr ? *aRow[0].TextIf() : std::string("<not text>"));
  }
  if (platform::Error err = (*rows)->Close()) return err;
  return as;
}

class RequestAbortTest : public kvtest::ServerSessionTest {};

TEST_F(RequestAbortTest, AnswerThatCrossesTheAbortLeavesTheConnectionInStep) {
  struct Case {
    const char* sName;
    bool bTls;
    bool bCancel;
    std::int64_t nCode;
  };
  const Case aCases[] = {
      {"request_timeout", false, false, 531},
      {"cancel", false, true, 530},
      {"request_timeout, TLS", true, false, 531},
      {"cancel, TLS", true, true, 530},
  };
  constexpr int ROUNDS = 3;
  // The Abort's answer after the crossed answer, or none: the crossed answer ends the request
  // either way.
  for (const char* sAbortAnswer : {"success", "none"}) {
    for (const Case& c : aCases) {
      SCOPED_TRACE(std::string(c.sName) + ", Abort answered: " + sAbortAnswer);
      const Json scenario = {
          {"steps", Json::array({Json{{"call",
                                       {{"module", "request_peer"},
                                        {"function", "crossing"},
                                        {"args", {{"abort_answer", sAbortAnswer}}}}}}})}};
      ConParams params;
      // The server holds the answer until the Abort arrives, so the time limit always fires first.
      if (!c.bCancel) params.M_uRequestTimeout = 1;
      kelvorinConnection* con = &open(scenario.dump(), params, kvtest::serverLimits(), c.bTls);
      ProtocolServer* server = m_server.get();
      for (int nRound = 1; nRound <= ROUNDS; ++nRound) {
        SCOPED_TRACE("round " + std::to_string(nRound));
        const std::string sHeld = "SELECT 'HOLD " + std::to_string(nRound) + "'";
        auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
        std::thread canceller;
        if (c.bCancel) {
          canceller = std::thread([&server, &sHeld, cancel = cancel] {
            server->WaitEvent("recv", ProtocolServer::WAIT_MS, [&sHeld](const Json& j) {
              return j["label"] == "start" && j["message"].contains("start") &&
                     j["message"]["start"]["text"] == sHeld;
            });
            cancel();
          });
        }
        auto held = queryTexts(*con, sHeld, ctx);
        if (canceller.joinable()) canceller.join();
        ASSERT_FALSE(held.ok()) << "the interrupted request returned rows";
        EXPECT_EQ(con->getErrorCode(held.err()), c.nCode) << held.err().Text();
        EXPECT_FALSE(held.err().Is(platform::ErrorKind::BadConnection)) << held.err().Text();
        ASSERT_NE(con->m_socket, nullptr) << "the answered Abort gave the connection up";
        for (int i = 1; i <= 2; ++i) {
          const std::string sSQL =
              "SELECT 'after " + std::to_string(nRound) + "." + std::to_string(i) + "'";
          auto texts = queryTexts(*con, sSQL, platform::Context::Background());
          ASSERT_TRUE(texts.ok()) << texts.err().Text();
          EXPECT_EQ(*texts, std::vector<std::string>{sSQL});
        }
      }
      closeAndCheck();
      auto crossed = server->Events("crossed");
      ASSERT_EQ(crossed.size(), static_cast<std::size_t>(ROUNDS));
      EXPECT_EQ(crossed[0]["abort_flavor"], PCLABORT);
    }
  }
}

// The first message of the aborted request is the database asking for data (it crossed the
// Abort): it ends the request like any other first message. Nothing is uploaded and no second
// Abort goes out; the Abort's answer after it is read past, and the next request gets its own
// answer.
TEST_F(RequestAbortTest, AskForDataThatCrossesTheAbortIsNotAnswered) {
  const char* kScenario = R"({"steps": [
      {"recv": {"label": "start", "expect": {"kind": "Start"}}},
      {"recv": {"label": "abort", "expect": {"kind": "Abort"}}},
      {"send": {"kind": "Elicit", "parcels": [{"flavor": 150, "hex": "00000001"}]}},
      {"send": {"kind": "Abort", "parcels": [{"success": {}}, {"flavor": 12, "hex": ""}]}},
      {"recv": {"label": "next", "expect": {"kind": "Start"}}},
      {"send": {"parcels": [{"success": {"activity_count": 4}}, {"flavor": 12, "hex": ""}]}},
      {"expect_closed": {}}]})";
  ConParams params;
  params.M_uRequestTimeout = 1;
  kelvorinConnection& con = open(kScenario, params);
  platform::Error err = exec("SELECT 'HOLD'");
  EXPECT_EQ(con.getErrorCode(err), 531) << err.Text();
  ASSERT_NE(con.m_socket, nullptr);
  EXPECT_FALSE(exec("SELECT 'next'")) << "the next request did not get its own answer";
  closeAndCheck();
}

}  // namespace
}  // namespace kelvorinsql
