// Connection creation through the C interface always ends, also against a server that never lets
// the logon or the session commands after it finish: the host has no handle to cancel with until
// creation returns.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "bridge/kelvorinsql.h"
#include "server/ProtocolServer.h"

namespace bridge {
namespace {

using kvtest::Json;
using kvtest::ProtocolServer;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

struct Created {
  std::string sError;
  std::uint64_t uHandle = 0;
};

// Creates a connection to the server's port with the parameters, and closes it if one was made.
Created create(const ProtocolServer& server, Json params) {
  params.update({{"host", "127.0.0.1"}, {"dbs_port", std::to_string(server.Port())}, {"cop", "false"},
                 {"sslmode", "DISABLE"}, {"user", "guest"}, {"password", "secret"}});
  std::string sParams = params.dump();
  char* pcError = nullptr;
  Created created;
  nemCreateConnection(0, nullptr, sParams.data(), &pcError, &created.uHandle);
  if (pcError != nullptr) {
    created.sError = pcError;
    std::free(pcError);
  }
  if (created.uHandle != 0) {
    char* pcCloseError = nullptr;
    nemCloseConnection(0, created.uHandle, &pcCloseError);
    std::free(pcCloseError);
  }
  return created;
}

Json logonStep(Json args) {
  return {{"call", {{"module", "logon_peer"}, {"function", "logon"}, {"args", std::move(args)}}}};
}

// A negotiation that the server keeps open for ever, each answer at once: the driver gives up
// after its limit of SSO trips, naming the mechanism, instead of trading tokens for ever (and its
// trip numbers never wrap, which the server would refuse).
TEST(CreationBounds, EndlessNegotiationStopsAtTheTripLimit) {
  Json args = {{"mech", "QJNEGO"},
               {"mechs", {"QJNEGO", "QJ2", "LDAP"}},
               {"user", "guest"},
               {"password", "secret"},
               {"nego", {{"choose", "QJ2"}, {"endless_incomplete", true}}}};
  auto server = ProtocolServer::Start(Json{{"steps", Json::array({logonStep(args)})}}.dump());
  ASSERT_NE(server, nullptr);
  Created created = create(*server, {{"logmech", "QJNEGO"}});
  EXPECT_EQ(created.uHandle, 0u);
  EXPECT_THAT(created.sError, HasSubstr("The QJNEGO logon mechanism did not complete within 64 SSO trips"));
  EXPECT_TRUE(server->WaitDone());
  EXPECT_THAT(server->Errors(), IsEmpty()) << server->OtherOutput();
  std::size_t nTrips = 0;
  for (const Json& e : server->Events("recv")) nTrips += e.value("label", "") == "sso" ? 1 : 0;
  EXPECT_EQ(nTrips, 64u);
}

// A server that logs on and then never answers the startup request or the DATABASE command: the
// command ends with the logon's time (error 531). Without logon_timeout and request_timeout it
// ends after the limit of an unanswered exchange; with logon_timeout, its Abort gets only what is
// left of the logon's time, which is none, so no Abort reaches the server and creation ends with
// the logon's limit. Either way no new connection is opened to try again (the server would refuse
// it). The cases run side by side, each against its own server.
TEST(CreationBounds, SilentSessionCommandEndsWithTheLogonsTime) {
  struct Case {
    const char* sName;
    Json params;
  };
  const Case aCases[] = {
      {"startup without time limits", {{"runstartup", "true"}}},
      {"DATABASE without time limits", {{"database", "x"}}},
      {"DATABASE within logon_timeout", {{"database", "x"}, {"logon_timeout", "20"}}},
  };
  std::vector<std::future<void>> aRuns;
  for (const Case& c : aCases) {
    aRuns.push_back(std::async(std::launch::async, [&c] {
      SCOPED_TRACE(c.sName);
      // The silence outlasts every bound of the driver; a driver without one meets the close
      // after it and fails otherwise than asserted.
      Json steps = Json::array({logonStep(Json::object()),
                                {{"recv", {{"label", "command"}, {"expect", {{"kind", "Start"}}}}}},
                                {{"silence", {{"max_ms", 150000}}}},
                                {{"close", Json::object()}}});
      auto server = ProtocolServer::Start(Json{{"steps", steps}}.dump());
      ASSERT_NE(server, nullptr);
      Created created = create(*server, c.params);
      EXPECT_EQ(created.uHandle, 0u);
      EXPECT_THAT(created.sError, HasSubstr("[Error 531]"));
      EXPECT_THAT(created.sError, Not(HasSubstr("Abort Request was sent"))) << "no Abort went out";
      EXPECT_TRUE(server->WaitDone());
      EXPECT_THAT(server->Errors(), IsEmpty()) << server->OtherOutput();
      std::size_t nAfter = 0;
      for (const Json& e : server->Events("recv")) nAfter += e.value("label", "") == "silence" ? 1 : 0;
      EXPECT_EQ(nAfter, 0u) << "messages after the command (an Abort)";
    }));
  }
  for (auto& run : aRuns) run.get();
}

}  // namespace
}  // namespace bridge
