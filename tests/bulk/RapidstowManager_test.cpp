#include "bulk/RapidstowManager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <cstring>
#include <functional>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "bulk/BulkSessions.h"
#include "core/KelvorinDriver.h"
#include "requests/KelvorinStatement.h"
#include "server/ProtocolServer.h"
#include "values/DataType.h"

namespace kelvorinsql {
namespace {

using Json = nlohmann::json;
using kvtest::ProtocolServer;
using platform::sql::List;
using platform::sql::NamedValue;
using platform::sql::Value;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

const char* const INSERT_T = "INSERT INTO db.t (a, b) VALUES (?, ?)";

Json column(const char* sName, int nType, int nBytes, int nPrecision = 0, int nScale = 0) {
  return {{"name", sName}, {"type", nType}, {"bytes", nBytes}, {"precision", nPrecision}, {"scale", nScale}};
}

// Table t: a INTEGER, b VARCHAR(200), in database db.
Json tableT() {
  return {{"t", {{"database", "db"}, {"columns", {column("a", 496, 4, 10), column("b", 448, 200)}}}}};
}

List row(int a, const std::string& b) { return {Value::Int32(a), Value::Text(b)}; }

std::vector<NamedValue> batch(int nFirst, int nCount) {
  List aRows;
  for (int i = nFirst; i < nFirst + nCount; ++i) aRows.push_back(Value::List(row(i, "row " + std::to_string(i))));
  return {NamedValue{"", 1, Value::List(std::move(aRows))}};
}

class RapidstowTest : public ::testing::Test {
 protected:
  void start(Json args) {
    Json call = {{"module", "rapidstow_peer"}, {"function", "session"}, {"args", std::move(args)}};
    Json scenario = {{"connections", Json::array({Json{{"steps", Json::array({Json{{"call", call}}})}}})},
                     {"repeat_last", true}};
    server = ProtocolServer::Start(scenario.dump());
    ASSERT_NE(server, nullptr);
  }

  void connect(Json extra = Json::object()) {
    Json params = {{"host", "127.0.0.1"}, {"dbs_port", std::to_string(server->Port())},
                   {"sslmode", "DISABLE"}, {"cop", "false"}, {"user", "guest"}, {"password", "secret"},
                   {"logon_timeout", "30"}};
    params.update(extra);
    auto parsed = ParseConParams(params.dump());
    ASSERT_TRUE(parsed.ok()) << parsed.err().Text();
    NewConnectionResult r = newKelvorinConnection(std::move(parsed.value()));
    ASSERT_FALSE(r.err) << r.err.Text() << server->OtherOutput();
    app = std::move(r.pConnection);
  }

  void TearDown() override {
    if (app) {
      platform::Error err = app->Close();
      EXPECT_FALSE(err) << err.Text();
    }
    if (server) {
      EXPECT_THAT(server->Errors(), IsEmpty()) << server->OtherOutput();
    }
  }

  // Runs a request; its activity count, or the error.
  platform::Result<std::int64_t> exec(const std::string& sSQL, std::vector<NamedValue> aArgs = {}) {
    auto result = app->ExecContext(platform::Context::Background(), sSQL, aArgs);
    if (!result) return result.err();
    return (*result)->RowsAffected();
  }

  // What an information escape function gives for the request text.
  std::string info(const std::string& sFunction, const std::string& sSQL) {
    auto stmt = std::make_shared<kelvorinStatement>(app.get(), "{fn kelvorin_nativesql}{fn " + sFunction + "}" + sSQL);
    std::vector<NamedValue> aNone;
    NewRowsResult r = newKelvorinRows(stmt, platform::Context::Background(), aNone, true);
    EXPECT_FALSE(r.err) << r.err.Text();
    return r.rows ? r.rows->m_sNativeSQL : std::string();
  }

  // The server's events of a type. The server writes them from the threads of its sessions and
  // the test reads them on a thread of its own: a marker request on the application session,
  // answered after every earlier event was written, makes sure all of them have arrived.
  std::vector<Json> events(const std::string& sType) {
    if (app) {
      const std::string sMarker = "--settle " + std::to_string(++m_nSettle);
      EXPECT_TRUE(exec("{fn kelvorin_bypass_tx_commands}" + sMarker).ok());
      EXPECT_TRUE(server->WaitEvent("sql", ProtocolServer::WAIT_MS, [&](const Json& e) { return e["text"] == sMarker; }));
    }
    return server->Events(sType);
  }

  // The SQL texts the server received from sessions of a role, in order.
  std::vector<std::string> sql(const std::string& sRole) {
    std::vector<std::string> as;
    for (const Json& e : events("sql")) {
      if (e["text"].get<std::string>().starts_with("--settle")) continue;
      if (e["role"] == sRole) as.push_back(e["text"]);
    }
    return as;
  }

  // Row numbers of each data request, by the connection index of its data session.
  std::map<int, std::vector<std::vector<int>>> dataRequests() {
    std::map<int, std::vector<std::vector<int>>> map;
    for (const Json& e : events("data")) map[e["conn"]].push_back(e["rows"].get<std::vector<int>>());
    return map;
  }

  std::unique_ptr<ProtocolServer> server;
  std::unique_ptr<kelvorinConnection> app;
  int m_nSettle = 0;
};

// ---- Creation checks --------------------------------------------------------------------------

TEST_F(RapidstowTest, ChecksTurnTheTryFormIntoWarningsAndTheRequireFormIntoErrors) {
  Json tables = tableT();
  tables["wide"] = {{"database", "db"}, {"columns", {column("a", 448, 64000), column("b", 448, 64000)}}};
  tables["lob"] = {{"database", "db"}, {"columns", {column("a", 496, 4, 10), column("c", 416, 1000)}}};
  start({{"tables", tables}});
  connect();
  struct Case {
    std::string sSQL;
    int nWarning, nError;
    std::string sText;
  };
  const std::vector<Case> aCases = {
      {"DELETE FROM db.t WHERE a = ?", 521, 505, "Cannot Rapidstow because statement is not an INSERT"},
      {"INSERT INTO db.nosuch (a) VALUES (?)", 523, 507, "Cannot Rapidstow because no metadata is available"},
      {"INSERT INTO db.t (a, b) VALUES (?, 1)", 524, 508,
       "Cannot Rapidstow because the INSERT statement does not match the required syntax"},
      {"INSERT INTO db.wide (a, b) VALUES (?, ?)", 525, 509,
       "Cannot Rapidstow because the potential row data size of 64009 bytes exceeds 64000 bytes"},
      {"INSERT INTO db.lob (a, c) VALUES (?, ?)", 526, 510,
       "Cannot Rapidstow because a data type of CLOB in column 2 of the destination database table is not supported"},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.sSQL);
    auto require = exec("{fn kelvorin_require_rapidstow}" + c.sSQL, {NamedValue{"", 1, Value::Int32(1)}});
    ASSERT_FALSE(require.ok());
    EXPECT_THAT(require.err().Text(), HasSubstr("[Error " + std::to_string(c.nError) + "] " + c.sText));
    // The try form warns and runs the request the ordinary way; both escape functions together
    // follow the try form.
    const std::string sTry = "{fn kelvorin_try_rapidstow}{fn kelvorin_require_rapidstow}" + c.sSQL;
    auto tried = exec(sTry, {NamedValue{"", 1, Value::Int32(1)}, NamedValue{"", 2, Value::Text("x")}});
    EXPECT_TRUE(tried.ok()) << tried.err().Text();
    EXPECT_THAT(info("kelvorin_get_warnings", sTry),
                HasSubstr("[Warning " + std::to_string(c.nWarning) + "] " + c.sText));
  }
  // No bulk session was ever opened.
  EXPECT_THAT(sql("control"), IsEmpty());
}

TEST_F(RapidstowTest, MultiStatementRequestAndMissingStatementInformationAreTurnedDown) {
  start({{"tables", tableT()}, {"multi", true}});
  connect();
  auto multi = exec(std::string("{fn kelvorin_require_rapidstow}") + INSERT_T, batch(1, 2));
  ASSERT_FALSE(multi.ok());
  EXPECT_THAT(multi.err().Text(), HasSubstr("[Error 506] Cannot Rapidstow a multi-statement request"));
  app->m_params.M_bSIPSupport = false;
  auto noSip = exec(std::string("{fn kelvorin_require_rapidstow}") + INSERT_T, batch(1, 2));
  ASSERT_FALSE(noSip.ok());
  EXPECT_THAT(noSip.err().Text(),
              HasSubstr("[Error 504] Cannot Rapidstow because StatementInfo parcel support is not available"));
}

// ---- Texts and the dealing of rows --------------------------------------------------------------

TEST_F(RapidstowTest, RowsAreDealtRoundRobinWithTheirRowNumbersAndACommitEndsTheLoad) {
  Json tables = {{"t", {{"database", "d\"b"}, {"columns", {column("a", 496, 4, 10), column("b", 448, 200)}}}}};
  start({{"tables", tables}});
  connect();
  app->m_bAutoCommit = false;
  const std::string sInsert = "{fn kelvorin_require_rapidstow}{fn kelvorin_sessions(4)}INSERT INTO \"d\"\"b\".t (a, b) VALUES (?, ?)";
  auto first = exec(sInsert, batch(1, 10));
  ASSERT_TRUE(first.ok()) << first.err().Text();
  EXPECT_EQ(*first, 10);
  auto second = exec(sInsert, batch(11, 3));
  ASSERT_TRUE(second.ok()) << second.err().Text();
  EXPECT_EQ(*second, 3);
  auto commit = exec("{fn kelvorin_commit}");
  ASSERT_TRUE(commit.ok()) << commit.err().Text();

  // The sessions: control, second SQL session and four data sessions carrying the numbers of
  // the application and control sessions.
  std::map<std::string, std::vector<Json>> roles;
  for (const Json& e : events("session")) roles[e["role"]].push_back(e);
  ASSERT_EQ(roles["control"].size(), 1u);
  ASSERT_EQ(roles["second"].size(), 1u);
  ASSERT_EQ(roles["data"].size(), 4u);
  const std::string sApp = std::to_string(roles["application"][0]["number"].get<int>());
  const std::string sControl = std::to_string(roles["control"][0]["number"].get<int>());
  EXPECT_EQ(roles["control"][0]["as"], sApp);
  for (const Json& e : roles["data"]) {
    EXPECT_EQ(e["as"], sApp);
    EXPECT_EQ(e["cs"], sControl);
    EXPECT_EQ(e["partition"], "RAPIDSTOW");
  }
  EXPECT_EQ(roles["second"][0]["cs"], sControl);

  std::vector<int> anData;
  for (const Json& e : roles["data"]) anData.push_back(e["conn"]);
  auto requests = dataRequests();
  EXPECT_THAT(requests[anData[0]], ElementsAre(ElementsAre(1, 5, 9), ElementsAre(13)));
  EXPECT_THAT(requests[anData[1]], ElementsAre(ElementsAre(2, 6, 10)));
  EXPECT_THAT(requests[anData[2]], ElementsAre(ElementsAre(3, 7), ElementsAre(11)));
  EXPECT_THAT(requests[anData[3]], ElementsAre(ElementsAre(4, 8), ElementsAre(12)));

  const std::string sBegin =
      "BEGIN LOADING \"d\"\"b\".\"t\" ERRORFILES \"d\"\"b\".\"t_ERR_1\", \"d\"\"b\".\"t_ERR_2\" WITH INTERVAL";
  const std::string sUsing =
      "USING \"F_a\" (INTEGER), \"F_b\" (VARCHAR(200)), \"RowNumber\" (INTEGER) INSERT INTO \"d\"\"b\".\"t\" "
      "( \"a\", \"b\" ) VALUES ( :\"F_a\", :\"F_b\" )";
  auto control = sql("control");
  auto at = [&](const std::string& s) { return std::find(control.begin(), control.end(), s) - control.begin(); };
  auto last = [&](const std::string& s) {
    return static_cast<long>(control.rend() - std::find(control.rbegin(), control.rend(), s)) - 1;
  };
  ASSERT_LT(at(sBegin), static_cast<long>(control.size()));
  EXPECT_EQ(at(sUsing), at(sBegin) + 2) << ::testing::PrintToString(control);
  EXPECT_EQ(control[static_cast<std::size_t>(at(sBegin) + 1)], "BT");
  EXPECT_LT(at("SELECT 1 FROM \"d\"\"b\".\"t\" WHERE 1=2"), at(sBegin));
  EXPECT_LT(at("CHECKPOINT LOADING END"), at("END LOADING"));
  EXPECT_LT(at("END LOADING"), last("DROP TABLE \"d\"\"b\".\"t_ERR_1\""));

  auto loaded = server->WaitEvent("loaded");
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)["count"], 13);
  EXPECT_THAT((*loaded)["rows"], ::testing::Contains(Json::array({13, "row 13"})));
  // The job ended and closed its sessions.
  EXPECT_EQ(events("logoff").size(), 6u);
}

TEST_F(RapidstowTest, SingleRowExecutionsRotateAndCarryTheirRowNumbers) {
  start({{"tables", tableT()}});
  connect();
  app->m_bAutoCommit = false;
  const std::string sInsert = std::string("{fn kelvorin_require_rapidstow}{fn kelvorin_sessions(3)}") + INSERT_T;
  for (int i = 1; i <= 3; ++i) {
    auto r = exec(sInsert, {NamedValue{"", 1, Value::Int32(i * 10)}, NamedValue{"", 2, Value::Text("x")}});
    ASSERT_TRUE(r.ok()) << r.err().Text();
    EXPECT_EQ(*r, 1);
  }
  // A later execution must bind the same types: the load stays open.
  auto wrong = exec(sInsert, {NamedValue{"", 1, Value::Text("7")}, NamedValue{"", 2, Value::Text("x")}});
  ASSERT_FALSE(wrong.ok());
  EXPECT_THAT(wrong.err().Text(), HasSubstr("[Error 515] Bound parameter 1 type VARCHAR (448) differs from "
                                            "expected type INTEGER (496)"));
  std::vector<std::vector<int>> aSeen;
  for (auto& [conn, requests] : dataRequests()) aSeen.insert(aSeen.end(), requests.begin(), requests.end());
  EXPECT_THAT(aSeen, ElementsAre(ElementsAre(1), ElementsAre(2), ElementsAre(3)));
  ASSERT_TRUE(exec("{fn kelvorin_commit}").ok());
  auto loaded = server->WaitEvent("loaded");
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)["rows"], Json::parse(R"([[10, "x"], [20, "x"], [30, "x"]])"));
}

TEST_F(RapidstowTest, RowsThatDoNotFitARequestAreSentAgainInTheNext) {
  start({{"tables", tableT()}, {"request_size", 600}});
  connect();
  const std::string sInsert = std::string("{fn kelvorin_require_rapidstow}{fn kelvorin_sessions(2)}") + INSERT_T;
  auto r = exec(sInsert, batch(1, 80));
  ASSERT_TRUE(r.ok()) << r.err().Text();
  EXPECT_EQ(*r, 80);
  std::vector<int> anAll;
  for (auto& [conn, requests] : dataRequests()) {
    EXPECT_GT(requests.size(), 1u);
    int nLast = 0;
    for (const auto& an : requests) {
      for (int n : an) {
        EXPECT_GT(n, nLast);  // each session's rows continue where the last request stopped
        nLast = n;
        anAll.push_back(n);
      }
    }
  }
  std::sort(anAll.begin(), anAll.end());
  ASSERT_EQ(anAll.size(), 80u);
  for (int i = 0; i < 80; ++i) EXPECT_EQ(anAll[static_cast<std::size_t>(i)], i + 1);
  auto loaded = server->WaitEvent("loaded");
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)["count"], 80);
}

// Rows numbered past 16 bits (more is no stronger test) over four sessions.
TEST_F(RapidstowTest, RowsNumberedPastSixteenBitsArriveExactlyOnceOverFourSessions) {
  Json tables = {{"big",
                  {{"database", "db"},
                   {"columns", {column("id", 496, 4, 10), column("name", 448, 40), column("v", 600, 8, 19),
                                column("f", 480, 8), column("note", 448, 20)}}}}};
  start({{"tables", tables}, {"amps", 4}});
  connect();
  constexpr int ROWS = 65540;
  List aRows;
  aRows.reserve(ROWS);
  for (int i = 1; i <= ROWS; ++i) {
    aRows.push_back(Value::List({Value::Int32(i), Value::Text("name " + std::to_string(i)),
                                 Value::Int64(std::int64_t{i} * 1000), Value::Double(i / 4.0),
                                 (i % 7 == 0) ? Value::Null() : Value::Text("n")}));
  }
  std::vector<NamedValue> aArgs = {NamedValue{"", 1, Value::List(std::move(aRows))}};
  auto r = exec("{fn kelvorin_require_rapidstow}INSERT INTO db.big (id, name, v, f, note) VALUES (?, ?, ?, ?, ?)",
                std::move(aArgs));
  ASSERT_TRUE(r.ok()) << r.err().Text();
  EXPECT_EQ(*r, ROWS);
  auto loaded = server->WaitEvent("loaded");
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)["count"], ROWS);
  EXPECT_EQ((*loaded)["distinct"], ROWS);
  EXPECT_EQ((*loaded)["min"], 1);
  EXPECT_EQ((*loaded)["max"], ROWS);
  std::set<int> setSessions;
  for (const Json& e : events("data")) setSessions.insert(e["conn"].get<int>());
  EXPECT_EQ(setSessions.size(), 4u);
}

// ---- Loading a CSV file -------------------------------------------------------------------------

// A CSV file written by Python's csv module: its digest of the rows the table should hold.
std::string writeCsvWithPython(const std::string& sPath, int nRecords) {
  std::string sCommand = std::string(KV_PYTHON) + " " + KV_SOURCE_DIR + "/tests/bulk/csv_load_file.py " +
                         sPath + " " + std::to_string(nRecords);
  FILE* pf = popen(sCommand.c_str(), "r");
  if (pf == nullptr) return std::string();
  std::string sOut;
  char ac[4096];
  for (std::size_t n; (n = fread(ac, 1, sizeof ac, pf)) > 0;) sOut.append(ac, n);
  if (pclose(pf) != 0) return std::string();
  return Json::parse(sOut)["digest"].get<std::string>();
}

class RapidstowCsvTest : public RapidstowTest {
 protected:
  void SetUp() override {
    std::string sTemplate = (std::filesystem::temp_directory_path() / "kvloadXXXXXX").string();
    ASSERT_NE(mkdtemp(sTemplate.data()), nullptr);
    m_dir = sTemplate;
  }
  void TearDown() override {
    RapidstowTest::TearDown();
    std::filesystem::remove_all(m_dir);
  }
  static Json tableC() {
    return {{"c", {{"database", "db"},
                   {"columns", {column("id", 496, 4, 10), column("name", 448, 200), column("note", 452, 40)}}}}};
  }
  std::string load(const std::string& sPath, const std::string& sForm = "kelvorin_require_rapidstow") {
    return "{fn " + sForm + "}{fn kelvorin_sessions(4)}{fn kelvorin_read_csv(" + sPath +
           ")}INSERT INTO db.c (id, name, note) VALUES (?, ?, ?)";
  }
  std::filesystem::path m_dir;
};

// A small message size cuts the file into several segments, each dealt over the sessions.
TEST_F(RapidstowCsvTest, ACsvFileLoadsInSegmentsOverTheSessionsExactlyOnce) {
  constexpr int RECORDS = 2000;
  start({{"tables", tableC()}, {"amps", 4}});
  connect({{"max_message_body", "20000"}});
  const std::string sPath = (m_dir / "c.csv").string();
  const std::string sDigest = writeCsvWithPython(sPath, RECORDS);
  ASSERT_FALSE(sDigest.empty());
  auto r = exec(load(sPath));
  ASSERT_TRUE(r.ok()) << r.err().Text();
  EXPECT_EQ(*r, RECORDS);
  auto loaded = server->WaitEvent("loaded");
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)["count"], RECORDS);
  EXPECT_EQ((*loaded)["distinct"], RECORDS);
  EXPECT_EQ((*loaded)["digest"], sDigest);
  // Every column is declared VARCHAR by its type, and the rows carry their numbers.
  EXPECT_THAT(sql("control"),
              ::testing::Contains("USING \"F_id\" (VARCHAR(11)), \"F_name\" (VARCHAR(200)), \"F_note\" (VARCHAR(40)), "
                                  "\"RowNumber\" (INTEGER) INSERT INTO \"db\".\"c\" ( \"id\", \"name\", \"note\" ) "
                                  "VALUES ( :\"F_id\", :\"F_name\", :\"F_note\" )"));
  std::set<int> setSessions;
  int nRequests = 0;
  for (const Json& e : events("data")) {
    setSessions.insert(e["conn"].get<int>());
    ++nRequests;
  }
  EXPECT_EQ(setSessions.size(), 4u);
  EXPECT_GE(nRequests, 12);  // three segments over four sessions at least
}

TEST_F(RapidstowCsvTest, ParseErrorsAndMissingRecordsEndTheLoadWith543) {
  start({{"tables", tableC()}, {"amps", 2}});
  connect();
  struct Case {
    const char* pcContent;
    const char* pcCause;
  };
  const Case aCases[] = {
      {"id,name,note\n1,a,b\n2,x\"y,c\n", "parse error in record 2; line 3: bare quote (\") in non-quoted-field"},
      {"id,name,note\n", "contains no records"},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.pcContent);
    const std::string sPath = (m_dir / "e.csv").string();
    std::ofstream(sPath, std::ios::binary) << c.pcContent;
    auto r = exec(load(sPath));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(app->getErrorCode(r.err()), 543);
    EXPECT_THAT(r.err().Text(),
                AllOf(HasSubstr("Cannot Rapidstow because an error occured while reading data from the file " + sPath),
                      HasSubstr(c.pcCause)));
  }
  // A file that cannot be opened.
  auto r = exec(load((m_dir / "missing.csv").string()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(app->getErrorCode(r.err()), 542);
}

TEST_F(RapidstowCsvTest, AHeaderOfOtherWidthAndAnUnsupportedColumn) {
  Json tables = tableC();
  tables["blob"] = {{"database", "db"}, {"columns", {column("id", 496, 4, 10), column("b", 416, 1000)}}};
  start({{"tables", tables}, {"amps", 2}});
  connect();
  const std::string sPath = (m_dir / "w.csv").string();
  std::ofstream(sPath, std::ios::binary) << "id,name\n1,a\n";
  auto r = exec(load(sPath));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(app->getErrorCode(r.err()), 513);
  EXPECT_THAT(r.err().Text(), HasSubstr("Batched row 1 actual bound parameter count 2 differs from expected bound "
                                        "parameter count 3"));
  auto blob = exec("{fn kelvorin_require_rapidstow}{fn kelvorin_read_csv(" + sPath +
                   ")}INSERT INTO db.blob (id, b) VALUES (?, ?)");
  ASSERT_FALSE(blob.ok());
  EXPECT_EQ(app->getErrorCode(blob.err()), 510);
}

// A cancel ends the read of a file that does not end by itself (a FIFO whose writer stays open):
// the load stops before its next record with 530 and opens no session. The writer first fills the
// FIFO past its buffer, so that the cancel comes while the load reads the file.
TEST_F(RapidstowCsvTest, ACancelEndsTheReadOfASlowFile) {
  start({{"tables", tableC()}, {"amps", 2}});
  connect();
  const std::string sFifo = (m_dir / "slow.csv").string();
  ASSERT_EQ(::mkfifo(sFifo.c_str(), 0600), 0);
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  std::promise<void> requestOver;
  bool bEndedWhileOpen = false;
  std::thread writer([&sFifo, fCancel = cancel, over = requestOver.get_future(), &bEndedWhileOpen] {
    std::ofstream out(sFifo, std::ios::binary);  // opens once the reader has
    out << "id,name,note\n";
    for (int i = 1; i <= 5000; ++i) out << i << ",a name of some thirty bytes....,n\n";
    out << std::flush;
    fCancel();
    out << "5001,last,n\n" << std::flush;
    // Held open while the request runs, so that only the context can end the read; the bound
    // keeps a regression from hanging the suite.
    bEndedWhileOpen = over.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  });
  std::vector<NamedValue> aNone;
  auto r = app->ExecContext(ctx, load(sFifo), aNone);
  requestOver.set_value();
  writer.join();
  EXPECT_TRUE(bEndedWhileOpen);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(app->getErrorCode(r.err()), 530) << r.err().Text();
  EXPECT_THAT(sql("control"), IsEmpty());
  EXPECT_THAT(events("data"), IsEmpty());
}

// ---- Ends of a load -----------------------------------------------------------------------------

TEST_F(RapidstowTest, AutoCommitMakesEveryExecutionALoadOfItsOwn) {
  start({{"tables", tableT()}});
  connect();
  const std::string sInsert = std::string("{fn kelvorin_require_rapidstow}{fn kelvorin_sessions(1)}") + INSERT_T;
  ASSERT_TRUE(exec(sInsert, batch(1, 2)).ok());
  ASSERT_TRUE(exec(sInsert, batch(3, 2)).ok());
  // Each load numbered its rows from 1 and dropped its error tables; the job is closed after each.
  std::vector<std::vector<int>> aSeen;
  for (auto& [conn, requests] : dataRequests()) aSeen.insert(aSeen.end(), requests.begin(), requests.end());
  EXPECT_THAT(aSeen, ElementsAre(ElementsAre(1, 2), ElementsAre(1, 2)));
  auto control = sql("control");
  EXPECT_EQ(std::count(control.begin(), control.end(), "END LOADING"), 2);
  EXPECT_EQ(events("loaded").back()["count"], 4);
  EXPECT_EQ(events("dropped").size(), 4u);
  EXPECT_EQ(events("logoff").size(), 6u);
}

TEST_F(RapidstowTest, AbortAndRollbackEmptyTheTableWhileLongerTextsLeaveTheLoadAlone) {
  for (const std::string sEnd : {"abort", "ROLLBACK"}) {
    SCOPED_TRACE(sEnd);
    start({{"tables", tableT()}});
    connect();
    app->m_bAutoCommit = false;
    app->m_params.M_sTMode = "ANSI";
    ASSERT_TRUE(exec(std::string("{fn kelvorin_require_rapidstow}{fn kelvorin_sessions(1)}") + INSERT_T, batch(1, 3)).ok());
    ASSERT_TRUE(exec("ROLLBACK WORK").ok());
    EXPECT_THAT(events("deleted"), IsEmpty());
    auto r = exec(sEnd);
    ASSERT_TRUE(r.ok()) << r.err().Text();
    auto deleted = server->WaitEvent("deleted");
    ASSERT_TRUE(deleted);
    EXPECT_EQ((*deleted)["table"], "t");
    auto control = sql("control");
    // The abandoned load is reattached on fresh sessions, ended and emptied.
    auto at = [&](const std::string& s) { return std::find(control.begin(), control.end(), s) - control.begin(); };
    EXPECT_LT(at("END LOADING"), at("DELETE \"db\".\"t\" ALL")) << ::testing::PrintToString(control);
    EXPECT_EQ(events("dropped").size(), 2u);
    EXPECT_EQ(events("session").size(), 1u + 3u + 3u);  // the job's sessions were opened twice
    TearDown();
    app.reset();
    server.reset();
  }
}

TEST_F(RapidstowTest, WarningsOfTheSessionCountAndOfTheEndOfTheLoad) {
  start({{"tables", tableT()}, {"amps", 4}, {"duplicates", {2, 5}}});
  connect();
  // 12 requested on a server with 4 AMPs: 4 sessions and warning 511; END LOADING keeps two rows
  // fewer than were sent: warning 518.
  const std::string sInsert = std::string("{fn kelvorin_require_rapidstow}{fn kelvorin_sessions(12)}") + INSERT_T;
  auto r = exec(sInsert, batch(1, 6));
  ASSERT_TRUE(r.ok()) << r.err().Text();
  EXPECT_EQ(*r, 6);
  const std::string sWarnings = info("kelvorin_get_warnings", sInsert);
  EXPECT_THAT(sWarnings, HasSubstr("[Warning 511] Requested SESSIONS=12 was overridden by the Kelvorin Database "
                                   "AMP limit as a session count of 4 for statement BEGIN LOADING"));
  EXPECT_THAT(sWarnings, HasSubstr("[Warning 518] Found 2 duplicate or faulty row(s) while ending Rapidstow of "
                                   "database table \"db\".\"t\": expected a row count of 6, got a row count of 4"));
  EXPECT_EQ(events("data").size(), 4u);
  // Error table 2 holds the two rows: their texts are kept under the request.
  const std::string sErrors = info("kelvorin_get_errors", sInsert);
  // Rows are numbered in the order the table gives them, and the data sessions' rows reach the
  // table in whatever order the sessions deliver them.
  EXPECT_THAT(sErrors, HasSubstr("[Error 519] A row count of 2 was found in Rapidstow table \"db\".\"t_ERR_2\". A "
                                 "row count of 0 was expected. Row 1 has Unique Primary Index violation for "
                                 "data: \na="));
  EXPECT_THAT(sErrors, HasSubstr("Row 2 has Unique Primary Index violation for data: \na="));
  EXPECT_THAT(sErrors, HasSubstr("Unique Primary Index violation for data: \na=2\nb=row 2"));
  EXPECT_THAT(sErrors, HasSubstr("Unique Primary Index violation for data: \na=5\nb=row 5"));
}

TEST_F(RapidstowTest, TheWorkloadRuleSetsTheSessionCountWithTheSessionQueryBandQuoted) {
  start({{"tables", tableT()}, {"amps", 4}, {"check_workload", 1}, {"failfast", true},
         {"workload", {"Y", 10}}, {"query_band", "=S> app=it's;org=x;"}});
  connect();
  const std::string sInsert = std::string("{fn kelvorin_require_rapidstow}{fn kelvorin_sessions(12)}") + INSERT_T;
  auto r = exec(sInsert, batch(1, 20));
  ASSERT_TRUE(r.ok()) << r.err().Text();
  // The workload's maximum applies even above the AMP count.
  EXPECT_EQ(events("data").size(), 10u);
  EXPECT_THAT(info("kelvorin_get_warnings", sInsert),
              HasSubstr("[Warning 569] Requested SESSIONS=12 was overridden by the Kelvorin Database as a session "
                        "count of 10 for statement BEGIN LOADING"));
  auto control = sql("control");
  EXPECT_THAT(control, ::testing::Contains("SET QUERY_BAND='UtilityName=ZQNRL;' FOR SESSION"));
  EXPECT_THAT(control, ::testing::Contains("SET QUERY_BAND='app=it''s;org=x;' UPDATE FOR SESSION"));
  EXPECT_THAT(control, ::testing::Contains(StartsWith("CHECK WORKLOAD FOR BEGIN LOADING \"db\".\"t\"")));
  EXPECT_THAT(control, ::testing::Contains("CHECK WORKLOAD END"));
}

TEST_F(RapidstowTest, AQueryBandOfAnotherShapeIsRefusedBeforeItReachesAStatement) {
  start({{"tables", tableT()}, {"check_workload", 1}, {"failfast", true},
         {"query_band", "=S> a=1;' FOR SESSION; DROP TABLE x; --"}});
  connect();
  auto r = exec(std::string("{fn kelvorin_require_rapidstow}") + INSERT_T, batch(1, 2));
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.err().Text(), HasSubstr("is not a list of name=value; pairs"));
  for (const std::string& s : sql("control")) EXPECT_THAT(s, ::testing::Not(HasSubstr("DROP TABLE x")));
  // The failed opening closed every session it had opened.
  EXPECT_EQ(events("logoff").size(), 2u);
}

// ---- Error tables -------------------------------------------------------------------------------

TEST_F(RapidstowTest, RejectedRowsAreReadBackFromTheFirstErrorTable) {
  start({{"tables", tableT()}, {"reject", {{"3", {2673, "F_b"}}, {"7", {2689, nullptr}}}}});
  connect();
  app->m_bAutoCommit = false;
  const std::string sInsert = std::string("{fn kelvorin_require_rapidstow}{fn kelvorin_sessions(2)}") + INSERT_T;
  ASSERT_TRUE(exec(sInsert, batch(1, 2)).ok());
  auto r = exec(sInsert, batch(3, 10));
  ASSERT_TRUE(r.ok()) << r.err().Text();
  EXPECT_EQ(*r, 8);
  const std::string sErrors = info("kelvorin_get_errors", sInsert);
  EXPECT_THAT(sErrors, HasSubstr("[Kelvorin Database] [Error 2673] Rapidstow failed to insert 2 of 10 batched rows. "
                                 "Batched row 1 failed to insert because of Kelvorin Database error 2673 in "
                                 "\"db\".\"t\".\"b\""));
  EXPECT_THAT(sErrors, HasSubstr("Batched row 5 failed to insert because of Kelvorin Database error 2689 in "
                                 "\"db\".\"t\".\"\""));
  auto second = sql("second");
  EXPECT_THAT(second, ::testing::Contains(HasSubstr(">= '00000003'xb")));
  // The next execution starts without them.
  ASSERT_TRUE(exec(sInsert, batch(13, 1)).ok());
  EXPECT_EQ(info("kelvorin_get_errors", sInsert), "");
  ASSERT_TRUE(exec("{fn kelvorin_commit}").ok());
  EXPECT_EQ(server->WaitEvent("loaded").value()["count"], 11);
}

TEST_F(RapidstowTest, DropsRetryAfter2631AndTakeAMissingTableAsDropped) {
  start({{"tables", tableT()}, {"drop_faults", {{"t_ERR_2", {2631}}}}});
  connect();
  auto r = exec(std::string("{fn kelvorin_require_rapidstow}{fn kelvorin_sessions(1)}") + INSERT_T, batch(1, 1));
  ASSERT_TRUE(r.ok()) << r.err().Text();
  auto control = sql("control");
  // Before the load the second drop met 2631, was tried again after the pause and met 3807 (no
  // such table), which counts as dropped; at the end of the load both drops succeeded.
  EXPECT_EQ(std::count(control.begin(), control.end(), "DROP TABLE \"db\".\"t_ERR_2\""), 3);
  EXPECT_EQ(events("dropped").size(), 2u);
}

TEST_F(RapidstowTest, ADropThatMeets2631EveryTimeGivesUpAfterTheFifthTry) {
  start({{"tables", tableT()}, {"drop_faults", {{"t_ERR_1", {2631, 2631, 2631, 2631, 2631}}}}});
  connect();
  auto r = exec(std::string("{fn kelvorin_require_rapidstow}{fn kelvorin_sessions(1)}") + INSERT_T, batch(1, 1));
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.err().Text(), HasSubstr("[Error 2631] DROP TABLE t_ERR_1 failed"));
  auto control = sql("control");
  EXPECT_GE(std::count(control.begin(), control.end(), "DROP TABLE \"db\".\"t_ERR_1\""), 5);
  EXPECT_EQ(std::count(control.begin(), control.end(), "DROP TABLE \"db\".\"t_ERR_2\""), 1);
}

TEST_F(RapidstowTest, ADropThatKeepsFailingStopsAtTheFirstTable) {
  start({{"tables", tableT()}, {"drop_faults", {{"t_ERR_1", {3802, 3802}}}}});
  connect();
  auto r = exec(std::string("{fn kelvorin_require_rapidstow}{fn kelvorin_sessions(1)}") + INSERT_T, batch(1, 1));
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.err().Text(), HasSubstr("[Error 3802] DROP TABLE t_ERR_1 failed"));
  auto control = sql("control");
  EXPECT_EQ(std::count(control.begin(), control.end(), "DROP TABLE \"db\".\"t_ERR_2\""), 0);
}

TEST_F(RapidstowTest, ClosingTheConnectionAbandonsAnOpenLoadAndLogsOffItsSessions) {
  start({{"tables", tableT()}});
  connect();
  app->m_bAutoCommit = false;
  ASSERT_TRUE(exec(std::string("{fn kelvorin_require_rapidstow}{fn kelvorin_sessions(2)}") + INSERT_T, batch(1, 4)).ok());
  platform::Error err = app->Close();
  EXPECT_FALSE(err) << err.Text();
  app.reset();
  ASSERT_TRUE(server->WaitEvent("deleted"));
  // The job's sessions were opened twice (the abandoned load is reattached on fresh sessions),
  // and every one of them, and the application session, logged off.
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(server->WaitEvent("logoff")) << i;
  EXPECT_EQ(server->Events("session").size(), 9u);
}

// ---- Held tables --------------------------------------------------------------------------------

TEST_F(RapidstowTest, ATableHeldByAnotherLoadIsNotTakenOver) {
  start({{"tables", tableT()}, {"held", {"t"}}});
  connect();
  auto r = exec(std::string("{fn kelvorin_require_rapidstow}{fn kelvorin_sessions(1)}") + INSERT_T, batch(1, 1));
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.err().Text(), HasSubstr("Cannot Rapidstow into table \"db\".\"t\" because it is held by an "
                                        "unfinished load"));
  EXPECT_THAT(r.err().Text(), HasSubstr("[Error 2652]"));
  EXPECT_THAT(events("deleted"), IsEmpty());
  auto control = sql("control");
  EXPECT_EQ(std::count_if(control.begin(), control.end(), [](const std::string& s) { return s.starts_with("BEGIN"); }), 0);
}

TEST_F(RapidstowTest, AnUnfinishedLoadOfThisConnectionIsFinishedAndEmptiedFirst) {
  start({{"tables", tableT()}, {"held", {"t"}}});
  connect();
  app->m_setRapidstowLoadsBegun.insert("\"db\".\"t\"");
  auto r = exec(std::string("{fn kelvorin_require_rapidstow}{fn kelvorin_sessions(1)}") + INSERT_T, batch(1, 2));
  ASSERT_TRUE(r.ok()) << r.err().Text();
  auto control = sql("control");
  auto at = [&](const std::string& s) { return std::find(control.begin(), control.end(), s) - control.begin(); };
  auto beginAt = [&](std::size_t nFrom) {
    for (std::size_t i = nFrom; i < control.size(); ++i) {
      if (control[i].starts_with("BEGIN LOADING")) return static_cast<long>(i);
    }
    return static_cast<long>(control.size());
  };
  // The probe met 2652; the held load was attached, ended and emptied before this job's load.
  const long nDelete = at("DELETE \"db\".\"t\" ALL");
  EXPECT_LT(beginAt(0), at("END LOADING"));
  EXPECT_LT(at("END LOADING"), nDelete);
  EXPECT_LT(nDelete, beginAt(static_cast<std::size_t>(nDelete)));
  EXPECT_LT(beginAt(static_cast<std::size_t>(nDelete)), static_cast<long>(control.size()));
  EXPECT_EQ(events("deleted").size(), 1u);
  EXPECT_EQ(events("loaded").back()["count"], 2);
  EXPECT_TRUE(app->m_setRapidstowLoadsBegun.empty());
}

// ---- Opening sessions ---------------------------------------------------------------------------

TEST_F(RapidstowTest, AThirdDataSessionThatCannotLogOnClosesEverySessionOpenedBefore) {
  // Connections in order: application 0, control 1, second SQL session 2, data sessions 3, 4, 5.
  start({{"tables", tableT()}, {"fail_logon", {5}}});
  connect();
  auto r = exec(std::string("{fn kelvorin_require_rapidstow}{fn kelvorin_sessions(3)}") + INSERT_T, batch(1, 3));
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.err().Text(), HasSubstr("[Error 8017] The UserId, Password or Account is invalid."));
  std::set<int> setClosed;
  for (const Json& e : events("logoff")) setClosed.insert(e["conn"].get<int>());
  EXPECT_EQ(setClosed, (std::set<int>{1, 2, 3, 4}));
  EXPECT_THAT(events("data"), IsEmpty());
  // The next execution makes a new job and loads.
  auto again = exec(std::string("{fn kelvorin_require_rapidstow}{fn kelvorin_sessions(2)}") + INSERT_T, batch(1, 3));
  ASSERT_TRUE(again.ok()) << again.err().Text();
}

TEST_F(RapidstowTest, ABindingThatDoesNotFitItsColumnRunsTheRowsTheOrdinaryWay) {
  Json tables = {{"t", {{"database", "db"}, {"columns", {column("a", 496, 4, 10), column("b", 452, 10)}}}}};
  start({{"tables", tables}});
  connect();
  const std::string sTry = std::string("{fn kelvorin_try_rapidstow}") + INSERT_T;
  auto r = exec(sTry, {NamedValue{"", 1, Value::Int32(1)}, NamedValue{"", 2, Value::Bytes({1, 2})}});
  ASSERT_TRUE(r.ok()) << r.err().Text();
  EXPECT_THAT(info("kelvorin_get_warnings", sTry),
              HasSubstr("[Warning 527] Bound parameter 2 type VARBYTE (688) is not supported with target column "
                        "type CHAR (452)"));
  // The row went through the application session as an ordinary insert (after the describe-only
  // prepare, whose options ask for processing option S).
  std::vector<std::string> asOptions;
  for (const Json& e : events("sql")) {
    if (e["role"] == "application" && e["text"] == INSERT_T) asOptions.push_back(e["options_hex"].get<std::string>().substr(2, 2));
  }
  EXPECT_THAT(asOptions, ElementsAre("53", "42"));
  EXPECT_THAT(events("data"), IsEmpty());
  // A batch that does not fit runs as an ordinary batch with the job's bind types.
  List aRows;
  for (int i = 0; i < 5; ++i) aRows.push_back(Value::List({Value::Int32(i), Value::Bytes({1, 2, 3})}));
  auto batchRun = exec(sTry, {NamedValue{"", 1, Value::List(std::move(aRows))}});
  ASSERT_TRUE(batchRun.ok()) << batchRun.err().Text();
  EXPECT_EQ(*batchRun, 5);
  auto inserted = events("inserted");
  ASSERT_EQ(inserted.size(), 2u);
  EXPECT_EQ(inserted[1]["rows"], 5);
  EXPECT_THAT(events("data"), IsEmpty());
  auto require = exec(std::string("{fn kelvorin_require_rapidstow}") + INSERT_T,
                      {NamedValue{"", 1, Value::Int32(1)}, NamedValue{"", 2, Value::Bytes({1, 2})}});
  ASSERT_FALSE(require.ok());
  EXPECT_THAT(require.err().Text(), HasSubstr("[Error 516] Bound parameter 2 type VARBYTE (688)"));
}

// ---- Failures: nothing of a failed execution is committed -----------------------------------------

// The rows the table holds once the load's work is over: those of the last END LOADING, unless
// the table was emptied after it.
int rowsKept(const std::vector<Json>& aEvents) {
  int n = 0;
  for (const Json& e : aEvents) {
    if (e["event"] == "loaded") n = e["count"].get<int>();
    if (e["event"] == "deleted") n = 0;
  }
  return n;
}

TEST_F(RapidstowCsvTest, AFileThatFailsPartWayCommitsNoRowAndARetryLoadsEachRowOnce) {
  start({{"tables", tableC()}, {"amps", 4}});
  // Small messages: the file is read in several segments, the first ones delivered before the
  // bad record is met.
  connect({{"max_message_body", "20000"}});
  const std::string sPath = (m_dir / "bad.csv").string();
  {
    std::ofstream out(sPath, std::ios::binary);
    out << "id,name,note\n";
    for (int i = 1; i <= 3000; ++i) out << i << ",name " << i << (i == 2500 ? ",x\"y\n" : ",n\n");
  }
  auto r = exec(load(sPath));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(app->getErrorCode(r.err()), 543);
  EXPECT_THAT(r.err().Text(), HasSubstr("parse error in record 2500"));
  ASSERT_FALSE(events("data").empty());  // rows had reached the data sessions
  EXPECT_EQ(rowsKept(events("")), 0);
  EXPECT_THAT(events("deleted"), ::testing::SizeIs(1));

  std::ofstream(sPath, std::ios::binary) << "id,name,note\n1,a,b\n2,c,d\n3,e,f\n";
  auto retry = exec(load(sPath));
  ASSERT_TRUE(retry.ok()) << retry.err().Text();
  EXPECT_EQ(*retry, 3);
  auto loaded = events("loaded");
  ASSERT_FALSE(loaded.empty());
  EXPECT_EQ(loaded.back()["count"], 3);
  EXPECT_EQ(loaded.back()["distinct"], 3);
  EXPECT_EQ(rowsKept(events("")), 3);
  EXPECT_THAT(info("kelvorin_get_warnings", load(sPath)), ::testing::Not(HasSubstr("[Warning 518]")));
}

// With auto-commit off a lost data session abandons the whole open load: the commit that follows
// keeps nothing, and the next load starts afresh.
TEST_F(RapidstowTest, ALostDataSessionRollsTheOpenLoadBackBeforeAnyCommit) {
  // Requests 1 and 2 carry the first execution's rows; the second execution's first is lost.
  start({{"tables", tableT()}, {"break_data", 3}});
  connect();
  app->m_bAutoCommit = false;
  const std::string sInsert = std::string("{fn kelvorin_require_rapidstow}{fn kelvorin_sessions(2)}") + INSERT_T;
  ASSERT_TRUE(exec(sInsert, batch(1, 4)).ok());
  auto failed = exec(sInsert, batch(5, 4));
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.err().Text(), HasSubstr("Lost connection to the Kelvorin Database"));
  auto commit = exec("{fn kelvorin_commit}");
  EXPECT_TRUE(commit.ok()) << commit.err().Text();
  EXPECT_EQ(rowsKept(events("")), 0);
  EXPECT_THAT(events("broken"), ::testing::SizeIs(1));

  auto again = exec(sInsert, batch(1, 3));
  ASSERT_TRUE(again.ok()) << again.err().Text();
  ASSERT_TRUE(exec("{fn kelvorin_commit}").ok());
  auto loaded = events("loaded");
  ASSERT_FALSE(loaded.empty());
  EXPECT_EQ(loaded.back()["count"], 3);
  EXPECT_EQ(loaded.back()["distinct"], 3);
}

// A silent data session holds the load no longer than the request's time limit or the caller's
// deadline; the load is then rolled back and every session of the job logged off. (On a busy
// machine the limit may strike before the rows go out: the outcome is the same.)
TEST_F(RapidstowTest, ASilentDataSessionEndsAtTheTimeLimitWithTheLoadRolledBack) {
  for (const bool bEscape : {true, false}) {
    SCOPED_TRACE(bEscape ? "request_timeout" : "caller's deadline");
    start({{"tables", tableT()}, {"silent_data", 1}});
    connect();
    const std::string sInsert = std::string(bEscape ? "{fn kelvorin_request_timeout(5)}" : "") +
                                "{fn kelvorin_require_rapidstow}{fn kelvorin_sessions(2)}" + INSERT_T;
    auto [ctx, cancel] = platform::WithTimeout(platform::Context::Background(),
                                               bEscape ? std::chrono::seconds(600) : std::chrono::seconds(5));
    std::vector<NamedValue> aArgs = batch(1, 4);
    auto result = app->ExecContext(ctx, sInsert, aArgs);
    cancel();
    ASSERT_FALSE(result.ok());
    const std::vector<Json> aEvents = events("");
    EXPECT_EQ(rowsKept(aEvents), 0);
    int nOpened = 0, nClosed = 0;
    for (const Json& e : aEvents) {
      nOpened += e["event"] == "session" && e["role"] != "application";
      nClosed += e["event"] == "logoff" && e["role"] != "application";
    }
    EXPECT_EQ(nClosed, nOpened);
    TearDown();
    app.reset();
    server.reset();
  }
}

// A failure on one of four data sessions in the middle of a load of many requests stops the
// sending and abandons the load: the commit that follows keeps nothing, and every session the job
// opened is logged off but a lost one.
TEST_F(RapidstowTest, AFailureOnOneOfFourSessionsMidLoadAbandonsTheLoad) {
  struct Case {
    const char* sName;
    const char* sFault;
    std::chrono::seconds deadline;
    const char* sError;
    int nLost;
  };
  const Case aCases[] = {
      {"a lost session", "break_data", std::chrono::seconds(600), "Lost connection to the Kelvorin Database", 1},
      {"a silent session until the caller's deadline", "silent_data", std::chrono::seconds(10), "", 0},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.sName);
    // About four requests per session: the seventh request is in the middle of the load.
    start({{"tables", tableT()}, {"request_size", 600}, {c.sFault, 7}});
    connect();
    app->m_bAutoCommit = false;
    auto [ctx, cancel] = platform::WithTimeout(platform::Context::Background(), c.deadline);
    std::vector<NamedValue> aArgs = batch(1, 400);
    auto result = app->ExecContext(
        ctx, std::string("{fn kelvorin_require_rapidstow}{fn kelvorin_sessions(4)}") + INSERT_T, aArgs);
    cancel();
    ASSERT_FALSE(result.ok());
    EXPECT_THAT(result.err().Text(), HasSubstr(c.sError));
    auto commit = exec("{fn kelvorin_commit}");
    EXPECT_TRUE(commit.ok()) << commit.err().Text();
    const std::vector<Json> aEvents = events("");
    EXPECT_EQ(rowsKept(aEvents), 0);
    int nOpened = 0, nClosed = 0, nData = 0;
    for (const Json& e : aEvents) {
      nOpened += e["event"] == "session" && e["role"] != "application";
      nClosed += e["event"] == "logoff" && e["role"] != "application";
      nData += e["event"] == "data";
    }
    // (On a busy machine the deadline may strike before the silent request goes out.)
    if (c.nLost != 0) {
      EXPECT_GE(nData, 7);
    }
    EXPECT_EQ(nOpened - nClosed, c.nLost);
    TearDown();
    app.reset();
    server.reset();
  }
}

// Reopening the sessions to abandon a load runs HELP SESSION on the application connection: that
// request ends, rolls back and brackets nothing, also in auto-commit mode and while the
// connection is closing.
TEST_F(RapidstowTest, AbandoningALoadWhileClosingCommitsNothingAndSendsNoTransactionEnds) {
  start({{"tables", tableT()}});
  connect();
  app->m_bAutoCommit = false;
  ASSERT_TRUE(exec(std::string("{fn kelvorin_require_rapidstow}{fn kelvorin_sessions(2)}") + INSERT_T, batch(1, 4)).ok());
  app->m_bAutoCommit = true;
  platform::Error err = app->Close();
  EXPECT_FALSE(err) << err.Text();
  app.reset();
  ASSERT_TRUE(server->WaitEvent("deleted"));
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(server->WaitEvent("logoff")) << i;
  const std::vector<Json> aEvents = server->Events();
  EXPECT_EQ(rowsKept(aEvents), 0);
  int nCheckpoints = 0, nTransactionEnds = 0;
  for (const Json& e : aEvents) {
    if (e["event"] != "sql") continue;
    nCheckpoints += e["text"] == "CHECKPOINT LOADING END";
    nTransactionEnds += e["role"] == "application" && e["text"] == "ET";
  }
  EXPECT_EQ(nCheckpoints, 0);
  EXPECT_LE(nTransactionEnds, 1);
}

// A control session lost while the end of a load runs: the end fails with the lost connection,
// the load is finished and emptied on fresh sessions, and the next load works.
TEST_F(RapidstowTest, ALostControlSessionAtTheEndOfTheLoadGivesAnError) {
  start({{"tables", tableT()}, {"break_sql", {{"CHECKPOINT LOADING END", "control"}}}});
  connect();
  app->m_bAutoCommit = false;
  const std::string sInsert = std::string("{fn kelvorin_require_rapidstow}{fn kelvorin_sessions(2)}") + INSERT_T;
  ASSERT_TRUE(exec(sInsert, batch(1, 4)).ok());
  // Back in auto-commit mode any request ends the load.
  app->m_bAutoCommit = true;
  auto r = exec("SELECT 1");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.err().Text(), HasSubstr("Lost connection to the Kelvorin Database"));
  EXPECT_EQ(rowsKept(events("")), 0);
  auto again = exec(sInsert, batch(1, 2));
  ASSERT_TRUE(again.ok()) << again.err().Text();
  EXPECT_EQ(rowsKept(events("")), 2);
}

TEST_F(RapidstowTest, AServerThatPermitsNoDataSessionIsAnError) {
  start({{"tables", tableT()}, {"amps", 0}});
  connect();
  auto r = exec(std::string("{fn kelvorin_require_rapidstow}") + INSERT_T, batch(1, 2));
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.err().Text(), HasSubstr("Cannot Rapidstow because the Kelvorin Database permits no data sessions"));
  EXPECT_THAT(events("data"), IsEmpty());
  // The job's control and second SQL sessions were closed again.
  EXPECT_EQ(events("logoff").size(), 2u);
}

TEST_F(RapidstowTest, RowNumbersBeyondTheLargestIntegerAreRefused) {
  start({{"tables", tableT()}});
  connect();
  app->m_bAutoCommit = false;
  const std::string sInsert = std::string("{fn kelvorin_require_rapidstow}{fn kelvorin_sessions(1)}") + INSERT_T;
  ASSERT_TRUE(exec(sInsert, batch(1, 2)).ok());
  auto job = std::dynamic_pointer_cast<rapidstowManagerBase>(findRapidstowManager(*app, bulkJobKey(INSERT_T)));
  ASSERT_NE(job, nullptr);
  job->m_nCurrentRowNumber = INT32_MAX - 1;
  auto r = exec(sInsert, batch(3, 2));
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.err().Text(), HasSubstr("a load numbers at most 2147483647"));
  EXPECT_EQ(events("data").size(), 1u);  // the refused rows were not sent
  EXPECT_TRUE(exec(sInsert, batch(3, 1)).ok());
}

// Both forms given: the load follows the try form.
TEST_F(RapidstowTest, BothFormsGivenFollowTheTryForm) {
  start({{"tables", tableT()}});
  connect();
  const std::string sInsert = std::string("{fn kelvorin_require_rapidstow}{fn kelvorin_try_rapidstow}") +
                              "DELETE FROM db.t WHERE a = ?";
  auto r = exec(sInsert, {NamedValue{"", 1, Value::Int32(1)}});
  ASSERT_TRUE(r.ok()) << r.err().Text();
  EXPECT_THAT(info("kelvorin_get_warnings", sInsert), HasSubstr("[Warning 521]"));
}

TEST_F(RapidstowCsvTest, AFieldLongerThanItsColumnIsRefusedWith543) {
  start({{"tables", tableC()}, {"amps", 2}});
  connect();
  for (const std::size_t nLength : {std::size_t{201}, std::size_t{65537}}) {
    SCOPED_TRACE(nLength);
    const std::string sPath = (m_dir / "long.csv").string();
    std::ofstream(sPath, std::ios::binary) << "id,name,note\n1,a,b\n2," << std::string(nLength, 'x') << ",c\n";
    auto r = exec(load(sPath));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(app->getErrorCode(r.err()), 543);
    EXPECT_THAT(r.err().Text(),
                HasSubstr("record 2: the field of column 2 (name) holds " + std::to_string(nLength) +
                          " bytes, more than its VARCHAR(200)"));
  }
  EXPECT_THAT(events("data"), IsEmpty());
}

// The messages encoded straight from the host rows or the CSV spans are exactly the data messages
// of the general way (which a log that shows every value or request takes): on each data session
// the same requests, byte for byte, also when rows do not fit a request and go in the next, and
// as the dealing runs on over executions and segments.
TEST_F(RapidstowCsvTest, EncodedMessagesAreTheDataMessagesOfTheGeneralWay) {
  const std::string sPath = (m_dir / "w.csv").string();
  ASSERT_FALSE(writeCsvWithPython(sPath, 700).empty());
  auto boundLoad = [&] {
    app->m_bAutoCommit = false;
    const std::string sInsert = std::string("{fn kelvorin_require_rapidstow}{fn kelvorin_sessions(3)}") + INSERT_T;
    List aRows;
    for (int i = 1; i <= 37; ++i) {
      aRows.push_back(Value::List(
          {Value::Int32(-i), i % 5 == 0 ? Value::Null() : Value::Text(std::string(static_cast<std::size_t>(i) * 4, 'v'))}));
    }
    auto first = exec(sInsert, {NamedValue{"", 1, Value::List(std::move(aRows))}});
    ASSERT_TRUE(first.ok()) << first.err().Text();
    auto second = exec(sInsert, batch(38, 50));
    ASSERT_TRUE(second.ok()) << second.err().Text();
    auto commit = exec("{fn kelvorin_commit}");
    ASSERT_TRUE(commit.ok()) << commit.err().Text();
  };
  auto csvLoad = [&] {
    auto r = exec(load(sPath));
    ASSERT_TRUE(r.ok()) << r.err().Text();
    EXPECT_EQ(*r, 700);
  };
  const std::vector<std::pair<const char*, std::function<void()>>> aLoads = {
      {"two bound batches over three sessions", boundLoad},
      {"a CSV file in several segments over four sessions", csvLoad},
  };
  Json tables = tableT();
  tables.update(tableC());
  for (const auto& [sName, fLoad] : aLoads) {
    SCOPED_TRACE(sName);
    // The data requests' bodies of each data session, the sessions in the order they opened.
    std::vector<std::vector<std::string>> aaBodies[2];
    for (const int nWay : {0, 1}) {
      start({{"tables", tables}, {"amps", 4}, {"request_size", 600}});
      if (nWay == 1) testing::internal::CaptureStdout();
      connect({{"max_message_body", "3000"}, {"log", nWay == 0 ? "0" : "2"}});
      fLoad();
      const std::vector<Json> aData = events("data");
      for (const Json& e : events("session")) {
        if (e["role"] != "data") continue;
        std::vector<std::string>& asBodies = aaBodies[nWay].emplace_back();
        for (const Json& d : aData) {
          if (d["conn"] == e["conn"]) asBodies.push_back(d["body"]);
        }
      }
      RapidstowTest::TearDown();
      app.reset();
      server.reset();
      if (nWay == 1) (void)testing::internal::GetCapturedStdout();
    }
    EXPECT_EQ(aaBodies[0], aaBodies[1]);
    std::size_t nRequests = 0;
    for (const auto& asBodies : aaBodies[0]) nRequests += asBodies.size();
    EXPECT_GT(nRequests, aaBodies[0].size());  // rows went on in further requests
  }
}

// ---- Pure helpers -------------------------------------------------------------------------------

// ---- What a job keeps, and what the host learns, after a load ended or failed -------------------

// The bytes the message buffers of the connection's bulk-load jobs hold, job by job.
std::vector<std::size_t> messageBufferBytes(kelvorinConnection& con) {
  std::vector<std::size_t> an;
  for (const auto& [sKey, job] : con.m_mapRequestToManager) {
    const auto* pLoad = std::get_if<std::shared_ptr<rapidstowManager>>(&job);
    const auto* pBase = pLoad != nullptr ? dynamic_cast<const rapidstowManagerBase*>(pLoad->get()) : nullptr;
    if (pBase == nullptr) continue;
    std::size_t n = 0;
    for (const Bytes& aby : pBase->m_aMessageBuffers) n += aby.capacity();
    an.push_back(n);
  }
  return an;
}

// Every distinct request text keeps its job for the connection's life: a job whose load has ended
// holds no message buffer, while an open load keeps its buffers from execution to execution.
TEST_F(RapidstowTest, AClosedJobHoldsNoMessageBuffers) {
  start({{"tables", tableT()}});
  connect();
  const std::string sLoad = "{fn kelvorin_require_rapidstow}{fn kelvorin_sessions(2)}";
  for (const char* sInsert : {"INSERT INTO db.t (a, b) VALUES (?, ?)", "INSERT INTO db.t (a, b) VALUES (?,?)",
                              "insert into db.t (a, b) values (?, ?)"}) {
    auto r = exec(sLoad + sInsert, batch(1, 4));
    ASSERT_TRUE(r.ok()) << r.err().Text();
  }
  EXPECT_THAT(messageBufferBytes(*app), ElementsAre(0u, 0u, 0u));

  app->m_bAutoCommit = false;
  const std::string sOpen = sLoad + "INSERT INTO db.t (a,b) VALUES (?, ?)";
  ASSERT_TRUE(exec(sOpen, batch(1, 4)).ok());
  std::vector<std::size_t> an = messageBufferBytes(*app);
  EXPECT_EQ(std::count(an.begin(), an.end(), 0u), 3);
  ASSERT_TRUE(exec(sOpen, batch(5, 4)).ok());
  ASSERT_TRUE(exec("{fn kelvorin_commit}").ok());
  EXPECT_THAT(messageBufferBytes(*app), ElementsAre(0u, 0u, 0u, 0u));
  EXPECT_EQ(rowsKept(events("")), 3 * 4 + 8);
}

// Once END LOADING has moved the rows in, the load is not rolled back: a failure of the steps
// after it neither fails the request nor runs the rollback (which would empty the table, or on a
// real server fail, leaving a failed request whose rows are all in). The request reports its rows,
// and a warning says what failed: a failed commit leaves the rows in doubt (END LOADING ran inside
// the load's transaction). The error tables are read and dropped after a failed commit too; a drop
// that fails is tried once more, and tables that still stay are named.
TEST_F(RapidstowTest, AFailureAfterEndLoadingKeepsTheLoadAndSaysWhatItLeft) {
  const char* const ERR_1 = "DROP TABLE \"db\".\"t_ERR_1\"";
  const char* const ERR_2 = "DROP TABLE \"db\".\"t_ERR_2\"";
  const std::string sLoaded = "[Warning 557] Loaded 4 row(s) into database table \"db\".\"t\", but the ";
  const std::string sCommitFailed =
      sLoaded + "commit after END LOADING failed, so the rows may not be committed; count the table's rows to "
                "learn whether they were: ";
  const std::string sBothLeft =
      "Error tables left on the server after their drop failed twice: \"db\".\"t_ERR_1\" and \"db\".\"t_ERR_2\"";
  auto failing = [](std::vector<std::string> as) {
    Json failing = Json::object();
    for (const std::string& s : as) failing[s] = {3802, "failed on purpose"};
    return Json{{"fail_after_end", failing}};
  };
  struct Case {
    const char* sName;
    Json faults;                        // the server's faults after END LOADING
    std::vector<std::string> asWarning;  // parts of the warnings; empty: no warning 557
    int nDropped;                       // error tables dropped at the end of the load
  };
  const Case aCases[] = {
      {"the count of error table 2", failing({"LOCKING"}),
       {sLoaded + "work after END LOADING failed: ", "failed on purpose"}, 2},
      {"the commit", failing({"ET"}), {sCommitFailed, "failed on purpose"}, 2},
      {"the commit, its session lost", {{"break_after_end", Json::array({"ET"})}}, {sCommitFailed, sBothLeft}, 0},
      {"a drop, once", failing({"DROP TABLE"}), {}, 2},
      {"the drop of error table 1, twice", failing({"DROP TABLE", ERR_1}), {sBothLeft, "failed on purpose"}, 0},
      {"the drop of error table 2, twice", failing({ERR_2, std::string(ERR_2, std::strlen(ERR_2) - 1)}),
       {"Error tables left on the server after their drop failed twice: \"db\".\"t_ERR_2\"\n", "failed on purpose"},
       1},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.sName);
    Json args = c.faults;
    args["tables"] = tableT();
    start(args);
    connect();
    const std::string sInsert = std::string("{fn kelvorin_require_rapidstow}{fn kelvorin_sessions(2)}") + INSERT_T;
    auto r = exec(sInsert, batch(1, 4));
    ASSERT_TRUE(r.ok()) << r.err().Text();
    EXPECT_EQ(*r, 4);
    const std::vector<Json> aEvents = events("");
    EXPECT_EQ(rowsKept(aEvents), 4);
    int nLoadsEnded = 0, nDropped = 0;
    for (const Json& e : aEvents) {
      nDropped += e["event"] == "dropped";
      if (e["event"] == "sql" && e["role"] == "control") nLoadsEnded += e["text"] == "END LOADING";
    }
    EXPECT_EQ(nLoadsEnded, 1);
    EXPECT_EQ(nDropped, c.nDropped);
    const std::string sWarnings = info("kelvorin_get_warnings", sInsert);
    if (c.asWarning.empty()) {
      EXPECT_THAT(sWarnings, ::testing::Not(HasSubstr("[Warning 557]")));
    } else {
      EXPECT_THAT(sWarnings, HasSubstr("[Warning 557] Loaded 4 row(s)"));
      for (const std::string& s : c.asWarning) EXPECT_THAT(sWarnings, HasSubstr(s));
    }
    // The job is closed: the next execution is a load of its own.
    auto again = exec(sInsert, batch(5, 2));
    ASSERT_TRUE(again.ok()) << again.err().Text();
    EXPECT_EQ(rowsKept(events("")), 6);
    TearDown();
    app.reset();
    server.reset();
  }
}

// END LOADING carried out, but its answer lost and no reconnect getting through: the rows may be
// in, and the rollback cannot run. The error keeps the reconnect failure's text and says that the
// outcome of the load is unknown and how to learn it.
TEST_F(RapidstowTest, AnEndLoadingAnswerLostForGoodLeavesTheOutcomeUnknown) {
  start({{"tables", tableT()}, {"lose_answer", {{"END LOADING", "control"}}}});
  connect({{"reconnect_count", "2"}, {"reconnect_interval", "1"}});
  auto r = exec(std::string("{fn kelvorin_require_rapidstow}{fn kelvorin_sessions(2)}") + INSERT_T, batch(1, 4));
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.err().Text(), HasSubstr("[Error 503] Unable to reconnect to the Kelvorin Database"));
  EXPECT_THAT(r.err().Text(),
              HasSubstr("The outcome of the Rapidstow of database table \"db\".\"t\" is unknown: END LOADING may have "
                        "loaded its rows, and the load could not be rolled back; count the table's rows to learn "
                        "whether they were loaded"));
  EXPECT_THAT(server->Events("broken"), ::testing::SizeIs(1));
  EXPECT_THAT(server->Events("refused"), ::testing::Not(IsEmpty()));
  EXPECT_EQ(rowsKept(events("")), 4);
}

// END LOADING carried out, but its answer never reaching the caller in time: it comes only after
// the caller gave up (a cancel, the request's time limit), or the connection is lost and the
// database, after the reconnect, knows the request but cannot give its answer. The rollback's
// BEGIN LOADING is refused with 2636 (the table holds rows and is loading no more), which shows
// that the load had ended. The request fails with the first failure's text, followed by a text
// that says that the outcome is unknown and how to learn it; the ended load's error tables are
// dropped.
TEST_F(RapidstowTest, AnEndLoadingWithoutItsAnswerLeavesTheOutcomeUnknown) {
  struct Case {
    const char* sName;
    const char* sFault;
    Json params;
    const char* sEscape;
    bool bCancel;
    const char* sFirst;
  };
  const Case aCases[] = {
      {"a cancel", "late_answer", Json::object(), "", true, "[Error 530]"},
      {"request_timeout", "late_answer", Json::object(), "{fn kelvorin_request_timeout(10)}", false, "[Error 531]"},
      {"known after a reconnect", "known_after_reconnect", {{"reconnect_count", "2"}, {"reconnect_interval", "1"}},
       "", false, "Automatic recovery after socket communication failure was not possible"},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.sName);
    start({{"tables", tableT()}, {c.sFault, {{"END LOADING", "control"}}}, {"empty_tables_only", true}});
    connect(c.params);
    app->m_bAutoCommit = false;
    ASSERT_TRUE(exec(std::string("{fn kelvorin_require_rapidstow}{fn kelvorin_sessions(2)}") + INSERT_T, batch(1, 4)).ok());
    auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
    std::thread canceller;
    if (c.bCancel) {
      canceller = std::thread([this, fCancel = cancel] {
        server->WaitEvent("broken", 120000, [](const Json& e) { return e["what"] == "answer held"; });
        fCancel();
      });
    }
    std::vector<NamedValue> aNone;
    auto r = app->ExecContext(ctx, std::string(c.sEscape) + "{fn kelvorin_commit}", aNone);
    if (canceller.joinable()) canceller.join();
    cancel();
    ASSERT_FALSE(r.ok());
    const std::string sText = r.err().Text();
    EXPECT_THAT(sText.substr(0, sText.find("\nFollowed by ")), HasSubstr(c.sFirst));
    EXPECT_THAT(sText,
                HasSubstr("The outcome of the Rapidstow of database table \"db\".\"t\" is unknown: END LOADING may "
                          "have loaded its rows, and the rollback found that the load had ended; count the table's "
                          "rows to learn whether they were loaded"));
    EXPECT_THAT(sText, HasSubstr("[Error 2636]"));
    const std::vector<Json> aEvents = events("");
    EXPECT_EQ(rowsKept(aEvents), 4);
    int nDropped = 0;
    for (const Json& e : aEvents) nDropped += e["event"] == "dropped";
    EXPECT_EQ(nDropped, 2);
    TearDown();
    app.reset();
    server.reset();
  }
}

// END LOADING carried out, its answer reaching the caller only after a cancel, and the rollback
// going through on a database that takes over an ended load: it ends it again and empties the
// table, so no row of the load stays. When the error-table work after that fails (the read of
// error table 2, or a drop), the error says that the rows were removed and which error tables
// stayed on the server, not that the load could not be rolled back.
TEST_F(RapidstowTest, ARollbackThatEmptiedTheTableSaysSoWhenItsErrorTableWorkFails) {
  const std::string sRolledBack =
      "The Rapidstow of database table \"db\".\"t\" was rolled back: whatever END LOADING did, the rollback "
      "removed the rows of the load from the table, and ";
  struct Case {
    const char* sName;
    const char* sFailing;  // the request after END LOADING that fails
    std::string sLeft;
    int nDropped;
  };
  const Case aCases[] = {
      {"the read of error table 2", "LOCKING", "no error table was left on the server", 2},
      {"the drop of error table 1", "DROP TABLE \"db\".\"t_ERR_1\"",
       "the error tables \"db\".\"t_ERR_1\" and \"db\".\"t_ERR_2\" were left on the server", 0},
      {"the drop of error table 2", "DROP TABLE \"db\".\"t_ERR_2\"",
       "the error tables \"db\".\"t_ERR_2\" were left on the server", 1},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.sName);
    start({{"tables", tableT()},
           {"late_answer", {{"END LOADING", "control"}}},
           {"fail_after_end", {{c.sFailing, {3802, "failed on purpose"}}}}});
    connect();
    app->m_bAutoCommit = false;
    ASSERT_TRUE(exec(std::string("{fn kelvorin_require_rapidstow}{fn kelvorin_sessions(2)}") + INSERT_T, batch(1, 4)).ok());
    auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
    std::thread canceller([this, fCancel = cancel] {
      server->WaitEvent("broken", 120000, [](const Json& e) { return e["what"] == "answer held"; });
      fCancel();
    });
    std::vector<NamedValue> aNone;
    auto r = app->ExecContext(ctx, "{fn kelvorin_commit}", aNone);
    canceller.join();
    cancel();
    ASSERT_FALSE(r.ok());
    const std::string sText = r.err().Text();
    EXPECT_THAT(sText.substr(0, sText.find("\nFollowed by ")), HasSubstr("[Error 530]"));
    EXPECT_THAT(sText, HasSubstr(sRolledBack + c.sLeft + "\n"));
    EXPECT_THAT(sText, HasSubstr("failed on purpose"));
    EXPECT_THAT(sText, ::testing::Not(HasSubstr("is unknown")));
    const std::vector<Json> aEvents = events("");
    EXPECT_EQ(rowsKept(aEvents), 0);
    int nDropped = 0;
    for (const Json& e : aEvents) nDropped += e["event"] == "dropped";
    EXPECT_EQ(nDropped, c.nDropped);
    TearDown();
    app.reset();
    server.reset();
  }
}

// The application session lost while a load is open on three data sessions: closing the
// connection still logs off every session of the job (the rollback, which needs the application
// session, is left out).
TEST_F(RapidstowTest, ClosingAfterTheApplicationSessionWasLostLogsOffEveryJobSession) {
  start({{"tables", tableT()}, {"break_sql", {{"SELECT 99", "application"}}}});
  connect();
  app->m_bAutoCommit = false;
  ASSERT_TRUE(exec(std::string("{fn kelvorin_require_rapidstow}{fn kelvorin_sessions(3)}") + INSERT_T,
                   batch(1, 6)).ok());
  auto lost = exec("{fn kelvorin_bypass_tx_commands}SELECT 99");
  ASSERT_FALSE(lost.ok());
  EXPECT_THAT(lost.err().Text(), HasSubstr("Lost connection to the Kelvorin Database"));
  platform::Error err = app->Close();
  EXPECT_FALSE(err) << err.Text();
  EXPECT_TRUE(app->m_mapRequestToManager.empty());
  app.reset();
  // The control session, the second SQL session and the three data sessions.
  auto jobSession = [](const Json& e) { return e["role"] != "application"; };
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(server->WaitEvent("logoff", 60000, jobSession)) << i;
  const std::vector<Json> aSessions = server->Events("session");
  EXPECT_EQ(std::count_if(aSessions.begin(), aSessions.end(), jobSession), 5);
  EXPECT_EQ(rowsKept(server->Events()), 0);
}

TEST(RapidstowText, InsertPatternAndPreferredLengths) {
  EXPECT_TRUE(matchesRapidstowInsert("insert into db.t values(?,?)"));
  EXPECT_TRUE(matchesRapidstowInsert("INSERT INTO \"d\"\"b\".\"t\" (a, b) VALUES (?, ?)"));
  EXPECT_TRUE(matchesRapidstowInsert("INSERT INTO t (?, ?);"));
  EXPECT_FALSE(matchesRapidstowInsert("INSERT INTO t SELECT * FROM u"));
  EXPECT_FALSE(matchesRapidstowInsert("INSERT INTO t VALUES (?, 1)"));
  EXPECT_EQ(preferredVarCharLength(DT_INTEGER, 10, 0), 11);
  EXPECT_EQ(preferredVarCharLength(DT_DECIMAL, 38, 2), 40);
  EXPECT_EQ(preferredVarCharLength(DT_NUMBER, 40, 0), 131);
  EXPECT_EQ(preferredVarCharLength(DT_FLOAT, 0, 0), 24);
}

TEST(BulkSessions, QueryBandLiteralDoublesQuotesAndChecksTheShape) {
  ConParams params;
  kelvorinConnection con(params);
  EXPECT_EQ(queryBandLiteral(con, "a=1;b=it's;").value(), "'a=1;b=it''s;'");
  for (const char* s : {"", "a=1", "=1;", "a=1=2;", "a=1;' OR 1=1 --"}) {
    EXPECT_FALSE(queryBandLiteral(con, s).ok()) << s;
  }
  EXPECT_EQ(quoteSQLName("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(bulkJobKey("  INSERT x \n"), "INSERT x");
}

}  // namespace
}  // namespace kelvorinsql
