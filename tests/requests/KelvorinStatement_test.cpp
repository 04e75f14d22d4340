/*
 * Runs requests against a scripted test server and checks the bytes it received, the rows and
 * errors the caller gets, and the state left on the connection. A test builds a JSON script from
 * small helpers such as reply, success and script, and passes it to open, which starts a server
 * and a connection already marked as logged on. After its calls, finish closes the socket, waits
 * for the server and returns the messages it read. The server works through its script in order,
 * so the script also fixes how many messages the driver may send and when. Tests with a silent
 * server end their scripts in silence instead and check that the driver gives up by itself. The
 * last tests need no server and check how bound values are converted and laid out in parcels.
 */
#include "requests/KelvorinStatement.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "core/Config.h"
#include "core/KelvorinConnection.h"
#include "requests/BindValues.h"
#include "requests/RequestMessage.h"
#include "core/RapidstowManagerDouble.h"
#include "server/ProtocolServer.h"
#include "transport/WireProtocol.h"
#include "values/KelvorinValue.h"

namespace kelvorinsql {
namespace {

using kvtest::Json;
using kvtest::ProtocolServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using platform::sql::NamedValue;
using platform::sql::Value;

// Sent in the message header as four bytes, here 00001267.
constexpr std::uint32_t SESSION = 4711;
// Appears on the wire as 000f4240, in the parcel that closes a request and in the one that asks
// for more of a response.
constexpr std::uint32_t RESPONSE_LIMIT = 1000000;

// Switches on no optional feature, so a test adds just those whose effect it wants to see.
std::shared_ptr<config> plainServer() {
  auto c = std::make_shared<config>();
  c->M_uMaxRequestSizeInBytes = 1000000;
  c->M_uMaxResponseSizeInBytes = RESPONSE_LIMIT;
  return c;
}

// Builds positional arguments: the names stay empty and the ordinals count from 1, as the
// parameter numbers in the error texts do.
std::vector<NamedValue> args(std::vector<Value> aValues) {
  std::vector<NamedValue> a;
  for (std::size_t i = 0; i < aValues.size(); ++i) {
    a.push_back(NamedValue{"", static_cast<int>(i + 1), std::move(aValues[i])});
  }
  return a;
}

// Writes the high byte first, as the wire does: hexOf(4711, 4) gives "00001267". Bytes above
// nBytes are dropped without notice.
std::string hexOf(std::uint64_t u, int nBytes) {
  static const char* HEX = "0123456789abcdef";
  std::string s;
  for (int i = nBytes - 1; i >= 0; --i) {
    auto b = static_cast<std::uint8_t>(u >> (8 * i));
    s += {HEX[b >> 4], HEX[b & 15]};
  }
  return s;
}

// A logged-on session over a connection to the test server.
class RequestTest : public ::testing::Test {
 protected:
  void SetUp() override { setRequestServices(&kelvorinRequestServices()); }

  // Replaces the server and the connection of the fixture, so the returned reference holds only
  // until the next call. Tests that loop over scenarios bring one to its end before they open the
  // next. Settings made on the connection itself, such as auto-commit, have to come after this
  // call.
  kelvorinConnection& open(const std::string& sScenario, ConParams params = ConParams(),
                           std::shared_ptr<config> cfg = plainServer()) {
    m_server = ProtocolServer::Start(sScenario);
    // Throws because ASSERT can't be used in a function that returns a reference.
    if (!m_server) throw std::runtime_error("no test server");
    params.M_sHostName = "db";
    m_con = std::make_unique<kelvorinConnection>(params);
    m_con->adoptSocket(m_server->Connect());
    // These three lines set what a logon would have left behind; the scripts contain no logon
    // exchange.
    m_con->m_bLoggedOn = true;
    m_con->m_uSessionNumber = SESSION;
    m_con->m_config = std::move(cfg);
    return *m_con;
  }

  // The driver ran as scripted; the server's view of its messages.
  std::vector<Json> finish() {
    // The socket is closed first because a script made by script() ends with expect_closed: the
    // server is not done before it sees its peer close, and waiting first would not end.
    m_con->closeSocket(false, nullptr);
    EXPECT_TRUE(m_server->WaitDone());
    EXPECT_THAT(m_server->Errors(), IsEmpty());
    std::vector<Json> a;
    for (const Json& j : m_server->Events("recv")) a.push_back(j["message"]);
    return a;
  }

  // Gives the affected row count, or the error of the request. The result object is dropped on
  // return, so tests that need it later call ExecContext or QueryContext themselves.
  platform::Result<std::int64_t> exec(std::string_view sSQL, std::vector<NamedValue> aArgs = {},
                                      const platform::Context& ctx = platform::Context::Background()) {
    auto result = m_con->ExecContext(ctx, sSQL, aArgs);
    if (!result.ok()) return result.err();
    return (*result)->RowsAffected();
  }

  std::unique_ptr<ProtocolServer> m_server;
  std::unique_ptr<kelvorinConnection> m_con;
};

// Builds one server message from parcels already written as JSON. nFlags goes into its header: 1
// tells the driver that a transaction is open, 0 that none is.
std::string reply(const std::string& sParcels, int nFlags = 0) {
  return R"({"send": {"flags": )" + std::to_string(nFlags) + R"(, "parcels": [)" + sParcels + "]}}";
}
// End of statement, then end of request. Tests leave out the second one to make the driver believe
// that more of the response is waiting at the server.
const std::string DONE = R"({"flavor": 11}, {"flavor": 12})";
// The caller sees nCount as the affected rows. The SELECT tests pass 1 as the type and get a
// result set; the default stands for requests without one.
std::string success(int nCount, int nType = 2) {
  return R"({"success": {"activity_count": )" + std::to_string(nCount) +
         R"(, "activity_type": )" + std::to_string(nType) + "}}";
}
// Joins the steps with commas and adds expect_closed, so each script built here also demands that
// the driver closes its side and sends nothing more.
std::string script(std::initializer_list<std::string> asSteps) {
  std::string s = R"({"steps": [)";
  bool bFirst = true;
  for (const std::string& step : asSteps) {
    if (!bFirst) s += ", ";
    s += step;
    bFirst = false;
  }
  return s + R"(, {"expect_closed": {}}]})";
}
const std::string RECV_START = R"({"recv": {"label": "start", "expect": {"kind": "Start"}}})";

// ---- Request messages on the wire ------------------------------------------------------------

struct Preset {
  const char* sName;
  // Applied to a fresh plain configuration, so presets don't affect one another.
  std::function<void(config&)> fSet;
  // Tells which parcels must describe the values: 169 and 170 when true, 71 when false.
  bool bSIP;
  // The complete body of the options parcel. A feature changes one position, and the body grows
  // only as far as needed: the plain form has 10 bytes, dynamic result sets need an eleventh, and
  // statement information changes the sixth byte without making it longer.
  const char* sOptionsHex;
};

// Sends one INSERT under each preset, with and without control data, and compares the header, the
// parcel order and the parcel contents. The values cover the integer, floating point, text, byte,
// null and decimal paths in a single row.
TEST_F(RequestTest, InsertWithBoundValuesSendsExactParcelsPerServerConfiguration) {
  const std::vector<Preset> aPresets = {
      {"plain", [](config&) {}, false, "49420000590000260000"},
      {"dynamic result sets", [](config& c) { c.M_uSPDynamicResultSetsSupport = 1; }, false,
       "4942000059000026005900"},
      {"arrays", [](config& c) { c.M_uArrayDataTypeSupport = 1; }, false,
       "49420000590000260000000000000000"},
      {"big rows", [](config& c) { c.M_uMaxAvailableBytesInResponseRow = 1000000; }, false,
       "494200005900002600000000000000000000000001"},
      {"VSD", [](config& c) { c.M_uVSDSupport = 1; }, false,
       "49420000590000260000000000000000000000000059"},
      {"statement information",
       [](config& c) {
         c.M_uSIPRequestSupport = 1;
         c.M_uSIPResponseSupport = 1;
       },
       true, "49420000595900260000"},
  };
  auto decimal = ParseKelvorinValueDecimal("123.45");
  ASSERT_FALSE(decimal.m_err);
  for (const Preset& preset : aPresets) {
    for (bool bControlData : {false, true}) {
      SCOPED_TRACE(std::string(preset.sName) + (bControlData ? " with control data" : ""));
      auto cfg = plainServer();
      preset.fSet(*cfg);
      // Control data is switched on in all the places set up here: the server configuration, the
      // gateway configuration below and the flags of the session.
      if (bControlData) {
        cfg->M_uControlDataSupport = cfg->M_uRNPSupport = cfg->M_uRedriveSupport = 1;
      }
      kelvorinConnection& con =
          open(script({RECV_START, reply(success(1) + ", " + DONE)}), ConParams(), cfg);
      if (bControlData) {
        auto gtw = std::make_shared<gtwConfig>();
        gtw->M_bControlData = gtw->M_bRecoverableProtocol = gtw->M_bRedrive = true;
        con.m_gtwConfig = gtw;
        con.m_bSessionSupportsRNP = con.m_bSessionSupportsRedrive = true;
        con.m_bSessionShouldUseRedrive = true;
      }
      auto rows = exec("INSERT INTO t VALUES (?, ?, ?, ?, ?, ?, ?)",
                       args({Value::Int32(-7), Value::Int64(std::int64_t{1} << 40), Value::Double(2.5),
                             Value::Text("h\xC3\xA9llo"), Value::Bytes({0x00, 0xFF, 0x10}), Value::Null(),
                             Value::Custom<KelvorinValue>(decimal)}));
      ASSERT_TRUE(rows.ok()) << rows.err().Text();
      EXPECT_EQ(*rows, 1);
      const std::uint32_t uRequest = con.m_uCurrentRequestNumber.load();
      auto msgs = finish();
      ASSERT_EQ(msgs.size(), 1u);
      const Json& msg = msgs[0];
      EXPECT_EQ(msg["class"], 1);
      EXPECT_EQ(msg["kind"], 5);
      EXPECT_EQ(msg["session"], SESSION);
      EXPECT_EQ(msg["request"], uRequest);
      EXPECT_EQ(msg["charset"], 191);
      const std::uint64_t uBody = msg["body_length"];
      // The control part is 25 bytes long, which is 0x19; its first and last parcels repeat that
      // length as 00000019.
      const std::uint64_t uControl = bControlData ? 25 : 0;
      // The body length is split in the header: the high 16 bits come first, then three zero
      // bytes, then the low 16 bits. A length of 0x00012345 would read 0001 000000 2345. Session,
      // nonce and request number follow, then the character set 191 as bf and the control length.
      // All fields together make 52 bytes.
      EXPECT_EQ(msg["header_hex"], "030105" + hexOf(uBody >> 16, 2) + "000000" + hexOf(uBody & 0xFFFF, 2) +
                                       std::string(20, '0') + hexOf(SESSION, 4) +
                                       hexOf(msg["nonce"], 8) + hexOf(uRequest, 4) + "00bf0000" +
                                       hexOf(uControl, 4) + std::string(16, '0'));
      std::vector<int> aFlavors;
      for (const Json& p : msg["parcels"]) aFlavors.push_back(p["flavor"]);
      if (preset.bSIP) {
        EXPECT_THAT(aFlavors, ElementsAre(85, 69, 169, 170, 68, 153));
      } else {
        EXPECT_THAT(aFlavors, ElementsAre(85, 69, 71, 68, 153));
      }
      const Json& start = msg["start"];
      EXPECT_EQ(start["options_hex"], preset.sOptionsHex);
      EXPECT_EQ(start["text"], "INSERT INTO t VALUES (?, ?, ?, ?, ?, ?, ?)");
      EXPECT_EQ(start["response_size"], RESPONSE_LIMIT);
      // The odd type numbers are the nullable forms: 497 goes with 496. The text has length 6
      // although it shows five characters, because the accented one takes two bytes in UTF-8. The
      // null value is described as text of length 0.
      EXPECT_EQ(start["data_info"], Json::parse(R"([
          {"type": 497, "length": 4}, {"type": 601, "length": 8}, {"type": 481, "length": 8},
          {"type": 449, "length": 6}, {"type": 689, "length": 3}, {"type": 449, "length": 0},
          {"type": 485, "precision": 9, "scale": 2}])"));
      // 1 << 40 is 1099511627776, and the decimal 123.45 travels as 12345 with scale 2. The
      // indicator byte checked next has one bit per value, starting at the high end, so a null in
      // sixth place gives 0000 0100, which is 04.
      EXPECT_EQ(start["rows"], Json::parse(R"([[-7, 1099511627776, 2.5, "h\u00e9llo", "00ff10",
          null, {"unscaled": 12345, "scale": 2}]])"));
      // The null indicator of the sixth value, then the fields.
      ASSERT_EQ(msg["parcels"][preset.bSIP ? 4 : 3]["body_hex"].get<std::string>().substr(0, 2), "04");
      std::vector<int> aControl;
      for (const Json& p : msg["control_data"]) aControl.push_back(p["flavor"]);
      if (bControlData) {
        EXPECT_EQ(msg["control_data_length"], 25);
        EXPECT_THAT(aControl, ElementsAre(197, 200, 201, 198));
        EXPECT_EQ(msg["control_data"][0]["body_hex"], "00000019");
        EXPECT_EQ(msg["control_data"][3]["body_hex"], "00000019");
      } else {
        EXPECT_EQ(msg["control_data_length"], 0);
        EXPECT_THAT(aControl, IsEmpty());
      }
      // Stops at the first failing combination; the remaining ones would mostly repeat the same
      // difference.
      if (HasFailure()) return;
    }
  }
}

TEST_F(RequestTest, PartitionsShapeTheRequest) {
  struct Case {
    const char* sPartition;
    bool bPromptMode;
    const char* sText;
    bool bBind;
    // The order counts too, since the whole list is compared with what the server read.
    std::vector<std::pair<int, std::string>> aParcels;  // flavor, body in hex ("*": any)
  };
  // In prompt mode the text "y" is sent as an answer, parcel 3 with a two-byte length (0001 79),
  // behind a blank request text; otherwise it is the request text itself. The bound 5 is one
  // indicator byte and four value bytes, with no parcel that describes its type. An empty text
  // produces no text parcel at all.
  const std::vector<Case> aCases = {
      {"ZRQCONS", true, "y", false, {{1, "20"}, {3, "000179"}, {4, "fe50"}}},
      {"zrqcons", false, "show", false, {{1, "73686f77"}, {4, "fe50"}}},
      {"MONITOR", false, "m", true, {{69, "6d"}, {68, "0000000005"}, {153, "000f4240"}}},
      {"RapidStow", false, "", true, {{68, "0000000005"}, {4, "fe50"}}},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.sPartition);
    ConParams params;
    params.M_sPartition = c.sPartition;
    kelvorinConnection& con = open(script({RECV_START, reply(success(0) + ", " + DONE)}), params);
    // Set after open, as the flag belongs to the connection and open makes a new one.
    con.m_bPromptMode = c.bPromptMode;
    auto rows = exec(c.sText, c.bBind ? args({Value::Int32(5)}) : std::vector<NamedValue>{});
    ASSERT_TRUE(rows.ok()) << rows.err().Text();
    auto msgs = finish();
    ASSERT_EQ(msgs.size(), 1u);
    std::vector<std::pair<int, std::string>> aSent;
    for (const Json& p : msgs[0]["parcels"]) aSent.emplace_back(p["flavor"], p["body_hex"]);
    EXPECT_EQ(aSent, c.aParcels);
    if (HasFailure()) return;
  }
}

// ---- Outcomes ----------------------------------------------------------------------------------

TEST_F(RequestTest, DatabaseErrorsWarningsAndStatementStatus) {
  struct Case {
    const char* sName;
    std::string sReply;
    // A value of -1 stands for an error raised by the driver itself: it has a text but no database
    // code, so getErrorCode gives 0.
    std::int64_t nCode;  // 0: no error
    const char* sText;
    // Compared only when no error is expected.
    std::int64_t nRows;
  };
  // The code decides the outcome, not only the parcel: 3187, 3514 and 3747 count as warnings even
  // inside a failure or error parcel, while 5526, 5603 and 7980 are errors even as warnings of a
  // successful statement. A status other than 0 becomes error 549. The count 5000000000 does not
  // fit into 32 bits, so a narrower field on the way would show.
  const std::vector<Case> aCases = {
      {"failure", R"({"failure": {"code": 3807, "text": "Object 't' does not exist."}})", 3807,
       "[Kelvorin Database] [Error 3807] Object 't' does not exist.", 0},
      {"error parcel", R"({"error": {"code": 5628, "text": "Column not found"}})", 5628,
       "[Error 5628] Column not found", 0},
      {"3187 is a warning", R"({"error": {"code": 3187, "text": "w"}})", 0, "", 0},
      {"3514 is a warning", R"({"failure": {"code": 3514, "text": "w"}})", 0, "", 0},
      {"3747 is a warning", R"({"error": {"code": 3747, "text": "w"}})", 0, "", 0},
      {"warning 5526 is an error",
       R"({"success": {"activity_count": 3, "warning_code": 5526, "warning": "raised"}}, )" + DONE,
       5526, "[Kelvorin Database] [Error 5526] raised", 3},
      {"warning 5603 is an error",
       R"({"success": {"warning_code": 5603, "warning": "raised"}}, )" + DONE, 5603, "raised", 0},
      {"warning 7980 in a statement status is an error",
       R"({"stmt_status": {"warnings": [[7980, "late"]]}}, )" + DONE, 7980,
       "[Error 7980] late", 0},
      {"other warnings are kept quietly",
       R"({"success": {"activity_count": 2, "warning_code": 1, "warning": "fine"}}, )" + DONE, 0,
       "", 2},
      {"statement status counts in 64 bits",
       R"({"stmt_status": {"activity_count": 5000000000}}, )" + DONE, 0, "", 5000000000},
      {"failed statement status", R"({"stmt_status": {"status": 1, "statement": 2}}, )" + DONE,
       549, "non-successful status code 1 for statement 2", 0},
      {"failed statement status before metadata",
       R"({"stmt_status": {"status": 2}}, {"flavor": 71, "hex": "0000"}, )" + DONE, 549,
       "non-successful status code 2", 0},
      {"unexpected response parcel", R"({"flavor": 11})", -1,
       "unexpected response parcel PCLENDSTATEMENT 11", 0},
      {"status alone", success(1), -1, "unexpected metadata parcel unknown 0", 1},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.sName);
    open(script({RECV_START, reply(c.sReply)}));
    auto rows = exec("UPDATE t SET a = 1");
    if (c.nCode == 0) {
      ASSERT_TRUE(rows.ok()) << rows.err().Text();
      EXPECT_EQ(*rows, c.nRows);
    } else {
      ASSERT_FALSE(rows.ok());
      EXPECT_THAT(rows.err().Text(), HasSubstr(c.sText));
      EXPECT_EQ(m_con->getErrorCode(rows.err()), c.nCode < 0 ? 0 : c.nCode);
    }
    finish();
    if (HasFailure()) return;
  }
}

// Follows the flag in each reply's header. The first INSERT sends BT, whose reply sets the flag;
// the second finds a transaction open and sends no BT; the third runs in auto-commit mode while
// the flag is still set, so ET follows it and the last reply clears the flag. Three calls thus
// make five messages.
TEST_F(RequestTest, TransactionCommandsFollowTheInTransactionBit) {
  // Auto-commit off outside ANSI mode: BT opens the transaction once.
  ConParams params;
  params.M_sTMode = "TERA";
  kelvorinConnection& con = open(
      script({R"({"recv": "bt"})", reply(success(0, 26) + ", " + DONE, 1), R"({"recv": "first"})",
              reply(success(1) + ", " + DONE, 1), R"({"recv": "second"})",
              reply(success(1) + ", " + DONE, 1), R"({"recv": "third"})",
              reply(success(1) + ", " + DONE, 1), R"({"recv": "et"})",
              reply(success(0, 27) + ", " + DONE, 0)}),
      params);
  // Switched off only now because open has just built the connection.
  con.m_bAutoCommit = false;
  ASSERT_TRUE(exec("INSERT INTO t VALUES (1)").ok());
  ASSERT_TRUE(exec("INSERT INTO t VALUES (2)").ok());
  EXPECT_TRUE(con.m_bInTransaction);
  // Back in auto-commit mode the open transaction is ended after the request.
  con.m_bAutoCommit = true;
  ASSERT_TRUE(exec("INSERT INTO t VALUES (3)").ok());
  EXPECT_FALSE(con.m_bInTransaction);
  std::vector<std::string> asTexts;
  for (const Json& m : finish()) asTexts.push_back(m["start"]["text"]);
  EXPECT_THAT(asTexts, ElementsAre("BT", "INSERT INTO t VALUES (1)", "INSERT INTO t VALUES (2)",
                                   "INSERT INTO t VALUES (3)", "ET"));
}

// Both replies, to the DELETE and to the ping, say that a transaction is open. Only the DELETE is
// followed by COMMIT; the ping skips the transaction commands, so the script has no step after its
// reply.
TEST_F(RequestTest, AnsiModeCommitsAndBypassRequestsAddNoCommands) {
  ConParams params;
  params.M_sTMode = "ANSI";
  kelvorinConnection& con = open(
      script({R"({"recv": "q"})", reply(success(0) + ", " + DONE, 1), R"({"recv": "commit"})",
              reply(success(0, 90) + ", " + DONE, 0), R"({"recv": "ping"})",
              reply(success(0) + ", " + DONE, 1)}),
      params);
  ASSERT_TRUE(exec("DELETE FROM t").ok());
  ASSERT_FALSE(con.Ping(platform::Context::Background()));
  std::vector<std::string> asTexts;
  for (const Json& m : finish()) asTexts.push_back(m["start"]["text"]);
  EXPECT_THAT(asTexts, ElementsAre("DELETE FROM t", "COMMIT", "--ping"));
}

// Stands in for an open bulk load and records which calls reach it. Ending it fails on purpose, so
// the test can see how that error is combined with the outcome of the request.
class RecordingLoad final : public rapidstowManagerDouble {
 public:
  // Reports an active load in all states, also after it was ended, so the later rollback still
  // concerns it.
  bool rapidstowing() const override { return true; }
  platform::Error rollbackRapidstow(const platform::Context&) override {
    asCalls.push_back("rollback");
    return {};
  }
  platform::Error closeRapidstow() override { return {}; }
  platform::Error endRapidstow(const platform::Context&) override {
    asCalls.push_back("end");
    return platform::Error::New("end failed");
  }
  bool alreadyAutoCommitted() const override { return false; }
  bool saveErrorsAndWarnings() const override { return false; }
  std::vector<std::string> asCalls;
};

TEST_F(RequestTest, OpenBulkLoadsEndBeforeAnAutoCommitRequestAndRollBackOnRollback) {
  kelvorinConnection& con = open(script({RECV_START, reply(success(1, 1) + ", " + DONE),
                                         RECV_START, reply(success(0, 38) + ", " + DONE)}));
  // The test keeps its own reference, so the recorded calls can still be read whatever the
  // connection does with its entry.
  auto pLoad = std::make_shared<RecordingLoad>();
  con.m_mapRequestToManager.emplace("INSERT INTO t VALUES (?)", pLoad);
  // The job's failure comes first; the request itself still runs.
  auto rows = exec("SELECT 1");
  ASSERT_FALSE(rows.ok());
  // The error of the load comes first in the text, but the SELECT is sent all the same: the count
  // of two messages at the end includes it.
  EXPECT_THAT(rows.err().Text(), ::testing::StartsWith("end failed"));
  // With auto-commit on, the load would be ended rather than rolled back. ANSI mode is chosen
  // because no BT goes out there, and the script has no step for one.
  con.m_bAutoCommit = false;
  con.m_params.M_sTMode = "ANSI";
  EXPECT_TRUE(exec("rollback").ok());
  EXPECT_THAT(pLoad->asCalls, ElementsAre("end", "rollback"));
  EXPECT_EQ(finish().size(), 2u);
}

TEST_F(RequestTest, ContinueFetchesTheRestOfASplitResponseAndCloseReleasesTheSpool) {
  // The first message ends with the metadata parcel: the driver asks for more with Continue.
  kelvorinConnection& con = open(script(
      {RECV_START, reply(success(2, 1) + R"(, {"flavor": 71, "hex": "000101c10002"})"),
       R"({"recv": {"label": "continue", "expect": {"kind": "Continue"}}})",
       reply(R"({"flavor": 10, "hex": "0000026869"}, {"flavor": 11})"),
       R"({"recv": {"label": "cancel", "expect": {"kind": "Continue"}}})", reply(success(0))}));
  // The metadata 0001 01c1 0002 announces one column of type 449 with length 2. The row 00 0002
  // 6869 is an indicator byte, a length and the two letters "hi".
  std::vector<NamedValue> aNone;
  auto rows = con.QueryContext(platform::Context::Background(), "SELECT a FROM t", aNone);
  ASSERT_TRUE(rows.ok()) << rows.err().Text();
  std::vector<Value> aRow(1);
  ASSERT_FALSE((*rows)->Next(aRow));
  ASSERT_NE(aRow[0].TextIf(), nullptr);
  EXPECT_EQ(*aRow[0].TextIf(), "hi");
  // The end of the statement is enough to end the rows; no further Continue is sent for it.
  EXPECT_TRUE((*rows)->Next(aRow).Is(platform::ErrorKind::EndOfData));
  // No end of request arrived: closing asks the server to release the spool.
  EXPECT_FALSE((*rows)->Close());
  // The second call must send nothing and report no error, since the script has no step left and
  // the message count below stays at three.
  EXPECT_FALSE((*rows)->Close());
  auto msgs = finish();
  ASSERT_EQ(msgs.size(), 3u);
  // A Continue carries the number of the request it belongs to, and so does the cancel below; a
  // new number would not refer to the response that is waiting.
  EXPECT_EQ(msgs[1]["request"], msgs[0]["request"]);
  ASSERT_EQ(msgs[1]["parcels"].size(), 1u);
  EXPECT_EQ(msgs[1]["parcels"][0]["flavor"], PCLBIGRESP);
  EXPECT_EQ(msgs[1]["parcels"][0]["body_hex"], "000f4240");
  EXPECT_EQ(msgs[2]["request"], msgs[0]["request"]);
  EXPECT_EQ(msgs[2]["parcels"][0]["flavor"], PCLCANCEL);
}

TEST_F(RequestTest, ContinueAndCloseReportTheServersFailures) {
  // Holds metadata but no end of request, so the driver has to ask for more.
  const std::string sFirst = reply(success(2, 1) + R"(, {"flavor": 71, "hex": "0001000001c10002"})");
  const std::string sContinue = R"({"recv": {"label": "continue", "expect": {"kind": "Continue"}}})";
  // A failure in the reply to Continue fails the query with the database error.
  open(script({RECV_START, sFirst, sContinue,
               reply(R"({"failure": {"code": 2828, "text": "spool gone"}})")}));
  std::vector<NamedValue> aNone;
  auto rows = m_con->QueryContext(platform::Context::Background(), "SELECT a FROM t", aNone);
  // The failure already comes out of QueryContext, not out of a later call to Next, so no result
  // is handed over.
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(m_con->getErrorCode(rows.err()), 2828) << rows.err().Text();
  finish();
  // A failed statement status in the reply to the spool release is the error of Close.
  open(script({RECV_START, reply(success(2, 1) + R"(, {"flavor": 11})"), sContinue,
               reply(R"({"stmt_status": {"status": 3}})")}));
  rows = m_con->QueryContext(platform::Context::Background(), "SELECT a FROM t", aNone);
  // This reply ended its statement but not the request. The query therefore succeeds, and Close
  // still has a spool to release; that exchange is what fails next.
  ASSERT_TRUE(rows.ok()) << rows.err().Text();
  platform::Error err = (*rows)->Close();
  EXPECT_EQ(m_con->getErrorCode(err), 549) << err.Text();
  // The failure is reported once. A further Close finds nothing to do.
  EXPECT_FALSE((*rows)->Close());
  finish();
}

// The response of a send-only request belongs to the receive-only request that reads it: the
// send-only result holds no spool of its own, and closing it, before that read or after it, sends
// nothing and leaves the connection in step.
TEST_F(RequestTest, SendOnlyLeavesTheResponseForAReceiveOnlyRequest) {
  for (const bool bCloseFirst : {true, false}) {
    SCOPED_TRACE(bCloseFirst ? "closed before the response is read" : "closed after it is read");
    // One message and one reply serve both requests: the send-only one writes and doesn't read,
    // the receive-only one reads and doesn't write.
    open(script({RECV_START, reply(success(3) + ", " + DONE)}));
    std::vector<NamedValue> aNone;
    auto sent = m_con->ExecContext(platform::Context::Background(),
                                   "{fn kelvorin_provide(REQUEST_SCOPE_SEND_ONLY)}INSERT INTO t SELECT * FROM u",
                                   aNone);
    ASSERT_TRUE(sent.ok()) << sent.err().Text();
    auto* pSent = dynamic_cast<kelvorinResult*>(sent->get());
    ASSERT_NE(pSent, nullptr);
    // The result is still open but has request number 0, as no response has been read for it.
    // Close must not try to release a spool for it, because the reply on the wire belongs to
    // another request.
    EXPECT_FALSE(pSent->m_rows->m_bClosed);
    EXPECT_EQ(pSent->m_rows->m_uRequestNumber, 0u);
    if (bCloseFirst) {
      platform::Error err = pSent->m_rows->Close();
      EXPECT_FALSE(err) << err.Text();
    }
    auto rows = exec("{fn kelvorin_provide(REQUEST_SCOPE_RECEIVE_ONLY)}");
    EXPECT_TRUE(rows.ok()) << rows.err().Text();
    // The count of 3 comes from the reply to the first request, which shows that closing the
    // send-only result did not consume it.
    if (rows.ok()) {
      EXPECT_EQ(*rows, 3);
    }
    if (!bCloseFirst) {
      platform::Error err = pSent->m_rows->Close();
      EXPECT_FALSE(err) << err.Text();
    }
    // The socket is still there, so neither order of closing made the driver give the connection
    // up.
    EXPECT_NE(m_con->m_socket, nullptr);
    EXPECT_EQ(finish().size(), 1u);
  }
}

TEST_F(RequestTest, RowsHandleFilesTheRequestUntilItIsClosed) {
  // The reply contains the end of the request. The spool is therefore already free, and Close at
  // the end sends nothing.
  kelvorinConnection& con = open(script({RECV_START, reply(success(1, 1) + ", " + DONE)}));
  std::vector<NamedValue> aNone;
  auto rows = con.QueryContext(platform::Context::Background(),
                               "{fn kelvorin_rows_handle(77)}SELECT 1", aNone);
  ASSERT_TRUE(rows.ok()) << rows.err().Text();
  // The escape function files the request under the number 77 while it is open, so other code can
  // find it without holding the result.
  auto pRows = KelvorinRowsFromHandle(0, 77);
  ASSERT_NE(pRows, nullptr);
  EXPECT_EQ(pRows->m_uActivityCount, 1u);
  EXPECT_TRUE(pRows->m_bFreedSpool);
  // A second request whose text names the same handle does not take the entry over: it is
  // refused before anything is sent, and the lookup still finds the first.
  auto second = con.QueryContext(platform::Context::Background(),
                                 "{fn kelvorin_rows_handle(77)}SELECT 2", aNone);
  ASSERT_FALSE(second.ok());
  EXPECT_THAT(second.err().Text(), HasSubstr("Rows handle 77 is already in use by another request"));
  EXPECT_EQ(KelvorinRowsFromHandle(0, 77), pRows);
  EXPECT_FALSE((*rows)->Close());
  // Close removes the entry, which makes the number free again.
  EXPECT_EQ(KelvorinRowsFromHandle(0, 77), nullptr);
  EXPECT_EQ(finish().size(), 1u);
  // A request that fails leaves nothing filed.
  open(script({RECV_START, reply(R"({"failure": {"code": 3807, "text": "gone"}})")}));
  EXPECT_FALSE(m_con->QueryContext(platform::Context::Background(),
                                   "{fn kelvorin_rows_handle(78)}SELECT 1", aNone).ok());
  // The entry must go on failure too, because the caller gets no result here that it could close.
  EXPECT_EQ(KelvorinRowsFromHandle(0, 78), nullptr);
  finish();
}

// The DEBUG lines of ordinary execution mark its steps: the start, the transaction begin, the
// request itself (not a bulk export, no values) and the transaction end.
TEST_F(RequestTest, OrdinaryExecutionDebugLines) {
  ConParams params;
  params.M_uLog = 2;
  kelvorinConnection& con = open(script({RECV_START, reply(success(1, 1) + ", " + DONE)}), params);
  con.m_bAutoCommit = true;
  std::vector<NamedValue> aNone;
  // Capturing starts after open and ends before the checks, so only the lines of the query are
  // matched.
  testing::internal::CaptureStdout();
  auto rows = con.QueryContext(platform::Context::Background(), "{fn kelvorin_rows_handle(79)}SELECT 1", aNone);
  const std::string sOut = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(rows.ok()) << rows.err().Text();
  EXPECT_FALSE((*rows)->Close());
  // Five marks have to appear in this order. The lazy group between them accepts any number of
  // other lines, so new log lines don't break the test as long as the marks stay. The handle 79
  // ties the marks to this request.
  EXPECT_TRUE(RE2::PartialMatch(sOut,
                                "newKelvorinRows: m_uRowsHandle=79\n(?:.*\n)*?"
                                ".*newKelvorinRows: m_uRowsHandle=79\n(?:.*\n)*?"
                                ".*newKelvorinRows: not m_rapidpullManager m_uRowsHandle=79\n(?:.*\n)*?"
                                ".*newKelvorinRows: m_uRowsHandle=79\n(?:.*\n)*?"
                                ".*newKelvorinRows: m_uRowsHandle=79\n"))
      << sOut;
  finish();
}

TEST_F(RequestTest, CancelAndTimeoutSendAnAbortAndReportTheInterrupt) {
  // Both ways to interrupt a request run through the same script shape: the server reads the
  // start, stays quiet until the abort arrives and then answers it.
  for (bool bTimeout : {false, true}) {
    SCOPED_TRACE(bTimeout ? "request_timeout" : "cancel");
    ConParams params;
    if (bTimeout) params.M_uRequestTimeout = 1;
    // The server holds its reply back until the abort arrives, and answers the abort.
    open(script({RECV_START, R"({"recv": {"label": "abort", "expect": {"kind": "Abort"}}})",
                 reply(bTimeout ? R"({"failure": {"code": 2646, "text": "aborted"}})" : success(0))}),
         params);
    auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
    std::thread canceller;
    if (!bTimeout) {
      // The thread waits until the server has read the request, so the cancel hits a request that
      // is under way and not one that was never sent.
      canceller = std::thread([&, cancel = std::move(cancel)]() mutable {
        m_server->WaitEvent("recv");
        cancel();
      });
    }
    auto rows = exec("SELECT slowly", {}, ctx);
    // Joined before the first ASSERT: a failing one returns at once, and destroying a thread that
    // is still joinable ends the whole process.
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(rows.ok());
    // The interrupt decides the error, not the reply to the abort: 530 is reported although the
    // server answers with success, and 531 although it sends failure 2646.
    EXPECT_THAT(rows.err().Text(), HasSubstr(bTimeout ? "[Error 531]" : "[Error 530]"));
    if (!bTimeout) {
      EXPECT_EQ(m_con->getErrorCode(rows.err()), 530);
    }
    auto msgs = finish();
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[1]["kind_name"], "Abort");
  }
}

// Waits that no request_timeout used to bound: against a server that goes silent, a fetch, the
// close of a result, a ping and the close of the connection end within request_timeout, and the
// connection is given up (its reply would still be due), so nothing stays open.
namespace {
// The silence may last two minutes, far longer than the limits of one or two seconds in these
// tests, so a call that returns early has been ended by the driver and not by the server.
const std::string SILENCE = R"({"silence": {"max_ms": 120000}})";
// Counterpart of script for a server that stops answering. SILENCE is always the last step, so
// each step before it can simply be followed by a comma.
std::string silentAfter(std::initializer_list<std::string> asSteps) {
  std::string s = R"({"steps": [)";
  for (const std::string& step : asSteps) s += step + ", ";
  return s + SILENCE + "]}";
}
const std::string RECV_CONTINUE = R"({"recv": {"label": "continue", "expect": {"kind": "Continue"}}})";
const std::string RECV_ABORT = R"({"recv": {"label": "abort", "expect": {"kind": "Abort"}}})";
}  // namespace

// Each case brings the driver to a different wait and then leaves it there. With a limit of one
// second every call must end with error 531 and without a socket, whether it was reading, closing
// or sending a request in pieces.
TEST_F(RequestTest, SilentServerEndsEveryLaterWaitWithTheRequestTimeout) {
  // The client file an upload sends: an empty one, one chunk.
  const std::string sUpload = (std::filesystem::temp_directory_path() /
                               ("kv-silent-upload-" + std::to_string(::getpid()))).string();
  { std::ofstream(sUpload).flush(); }
  // The path as hex digits, because the server's reply names the file inside a raw parcel body,
  // behind a two-byte length.
  std::string sUploadHex;
  for (char ch : sUpload) sUploadHex += hexOf(static_cast<std::uint8_t>(ch), 1);
  // Metadata without any end: the next fetch has to send Continue, and that is the wait under
  // test.
  const std::string sSplit = reply(success(2, 1) + R"(, {"flavor": 71, "hex": "000101c10002"})");
  // Ends the statement but not the request, so Close has to ask for the release of the spool and
  // waits for the answer.
  const std::string sOpen = reply(success(2, 1) + R"(, {"flavor": 11})");
  struct Case {
    const char* sName;
    std::string sScenario;
    std::function<platform::Error(kelvorinConnection&)> fCall;
    const char* sLastKind;  // of the last message the server read
  } aCases[] = {
      {"fetch", silentAfter({RECV_START, sSplit, RECV_CONTINUE}),
       [](kelvorinConnection& con) {
         std::vector<NamedValue> aNone;
         auto rows = con.QueryContext(platform::Context::Background(), "SELECT a FROM t", aNone);
         if (!rows.ok()) return rows.err();
         std::vector<Value> aRow(1);
         // The error may come from QueryContext or from Next, depending on where the driver first
         // waits; the case returns whichever it is.
         return (*rows)->Next(aRow);
       },
       "Continue"},
      {"close of a result", silentAfter({RECV_START, sOpen, RECV_CONTINUE}),
       [](kelvorinConnection& con) {
         std::vector<NamedValue> aNone;
         auto rows = con.QueryContext(platform::Context::Background(), "SELECT a FROM t", aNone);
         if (!rows.ok()) return rows.err();
         return (*rows)->Close();
       },
       "Continue"},
      // The ping's Abort shares its limit: once that is used up, no Abort is sent.
      {"ping", silentAfter({RECV_START}),
       [](kelvorinConnection& con) { return con.Ping(platform::Context::Background()); }, "Start"},
      {"close of the connection",
       silentAfter({R"({"recv": {"label": "logoff", "expect": {"kind": "Logoff"}}})"}),
       [](kelvorinConnection& con) { return con.Close(); }, "Logoff"},
      {"piece of a CREATE PROCEDURE text", silentAfter({RECV_START}),
       [](kelvorinConnection& con) {
         std::vector<NamedValue> aNone;
         return con.ExecContext(platform::Context::Background(), "CREATE PROCEDURE p() BEGIN END", aNone).err();
       },
       "Start"},
      // The chunk's wait ends with the Abort of an upload, which goes unanswered too.
      {"chunk of an upload",
       silentAfter({RECV_START, reply(R"({"flavor": 151, "hex": "01020300)" + hexOf(sUpload.size(), 2) + sUploadHex + "\"}"),
                    R"({"recv": {"label": "chunk", "expect": {"kind": "Elicit"}}})"}),
       [&sUpload](kelvorinConnection& con) {
         std::vector<NamedValue> aNone;
         // Here two waits run out in turn. The chunk sent with Elicit gets no answer, the driver
         // then sends an Abort, and that is not answered either. The server still records what
         // arrives during its silence, so Abort is the last kind seen.
         return con.ExecContext(platform::Context::Background(), "SELECT '" + sUpload + "'", aNone).err();
       },
       "Abort"},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.sName);
    ConParams params;
    params.M_uRequestTimeout = 1;
    kelvorinConnection& con = open(c.sScenario, params);
    platform::Error err = c.fCall(con);
    EXPECT_EQ(con.getErrorCode(err), 531) << err.Text();
    // The connection is given up rather than kept, as a late reply would otherwise be taken for
    // the answer to the next request.
    EXPECT_EQ(con.m_socket, nullptr);
    // The server saw its peer close: no descriptor of the connection stays open.
    EXPECT_TRUE(m_server->WaitDone());
    EXPECT_THAT(m_server->Errors(), IsEmpty());
    auto received = m_server->Events("recv");
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received.back()["message"]["kind_name"], c.sLastKind);
    // The text tells of an Abort only where one went out.
    EXPECT_EQ(err.Text().find("Abort Request was sent") != std::string::npos, std::string(c.sLastKind) == "Abort")
        << err.Text();
  }
  std::remove(sUpload.c_str());
}

// A cancel ends a fetch that waits on a silent server at once, and an Abort that the server
// ignores ends within its limit: the cancelled call reports 530 and the connection is given up.
TEST_F(RequestTest, CancelEndsAFetchAndAnUnansweredAbortGivesTheConnectionUp) {
  // The fetch case cancels a wait for more rows, with no time limit set. The other case cancels a
  // running request whose Abort is then ignored, so the limit of two seconds has to end that
  // second wait.
  for (bool bFetch : {true, false}) {
    SCOPED_TRACE(bFetch ? "fetch" : "abort ignored");
    ConParams params;
    if (!bFetch) params.M_uRequestTimeout = 2;  // the Abort's limit
    const std::string sSplit = reply(success(2, 1) + R"(, {"flavor": 71, "hex": "000101c10002"})");
    kelvorinConnection& con = open(bFetch ? silentAfter({RECV_START, sSplit, RECV_CONTINUE})
                                          : silentAfter({RECV_START, RECV_ABORT}),
                                   params);
    auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
    std::thread canceller([this, cancel = cancel, bFetch] {
      // Waits for a message of the right kind, not just the first one: in the fetch case Start
      // arrives earlier, and a cancel at that point would interrupt a different wait.
      m_server->WaitEvent("recv", 60000, [bFetch](const Json& j) {
        return j["message"]["kind_name"] == (bFetch ? "Continue" : "Start");
      });
      cancel();
    });
    std::vector<NamedValue> aNone;
    platform::Error err;
    auto rows = con.QueryContext(ctx, "SELECT a FROM t", aNone);
    // The cancel may strike within QueryContext or only in Next, so the error is taken from
    // whichever call fails.
    if (!rows.ok()) {
      err = rows.err();
    } else {
      std::vector<Value> aRow(1);
      err = (*rows)->Next(aRow);
    }
    canceller.join();
    // In the second case a time limit ends the wait, yet the code is 530 and not 531: the error
    // names what interrupted the request. Its kind is BadConnection as well, which tells the
    // caller that this connection can't be used again.
    EXPECT_EQ(con.getErrorCode(err), 530) << err.Text();
    EXPECT_TRUE(err.Is(platform::ErrorKind::BadConnection)) << err.Text();
    EXPECT_EQ(con.m_socket, nullptr);
    EXPECT_TRUE(m_server->WaitDone());
    EXPECT_THAT(m_server->Errors(), IsEmpty());
  }
}

TEST_F(RequestTest, MalformedResponsesFailTheRequestWithTheEntryPrefix) {
  // The first three break the framing of parcels. 0008 is only half a header, 00080002 claims a
  // length of 2 although the header alone takes 4, and 00080040 claims 64 bytes where 8 are
  // present. The others have a correct frame around a body that is too short for its fields.
  const std::vector<std::pair<const char*, std::string>> aCases = {
      {"parcel header cut short", R"({"raw_hex": "0008"})"},
      {"parcel length below its header", R"({"raw_hex": "00080002"})"},
      {"parcel runs past the message", R"({"raw_hex": "0008004000000000"})"},
      {"success body too short", R"({"flavor": 8, "hex": "0001"}, )" + DONE},
      {"error body too short", R"({"flavor": 9, "hex": "00010000"})"},
      {"statement status too short", R"({"flavor": 205, "hex": "000000"}, )" + DONE},
  };
  for (const auto& [sName, sParcels] : aCases) {
    SCOPED_TRACE(sName);
    open(script({RECV_START, reply(sParcels)}));
    auto rows = exec("SELECT 1");
    ASSERT_FALSE(rows.ok());
    // The prefix shows that the fault was found while the first response was read, before the
    // caller got a result.
    EXPECT_THAT(rows.err().Text(), HasSubstr("Cannot initiate database request: "));
    finish();
  }
}

TEST_F(RequestTest, RequestsWithoutAConnectionAndRefusedBinds) {
  ConParams params;
  params.M_sPartition = "zrqcons";
  // The script expects nothing but the close, so a message sent by any of these calls would go
  // against it.
  kelvorinConnection& con = open(R"({"steps": [{"expect_closed": {}}]})", params);
  auto rows = exec("LOGON x", args({Value::Int32(1)}));
  EXPECT_THAT(rows.err().Text(),
              HasSubstr("Bound parameter values cannot be specified when using the ZRQCONS partition"));
  // The partition is changed on the open connection, which lets the remaining cases share the same
  // script.
  con.m_params.M_sPartition = "ZRQ/SQL";
  rows = exec("{fn kelvorin_read_csv(a.csv)}INSERT INTO t VALUES (?)", args({Value::Int32(1)}));
  // Values can come from the CSV file or from the arguments, but not from both; the mix gives
  // error 540.
  EXPECT_EQ(con.getErrorCode(rows.err()), 540);
  rows = exec("INSERT INTO t VALUES (?)", args({Value::Bool(true)}));
  EXPECT_THAT(rows.err().Text(), HasSubstr("Parameter 1 is unexpected Nem data type"));
  // Translation only: nothing reaches the server.
  EXPECT_TRUE(exec("{fn kelvorin_nativesql}SELECT 1").ok());
  EXPECT_THAT(finish(), IsEmpty());
}

// ---- Binding -----------------------------------------------------------------------------------

class BindTest : public ::testing::Test {
 protected:
  // Works without a socket, because the conversion only needs a connection object, a server
  // configuration and a statement.
  BindTest() : m_con(ConParams()) {
    m_con.m_config = plainServer();
    m_stmt = std::make_shared<kelvorinStatement>(&m_con, "x");
  }
  // Declared before the statement, which holds a pointer to it. Members are destroyed in reverse
  // order, so the statement goes first.
  kelvorinConnection m_con;
  std::shared_ptr<kelvorinStatement> m_stmt;
};

TEST_F(BindTest, TypedIntegerParametersRefuseValuesOutsideTheirRange) {
  struct Case {
    std::uint16_t uCode;
    std::int64_t n;
    const char* sBodyHex;  // empty: refused
  };
  // Takes values at and beyond the ends of the types: 2147483648 is one above the largest INTEGER,
  // -129 one below the smallest BYTEINT, and 40000 is above the 32767 of SMALLINT. The accepted
  // ones are sent big-endian in two's complement with the width of their type, so -32768 becomes
  // 8000.
  const Case aCases[] = {
      {DT_INTEGER, 7, "00000007"},         {DT_INTEGER, -2147483648, "80000000"},
      {DT_INTEGER, 2147483648, ""},        {DT_SMALLINT, -32768, "8000"},
      {DT_SMALLINT, 40000, ""},            {DT_BYTEINT, 127, "7f"},
      {DT_BYTEINT, -129, ""},              {DT_BIGINT, INT64_MIN, "8000000000000000"},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(std::to_string(c.uCode) + " " + std::to_string(c.n));
    KelvorinRows r(m_stmt, false);
    // The map counts parameters from 1, so entry 2 belongs to a[1]. The first value has no entry
    // and keeps the type that follows from the value itself.
    r.m_mapParameterDataTypes[2] = escParamDataTypeMetadata{c.uCode, 0, 0, 0, 0};
    auto a = args({Value::Text("first"), Value::Int64(c.n)});
    auto metadata = r.validateBindValues(a);
    if (*c.sBodyHex == '\0') {
      ASSERT_FALSE(metadata.ok());
      EXPECT_THAT(metadata.err().Text(), HasSubstr("Parameter 2, "));
      EXPECT_THAT(metadata.err().Text(), HasSubstr("is out of range"));
      EXPECT_EQ(m_con.getErrorCode(metadata.err()), 573);
      continue;
    }
    ASSERT_TRUE(metadata.ok()) << metadata.err().Text();
    // validateBindValues replaces the arguments in place. Afterwards a[1] holds the wire value and
    // no longer the Int64 passed in.
    const KelvorinValue* p = a[1].value.CustomIf<KelvorinValue>();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->m_uCookedDataType, c.uCode);
    std::string sHex;
    static const char* HEX = "0123456789abcdef";
    for (std::uint8_t b : p->m_abyValue.span()) sHex += {HEX[b >> 4], HEX[b & 15]};
    EXPECT_EQ(sHex, c.sBodyHex);
  }
}

TEST_F(BindTest, HostValuesBecomeWireValuesWithTheirMetadata) {
  KelvorinRows r(m_stmt, false);
  // The two texts lie on either side of a limit: 32000 bytes still travel in the row, one more
  // byte turns the value into a LOB. The 64001 bytes become a LOB as well.
  auto a = args({Value::Null(), Value::Text(std::string(32000, 'a')), Value::Text(std::string(32001, 'b')),
                 Value::Bytes(std::vector<std::uint8_t>(64001, 1)), Value::Int16(-2), Value::Int8(5)});
  auto metadata = r.validateBindValues(a);
  ASSERT_TRUE(metadata.ok()) << metadata.err().Text();
  // The first two numbers are the type and its nullable form, the third is the length. A null
  // without a declared type is described as text of length 0.
  EXPECT_EQ((*metadata)[0], (bindMetadata{448, 449, 0, 0, 0, 0, 0}));
  EXPECT_EQ((*metadata)[1], (bindMetadata{448, 449, 32000, 0, 0, 0, 0}));
  EXPECT_EQ((*metadata)[2], (bindMetadata{420, 421, 2097088000, 0, 0, 0, 0}));
  EXPECT_EQ((*metadata)[3], (bindMetadata{404, 405, 2097088000, 0, 0, 0, 0}));
  EXPECT_EQ((*metadata)[4], (bindMetadata{500, 501, 2, 0, 0, 0, 0}));
  EXPECT_EQ((*metadata)[5], (bindMetadata{756, 757, 1, 0, 0, 0, 0}));
  const KelvorinValue* pClob = a[2].value.CustomIf<KelvorinValue>();
  ASSERT_NE(pClob, nullptr);
  // The row carries a four-byte number in place of the LOB's contents. The numbers are given in
  // argument order, so the text gets 1 and the bytes get 2.
  EXPECT_EQ(pClob->m_abyValue.toVector(), (std::vector<std::uint8_t>{0, 0, 0, 1}));
  EXPECT_EQ(a[3].value.CustomIf<KelvorinValue>()->m_abyValue.toVector(),
            (std::vector<std::uint8_t>{0, 0, 0, 2}));
  // Too many values are refused before any is converted.
  std::vector<NamedValue> aMany(MAX_BIND_VALUES + 1);
  EXPECT_THAT(r.validateBindValues(aMany).err().Text(), HasSubstr("Too many bound parameter values: 65536"));
  // A typed parameter beyond the values.
  r.m_mapParameterDataTypes[3] = escParamDataTypeMetadata{DT_INTEGER, 0, 0, 0, 0};
  // The map now types parameter 3, but only two values are passed. That has to be an error, since
  // the declared type would otherwise be ignored without notice.
  auto aTwo = args({Value::Int64(1), Value::Int64(2)});
  EXPECT_THAT(r.validateBindValues(aTwo).err().Text(),
              HasSubstr("Parameter number 3 specified in the kelvorin_parameter escape function "
                        "exceeds the parameter count 2"));
}

TEST(RequestParcels, DescriptionsAndRowsHaveTheirExactBytes) {
  const bindMetadata decimal{484, 485, 8, 18, 2, 0, 0};
  // The short form: flavor 71, total length 10 including the four header bytes, a two-byte count,
  // type 485 as 01E5, then precision 18 and scale 2 in one byte each.
  EXPECT_EQ(composeDataInfoParcel(false, std::vector{decimal}),
            (Bytes{0, 71, 0, 10, 0x00, 0x01, 0x01, 0xE5, 0x12, 0x02}));
  // The long form carries the same facts in wider fields: a four-byte count and four bytes each
  // for precision and scale, which makes 18 bytes with the header.
  EXPECT_EQ(composeDataInfoParcel(true, std::vector{decimal}),
            (Bytes{0, 146, 0, 18, 0, 0, 0, 1, 0x01, 0xE5, 0, 0, 0, 0x12, 0, 0, 0, 2}));
  const bindMetadata varchar{448, 449, 10, 0, 0, 0, 0};
  // A header, one entry with 16 bytes of content, and a closing entry with no content. The content
  // starts with the type 449 as 01C1 and the length 10 in eight bytes; the total is 4 + 6 + 16 + 6
  // = 32.
  EXPECT_EQ(composeStatementInfoParcel(std::vector{varchar}),
            (Bytes{0, 169, 0, 32, 0, 2, 0, 8, 0, 16, 0x01, 0xC1, 0, 0, 0, 0, 0, 0, 0, 10, 0, 0,
                   0, 0, 0, 0, 0, 4, 0, 8, 0, 0}));
  // Nine values, the ninth NULL: two indicator bytes; a NULL INTEGER is four zero bytes, a NULL
  // VARCHAR a zero length.
  std::vector<Value> aRow;
  for (int i = 0; i < 7; ++i) aRow.push_back(Value::Custom<KelvorinValue>(newKelvorinBoundNull(DT_INTEGER, 0, 0, 0, 0)));
  aRow.push_back(Value::Custom<KelvorinValue>(KelvorinValue::present(DT_VARCHAR, ValueBody(std::string_view("y")))));
  aRow.push_back(Value::Custom<KelvorinValue>(newKelvorinBoundNull(DT_VARCHAR, 0, 0, 0, 0)));
  auto parcel = composeDataParcel(false, aRow);
  ASSERT_TRUE(parcel.ok());
  // Values one to seven are null, so the first indicator byte is 1111 1110. The ninth is null too
  // and sets the high bit of the second byte. The length 39 is 4 for the header, 2 for the
  // indicators, 28 for seven integers, 3 for "y" with its length and 2 for the empty text.
  Bytes abyExpected = {0, 68, 0, 39, 0xFE, 0x80};
  // Seven null integers at four bytes each; a null value keeps its place in the row.
  abyExpected.resize(abyExpected.size() + 28, 0);
  for (std::uint8_t b : std::initializer_list<std::uint8_t>{0, 1, 'y', 0, 0}) abyExpected.push_back(b);
  EXPECT_EQ(*parcel, abyExpected);
  // A plain host value that did not go through validateBindValues has no wire form. The composer
  // reports an internal failure instead of sending a damaged row.
  aRow.push_back(Value::Int32(1));
  EXPECT_TRUE(composeDataParcel(false, aRow).err().Is(platform::ErrorKind::InternalFailure));
}

}  // namespace
}  // namespace kelvorinsql
