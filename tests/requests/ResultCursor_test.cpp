/*
 * Runs queries through the row cursor against a scripted test server and checks what the caller
 * sees and what the server received. The string helpers assemble a JSON scenario of expected
 * messages and parcel replies, and the fixture plays it: open starts the server and a connection
 * that counts as logged on, query hands back the cursor, and finish closes the socket, waits for
 * the script to end and returns the received messages. Within a fixture test the calls must come
 * in that order, and the queries must follow the order of the scripted steps. The tests without
 * the fixture build rows by hand on a connection that has no socket, and so cover what the cursor
 * does without traffic.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/Config.h"
#include "core/KelvorinConnection.h"
#include "core/KelvorinDriver.h"
#include "base/Log.h"
#include "requests/FakeResultSet.h"
#include "requests/KelvorinRows.h"
#include "requests/KelvorinStatement.h"
#include "requests/RowCodecCases.h"
#include "requests/RowDecoder.h"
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
using platform::ErrorKind;
using platform::sql::Kind;
using platform::sql::NamedValue;
using platform::sql::Value;

// Both size limits are set by hand because no logon takes place that could supply them; the rest
// of the config keeps its defaults.
std::shared_ptr<config> plainServer() {
  auto c = std::make_shared<config>();
  c->M_uMaxRequestSizeInBytes = 1000000;
  c->M_uMaxResponseSizeInBytes = 1000000;
  return c;
}

// The body goes between quotes unescaped, so it must be plain hex digits. An empty string is fine
// and gives a parcel without a body, as the end markers use it.
std::string parcel(int nFlavor, const std::string& sHex) {
  return R"({"flavor": )" + std::to_string(nFlavor) + R"(, "hex": ")" + sHex + R"("})";
}
// A later statement of the same request must pass its own number: success(3, 5, 2) is statement 2
// with activity count 3 and activity type 5, which the cursor reports as a Delete of 3 rows.
std::string success(int nCount, int nType, int nStatement = 1) {
  return R"({"success": {"statement": )" + std::to_string(nStatement) +
         R"(, "activity_count": )" + std::to_string(nCount) + R"(, "activity_type": )" +
         std::to_string(nType) + "}}";
}
// The comma goes in once something has been written, so {"a", "b"} becomes "a, b". An element may
// itself hold several JSON objects, which is how DONE passes as one.
std::string join(const std::vector<std::string>& as) {
  std::string s;
  for (const std::string& x : as) s += (s.empty() ? "" : ", ") + x;
  return s;
}
// The parcels of one call travel in one response message. To make the cursor fetch more with a
// Continue, a script needs a second reply.
std::string reply(const std::vector<std::string>& asParcels) {
  return R"({"send": {"parcels": [)" + join(asParcels) + "]}}";
}
// Two parcels in one string: the end of the statement, then the end of the request. Tests that
// need only one of them, such as a first statement with another behind it, spell that flavor out.
const std::string DONE = R"({"flavor": 11}, {"flavor": 12})";
const std::string RECV_START = R"({"recv": {"label": "start", "expect": {"kind": "Start"}}})";
const std::string RECV_CONTINUE = R"({"recv": {"label": "continue", "expect": {"kind": "Continue"}}})";
// Needs at least one step, since the comma before the closing step is fixed. That last step makes
// the script complete only once the client has closed the connection, which finish does.
std::string script(const std::vector<std::string>& asSteps) {
  return R"({"steps": [)" + join(asSteps) + R"(, {"expect_closed": {}}]})";
}

// A logged-on session over a connection to the test server.
class CursorTest : public ::testing::Test {
 protected:
  // The services are put in place before open creates a connection. The Close test below runs
  // without this fixture and makes the same call itself.
  void SetUp() override { setRequestServices(&kelvorinRequestServices()); }

  // No logon is exchanged: the logged-on flag, session number and config are set directly, so the
  // first message a script sees is the Start of the first query. The parameters are taken by value
  // because the host name is overwritten. A further call replaces server and connection, so the
  // returned reference lasts only until then; call finish first.
  kelvorinConnection& open(const std::string& sScenario, ConParams params = ConParams()) {
    m_server = ProtocolServer::Start(sScenario);
    // Throws because the ASSERT macros of GoogleTest work only in functions that return void.
    if (!m_server) throw std::runtime_error("no test server");
    params.M_sHostName = "db";
    m_con = std::make_unique<kelvorinConnection>(params);
    m_con->adoptSocket(m_server->Connect());
    m_con->m_bLoggedOn = true;
    m_con->m_uSessionNumber = 4711;
    m_con->m_config = plainServer();
    return *m_con;
  }

  // Gives the received messages in order of arrival, so a test can check their number and index
  // them: a message too many, such as an unwanted spool release, shows up in the count.
  std::vector<Json> finish() {
    // The close has to come before the wait, because the script's last step is to see the
    // connection closed.
    m_con->closeSocket(false, nullptr);
    EXPECT_TRUE(m_server->WaitDone());
    EXPECT_THAT(m_server->Errors(), IsEmpty());
    std::vector<Json> a;
    for (const Json& j : m_server->Events("recv")) a.push_back(j["message"]);
    return a;
  }

  // Returns null after recording the failure, so callers assert on the pointer before using it.
  // The values are taken by value so that they can be moved into the arguments.
  std::shared_ptr<KelvorinRows> query(std::string_view sSQL, std::vector<Value> aValues = {}) {
    std::vector<NamedValue> aArgs;
    for (std::size_t i = 0; i < aValues.size(); ++i) {
      // Ordinals count from 1 and the name stays empty: the first value is parameter 1, for the
      // first question mark.
      aArgs.push_back(NamedValue{"", static_cast<int>(i + 1), std::move(aValues[i])});
    }
    auto rows = m_con->QueryContext(platform::Context::Background(), sSQL, aArgs);
    EXPECT_TRUE(rows.ok()) << rows.err().Text();
    if (!rows.ok()) return nullptr;
    // QueryContext hands out the driver interface's type; the tests also need members that only
    // KelvorinRows has, such as SetFieldRows and ActivityCount.
    auto p = std::dynamic_pointer_cast<KelvorinRows>(*rows);
    EXPECT_NE(p, nullptr);
    return p;
  }

  // Declared before the connection, so it is destroyed after it: the client end goes away while
  // the server still exists.
  std::unique_ptr<ProtocolServer> m_server;
  std::unique_ptr<kelvorinConnection> m_con;
};

// A delivered value against what the server's encoder made it from: the host form, or with
// value objects the wire value's text.
void expectDelivered(const Value& v, const nlohmann::json& e, bool bValueObjects,
                     const std::string& sWhere) {
  // A NULL is checked here too: the value object must exist, with its present flag off and the
  // expected text. The ASSERT macros leave only this helper, so the calling loop goes on to the
  // next column.
  if (bValueObjects) {
    const KelvorinValue* p = v.CustomIf<KelvorinValue>();
    ASSERT_NE(p, nullptr) << sWhere;
    EXPECT_EQ(p->m_bPresent, e["present"].get<bool>()) << sWhere;
    EXPECT_EQ(p->String(), e["text"].get<std::string>()) << sWhere;
    return;
  }
  const auto& h = e["host"];
  const std::string sKind = h["kind"];
  if (sKind == "null") {
    EXPECT_TRUE(v.IsNull()) << sWhere;
  } else if (sKind == "text") {
    ASSERT_NE(v.TextIf(), nullptr) << sWhere;
    EXPECT_EQ(*v.TextIf(), h["value"].get<std::string>()) << sWhere;
  } else if (sKind == "bytes") {
    ASSERT_NE(v.BytesIf(), nullptr) << sWhere;
    EXPECT_EQ(kvtest::toHex(*v.BytesIf()), h["hex"]) << sWhere;
  } else if (sKind == "float64") {
    ASSERT_NE(v.DoubleIf(), nullptr) << sWhere;
    // Compared exactly, without a tolerance: the decoded double must be the very number the
    // encoder started from.
    EXPECT_EQ(*v.DoubleIf(), h["value"].get<double>()) << sWhere;
  } else {
    // The integer width counts as well as the number. A 7 expected as int16 but delivered as Int32
    // leaves bFound false and fails, although the numbers would be equal.
    std::int64_t n = 0;
    bool bFound = false;
    if (sKind == "int8" && v.Int8If()) n = *v.Int8If(), bFound = true;
    if (sKind == "int16" && v.Int16If()) n = *v.Int16If(), bFound = true;
    if (sKind == "int32" && v.Int32If()) n = *v.Int32If(), bFound = true;
    if (sKind == "int64" && v.Int64If()) n = *v.Int64If(), bFound = true;
    EXPECT_TRUE(bFound) << sWhere << " as " << sKind;
    EXPECT_EQ(n, h["value"].get<std::int64_t>()) << sWhere;
  }
}

// Any other name falls through to Int64, "null" among them, so the caller must skip NULLs before
// asking.
Kind kindOfHost(const std::string& sKind) {
  if (sKind == "text") return Kind::Text;
  if (sKind == "bytes") return Kind::Bytes;
  if (sKind == "float64") return Kind::Double;
  if (sKind == "int8") return Kind::Int8;
  if (sKind == "int16") return Kind::Int16;
  if (sKind == "int32") return Kind::Int32;
  return Kind::Int64;
}

// A SELECT with one bound parameter over the all-types table, described in each metadata format:
// the column names and five column-type answers match the description, every row and value
// (NULLs included) arrives as encoded, the end of data is sticky, and the finished response
// needs no spool release.
TEST_F(CursorTest, AllTypesSelectWithOneParameterInEveryMetadataFormat) {
  const auto& cases = kvtest::rowCodecCases()["all_types"];
  ASSERT_TRUE(cases.is_object());
  const auto& p = cases["parcels"];
  // One way for the server to describe the same table. sExpect picks the expected column answers,
  // asParcels are sent ahead of the rows.
  struct Format {
    const char* sName;
    const char* sExpect;  // which description the answers follow
    std::vector<std::string> asParcels;
    bool bValueObjects;
  };
  // In the fourth case both descriptions are sent, and the answers must follow the prep-info
  // although data-info comes after it. Statement information is the format that needs an end
  // parcel behind it. The last two cases send identical parcels and differ only in how values are
  // delivered.
  const std::vector<Format> aFormats = {
      {"data-info", "datainfo", {parcel(PCLDATAINFO, p["datainfo"])}, false},
      {"wide data-info", "datainfox", {parcel(PCLDATAINFOX, p["datainfox"])}, false},
      {"prep-info", "prepinfo", {parcel(PCLPREPINFO, p["prepinfo"])}, false},
      {"prep-info with data-info", "prepinfo",
       {parcel(PCLPREPINFO, p["prepinfo"]), parcel(PCLDATAINFO, p["datainfo"])}, false},
      {"wide prep-info", "prepinfox", {parcel(PCLPREPINFOX, p["prepinfox"])}, false},
      {"statement information", "stmtinfo",
       {parcel(PCLSTATEMENTINFO, p["stmtinfo"]), parcel(PCLSTATEMENTINFOEND, "")}, false},
      {"statement information, value objects", "stmtinfo",
       {parcel(PCLSTATEMENTINFO, p["stmtinfo"]), parcel(PCLSTATEMENTINFOEND, "")}, true},
  };
  for (const Format& f : aFormats) {
    SCOPED_TRACE(f.sName);
    // The order matters to the cursor: the statement's success, its description, its rows, then
    // the end markers.
    std::vector<std::string> asParcels{success(4, 1)};
    asParcels.insert(asParcels.end(), f.asParcels.begin(), f.asParcels.end());
    for (const auto& row : cases["rows"]) asParcels.push_back(parcel(PCLRECORD, row["hex"]));
    asParcels.push_back(DONE);
    ConParams params;
    params.M_bKelvorinValues = f.bValueObjects;
    open(script({RECV_START, reply(asParcels)}), params);
    auto rows = query("SELECT * FROM alltypes WHERE c_integer > ?", {Value::Int32(7)});
    ASSERT_NE(rows, nullptr);

    const auto& aExpected = cases["columns"][f.sExpect];
    const auto& aNames = rows->Columns();
    ASSERT_EQ(aNames.size(), aExpected.size());
    for (std::size_t i = 0; i < aExpected.size(); ++i) {
      SCOPED_TRACE("column " + std::to_string(i));
      const auto& e = aExpected[i];
      const int n = static_cast<int>(i);
      EXPECT_EQ(aNames[i], e["Name"].get<std::string>());
      EXPECT_EQ(rows->ColumnTypeDatabaseTypeName(n), e["TypeName"].get<std::string>());
      auto length = rows->ColumnTypeLength(n);
      // The byte count is expected for each column, while bOk is true just for those of variable
      // length.
      EXPECT_EQ(length.nLength, e["ByteCount"].get<std::int64_t>());
      EXPECT_EQ(length.bOk, e["variable"].get<bool>());
      auto nullable = rows->ColumnTypeNullable(n);
      EXPECT_EQ(nullable.bNullable, e["Nullable"].get<bool>());
      EXPECT_TRUE(nullable.bOk);
      auto ps = rows->ColumnTypePrecisionScale(n);
      EXPECT_EQ(ps.nPrecision, e["Precision"].get<std::int64_t>());
      EXPECT_EQ(ps.nScale, e["Scale"].get<std::int64_t>());
      EXPECT_EQ(ps.bOk, e["prec_scale"].get<bool>());
      auto scan = rows->ColumnTypeScanType(n);
      // With value objects on, the scan type no longer depends on the column: a KelvorinValue is
      // expected for each of them.
      if (f.bValueObjects) {
        EXPECT_EQ(scan, platform::sql::ScanType::Custom<KelvorinValue>());
      } else {
        // Each column's scan type is the kind its present values arrive as.
        for (const auto& row : cases["rows"]) {
          const auto& h = row["values"][i]["host"];
          // A NULL tells nothing about the column's kind, and kindOfHost would turn it into Int64.
          if (h["kind"] != "null") {
            EXPECT_EQ(scan.GetKind(), kindOfHost(h["kind"]));
          }
        }
      }
    }

    // One destination per column, reused from row to row, so a NULL must also replace what the row
    // before left in its place.
    std::vector<Value> aRow(aExpected.size());
    for (std::size_t r = 0; r < cases["rows"].size(); ++r) {
      platform::Error err = rows->Next(aRow);
      ASSERT_FALSE(err) << err.Text();
      for (std::size_t i = 0; i < aRow.size(); ++i) {
        expectDelivered(aRow[i], cases["rows"][r]["values"][i], f.bValueObjects,
                        "row " + std::to_string(r) + " column " + std::to_string(i));
      }
    }
    EXPECT_TRUE(rows->Next(aRow).Is(ErrorKind::EndOfData));
    EXPECT_TRUE(rows->Next(aRow).Is(ErrorKind::EndOfData));
    EXPECT_FALSE(rows->HasNextResultSet());
    EXPECT_FALSE(rows->Close());
    auto msgs = finish();
    ASSERT_EQ(msgs.size(), 1u);  // no spool release after the end of the request
    // The bound Int32 reached the server with the Start: one parameter row holding one value, 7.
    EXPECT_EQ(msgs[0]["start"]["rows"], Json::parse("[[7]]"));
  }
}

// A row that arrives in multi-part parcels, split at every byte and fetched across a Continue,
// decodes as the whole row does; the end marker is passed over before the next row. The first
// piece may be a plain row parcel too. A caller that takes the rows' fields (the C interface's
// fetch) gets the same values from them.
TEST_F(CursorTest, MultiPartRowsSplitAtEveryByteAcrossContinue) {
  const auto& c = kvtest::rowCodecCases()["small_row"];
  ASSERT_TRUE(c.is_object());
  const std::string sRow = c["hex"];
  // Two hex digits make a byte, hence the 2 * k in the cuts below. The split point runs from 1 to
  // nBytes - 1, so neither piece is empty.
  const std::size_t nBytes = sRow.size() / 2;
  for (bool bFieldRows : {false, true}) {
    SCOPED_TRACE(bFieldRows ? "field rows" : "values");
    std::vector<std::string> asSteps;
    // Scripts two requests for each split point. The reading loop further down must go through
    // them in the same order, split point outside and form inside.
    for (std::size_t k = 1; k < nBytes; ++k) {
      asSteps.push_back(RECV_START);
      // This response stops in the middle of the row, with no end marker of any kind, so the
      // cursor has to send a Continue to complete it.
      asSteps.push_back(reply({success(2, 1), parcel(PCLDATAINFO, c["datainfo"]),
                               parcel(PCLMULTIPARTRECORD, sRow.substr(0, 2 * k))}));
      asSteps.push_back(RECV_CONTINUE);
      // The row's rest and its end marker are followed by the same row unsplit, so reading two
      // equal rows shows that the marker neither counts as a row nor ends the result.
      asSteps.push_back(reply({parcel(PCLMULTIPARTRECORD, sRow.substr(2 * k)),
                               parcel(PCLENDMULTIPARTRECORD, ""), parcel(PCLRECORD, sRow), DONE}));
      // Within one response, the first piece in a plain row parcel.
      asSteps.push_back(RECV_START);
      // Here the unsplit row comes first. The next PCLRECORD looks like a whole row, and only the
      // multi-part parcel behind it shows that the row continues.
      asSteps.push_back(reply({success(2, 1), parcel(PCLDATAINFO, c["datainfo"]), parcel(PCLRECORD, sRow),
                               parcel(PCLRECORD, sRow.substr(0, 2 * k)),
                               parcel(PCLMULTIPARTRECORD, sRow.substr(2 * k)),
                               parcel(PCLENDMULTIPARTRECORD, ""), DONE}));
    }
    ConParams params;
    // Value objects are turned on along with field rows, because the fields are turned into
    // KelvorinValue below and compared by their text.
    params.M_bKelvorinValues = bFieldRows;
    open(script(asSteps), params);
    const auto& aValues = c["values"];
    std::vector<Value> aRow(aValues.size());
    for (std::size_t k = 1; k < nBytes; ++k) {
      for (int nForm = 0; nForm < 2; ++nForm) {
        SCOPED_TRACE("split at byte " + std::to_string(k) + (nForm == 0 ? " across Continue" : " in one response"));
        auto rows = query("SELECT * FROM small");
        ASSERT_NE(rows, nullptr);
        // Set after the query and before the first Next, so that both rows are fetched in this
        // mode.
        rows->SetFieldRows(bFieldRows);
        for (int r = 0; r < 2; ++r) {
          platform::Error err = rows->Next(aRow);
          ASSERT_FALSE(err) << err.Text();
          KelvorinRows::FieldRow fields;
          // Reports true just when field rows are on; with plain values there is no field row to
          // take.
          ASSERT_EQ(rows->CurrentFieldRow(fields), bFieldRows);
          for (std::size_t i = 0; i < aRow.size(); ++i) {
            const std::string sWhere = "row " + std::to_string(r) + " column " + std::to_string(i);
            if (!bFieldRows) {
              expectDelivered(aRow[i], aValues[i], false, sWhere);
              continue;
            }
            // In this mode aRow is not looked at. The value is made from the column's layout, the
            // field and the owner handed out with them.
            Value v;
            fieldValue(fields.pLayout->aColumns[i], fields.pFields[i], *fields.pOwner,
                       v.SetCustom<KelvorinValue>());
            expectDelivered(v, aValues[i], true, sWhere);
          }
        }
        EXPECT_TRUE(rows->Next(aRow).Is(ErrorKind::EndOfData));
        EXPECT_FALSE(rows->Close());
      }
    }
    auto msgs = finish();
    // Three messages for each split point: Start and Continue for the first form, one Start for
    // the second. A row of 5 bytes would have 4 split points and give 12.
    ASSERT_EQ(msgs.size(), 3 * (nBytes - 1));
    // The first Continue asks for more with a PCLBIGRESP parcel and carries the request number of
    // its Start; a new number would make it another request.
    EXPECT_EQ(msgs[1]["parcels"][0]["flavor"], PCLBIGRESP);
    EXPECT_EQ(msgs[1]["request"], msgs[0]["request"]);
  }
}

// Two statements in one request: rows left unread in the first are skipped, the second's result
// (fetched with a Continue) becomes current, and then the results end. With fake result sets each
// statement's real result follows its one-row description, reached without traffic.
TEST_F(CursorTest, TwoStatementsReadWithNextResultSet) {
  // Two bytes of column count, then two bytes of type and two of length per column: 0001, 01f1,
  // 0004 is one integer column of 4 bytes, and 01c1, 000a one VARCHAR of 10.
  const std::string INT_INFO = "000101f10004", VARCHAR_INFO = "000101c1000a";
  for (bool bFake : {false, true}) {
    SCOPED_TRACE(bFake ? "fake result sets" : "plain");
    ConParams params;
    params.M_bFakeResultSets = bFake;
    // Logging is on only in the run whose output is captured and searched for the trace lines at
    // the end.
    if (bFake) params.M_uLog = LOG_TRACE | LOG_DEBUG;
    // Each row starts with a byte of NULL bits. "00000178" is no NULL, length 1 and the letter x;
    // "800000" has the first column's bit set and length 0, and must read as NULL.
    open(script({RECV_START,
                 reply({success(2, 1, 1), parcel(PCLDATAINFO, INT_INFO),
                        parcel(PCLRECORD, "0000000001"), parcel(PCLRECORD, "0000000002"),
                        R"({"flavor": 11})"}),
                 RECV_CONTINUE,
                 reply({success(3, 5, 2), parcel(PCLDATAINFO, VARCHAR_INFO),
                        parcel(PCLRECORD, "00000178"), parcel(PCLRECORD, "800000"), DONE})}),
         params);
    if (bFake) testing::internal::CaptureStdout();
    // The escape at the front files the rows under handle 91. They can be looked up by it until
    // Close, after which the lookup gives null.
    auto rows = query("{fn kelvorin_rows_handle(91)}SELECT a FROM t; DELETE FROM u");
    ASSERT_NE(rows, nullptr);
    EXPECT_EQ(KelvorinRowsFromHandle(0, 91), rows);
    // Wide enough for the fake description row. The real results have one column and use the same
    // buffer, so Next must accept more destinations than columns.
    std::vector<Value> aRow(9);
    // Reads the description row that precedes a statement's real result and then moves on to that
    // result; in the plain run it does nothing. Calling it at each statement's start lets the
    // checks after it serve both runs.
    auto readFake = [&](int nStatement, std::int16_t nType) {
      if (!bFake) return;
      EXPECT_EQ(rows->Columns().size(), FAKE_COLUMN_COUNT);
      EXPECT_EQ(rows->ColumnTypeDatabaseTypeName(3), "SMALLINT");
      auto nullable = rows->ColumnTypeNullable(0);
      EXPECT_FALSE(nullable.bNullable);
      EXPECT_TRUE(nullable.bOk);
      EXPECT_FALSE(rows->ColumnTypePrecisionScale(4).bOk);
      ASSERT_FALSE(rows->Next(aRow));
      ASSERT_NE(aRow[2].Int32If(), nullptr);
      EXPECT_EQ(*aRow[2].Int32If(), nStatement);
      ASSERT_NE(aRow[3].Int16If(), nullptr);
      EXPECT_EQ(*aRow[3].Int16If(), nType);
      EXPECT_TRUE(rows->Next(aRow).Is(ErrorKind::EndOfData));
      // Still true on the last statement, because its own real result is yet to come.
      EXPECT_TRUE(rows->HasNextResultSet());
      ASSERT_FALSE(rows->NextResultSet());
    };
    readFake(1, 1);
    // Data-info carries types and lengths but no names, so the one column has an empty name.
    EXPECT_THAT(rows->Columns(), ElementsAre(""));
    ASSERT_FALSE(rows->Next(aRow));
    ASSERT_NE(aRow[0].Int32If(), nullptr);
    EXPECT_EQ(*aRow[0].Int32If(), 1);
    EXPECT_TRUE(rows->HasNextResultSet());
    ASSERT_FALSE(rows->NextResultSet());  // skips the second row
    // With fake results the description row is current at this point, yet the count and name
    // already come from the real statement, success(3, 5, 2).
    auto activity = rows->ActivityCount();
    EXPECT_EQ(activity.uActivityCount, 3u);
    EXPECT_EQ(activity.sActivityName, "Delete");
    readFake(2, 5);
    EXPECT_EQ(rows->ColumnTypeDatabaseTypeName(0), "VARCHAR");
    ASSERT_FALSE(rows->Next(aRow));
    ASSERT_NE(aRow[0].TextIf(), nullptr);
    EXPECT_EQ(*aRow[0].TextIf(), "x");
    ASSERT_FALSE(rows->Next(aRow));
    EXPECT_TRUE(aRow[0].IsNull());
    EXPECT_TRUE(rows->Next(aRow).Is(ErrorKind::EndOfData));
    EXPECT_FALSE(rows->HasNextResultSet());
    // Asking beyond the last result is answered with end of data, which ends a caller's loop like
    // the end of rows does.
    EXPECT_TRUE(rows->NextResultSet().Is(ErrorKind::EndOfData));
    EXPECT_FALSE(rows->Close());
    EXPECT_EQ(KelvorinRowsFromHandle(0, 91), nullptr);
    EXPECT_EQ(finish().size(), 2u);  // the Start and one Continue: nothing for the fake results
    if (bFake) {
      // Ends the capture begun before the query. The lines are matched as parts of the whole log,
      // so their order is not checked.
      const std::string sLog = testing::internal::GetCapturedStdout();
      for (const char* sLine :
           {"> enter Rows.Next ", "< leave Rows.Next ", " err=EOF",
            "Rows.Next: iColumn=0 uCookedDataType=496 uColumnByteCount=4 uColumnScale=0 "
            "bPresent=true len(abyColumnValues)=4",
            "> enter RowsColumnTypeDatabaseTypeName.ColumnTypeDatabaseTypeName col=3 ",
            "HasNextResultSet return true because m_nFakeState is not turnedOff",
            "HasNextResultSet return false for parcel PCLENDREQUEST",
            "< leave RowsNextResultSet.NextResultSet ", "> enter consumeCurrentResultSet ",
            "> enter ActivityCount ", "> enter Rows.Close "}) {
        EXPECT_THAT(sLog, HasSubstr(sLine));
      }
    }
  }
}

// A later statement whose bundle is only its status, directly followed by the end of the request
// (an INSERT after a SELECT, say): next result reaches it once, Next then gives end of data, and
// the next result after it ends the loop instead of reading the same status again.
TEST_F(CursorTest, NextResultSetEndsAfterABareStatusBundle) {
  // The second statement is just success(4, 2, 2), with neither description nor end of statement
  // before the end of the request.
  open(script({RECV_START, reply({success(1, 1, 1), parcel(PCLDATAINFO, "000101f10004"),
                                  parcel(PCLRECORD, "0000000007"), R"({"flavor": 11})",
                                  success(4, 2, 2), R"({"flavor": 12})"})}));
  auto rows = query("SELECT a FROM t; INSERT INTO u SELECT * FROM v");
  ASSERT_NE(rows, nullptr);
  std::vector<Value> aRow(1);
  ASSERT_FALSE(rows->Next(aRow));
  ASSERT_FALSE(rows->NextResultSet());
  // The 4 proves that the move reached the second statement: the first one's count is 1.
  EXPECT_EQ(rows->ActivityCount().uActivityCount, 4u);
  EXPECT_TRUE(rows->Next(aRow).Is(ErrorKind::EndOfData));
  EXPECT_FALSE(rows->HasNextResultSet());
  // The limit of 3 keeps the test from hanging if the cursor reported the same status over and
  // over.
  int nMore = 0;
  while (!rows->NextResultSet() && nMore < 3) ++nMore;
  EXPECT_EQ(nMore, 0) << "a next-result loop ends after statement 2";
  EXPECT_FALSE(rows->Close());
  EXPECT_EQ(finish().size(), 1u);
}

// Close without traffic: what it leaves open, and when it sends nothing. (The spool release
// under the request number is shown with the request tests.)
TEST(CursorCloseTest, CloseRulesWithoutASpoolRelease) {
  setRequestServices(&kelvorinRequestServices());
  // fParams changes the parameters before the connection is made, fRows the rows just before
  // Close. bClosedAfter stands for two answers: whether the rows are closed and whether their
  // handle is gone.
  struct Case {
    const char* sName;
    std::function<void(ConParams&)> fParams;
    std::function<void(KelvorinRows&)> fRows;
    bool bClosedAfter;
  };
  // The partition is in lower case here and in upper case in the console tests, and must count as
  // the console either way. In the last case Close succeeds but leaves the rows open, with their
  // handle still on file.
  const std::vector<Case> aCases = {
      {"console partition", [](ConParams& p) { p.M_sPartition = "zrqcons"; }, [](KelvorinRows&) {},
       true},
      {"spool released by the bridge", [](ConParams&) {},
       [](KelvorinRows& r) { r.AvoidFreeingSpool(); }, true},
      {"export control statement still in use", [](ConParams& p) { p.M_uConnectFunction = 1; },
       [](KelvorinRows& r) { r.m_byLOBSelect = 'S'; }, false},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.sName);
    ConParams params;
    c.fParams(params);
    kelvorinConnection con(params);  // no socket: any traffic would fail
    auto rows = std::make_shared<KelvorinRows>(std::make_shared<kelvorinStatement>(&con, "x"), true);
    // There is no request text to carry a handle, so it is set and filed by hand.
    rows->m_uRowsHandle = 5150;
    fileRowsHandle(rows);
    c.fRows(*rows);
    EXPECT_FALSE(rows->Close());
    EXPECT_EQ(rows->IsClosed(), c.bClosedAfter);
    EXPECT_FALSE(rows->Close());
    EXPECT_EQ(KelvorinRowsFromHandle(0, 5150) == nullptr, c.bClosedAfter);
    // Rows that stayed open are still on file under 5150; this takes them out before they go out
    // of scope.
    removeRowsHandle(*rows);
  }
  // With the spool still held, the release is tried once: its failure is reported, the rows are
  // closed all the same, and a second Close does nothing.
  kelvorinConnection con{ConParams()};
  KelvorinRows rows(std::make_shared<kelvorinStatement>(&con, "x"), true);
  // True means that an error came back: releasing the spool needs traffic, and this connection has
  // no socket.
  EXPECT_TRUE(rows.Close());
  EXPECT_TRUE(rows.IsClosed());
  EXPECT_FALSE(rows.Close());
}

TEST(CursorQuestionsTest, ActivityNamesAndEmptyRequests) {
  // Besides known types, the list tries 0, two gaps at 72 and 212, and numbers past 250, which
  // must give "unknown". The blank at the end of "Grant Map " is part of the expected name.
  const std::vector<std::pair<std::uint16_t, std::string_view>> aNames = {
      {1, "Select"}, {74, "Begin Rapidpull"}, {234, "Grant Map "}, {250, "Execute Function"},
      {0, "unknown"}, {72, "unknown"}, {212, "unknown"}, {251, "unknown"}, {300, "unknown"}};
  for (const auto& [uType, sName] : aNames) EXPECT_EQ(activityName(uType), sName) << uType;

  ConParams params;
  params.M_bPOSIXlt = true;
  kelvorinConnection con(params);
  // The empty text is what makes the calls below answer without a request; the type and count are
  // filled in directly, as a response would have set them.
  KelvorinRows rows(std::make_shared<kelvorinStatement>(&con, ""), true);
  rows.m_uActivityType = 2;
  rows.m_uActivityCount = 12;
  auto a = rows.ActivityCount();
  EXPECT_EQ(a.uActivityCount, 12u);
  EXPECT_EQ(a.uActivityType, 2u);
  EXPECT_EQ(a.sActivityName, "Insert");
  EXPECT_TRUE(rows.ResultPOSIXlt());
  // Nothing was sent for an empty request text: no result follows and no row is there.
  EXPECT_FALSE(rows.HasNextResultSet());
  std::vector<Value> aRow(1);
  EXPECT_TRUE(rows.Next(aRow).Is(ErrorKind::EndOfData));
  // A translated-only request shows its one text column.
  rows.m_bNoExecute = true;
  // These three fields together put the cursor before a single made-up row, whose value is
  // m_sNativeSQL. Next delivers it once and then gives end of data again.
  rows.m_nFakeState = 1;
  rows.m_sNativeSQL = "SELECT 1";
  EXPECT_THAT(rows.Columns(), ElementsAre("NativeSQL"));
  EXPECT_EQ(rows.ColumnTypeDatabaseTypeName(0), "VARCHAR");
  EXPECT_FALSE(rows.HasNextResultSet());
  ASSERT_FALSE(rows.Next(aRow));
  EXPECT_EQ(*aRow[0].TextIf(), "SELECT 1");
  EXPECT_TRUE(rows.Next(aRow).Is(ErrorKind::EndOfData));
}

// Faults in the response become the entry points' driver errors, and rows that failed to step
// can still be closed.
TEST_F(CursorTest, MalformedRowsAndParcelsFailWithTheEntryPrefixes) {
  struct Case {
    const char* sName;
    // Placed between the description and the end markers, where the row belongs.
    std::string sParcels;
    const char* sNextText;
  };
  // The described integer needs 4 bytes after the NULL byte, but "0001" leaves only one. The
  // second case puts a success parcel where a row should be.
  const std::vector<Case> aCases = {
      {"row shorter than its fields", parcel(PCLRECORD, "0001"), "Cannot read row from the database"},
      {"unexpected parcel", parcel(PCLSUCCESS, "00"), "unexpected data parcel"},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.sName);
    open(script({RECV_START, reply({success(1, 1), parcel(PCLDATAINFO, "000101f10004"),
                                    c.sParcels, DONE})}));
    // The query itself succeeds, since its success and description are sound; the fault comes to
    // light at Next.
    auto rows = query("SELECT a FROM t");
    ASSERT_NE(rows, nullptr);
    std::vector<Value> aRow(1);
    platform::Error err = rows->Next(aRow);
    EXPECT_THAT(err.Text(), HasSubstr(c.sNextText));
    EXPECT_FALSE(rows->Close());
    finish();
  }
  // Too few destinations for the row's columns.
  open(script({RECV_START, reply({success(1, 1), parcel(PCLDATAINFO, "000201f1000401f10004"),
                                  parcel(PCLRECORD, "000100000002000000"), DONE})}));
  auto rows = query("SELECT a, b FROM t");
  ASSERT_NE(rows, nullptr);
  // The description announces two columns, so one destination is too few, and Next must fail
  // rather than write past the vector.
  std::vector<Value> aRow(1);
  EXPECT_THAT(rows->Next(aRow).Text(), HasSubstr("Cannot read row from the database"));
  finish();
}

// The HELP SESSION row read through the cursor, and the facts read from such rows.
TEST_F(CursorTest, HelpSessionRowAndItsQueryBands) {
  constexpr int COLUMNS = 125;
  // The column count in hex, 125, which has to agree with COLUMNS.
  std::string sInfo = "007d";
  for (int i = 0; i < COLUMNS; ++i) sInfo += "01c10040";
  const std::string sBand = "=S> a=1; =T> b=2;";
  std::string sFields;
  // One NULL bit per column, rounded up to whole bytes: (125 - 1) / 8 + 1 = 16.
  std::vector<std::uint8_t> abyBits((COLUMNS - 1) / 8 + 1, 0);
  for (int i = 0; i < COLUMNS; ++i) {
    // Only columns 43 and 124 hold a value, counted from 0. The query bands and the pass-through
    // flag are read from these positions.
    if (i == 43) {
      // The length's high byte is fixed at 00, so the band must stay under 256 bytes. This one has
      // 17, giving 0011.
      sFields += "00" + kvtest::toHex(std::vector<std::uint8_t>{static_cast<std::uint8_t>(sBand.size())}) +
                 kvtest::toHex(std::vector<std::uint8_t>(sBand.begin(), sBand.end()));
    } else if (i == 124) {
      sFields += "0003" + kvtest::toHex(std::vector<std::uint8_t>{' ', 's', ' '});
    } else {
      // Bits run from the high end of each byte: column 10 is bit 0x20 of byte 1. A NULL column
      // still takes up its two length bytes in the row.
      abyBits[static_cast<std::size_t>(i / 8)] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
      sFields += "0000";
    }
  }
  kelvorinConnection& con =
      open(script({RECV_START, reply({success(1, 50), parcel(PCLDATAINFO, sInfo),
                                      parcel(PCLRECORD, kvtest::toHex(abyBits) + sFields), DONE})}));
  auto row = executeHelpSession(con, platform::Context::Background());
  ASSERT_TRUE(row.ok()) << row.err().Text();
  ASSERT_EQ(row->size(), static_cast<std::size_t>(COLUMNS));
  // The text after =T> comes first and the text after =S> second, whatever their order in the
  // band; the third entry stays empty.
  EXPECT_THAT(getQueryBandFromHelpSessionResult(*row), ElementsAre("b=2;", "a=1;", ""));
  EXPECT_TRUE(getUnicodePassThroughFromHelpSessionResult(*row));
  auto msgs = finish();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_THAT(msgs[0]["start"]["text"].get<std::string>(), HasSubstr("HELP SESSION"));

  // Builds a row of NULLs with one value at index i. An index beyond the row drops the value,
  // which gives a row too short to have that column.
  auto rowWith = [](std::size_t nValues, std::size_t i, Value v) {
    std::vector<Value> a(nValues);
    if (i < nValues) a[i] = std::move(v);
    return a;
  };
  struct BandCase {
    std::vector<Value> aRow;
    std::vector<std::string> asBands;
  };
  // Blanks around a band are cut off, and a missing marker leaves its entry empty. NULL, or a row
  // of 40 columns that has no column 43, gives three empty strings and no error.
  const std::vector<BandCase> aBands = {
      {rowWith(44, 43, Value::Text("=S> a=1; =T> b=2;")), {"b=2;", "a=1;", ""}},
      {rowWith(44, 43, Value::Text("=T> b=2; =S> a=1;")), {"b=2;", "a=1;", ""}},
      {rowWith(44, 43, Value::Text("=T>   x ")), {"x", "", ""}},
      {rowWith(44, 43, Value::Text("=S> only;")), {"", "only;", ""}},
      {rowWith(44, 43, Value::Text("no markers")), {"", "", ""}},
      {rowWith(44, 43, Value()), {"", "", ""}},
      {rowWith(40, 43, Value::Text("=T> x")), {"", "", ""}},
  };
  for (const BandCase& c : aBands) EXPECT_EQ(getQueryBandFromHelpSessionResult(c.aRow), c.asBands);
  // Blanks and case do not matter, so " s " counts as set while "Y" does not. In the last check
  // the row ends before column 124, so the flag reads as off.
  EXPECT_TRUE(getUnicodePassThroughFromHelpSessionResult(rowWith(125, 124, Value::Text(" s "))));
  EXPECT_FALSE(getUnicodePassThroughFromHelpSessionResult(rowWith(125, 124, Value::Text("Y"))));
  EXPECT_FALSE(getUnicodePassThroughFromHelpSessionResult(rowWith(124, 124, Value::Text("S"))));
}

// The console partition: at the end of a statement the cursor asks for the console's next bundle
// with a blank request; more output there is read on, a prompt ends the result and turns prompt
// mode on, so that the next request is sent as the prompt's answer. A failure ends prompt mode.
TEST_F(CursorTest, ConsolePromptCycle) {
  auto line = [](const std::string& s) {
    std::vector<std::uint8_t> aby{static_cast<std::uint8_t>(s.size() >> 8),
                                  static_cast<std::uint8_t>(s.size())};
    aby.insert(aby.end(), s.begin(), s.end());
    return parcel(PCLRECORD, kvtest::toHex(aby));
  };
  const std::string sPrompt =
      parcel(PCLPROMPT, kvtest::toHex(std::vector<std::uint8_t>{'o', 'k', '?'}));
  // The same kind of message as any Start; the label only makes the script readable. That its text
  // is blank is checked on the received parcels at the end.
  const std::string RECV_BLANK = R"({"recv": {"label": "blank", "expect": {"kind": "Start"}}})";
  ConParams params;
  params.M_sPartition = "ZRQCONS";
  // The first query uses three replies: two with lines and one with the prompt that stops it. The
  // answer then uses the last two, and its failure arrives only on the blank request after "done".
  kelvorinConnection& con = open(
      script({RECV_START, reply({success(0, 1), line("line 1"), line("line 2"), DONE}),
              RECV_BLANK, reply({success(0, 1), line("line 3"), DONE}),
              RECV_BLANK, reply({success(0, 1), sPrompt, DONE}),
              RECV_START, reply({success(0, 1), line("done"), DONE}),
              RECV_BLANK,
              reply({R"({"failure": {"code": 3110, "text": "The transaction was aborted."}})"})}),
      params);
  // Returns whatever ended the reading, end of data included. Lines read before an error stay in
  // asLines, so a test can check both.
  auto readAll = [](KelvorinRows& rows, std::vector<std::string>& asLines) {
    std::vector<Value> aRow(1);
    for (;;) {
      platform::Error err = rows.Next(aRow);
      if (err) return err;
      asLines.push_back(aRow[0].TextIf() ? *aRow[0].TextIf() : "<not a text>");
    }
  };
  auto rows = query("SHOW THINGS");
  ASSERT_NE(rows, nullptr);
  std::vector<std::string> asLines;
  // The lines of two bundles come out as one result, with no break where the blank request went
  // out.
  EXPECT_TRUE(readAll(*rows, asLines).Is(ErrorKind::EndOfData));
  EXPECT_THAT(asLines, ElementsAre("line 1", "line 2", "line 3"));
  EXPECT_TRUE(con.m_bPromptMode);
  // End of data stays, without traffic.
  std::vector<Value> aRow(1);
  EXPECT_TRUE(rows->Next(aRow).Is(ErrorKind::EndOfData));
  EXPECT_FALSE(rows->Close());

  // Prompt mode is on now, so this text is not run as a request but goes out as data.
  auto answer = query("y");
  ASSERT_NE(answer, nullptr);
  asLines.clear();
  platform::Error err = readAll(*answer, asLines);
  EXPECT_THAT(asLines, ElementsAre("done"));
  // The line before the failure was still delivered; the error comes from the Next after it.
  EXPECT_THAT(err.Text(), HasSubstr("[Error 3110] The transaction was aborted."));
  EXPECT_FALSE(con.m_bPromptMode);

  auto msgs = finish();
  auto parcelsOf = [](const Json& msg) {
    std::vector<std::pair<int, std::string>> a;
    for (const Json& p : msg["parcels"]) a.emplace_back(p["flavor"], p["body_hex"]);
    return a;
  };
  using P = std::vector<std::pair<int, std::string>>;
  // Two queries and three blank requests. End of data read a second time, and both cursors' ends,
  // added none.
  ASSERT_EQ(msgs.size(), 5u);
  EXPECT_EQ(parcelsOf(msgs[0]), (P{{PCLREQUEST, "53484f57205448494e4753"}, {PCLRESP, "fe50"}}));
  // Outside prompt mode the blank request is a single blank as request text, with no data parcel.
  EXPECT_EQ(parcelsOf(msgs[1]), (P{{PCLREQUEST, "20"}, {PCLRESP, "fe50"}}));
  EXPECT_EQ(parcelsOf(msgs[2]), (P{{PCLREQUEST, "20"}, {PCLRESP, "fe50"}}));
  // In prompt mode the request text is a blank and the answer travels as data: length 0001, then
  // 79 for the letter y.
  EXPECT_EQ(parcelsOf(msgs[3]), (P{{PCLREQUEST, "20"}, {PCLDATA, "000179"}, {PCLRESP, "fe50"}}));
  // The blank request after "done" was still made in prompt mode, so its blank goes out as data
  // too: length 1, then 20.
  EXPECT_EQ(parcelsOf(msgs[4]), (P{{PCLREQUEST, "20"}, {PCLDATA, "000120"}, {PCLRESP, "fe50"}}));
}

// A console bundle whose statement is of a message type is read as message lines while the
// cursor fetches the next bundle. Rows fetched for a host keep their fields rather than values;
// the message lines are read as values all the same.
TEST_F(CursorTest, ConsoleMessageLinesWhileFieldRowsAreOn) {
  // Length, high byte first, then the text. The message lines use the same form as ordinary
  // output; it is the statement's activity type, 6 instead of 1, that sets them apart.
  auto line = [](const std::string& s) {
    std::vector<std::uint8_t> aby{static_cast<std::uint8_t>(s.size() >> 8), static_cast<std::uint8_t>(s.size())};
    aby.insert(aby.end(), s.begin(), s.end());
    return parcel(PCLRECORD, kvtest::toHex(aby));
  };
  const std::string RECV_BLANK = R"({"recv": {"label": "blank", "expect": {"kind": "Start"}}})";
  for (bool bFieldRows : {false, true}) {
    SCOPED_TRACE(bFieldRows ? "field rows" : "values");
    ConParams params;
    params.M_sPartition = "ZRQCONS";
    params.M_bKelvorinValues = true;
    // The message statement ends the request: nothing after it replaces the lines it left.
    open(script({RECV_START, reply({success(0, 1), line("line 1"), DONE}), RECV_BLANK,
                 reply({success(0, 6), line("Table has been created."), line("Second line."), R"({"flavor": 12})"})}),
         params);
    auto rows = query("SHOW THINGS");
    ASSERT_NE(rows, nullptr);
    // Switched on before the first Next, so the blank request that Next sends later runs with
    // field rows on.
    rows->SetFieldRows(bFieldRows);
    std::vector<Value> aRow(1);
    int nRows = 0;
    platform::Error err;
    while (!(err = rows->Next(aRow))) ++nRows;
    EXPECT_TRUE(err.Is(ErrorKind::EndOfData)) << err.Text();
    EXPECT_EQ(nRows, 1);
    EXPECT_THAT(rows->m_sWarningMsg, HasSubstr("Table has been created.\nSecond line."));
    EXPECT_FALSE(rows->Close());
    finish();
  }
}

}  // namespace
}  // namespace kelvorinsql
