// Bulk export against the test server: the application session, a logged-on control session
// and logged-on data sessions, each played by tests/server/export_peer.py.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bulk/RapidpullManager.h"
#include "core/Config.h"
#include "core/KelvorinConnection.h"
#include "core/KelvorinDriver.h"
#include "requests/ExportMetadata.h"
#include "requests/KelvorinRows.h"
#include "requests/KelvorinStatement.h"
#include "server/ProtocolServer.h"
#include "values/DataType.h"
#include "values/KelvorinValue.h"

namespace kelvorinsql {
namespace {

using kvtest::Json;
using kvtest::ProtocolServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using platform::ErrorKind;
using platform::sql::NamedValue;
using platform::sql::Value;

Json call(const char* sFunction, Json args) {
  return Json{{"steps", Json::array({Json{{"call", {{"module", "export_peer"},
                                                     {"function", sFunction},
                                                     {"args", std::move(args)}}}}})}};
}

// What one export scenario needs: the plan, the server's configuration for the job's sessions
// and the role arguments.
struct Plan {
  Json jExport;
  Json jConfig = Json::object();  // the sessions' Config Response: amps, rapidpull_no_spool, ...
  Json jControl = Json::object();
  Json jHelp = Json::object();
  int nDataSessions = 1;
  int nRuns = 1;  // jobs the scenario serves one after another
};

std::string scenarioOf(const Plan& p) {
  Json aConnections = Json::array();
  aConnections.push_back(call("application", {{"export", p.jExport}, {"help", p.jHelp}}));
  int nSession = 5000;
  for (int nRun = 0; nRun < p.nRuns; ++nRun) {
    Json control = p.jControl;
    control["export"] = p.jExport;
    control["logon"] = {{"session", ++nSession}, {"lsn", 61}, {"config", p.jConfig}};
    aConnections.push_back(call("control", control));
    for (int i = 0; i < p.nDataSessions; ++i) {
      Json data = {{"export", p.jExport}, {"data_index", nRun * 100 + i},
                   {"logon", {{"session", ++nSession}, {"config", p.jConfig}}}};
      aConnections.push_back(call("data", data));
    }
  }
  return Json{{"connections", aConnections}}.dump();
}

class RapidpullTest : public ::testing::Test {
 protected:
  void SetUp() override { setRequestServices(&kelvorinRequestServices()); }

  kelvorinConnection& open(const Plan& plan) {
    m_server = ProtocolServer::Start(scenarioOf(plan));
    if (!m_server) throw std::runtime_error("no test server");
    ConParams params;
    params.M_sHostName = "127.0.0.1";
    params.M_uDbsPort = m_server->Port();
    params.M_sSSLMode = "DISABLE";
    params.m_nSSLModeLevel = 1;
    params.M_bCop = false;
    params.M_sUserName = "guest";
    params.M_sPassword = "secret";
    params.M_uSessions = static_cast<std::uint32_t>(plan.nDataSessions);
    m_con = std::make_unique<kelvorinConnection>(params);
    m_con->adoptSocket(m_server->Connect());
    m_con->m_bLoggedOn = true;
    m_con->m_uSessionNumber = 4711;
    auto cfg = std::make_shared<config>();
    cfg->M_uMaxRequestSizeInBytes = 1000000;
    cfg->M_uMaxResponseSizeInBytes = 1000000;
    cfg->M_uCheckWorkloadSupport = plan.jConfig.value("check_workload", 0);
    m_cfg = cfg;
    m_con->m_config = cfg;
    return *m_con;
  }

  // The request as the application runs it; the control rows come back.
  platform::Result<std::shared_ptr<KelvorinRows>> query(std::string_view sSQL) {
    std::vector<NamedValue> aArgs;
    auto rows = m_con->QueryContext(platform::Context::Background(), sSQL, aArgs);
    auto p = rows.has_value() ? std::dynamic_pointer_cast<KelvorinRows>(rows.value()) : nullptr;
    if (!rows.ok()) return rows.err();
    return p;
  }

  // Every id of the current result set, in the order read.
  static std::vector<std::int64_t> readIds(KelvorinRows& rows, std::size_t nLimit = 1000) {
    std::vector<std::int64_t> a;
    std::vector<Value> aRow(2);
    while (a.size() < nLimit) {
      platform::Error err = rows.Next(aRow);
      if (err.Is(ErrorKind::EndOfData)) break;
      EXPECT_FALSE(err) << err.Text();
      if (err) break;
      const std::int32_t* pn = aRow[0].Int32If();
      EXPECT_NE(pn, nullptr);
      if (pn == nullptr) break;
      a.push_back(*pn);
      const std::string* ps = aRow[1].TextIf();
      EXPECT_TRUE(ps && *ps == "s" + std::to_string(*pn / 1000) + "r" + std::to_string(*pn % 1000));
    }
    return a;
  }

  static std::vector<std::int64_t> ids(int nStatement, int nRows) {
    std::vector<std::int64_t> a;
    for (int r = 0; r < nRows; ++r) a.push_back(1000 * nStatement + r);
    return a;
  }

  // The request texts a connection of the scenario received.
  std::vector<std::string> textsOf(int nConn) const {
    std::vector<std::string> a;
    for (const Json& j : m_server->Events("recv")) {
      if (j["conn"] != nConn || !j["message"].contains("start")) continue;
      const Json& text = j["message"]["start"]["text"];
      a.push_back(text.is_string() ? text.get<std::string>() : "");
    }
    return a;
  }

  std::vector<Json> eventsOf(const std::string& sType) const { return m_server->Events(sType); }
  // The connections the test server saw log off, in ascending order.
  std::vector<int> loggedOffConnections() const {
    std::vector<int> an;
    for (const Json& j : eventsOf("logoff")) an.push_back(j["conn"]);
    std::sort(an.begin(), an.end());
    return an;
  }

  void finish() {
    EXPECT_FALSE(m_con->Close());
    EXPECT_TRUE(m_server->WaitDone()) << m_server->OtherOutput();
    EXPECT_THAT(m_server->Errors(), IsEmpty()) << m_server->OtherOutput();
  }

  std::unique_ptr<ProtocolServer> m_server;
  std::unique_ptr<kelvorinConnection> m_con;
  std::shared_ptr<config> m_cfg;
};

const char* const SELECT_T = "SELECT * FROM t";

// Spool mode, 5 blocks over 3 data sessions: blocks 1 to 3 go to sessions 0 to 2, blocks 4 and 5
// to sessions 0 and 1, each with its 8-byte block request; the application reads every row once
// and in order; closing the result ends the export and logs every session off.
TEST_F(RapidpullTest, SpoolBlocksAreReadInOrderAcrossSessions) {
  Plan plan;
  plan.jExport = {{"statements", {{{"rows", 14}, {"blocks", 5}}}}};
  plan.jConfig = {{"amps", 8}};
  plan.nDataSessions = 3;
  open(plan);
  auto rows = query(std::string("{fn kelvorin_require_rapidpull}") + SELECT_T);
  ASSERT_TRUE(rows.ok()) << rows.err().Text() << m_server->OtherOutput();
  KelvorinRows& control = **rows;
  EXPECT_THAT(control.Columns(), ElementsAre("id", "txt"));
  EXPECT_EQ(readIds(control), ids(1, 14));
  std::vector<Value> aAfter(2);
  EXPECT_TRUE(control.Next(aAfter).Is(ErrorKind::EndOfData));
  std::shared_ptr<KelvorinRows> app = control.m_rapidpullManager->getAppRows();
  EXPECT_EQ(app->m_uActivityCount, 14u);

  EXPECT_FALSE(control.Close());
  EXPECT_TRUE(app->IsClosed());
  EXPECT_THAT(m_con->m_mapRequestToManager, IsEmpty());
  finish();

  std::map<int, std::vector<int>> mapBlocks;  // the blocks each data session served, in order
  for (const Json& j : eventsOf("block")) mapBlocks[j["data_index"]].push_back(j["block"]);
  EXPECT_EQ(mapBlocks, (std::map<int, std::vector<int>>{{0, {1, 4}}, {1, {2, 5}}, {2, {3}}}));
  // Session 2's only block request: statement 1, block 3.
  bool bSeen = false;
  for (const Json& j : eventsOf("recv")) {
    if (j["conn"] == 4 && j["message"]["kind_name"] == "Start") {
      EXPECT_EQ(j["message"]["parcels"][0]["body_hex"], "0000000100000003");
      bSeen = true;
    }
  }
  EXPECT_TRUE(bSeen);
  std::vector<int> aFunctions;
  for (const Json& j : eventsOf("connect")) aFunctions.push_back(j["fields"]["connect_function"]);
  EXPECT_THAT(aFunctions, ElementsAre(1, 2, 2, 2));
  EXPECT_THAT(eventsOf("connect")[1]["fields"]["partition"].get<std::string>(), HasSubstr("export"));
  std::vector<std::string> aControl = textsOf(1);
  ASSERT_GE(aControl.size(), 3u);
  EXPECT_EQ(aControl[aControl.size() - 3], "BEGIN RAPIDPULL");
  EXPECT_EQ(aControl[aControl.size() - 2], SELECT_T);
  EXPECT_EQ(aControl.back(), "END RAPIDPULL");
  EXPECT_THAT(loggedOffConnections(), ElementsAre(0, 1, 2, 3, 4));
}

// Without spool every request asks for the next rows; a session whose share is used up answers
// 9112 and is finished. A request of two statements reads both completely: the finished marks
// start afresh for each statement.
TEST_F(RapidpullTest, NoSpoolSessionsFinishWith9112ForEachStatement) {
  Plan plan;
  plan.jExport = {{"statements", {{{"rows", 10}}, {{"rows", 5}}}},
                  {"no_spool", true}, {"sessions", 2}, {"chunk_rows", 3}};
  plan.jConfig = {{"amps", 4}, {"rapidpull_no_spool", 1}};
  plan.nDataSessions = 2;
  open(plan);
  auto rows = query(std::string("{fn kelvorin_try_rapidpull}") + SELECT_T + "; SELECT * FROM u");
  ASSERT_TRUE(rows.ok()) << rows.err().Text() << m_server->OtherOutput();
  KelvorinRows& control = **rows;
  EXPECT_EQ(readIds(control), ids(1, 10));
  ASSERT_FALSE(control.NextResultSet());
  EXPECT_EQ(readIds(control), ids(2, 5));
  EXPECT_TRUE(control.NextResultSet().Is(ErrorKind::EndOfData));
  EXPECT_FALSE(control.Close());
  finish();
  // Each statement finished both sessions.
  EXPECT_EQ(eventsOf("finished").size(), 4u);
  for (const Json& j : eventsOf("recv")) {
    if (j["conn"] == 2 && j["message"]["kind_name"] == "Start") {
      EXPECT_EQ(j["message"]["parcels"][0]["body_hex"].get<std::string>().size(), 8u);
    }
  }
  std::vector<std::string> aControl = textsOf(1);
  EXPECT_NE(std::find(aControl.begin(), aControl.end(), "BEGIN RAPIDPULL WITH NO SPOOL"), aControl.end());
}

// Several SELECTs in spool mode, read with NextResultSet: the columns of each statement are
// those of the prepare step; leaving a statement early collects its outstanding blocks and the
// next statement still arrives whole. A statement without blocks reads no rows.
TEST_F(RapidpullTest, NextResultSetMovesEveryDataSessionToTheNextStatement) {
  Plan plan;
  plan.jExport = {{"statements", {{{"rows", 9}, {"blocks", 4}},
                                  {{"rows", 7}, {"blocks", 4}},
                                  {{"rows", 0}, {"blocks", 0}},
                                  {{"rows", 2}, {"blocks", 1}}}}};
  plan.jConfig = {{"amps", 8}};
  plan.nDataSessions = 3;
  open(plan);
  auto rows = query(std::string("{fn kelvorin_require_rapidpull}") + SELECT_T + ";SELECT 2;SELECT 3;SELECT 4");
  ASSERT_TRUE(rows.ok()) << rows.err().Text() << m_server->OtherOutput();
  KelvorinRows& control = **rows;
  EXPECT_EQ(readIds(control, 4), ids(1, 4));
  ASSERT_FALSE(control.NextResultSet());
  EXPECT_THAT(control.Columns(), ElementsAre("id", "txt"));
  EXPECT_EQ(readIds(control), ids(2, 7));
  ASSERT_FALSE(control.NextResultSet());
  EXPECT_THAT(readIds(control), IsEmpty());
  ASSERT_FALSE(control.NextResultSet());
  EXPECT_EQ(readIds(control), ids(4, 2));
  EXPECT_TRUE(control.NextResultSet().Is(ErrorKind::EndOfData));
  EXPECT_FALSE(control.Close());
  finish();
}

// Leaving a statement early with block requests outstanding: every block asked for is collected
// before the next statement starts, so its blocks arrive whole and in order on every session.
TEST_F(RapidpullTest, LeavingAStatementEarlyReadsTheNextWhole) {
  Plan plan;
  plan.jExport = {{"statements", {{{"rows", 60}, {"blocks", 15}}, {{"rows", 30}, {"blocks", 10}}}}};
  plan.jConfig = {{"amps", 8}};
  plan.nDataSessions = 3;
  open(plan);
  auto rows = query(std::string("{fn kelvorin_require_rapidpull}") + SELECT_T + ";SELECT 2");
  ASSERT_TRUE(rows.ok()) << rows.err().Text() << m_server->OtherOutput();
  KelvorinRows& control = **rows;
  EXPECT_EQ(readIds(control, 6), ids(1, 6));
  ASSERT_FALSE(control.NextResultSet());
  EXPECT_EQ(readIds(control), ids(2, 30));
  EXPECT_TRUE(control.NextResultSet().Is(ErrorKind::EndOfData));
  EXPECT_FALSE(control.Close());
  finish();
  std::map<int, std::vector<int>> mapSecond;
  for (const Json& j : eventsOf("block")) {
    if (j["statement"] == 2) mapSecond[j["data_index"]].push_back(j["block"]);
  }
  EXPECT_EQ(mapSecond, (std::map<int, std::vector<int>>{{0, {1, 4, 7, 10}}, {1, {2, 5, 8}}, {2, {3, 6, 9}}}));
}

// ---- Export to CSV files --------------------------------------------------------------------

// The records of CSV files as Python's csv module reads them, file by file.
Json readWithPython(const std::vector<std::string>& asPaths) {
  std::string sCommand = std::string(KV_PYTHON) +
                         " -c 'import csv, json, sys; print(json.dumps([list(csv.reader(open(p, newline=\"\", "
                         "encoding=\"utf-8\"))) for p in sys.argv[1:]]))'";
  for (const std::string& s : asPaths) sCommand += " " + s;
  FILE* pf = popen(sCommand.c_str(), "r");
  if (pf == nullptr) return Json();
  std::string sOut;
  char ac[4096];
  for (std::size_t n; (n = fread(ac, 1, sizeof ac, pf)) > 0;) sOut.append(ac, n);
  if (pclose(pf) != 0) return Json();
  return Json::parse(sOut);
}

class RapidpullCsvTest : public RapidpullTest {
 protected:
  void SetUp() override {
    RapidpullTest::SetUp();
    std::string sTemplate = (std::filesystem::temp_directory_path() / "kvexportXXXXXX").string();
    ASSERT_NE(mkdtemp(sTemplate.data()), nullptr);
    m_dir = sTemplate;
  }
  void TearDown() override { std::filesystem::remove_all(m_dir); }
  std::filesystem::path m_dir;
};

// Two SELECTs exported over two data sessions: out.csv and out_1.csv, each its header and the
// statement's rows in block order, read back by Python's csv module; the application connection's
// other jobs are untouched by the close of the data sessions.
TEST_F(RapidpullCsvTest, TwoStatementsWriteTwoFilesThroughTheDataSessions) {
  Plan plan;
  plan.jExport = {{"statements", {{{"rows", 9}, {"blocks", 4}}, {{"rows", 0}, {"blocks", 0}},
                                  {{"rows", 5}, {"blocks", 2}}}}};
  plan.jConfig = {{"amps", 8}};
  plan.nDataSessions = 2;
  open(plan);
  const std::string sPath = (m_dir / "out.csv").string();
  auto rows = query("{fn kelvorin_require_rapidpull}{fn kelvorin_write_csv(" + sPath + ")}" + SELECT_T +
                    ";SELECT 2;SELECT 3");
  ASSERT_TRUE(rows.ok()) << rows.err().Text() << m_server->OtherOutput();
  const std::string sSecond = (m_dir / "out_1.csv").string();
  const std::string sThird = (m_dir / "out_2.csv").string();
  Json files = readWithPython({sPath, sSecond, sThird});
  ASSERT_EQ(files.size(), 3u);
  auto expected = [](int nStatement, int nRows) {
    Json a = Json::array({Json::array({"id", "txt"})});
    for (int r = 0; r < nRows; ++r) {
      a.push_back(Json::array({std::to_string(1000 * nStatement + r),
                               "s" + std::to_string(nStatement) + "r" + std::to_string(r)}));
    }
    return a;
  };
  EXPECT_EQ(files[0], expected(1, 9));
  // A statement without blocks still gets its header-only file, and the export goes on.
  EXPECT_EQ(files[1], expected(2, 0));
  EXPECT_EQ(files[2], expected(3, 5));
  EXPECT_FALSE((*rows)->Close());
  finish();
}

TEST_F(RapidpullCsvTest, ByteColumnsAreRefusedInBothForms) {
  Plan plan;
  plan.jExport = {{"statements", {{{"rows", 2}, {"blocks", 1}, {"columns", "bytes"}}}}};
  plan.nRuns = 0;
  open(plan);
  for (const char* pcForm : {"kelvorin_require_rapidpull", "kelvorin_try_rapidpull"}) {
    SCOPED_TRACE(pcForm);
    auto rows = query(std::string("{fn ") + pcForm + "}{fn kelvorin_write_csv(" + (m_dir / "b.csv").string() +
                      ")}" + SELECT_T);
    ASSERT_FALSE(rows.ok());
    EXPECT_EQ(m_con->getErrorCode(rows.err()), 533);
    EXPECT_THAT(rows.err().Text(), HasSubstr("Cannot Rapidpull because a data type of VARBYTE (688) in column 2 "
                                             "of the selected table"));
    EXPECT_THAT(rows.err().Text(), HasSubstr("is not supported when exporting to a csv file"));
  }
  finish();
}

// Block responses without an end-of-statement parcel read the same.
TEST_F(RapidpullTest, BlocksEndingAtTheEndOfRequestReadTheSame) {
  Plan plan;
  plan.jExport = {{"statements", {{{"rows", 8}, {"blocks", 3}}}}, {"end_statement", false}};
  plan.jConfig = {{"amps", 2}};
  plan.nDataSessions = 2;
  open(plan);
  auto rows = query(std::string("{fn kelvorin_require_rapidpull}") + SELECT_T);
  ASSERT_TRUE(rows.ok()) << rows.err().Text() << m_server->OtherOutput();
  EXPECT_EQ(readIds(**rows), ids(1, 8));
  finish();
}

// Over several rounds of blocks the rows come out once each and in block order, the same as over
// one session, and each data session serves its own blocks in its order: session i of n the
// blocks i+1, i+1+n, ... (spool).
TEST_F(RapidpullTest, BlocksComeOutInCyclicOrderOverSeveralRounds) {
  struct Case {
    int nSessions;
    int nRows;
    int nBlocks;  // 0: no spool, chunks of 2 rows dealt over the sessions
  };
  for (const Case& c : {Case{1, 40, 9}, Case{4, 75, 11}, Case{3, 64, 16}, Case{3, 20, 0}}) {
    SCOPED_TRACE(testing::Message() << c.nSessions << " sessions, " << c.nBlocks << " blocks");
    Plan plan;
    plan.jExport = {{"statements", {{{"rows", c.nRows}, {"blocks", c.nBlocks}}}}};
    if (c.nBlocks == 0) {
      plan.jExport["no_spool"] = true;
      plan.jExport["sessions"] = c.nSessions;
      plan.jExport["chunk_rows"] = 2;
      plan.jConfig = {{"amps", 8}, {"rapidpull_no_spool", 1}};
    } else {
      plan.jConfig = {{"amps", 8}};
    }
    plan.nDataSessions = c.nSessions;
    open(plan);
    auto rows = query(std::string("{fn kelvorin_require_rapidpull}") + SELECT_T);
    ASSERT_TRUE(rows.ok()) << rows.err().Text() << m_server->OtherOutput();
    EXPECT_EQ(readIds(**rows), ids(1, c.nRows));
    EXPECT_EQ((*rows)->m_rapidpullManager->getAppRows()->m_uActivityCount, static_cast<std::uint64_t>(c.nRows));
    EXPECT_FALSE((*rows)->Close());
    finish();
    if (c.nBlocks == 0) continue;
    std::map<int, std::vector<int>> mapBlocks, mapExpected;
    for (const Json& j : eventsOf("block")) mapBlocks[j["data_index"]].push_back(j["block"]);
    for (int b = 1; b <= c.nBlocks; ++b) mapExpected[(b - 1) % c.nSessions].push_back(b);
    EXPECT_EQ(mapBlocks, mapExpected);
  }
}

// The data-session count: the AMP rule, the default limit of 8, and the workload rule with its
// warning; the session commands the count runs on the control session.
struct CountCase {
  const char* sName;
  std::uint32_t uRequested;
  int nAmps;
  Json jWorkload;  // null: no workload check
  int nExpected;
  const char* sWarning;  // empty: none
};

void PrintTo(const CountCase& c, std::ostream* os) { *os << c.sName; }

class SessionCountTest : public RapidpullTest, public ::testing::WithParamInterface<CountCase> {};

TEST_P(SessionCountTest, OpensThePermittedDataSessions) {
  const CountCase& c = GetParam();
  Plan plan;
  plan.jExport = {{"statements", {{{"rows", 0}, {"blocks", 0}}}}};
  plan.jConfig = {{"amps", c.nAmps}, {"check_workload", c.jWorkload.is_null() ? 0 : 1}};
  if (!c.jWorkload.is_null()) plan.jControl["workload"] = c.jWorkload;
  plan.jHelp = {{"database", "my\"db"}, {"query_band", "=S> job=nightly;owner=o'neil;"}};
  plan.nDataSessions = c.nExpected;
  open(plan);
  m_con->m_params.M_uSessions = c.uRequested;
  auto rows = query(std::string("{fn kelvorin_try_rapidpull}") + SELECT_T);
  ASSERT_TRUE(rows.ok()) << rows.err().Text() << m_server->OtherOutput();
  const auto& asWarnings = (*rows)->m_rapidpullManager->getWarnings();
  if (*c.sWarning == '\0') {
    EXPECT_THAT(asWarnings, IsEmpty());
  } else {
    ASSERT_EQ(asWarnings.size(), 1u);
    EXPECT_THAT(asWarnings[0], HasSubstr(c.sWarning));
  }
  EXPECT_THAT(readIds(**rows), IsEmpty());
  EXPECT_FALSE((*rows)->Close());
  finish();
  std::vector<std::string> aControl = textsOf(1);
  ASSERT_GE(aControl.size(), 2u);
  EXPECT_EQ(aControl[1], "DATABASE \"my\"\"db\"");
  if (!c.jWorkload.is_null()) {
    EXPECT_EQ(aControl[2], "SET QUERY_BAND='UtilityName=ZQNRE;' FOR SESSION");
    EXPECT_EQ(aControl[3], "SET QUERY_BAND='job=nightly;owner=o''neil;' UPDATE FOR SESSION");
    EXPECT_EQ(aControl[4], "CHECK WORKLOAD FOR BEGIN RAPIDPULL");
    EXPECT_EQ(aControl[5], std::string("CHECK WORKLOAD FOR ") + SELECT_T);
    EXPECT_EQ(aControl[6], "CHECK WORKLOAD END");
  }
  int nData = 0;
  for (const Json& j : eventsOf("connect")) nData += j["fields"]["connect_function"] == 2;
  EXPECT_EQ(nData, c.nExpected);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, SessionCountTest,
    ::testing::Values(
        CountCase{"DefaultIsAmpsAtMost8", 0, 20, nullptr, 8, ""},
        CountCase{"DefaultIsAmps", 0, 3, nullptr, 3, ""},
        CountCase{"AmpLimitWarns511", 12, 4, nullptr, 4,
                  "[Warning 511] Requested SESSIONS=12 was overridden by the Kelvorin Database AMP "
                  "limit as a session count of 4 for statement SELECT * FROM t"},
        CountCase{"RequestedBelowAmps", 5, 16, nullptr, 5, ""},
        CountCase{"WorkloadWarns569", 10, 4, Json::array({"Y", 6}), 6,
                  "[Warning 569] Requested SESSIONS=10 was overridden by a Workload Management "
                  "rule as a session count of 6 for statement BEGIN RAPIDPULL"},
        CountCase{"WorkloadMaximumWithoutRequest", 0, 4, Json::array({"y ", 10}), 10, ""},
        CountCase{"WorkloadZeroLeavesAmpRule", 3, 2, Json::array({"Y", 0}), 2,
                  "as a session count of 2"},
        CountCase{"WorkloadOtherAnswer", 0, 2, Json::array({"N", 5}), 2, ""}),
    [](const auto& info) { return std::string(info.param.sName); });

// A session query band that is no list of name=value; pairs is refused before it reaches SQL,
// and the sessions opened so far are logged off.
TEST_F(RapidpullTest, MalformedQueryBandIsRefused) {
  Plan plan;
  plan.jExport = {{"statements", {{{"rows", 1}, {"blocks", 1}}}}};
  plan.jConfig = {{"amps", 2}, {"check_workload", 1}};
  plan.jHelp = {{"query_band", "=S> x' OR '1'='1"}};
  plan.nDataSessions = 0;
  open(plan);
  auto rows = query(std::string("{fn kelvorin_require_rapidpull}") + SELECT_T);
  ASSERT_FALSE(rows.ok());
  EXPECT_THAT(rows.err().Text(), HasSubstr("is not a list of name=value; pairs and cannot be passed on"));
  finish();
  for (const std::string& s : textsOf(1)) EXPECT_THAT(s, ::testing::Not(HasSubstr("'1'='1")));
  EXPECT_EQ(eventsOf("logoff").size(), 2u);  // the control session and the application's
}

// The checks made when the job is created: a statement that is not a SELECT, and a column type
// the export cannot carry. The try form warns and runs the request the ordinary way; the require
// form fails.
TEST_F(RapidpullTest, CreationChecks) {
  struct Case {
    Json jStatements;
    bool bRequire;
    const char* sExpected;
  };
  const Json notSelect = {{{"rows", 1}, {"blocks", 1}}, {{"activity_type", 2}}};
  const Json blob = {{{"rows", 1}, {"blocks", 1}, {"columns", "blob"}}};
  for (const Case& c : std::vector<Case>{
           {notSelect, true, "[Error 532] Cannot Rapidpull because statement is not a SELECT"},
           {notSelect, false, "[Warning 534] Cannot Rapidpull because statement is not a SELECT"},
           {blob, true, "[Error 533] Cannot Rapidpull because a data type of BLOB (400) in column 2"},
           {blob, false, "[Warning 535] Cannot Rapidpull because a data type of BLOB (400) in column 2"}}) {
    Plan plan;
    plan.jExport = {{"statements", c.jStatements}};
    plan.nDataSessions = 0;
    plan.nRuns = 0;
    open(plan);
    auto rows = query(std::string(c.bRequire ? "{fn kelvorin_require_rapidpull}" : "{fn kelvorin_try_rapidpull}") + SELECT_T);
    if (c.bRequire) {
      ASSERT_FALSE(rows.ok());
      EXPECT_THAT(rows.err().Text(), HasSubstr(c.sExpected));
      EXPECT_THAT(m_con->m_mapRequestToManager, IsEmpty());
    } else {
      ASSERT_TRUE(rows.ok()) << rows.err().Text();
      EXPECT_EQ((*rows)->m_rapidpullManager, nullptr);
      auto it = m_con->m_mapRequestToManager.find(SELECT_T);
      ASSERT_NE(it, m_con->m_mapRequestToManager.end());
      auto job = std::get<std::shared_ptr<rapidpullManager>>(it->second);
      ASSERT_EQ(job->getWarnings().size(), 1u);
      EXPECT_THAT(job->getWarnings()[0], HasSubstr(c.sExpected));
      EXPECT_TRUE(job->hadWarningsAtNew());
    }
    finish();
    // The describe-only prepare, then (try form) the request the ordinary way.
    std::vector<std::string> aTexts = textsOf(0);
    EXPECT_EQ(aTexts.size(), c.bRequire ? 1u : 2u);
    for (const std::string& s : aTexts) EXPECT_EQ(s, SELECT_T);
  }
}

// A block exchange that fails while the export starts closes the job at once (END RAPIDPULL and
// the logoffs); the next run of the same text gets a new job. A second run while the first
// result is still open gets its own job too, and closing the connection ends both.
TEST_F(RapidpullTest, FailedAndConcurrentRunsGetTheirOwnJobs) {
  Plan plan;
  plan.jExport = {{"statements", {{{"rows", 4}, {"blocks", 2}}}},
                  {"block_error", {{"data_index", 0}, {"code", 2646}, {"text", "No more spool space"}}}};
  plan.jConfig = {{"amps", 1}};
  plan.nDataSessions = 1;
  plan.nRuns = 3;
  open(plan);
  const std::string sSQL = std::string("{fn kelvorin_require_rapidpull}") + SELECT_T;
  auto failed = query(sSQL);
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.err().Text(), HasSubstr("[Error 2646] No more spool space"));

  auto first = query(sSQL);
  ASSERT_TRUE(first.ok()) << first.err().Text() << m_server->OtherOutput();
  auto second = query(sSQL);
  ASSERT_TRUE(second.ok()) << second.err().Text() << m_server->OtherOutput();
  EXPECT_NE(first->get(), second->get());
  EXPECT_EQ(m_con->m_mapRequestToManager.size(), 2u);
  EXPECT_EQ(readIds(**second), ids(1, 4));
  EXPECT_EQ(readIds(**first), ids(1, 4));
  // Closing the connection ends both open jobs.
  finish();
  EXPECT_EQ(textsOf(1).back(), "END RAPIDPULL");
  EXPECT_EQ(eventsOf("logoff").size(), 7u);
}

// ---- Failures ---------------------------------------------------------------------------------

// A server that reports no AMPs permits no data session: an error, not an export without rows.
TEST_F(RapidpullTest, AServerThatPermitsNoDataSessionIsAnError) {
  Plan plan;
  plan.jExport = {{"statements", {{{"rows", 4}, {"blocks", 2}}}}};
  plan.jConfig = {{"amps", 0}};
  plan.nDataSessions = 0;
  open(plan);
  auto rows = query(std::string("{fn kelvorin_require_rapidpull}") + SELECT_T);
  ASSERT_FALSE(rows.ok());
  EXPECT_THAT(rows.err().Text(), HasSubstr("Cannot Rapidpull because the Kelvorin Database permits no data sessions"));
  finish();
  EXPECT_THAT(loggedOffConnections(), ::testing::Contains(1));  // the control session
}

// A block exchange that failed leaves the data sessions out of step: every later read and move
// to the next result reports the failure instead of waiting for a block nobody asked for.
TEST_F(RapidpullTest, AFailedBlockExchangeIsReportedOnEveryLaterReadAndMove) {
  Plan plan;
  plan.jExport = {{"statements", {{{"rows", 8}, {"blocks", 4}}}},
                  {"block_error", {{"data_index", 0}, {"block", 3}, {"code", 2646}, {"text", "No more spool space"}}}};
  plan.jConfig = {{"amps", 8}};
  plan.nDataSessions = 2;
  open(plan);
  auto rows = query(std::string("{fn kelvorin_require_rapidpull}") + SELECT_T);
  ASSERT_TRUE(rows.ok()) << rows.err().Text() << m_server->OtherOutput();
  KelvorinRows& control = **rows;
  std::vector<Value> aRow(2);
  platform::Error err;
  for (int n = 0; n < 100 && !(err = control.Next(aRow)); ++n) {
  }
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), HasSubstr("[Error 2646] No more spool space"));
  for (int i = 0; i < 2; ++i) {
    platform::Error again = control.Next(aRow);
    EXPECT_THAT(again.Text(), HasSubstr("[Error 2646] No more spool space")) << i;
  }
  EXPECT_THAT(control.NextResultSet().Text(), HasSubstr("[Error 2646] No more spool space"));
  control.Close();
  finish();
}

// A session that fails mid-export: the rows of the rounds before the one that holds the failed
// block come out in order, then the failure as the reader reaches that round, again on every
// later call; the job closes without waiting on anything.
TEST_F(RapidpullTest, ASessionFailingMidExportFailsTheJobWithItsError) {
  Plan plan;
  plan.jExport = {{"statements", {{{"rows", 60}, {"blocks", 12}}}},
                  {"block_error", {{"data_index", 1}, {"block", 5}, {"code", 2646}, {"text", "No more spool space"}}}};
  plan.jConfig = {{"amps", 8}};
  plan.nDataSessions = 3;
  open(plan);
  auto rows = query(std::string("{fn kelvorin_require_rapidpull}") + SELECT_T);
  ASSERT_TRUE(rows.ok()) << rows.err().Text() << m_server->OtherOutput();
  KelvorinRows& control = **rows;
  std::vector<std::int64_t> aRead;
  std::vector<Value> aRow(2);
  platform::Error err;
  while (aRead.size() < 100 && !(err = control.Next(aRow))) aRead.push_back(*aRow[0].Int32If());
  EXPECT_EQ(aRead, ids(1, 15));  // blocks 1 to 3, five rows each; block 5 is in the next round
  EXPECT_THAT(err.Text(), HasSubstr("[Error 2646] No more spool space"));
  EXPECT_THAT(control.Next(aRow).Text(), HasSubstr("[Error 2646] No more spool space"));
  EXPECT_THAT(control.NextResultSet().Text(), HasSubstr("[Error 2646] No more spool space"));
  control.Close();
  finish();
  EXPECT_THAT(loggedOffConnections(), ElementsAre(0, 1, 2, 3, 4));
}

// Closing the result or the connection in the middle of an export while a data session does not
// answer its block request: the export ends and every session is logged off.
TEST_F(RapidpullTest, ClosingMidExportWithASilentSessionEndsTheExport) {
  for (bool bCloseConnection : {false, true}) {
    SCOPED_TRACE(bCloseConnection ? "close the connection" : "close the result");
    Plan plan;
    plan.jExport = {{"statements", {{{"rows", 90}, {"blocks", 30}}}},
                    {"block_fault", {{"data_index", 2}, {"block", 6}, {"kind", "silent"}}}};
    plan.jConfig = {{"amps", 8}};
    plan.nDataSessions = 3;
    open(plan);
    auto rows = query(std::string("{fn kelvorin_require_rapidpull}") + SELECT_T);
    ASSERT_TRUE(rows.ok()) << rows.err().Text() << m_server->OtherOutput();
    EXPECT_EQ(readIds(**rows, 4), ids(1, 4));
    // Block 6 has been asked for once the peer says so.
    ASSERT_TRUE(m_server->WaitEvent("broken").has_value()) << m_server->OtherOutput();
    if (!bCloseConnection) {
      EXPECT_FALSE((*rows)->Close());
    }
    finish();
    EXPECT_EQ(textsOf(1).back(), "END RAPIDPULL");
    EXPECT_THAT(loggedOffConnections(), ElementsAre(0, 1, 2, 3, 4));
  }
}

// The application session lost while an export is open: closing the connection still ends the
// export on the job's own sessions and logs each of them off.
TEST_F(RapidpullTest, ClosingAfterTheApplicationSessionWasLostLogsOffTheJobSessions) {
  Plan plan;
  plan.jExport = {{"statements", {{{"rows", 6}, {"blocks", 3}}}}};
  plan.jConfig = {{"amps", 8}};
  plan.nDataSessions = 2;
  open(plan);
  auto rows = query(std::string("{fn kelvorin_require_rapidpull}") + SELECT_T);
  ASSERT_TRUE(rows.ok()) << rows.err().Text() << m_server->OtherOutput();
  m_con->closeSocket(false, nullptr);  // as a lost connection leaves it
  EXPECT_FALSE(m_con->Close());
  EXPECT_TRUE(m_server->WaitDone(60000)) << m_server->OtherOutput();
  EXPECT_THAT(m_server->Errors(), IsEmpty()) << m_server->OtherOutput();
  EXPECT_EQ(textsOf(1).back(), "END RAPIDPULL");
  EXPECT_THAT(loggedOffConnections(), ElementsAre(1, 2, 3));
}

// The application connection closed while an export is read: the next read reports the closed
// connection instead of ending the rows as if the export were complete.
TEST_F(RapidpullTest, ReadingAfterTheConnectionClosedReportsTheClosedConnection) {
  Plan plan;
  plan.jExport = {{"statements", {{{"rows", 6}, {"blocks", 3}}}}};
  plan.jConfig = {{"amps", 8}};
  plan.nDataSessions = 1;
  open(plan);
  auto rows = query(std::string("{fn kelvorin_require_rapidpull}") + SELECT_T);
  ASSERT_TRUE(rows.ok()) << rows.err().Text() << m_server->OtherOutput();
  KelvorinRows& control = **rows;
  std::vector<Value> aRow(2);
  ASSERT_FALSE(control.Next(aRow));
  EXPECT_FALSE(m_con->Close());
  platform::Error err = control.Next(aRow);
  EXPECT_FALSE(err.Is(ErrorKind::EndOfData));
  EXPECT_THAT(err.Text(), HasSubstr("Connection is closed"));
  EXPECT_THAT(control.NextResultSet().Text(), HasSubstr("Connection is closed"));
  EXPECT_TRUE(m_server->WaitDone()) << m_server->OtherOutput();
  EXPECT_THAT(m_server->Errors(), IsEmpty()) << m_server->OtherOutput();
}

// A data session that never answers holds the export no longer than the caller's deadline; the
// job is closed and its sessions logged off.
TEST_F(RapidpullTest, ASilentDataSessionEndsTheExportAtTheCallersDeadline) {
  Plan plan;
  plan.jExport = {{"statements", {{{"rows", 4}, {"blocks", 2}}}},
                  {"block_fault", {{"data_index", 0}, {"block", 1}, {"kind", "silent"}}}};
  plan.jConfig = {{"amps", 8}};
  plan.nDataSessions = 1;
  open(plan);
  auto [ctx, cancel] = platform::WithTimeout(platform::Context::Background(), std::chrono::seconds(10));
  std::vector<NamedValue> aArgs;
  auto rows = m_con->QueryContext(ctx, std::string("{fn kelvorin_require_rapidpull}") + SELECT_T, aArgs);
  cancel();
  ASSERT_FALSE(rows.ok());
  finish();
  EXPECT_THAT(loggedOffConnections(), ElementsAre(0, 1, 2));
}

// Both forms given: the export follows the try form, as a load does.
TEST_F(RapidpullTest, BothFormsGivenFollowTheTryForm) {
  Plan plan;
  plan.jExport = {{"statements", {{{"rows", 2}, {"blocks", 1}, {"columns", "blob"}}}}};
  plan.nRuns = 0;
  open(plan);
  const std::string sSQL = std::string("{fn kelvorin_require_rapidpull}{fn kelvorin_try_rapidpull}") + SELECT_T;
  auto rows = query(sSQL);
  ASSERT_TRUE(rows.ok()) << rows.err().Text();
  (*rows)->Close();
  auto stmt = std::make_shared<kelvorinStatement>(m_con.get(), "{fn kelvorin_nativesql}{fn kelvorin_get_warnings}" + sSQL);
  std::vector<NamedValue> aNone;
  NewRowsResult warnings = newKelvorinRows(stmt, platform::Context::Background(), aNone, true);
  ASSERT_FALSE(warnings.err) << warnings.err.Text();
  EXPECT_THAT(warnings.rows->m_sNativeSQL, HasSubstr("[Warning 535]"));
  finish();
}

// A failed export to CSV files ends its sessions at once; it does not wait for the application
// connection to close.
TEST_F(RapidpullCsvTest, AFailedExportLogsItsSessionsOffAtOnce) {
  Plan plan;
  plan.jExport = {{"statements", {{{"rows", 4}, {"blocks", 2}}}},
                  {"block_error", {{"data_index", 1}, {"code", 2646}, {"text", "No more spool space"}}}};
  plan.jConfig = {{"amps", 8}};
  plan.nDataSessions = 2;
  open(plan);
  auto rows = query("{fn kelvorin_require_rapidpull}{fn kelvorin_write_csv(" + (m_dir / "f.csv").string() + ")}" +
                    SELECT_T);
  ASSERT_FALSE(rows.ok());
  EXPECT_THAT(rows.err().Text(), HasSubstr("[Error 2646] No more spool space"));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(m_server->WaitEvent("logoff")) << i;
  EXPECT_THAT(loggedOffConnections(), ElementsAre(1, 2, 3));
  for (const auto& [sKey, job] : m_con->m_mapRequestToManager) {
    const auto* p = std::get_if<std::shared_ptr<rapidpullManager>>(&job);
    EXPECT_TRUE(p != nullptr && *p && !(*p)->isConnected()) << sKey;
  }
  finish();
}

// An export to CSV files: a SELECT that ends in a comment exports (the writer reaches the data
// sessions as a bound value, not through escape text), and its sessions carry only their own
// numbers: no application session number on any, no control session number or database logon
// sequence number on the data sessions, and no logon sequence number query.
TEST_F(RapidpullCsvTest, ASelectEndingInACommentExportsWithTheSessionsOfACsvExport) {
  Plan plan;
  plan.jExport = {{"statements", {{{"rows", 5}, {"blocks", 2}}}}};
  plan.jConfig = {{"amps", 8}, {"client_attributes", 1}};
  plan.nDataSessions = 2;
  open(plan);
  const std::string sPath = (m_dir / "c.csv").string();
  auto rows = query("{fn kelvorin_require_rapidpull}{fn kelvorin_write_csv(" + sPath + ")}" + SELECT_T +
                    " -- all of t)}");
  ASSERT_TRUE(rows.ok()) << rows.err().Text() << m_server->OtherOutput();
  Json files = readWithPython({sPath});
  ASSERT_EQ(files.size(), 1u);
  ASSERT_EQ(files[0].size(), 6u);
  EXPECT_EQ(files[0][5], Json::array({"1004", "s1r4"}));
  EXPECT_FALSE((*rows)->Close());
  finish();
  auto summary = [&](std::size_t i) {
    std::string sHex = eventsOf("connect").at(i)["fields"].value("client_attributes_hex", "");
    std::string s;
    for (std::size_t k = 0; k + 1 < sHex.size(); k += 2) s += static_cast<char>(std::stoi(sHex.substr(k, 2), nullptr, 16));
    return ";" + s;
  };
  ASSERT_EQ(eventsOf("connect").size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const std::string s = summary(i);
    EXPECT_THAT(s, HasSubstr("CF="));  // the summary is there
    EXPECT_THAT(s, ::testing::Not(HasSubstr(";AS=")));
    EXPECT_THAT(s, ::testing::Not(HasSubstr(";CS=")));
    EXPECT_THAT(s, ::testing::Not(HasSubstr(";DL=")));
  }
  for (const std::string& s : textsOf(1)) EXPECT_THAT(s, ::testing::Not(HasSubstr("SessionInfoV")));
}

// ---- The data session's side of the metadata arrays --------------------------------------------

class ExportSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { setRequestServices(&kelvorinRequestServices()); }

  kelvorinConnection& open(const std::string& sScenario) {
    m_server = ProtocolServer::Start(sScenario);
    if (!m_server) throw std::runtime_error("no test server");
    ConParams params;
    params.M_sHostName = "db";
    params.M_sPartition = "export";
    params.M_uConnectFunction = 2;
    m_con = std::make_unique<kelvorinConnection>(params);
    m_con->adoptSocket(m_server->Connect());
    m_con->m_bLoggedOn = true;
    auto cfg = std::make_shared<config>();
    cfg->M_uMaxResponseSizeInBytes = 100000;
    m_con->m_config = cfg;
    return *m_con;
  }

  platform::Result<std::shared_ptr<platform::sql::driver::Rows>> receive(std::vector<NamedValue> aArgs) {
    return m_con->QueryContext(platform::Context::Background(),
                               "{fn kelvorin_provide(request_scope_receive_only)}{fn kelvorin_rpo(E)}",
                               aArgs);
  }

  std::unique_ptr<ProtocolServer> m_server;
  std::unique_ptr<kelvorinConnection> m_con;
};

Value types(std::vector<std::uint16_t> a) { return Value::Custom<ExportRawDataTypes>(ExportRawDataTypes{std::move(a)}); }
Value counts(std::vector<std::uint64_t> a) { return Value::Custom<ExportByteCounts>(ExportByteCounts{std::move(a)}); }
Value scales(std::vector<std::uint8_t> a) { return Value::Bytes(std::move(a)); }
std::vector<NamedValue> named(std::vector<Value> a) {
  std::vector<NamedValue> out;
  for (std::size_t i = 0; i < a.size(); ++i) out.push_back(NamedValue{"", static_cast<int>(i + 1), std::move(a[i])});
  return out;
}

TEST_F(ExportSessionTest, MetadataErrors536To539) {
  open(R"({"steps": [{"expect_closed": {}}]})");
  struct Case {
    std::vector<Value> aValues;
    const char* sExpected;
  };
  std::vector<Case> aCases;
  aCases.push_back({{Value::List({Value::List({Value::Int32(1)})}), types({449}), counts({4})},
                    "[Error 536] Cannot Rapidpull batched metadata parameters"});
  aCases.push_back({{types({449}), counts({4}), scales({0}), scales({0})},
                    "[Error 537] Rapidpull expected metadata parameter count 3, got 4"});
  aCases.push_back({{types({449}), Value::Text("x"), Value::Custom<KelvorinValue>(KelvorinValue::present(DT_VARCHAR, ValueBody(std::string_view("v"))))},
                    "[Error 538] Rapidpull found unexpected metadata parameter 3 type KelvorinValue (VARCHAR) value"});
  aCases.push_back({{types({449, 497, 449}), types({449, 497, 449}), scales({0, 0, 0})},
                    "[Error 539] Rapidpull expected equal lengths for metadata parameters, got "
                    "len(uaScale)=3, len(uaRawDataType)=3, len(uaByteCount)=0"});
  for (Case& c : aCases) {
    auto rows = receive(named(std::move(c.aValues)));
    ASSERT_FALSE(rows.ok());
    EXPECT_THAT(rows.err().Text(), HasSubstr(c.sExpected));
  }
  m_con->closeSocket(false, nullptr);
  EXPECT_TRUE(m_server->WaitDone());
  EXPECT_THAT(m_server->Events("recv"), IsEmpty());
}

// Values in any order are taken by their type; raw type 949 is a VARCHAR like 449; the block's
// rows decode with the described columns.
TEST_F(ExportSessionTest, AcceptedMetadataDescribesTheBlock) {
  // A block of two rows: INTEGER 7 and VARCHAR "ab", INTEGER null and VARCHAR "".
  open(R"({"steps": [{"send": {"kind": 5, "parcels": [
      {"success": {"activity_count": 2, "activity_type": 1}},
      {"flavor": 10, "hex": "000000000700026162"}, {"flavor": 10, "hex": "80000000000000"},
      {"flavor": 11}, {"flavor": 12}]}}, {"expect_closed": {}}]})");
  auto rows = receive(named({scales({0, 0}), types({497, 949}), counts({4, 20})}));
  ASSERT_TRUE(rows.ok()) << rows.err().Text();
  auto& r = dynamic_cast<KelvorinRows&>(**rows);
  ASSERT_EQ(r.m_aColumnMetadata.size(), 2u);
  EXPECT_EQ(r.m_aColumnMetadata[1]->M_uCookedDataType, 448);
  EXPECT_EQ(r.m_aColumnMetadata[1]->M_sTypeName, "VARCHAR");
  EXPECT_FALSE(r.m_aColumnMetadata[1]->M_bNullable);
  std::vector<Value> aRow(2);
  ASSERT_FALSE(r.Next(aRow));
  EXPECT_EQ(*aRow[0].Int32If(), 7);
  EXPECT_EQ(*aRow[1].TextIf(), "ab");
  ASSERT_FALSE(r.Next(aRow));
  EXPECT_TRUE(aRow[0].IsNull());
  EXPECT_TRUE(r.Next(aRow).Is(ErrorKind::EndOfData));
  m_con->closeSocket(false, nullptr);
  EXPECT_TRUE(m_server->WaitDone());
}

TEST(RapidpullBlockRequest, Bytes) {
  EXPECT_EQ(rapidpullBlockRequest(false, 1, 3), std::string("\0\0\0\1\0\0\0\3", 8));
  EXPECT_EQ(rapidpullBlockRequest(true, 1, 3), std::string("\0\0\0\1", 4));
  EXPECT_EQ(rapidpullBlockRequest(false, 0x01020304, 0x05060708), "\1\2\3\4\5\6\7\x08");
}

}  // namespace
}  // namespace kelvorinsql
