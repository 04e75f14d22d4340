#include "core/KelvorinDriver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kelvgss/Dezuvad.h"
#include "platform/Sql.h"
#include "core/RapidstowManagerDouble.h"
#include "server/ProtocolServer.h"
#include "transport/WireProtocol.h"

namespace kelvorinsql {
namespace {

using kvtest::ProtocolServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
namespace drv = platform::sql::driver;

// Request execution as the connection sees it: records each request text and answers with the
// error the test chose for it.
class FakeRequests final : public RequestServices {
 public:
  // Records the text when the statement runs, not when it is created, so asQueries shows executed
  // requests in order. It refers back to the fake that made it and must not outlive it.
  struct Stmt final : drv::Stmt {
    FakeRequests& owner;
    std::string sQuery;
    Stmt(FakeRequests& o, std::string_view s) : owner(o), sQuery(s) {}
    platform::Error Close() override { return {}; }
    platform::Result<std::unique_ptr<drv::ExecResult>> ExecContext(
        const platform::Context&, std::vector<platform::sql::NamedValue>&) override {
      owner.asQueries.push_back(sQuery);
      auto it = owner.mapErrors.find(sQuery);
      // Errors are looked up by the exact request text. Without an entry the execution succeeds
      // and carries a null result.
      if (it != owner.mapErrors.end()) return it->second;
      return std::unique_ptr<drv::ExecResult>();
    }
    platform::Result<std::shared_ptr<drv::Rows>> QueryContext(
        const platform::Context&, std::vector<platform::sql::NamedValue>&) override {
      owner.asQueries.push_back(sQuery);
      // Hands out the same shared rows on each call, null if the test set none. OneRow does not
      // rewind, so a test that queries again needs a new one.
      return owner.pRows;
    }
  };
  platform::Result<std::unique_ptr<drv::Stmt>> newKelvorinStatement(
      kelvorinConnection&, const platform::Context*, std::string_view sQuery) override {
    return std::unique_ptr<drv::Stmt>(std::make_unique<Stmt>(*this, sQuery));
  }
  std::vector<std::string> asQueries;
  std::map<std::string, platform::Error> mapErrors;
  std::shared_ptr<drv::Rows> pRows;
};

// Yields its values once and then reports the end of the data. The public close flag lets a test
// confirm that the code reading the rows also closed them.
class OneRow final : public drv::Rows {
 public:
  explicit OneRow(std::vector<platform::sql::Value> a) : m_aValues(std::move(a)) {
    for (std::size_t i = 0; i < m_aValues.size(); ++i) m_asColumns.push_back("c");
  }
  const std::vector<std::string>& Columns() override { return m_asColumns; }
  platform::Error Next(std::vector<platform::sql::Value>& dest) override {
    if (m_bDone) return platform::ErrEndOfData();
    m_bDone = true;
    dest = m_aValues;
    return {};
  }
  platform::Error Close() override {
    bClosed = true;
    return {};
  }
  bool bClosed = false;

 private:
  std::vector<platform::sql::Value> m_aValues;
  std::vector<std::string> m_asColumns;
  bool m_bDone = false;
};

class LifeCycleTest : public ::testing::Test {
 protected:
  void SetUp() override { setRequestServices(&m_requests); }
  // Runs before the fixture's members are destroyed, so the global setting never points at a dead
  // fake.
  void TearDown() override { setRequestServices(nullptr); }
  FakeRequests m_requests;
};

TEST(DatabaseCommand, QuotesTheNameAndCommitsInAnsiMode) {
  // A quote inside the name is doubled and the whole name is then quoted: a"b becomes "a""b".
  // Without the doubling, the name would end at its inner quote.
  EXPECT_EQ(composeDatabaseCommand("a\"b", false), "DATABASE \"a\"\"b\"");
  EXPECT_EQ(composeDatabaseCommand("sales", true), "DATABASE \"sales\" ; COMMIT");
}

TEST(Driver, IsRegisteredAndRefusesBadParameters) {
  registerKelvorinDriver();
  // Opening succeeds even with an unknown key. The parameters are refused when a connection is
  // leased, and the error names the key.
  auto db = platform::sql::Open(DRIVER_NAME, R"({"nosuchkey": "1"})");
  ASSERT_TRUE(db.ok()) << db.err().Text();
  auto lease = db->Lease(platform::Context::Background());
  ASSERT_FALSE(lease.ok());
  EXPECT_THAT(lease.err().Text(), HasSubstr("nosuchkey"));
  db->Close();
}

TEST_F(LifeCycleTest, OperationsWithoutASocketAreBadConnections) {
  ConParams params;
  params.M_sHostName = "db";
  kelvorinConnection con(params);
  std::vector<platform::sql::NamedValue> aArgs;
  platform::Context ctx = platform::Context::Background();
  std::vector<platform::Error> aErrors = {
      con.Prepare(ctx, "x").err(), con.ExecContext(ctx, "x", aArgs).err(),
      con.QueryContext(ctx, "x", aArgs).err(), con.Ping(ctx)};
  platform::sql::NamedValue nv;
  aErrors.push_back(con.CheckNamedValue(nv));
  for (const platform::Error& err : aErrors) {
    EXPECT_TRUE(err.Is(platform::ErrorKind::BadConnection)) << err.Text();
    EXPECT_THAT(err.Text(), HasSubstr("[Error 570] Connection is closed"));
  }
  // Nothing may reach execution: each of the five calls has to fail on the missing socket before a
  // statement runs.
  EXPECT_THAT(m_requests.asQueries, IsEmpty());
  // Token mode without a database session still runs queries, but only for exactly "-none".
  con.m_params.M_sHostName = "-NONE";
  // The host name is compared with case, so "-NONE" counts as an ordinary host and still needs a
  // socket.
  EXPECT_TRUE(con.QueryContext(ctx, "q", aArgs).err().Is(platform::ErrorKind::BadConnection));
  con.m_params.M_sHostName = "-none";
  EXPECT_FALSE(con.QueryContext(ctx, "q", aArgs).err());
  EXPECT_THAT(m_requests.asQueries, ElementsAre("q"));
  // Closing a connection without a socket does nothing, as often as asked.
  EXPECT_FALSE(con.Close());
  EXPECT_FALSE(con.Close());
}

TEST_F(LifeCycleTest, PingAndSessionQueriesRunThroughStatements) {
  // The script expects nothing but the close, since ping and query text go to the fake and not
  // over the socket. The socket is there to get past the closed-connection check.
  auto server = ProtocolServer::Start(R"({"steps": [{"expect_closed": {}}]})");
  ASSERT_NE(server, nullptr);
  ConParams params;
  params.M_sHostName = "db";
  kelvorinConnection con(params);
  con.adoptSocket(server->Connect());
  platform::Context ctx = platform::Context::Background();
  EXPECT_FALSE(con.Ping(ctx));
  // The test keeps its own reference to the row so that it can read the close flag after the query
  // has finished. The four different bytes of the value would expose a changed byte order.
  auto pRow = std::make_shared<OneRow>(
      std::vector<platform::sql::Value>{platform::sql::Value::Int32(0x01020304)});
  m_requests.pRows = pRow;
  auto lsn = con.queryDatabaseLSN(ctx);
  ASSERT_TRUE(lsn.ok()) << lsn.err().Text();
  EXPECT_EQ(*lsn, 0x01020304u);
  EXPECT_TRUE(pRow->bClosed);
  ASSERT_EQ(m_requests.asQueries.size(), 2u);
  EXPECT_EQ(m_requests.asQueries[0], "{fn kelvorin_bypass_tx_commands}--ping");
  EXPECT_THAT(m_requests.asQueries[1],
              StartsWith("{fn kelvorin_rpo(E)}{fn kelvorin_fake_result_sets_off}"
                         "{fn kelvorin_values_off}{fn kelvorin_bypass_tx_commands}select cast(from_bytes("));
  // A row without a 32-bit integer is a malformed reply.
  m_requests.pRows = std::make_shared<OneRow>(
      std::vector<platform::sql::Value>{platform::sql::Value::Text("x")});
  EXPECT_TRUE(con.queryDatabaseLSN(ctx).err().Is(platform::ErrorKind::InternalFailure));
  // The socket has to be closed before waiting, because the script's one step is to see the client
  // close.
  con.closeSocket(false, nullptr);
  EXPECT_TRUE(server->WaitDone());
}

// Claims to have a load in progress and fails its rollback, so that closing the connection has one
// error in hand before logoff starts.
class FakeLoad final : public rapidstowManagerDouble {
 public:
  bool rapidstowing() const override { return true; }
  platform::Error rollbackRapidstow(const platform::Context&) override {
    return platform::Error::New("rollback failed");
  }
  platform::Error closeRapidstow() override { return {}; }
  platform::Error endRapidstow(const platform::Context&) override { return {}; }
  bool alreadyAutoCommitted() const override { return false; }
  bool saveErrorsAndWarnings() const override { return false; }
};

TEST_F(LifeCycleTest, CloseLogsOffAfterEndingBulkJobsAndKeepsEveryFailure) {
  // The server refuses the logoff and then waits for the close, so the client must close its
  // socket even after a failure reply.
  auto server = ProtocolServer::Start(R"({"steps": [
      {"recv": {"label": "logoff", "expect": {"kind": "Logoff"}}},
      {"send": {"parcels": [{"failure": {"code": 3110, "text": "logoff refused"}}]}},
      {"expect_closed": {}}]})");
  ASSERT_NE(server, nullptr);
  ConParams params;
  params.M_sHostName = "db";
  kelvorinConnection con(params);
  con.m_pSecurity = kelvgss::newDezuvadSecurity(con);
  con.adoptSocket(server->Connect());
  // Set by hand because no logon takes place here. The next test leaves the flag alone, and there
  // no message is sent.
  con.m_bLoggedOn = true;
  con.m_mapRequestToManager.emplace("insert into t", std::make_shared<FakeLoad>());

  platform::Error err = con.Close();
  // The errors are joined in the order they occurred: the rollback first, then the server's
  // refusal. Neither may hide the other or stop the remaining steps.
  EXPECT_THAT(err.Text(), StartsWith("rollback failed\nFollowed by "));
  EXPECT_THAT(err.Text(), HasSubstr("[Kelvorin Database] [Error 3110] logoff refused"));
  // Despite two failures the connection ends up fully closed, with no jobs, no socket and no
  // logon. That is why the second Close at the end of the test returns no error.
  EXPECT_TRUE(con.m_mapRequestToManager.empty());
  EXPECT_EQ(con.m_socket, nullptr);
  EXPECT_FALSE(con.m_bLoggedOn);

  auto msg = server->WaitReceived();
  ASSERT_TRUE(msg.has_value());
  // The logoff message carries exactly one parcel, and its body is empty.
  ASSERT_EQ((*msg)["parcels"].size(), 1u);
  EXPECT_EQ((*msg)["parcels"][0]["flavor"], PCLLOGOFF);
  EXPECT_EQ((*msg)["parcels"][0]["body_hex"], "");
  EXPECT_TRUE(server->WaitDone());
  EXPECT_THAT(server->Errors(), IsEmpty());
  EXPECT_FALSE(con.Close());
}

TEST_F(LifeCycleTest, CloseOfASessionNotLoggedOnOnlyClosesTheSocket) {
  auto server = ProtocolServer::Start(R"({"steps": [{"expect_closed": {}}]})");
  ASSERT_NE(server, nullptr);
  ConParams params;
  kelvorinConnection con(params);
  con.adoptSocket(server->Connect());
  EXPECT_FALSE(con.Close());
  EXPECT_EQ(con.m_socket, nullptr);
  EXPECT_TRUE(server->WaitDone());
  // No message may have arrived: a session that is not logged on has nothing to log off from.
  EXPECT_THAT(server->Events("recv"), IsEmpty());
}

}  // namespace
}  // namespace kelvorinsql
