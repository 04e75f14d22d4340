#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "requests/KelvorinRows.h"
#include "requests/KelvorinStatement.h"
#include "requests/ServerSession.h"

namespace kelvorinsql {
namespace {

using kvtest::Json;
using kvtest::ProtocolServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using platform::sql::List;
using platform::sql::NamedValue;
using platform::sql::Value;

constexpr const char* INSERT = "INSERT INTO t (a, b) VALUES (?, ?)";

std::shared_ptr<config> batchServer() {
  auto c = kvtest::serverLimits();
  c->M_uStatementIndependenceSupport = 1;
  return c;
}

// nRows rows (integer i from 1, a text of nText bytes).
std::vector<NamedValue> batchOfRows(std::size_t nRows, std::size_t nText = 10) {
  List aRows;
  aRows.reserve(nRows);
  for (std::size_t i = 1; i <= nRows; ++i) {
    aRows.push_back(Value::List({Value::Int32(static_cast<std::int32_t>(i)), Value::Text(std::string(nText, 'a'))}));
  }
  std::vector<NamedValue> a(1);
  a[0].value = Value::List(std::move(aRows));
  return a;
}

std::string batchScenario(const Json& jArgs) { return kvtest::requestPeerScenario("batch", jArgs); }

class BatchTest : public kvtest::ServerSessionTest {
 protected:
  kelvorinConnection& open(const std::string& sScenario, ConParams params = ConParams()) {
    return ServerSessionTest::open(sScenario, std::move(params), batchServer());
  }

  // The segments the server read, in order.
  std::vector<Json> finish() {
    closeAndCheck();
    return m_server->Events("batch_segment");
  }

  // The stored row texts, read the way an application reads them.
  std::vector<std::string> storedErrors(std::string_view sSQL) {
    std::vector<NamedValue> aNone;
    auto rows = m_con->QueryContext(platform::Context::Background(),
                                    "{fn kelvorin_nativesql}{fn kelvorin_get_errors}" + std::string(sSQL), aNone);
    EXPECT_TRUE(rows.ok());
    auto p = std::dynamic_pointer_cast<KelvorinRows>(*rows);
    std::vector<std::string> as;
    std::string s = p->m_sNativeSQL;
    (*rows)->Close();
    auto it = m_con->m_mapRequestToErrors.find(std::string(sSQL));
    if (it != m_con->m_mapRequestToErrors.end()) as = it->second;
    // The escape function shows the same texts, one after the other.
    if (!as.empty()) {
      EXPECT_THAT(s, HasSubstr(as.front().substr(0, as.front().find('\n'))));
      EXPECT_THAT(s, HasSubstr(as.back().substr(0, as.back().find('\n'))));
    }
    return as;
  }
};

// Segments follow the size limit; each is one Start request with one data parcel per row, the
// parameters described once, and statement independence asked for; the rows arrive as bound.
TEST_F(BatchTest, SegmentsCarryTheRowsWithOneDescription) {
  ConParams params;
  params.M_uMaxMessageBodySize = 300;  // rows of 4 + 100 bytes: two per segment
  open(batchScenario({{"messages", 3}}), params);
  auto a = batchOfRows(5, 100);
  (*(*a[0].value.ListIf())[3].ListIf())[1] = Value::Null();
  EXPECT_FALSE(exec(INSERT, std::move(a)));
  auto segments = finish();
  ASSERT_EQ(segments.size(), 3u);
  const int anFirst[] = {1, 3, 5}, anRows[] = {2, 2, 1};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(segments[i]["first_row"], anFirst[i]);
    EXPECT_EQ(segments[i]["rows"], anRows[i]);
    EXPECT_EQ(segments[i]["text"], INSERT);
    EXPECT_EQ(segments[i]["data_info"], Json::parse(R"([{"type": 497, "length": 4}, {"type": 449, "length": 100}])"));
    // Byte 14 of the options asks for statement independence.
    EXPECT_EQ(segments[i]["options_hex"].get<std::string>().substr(28, 2), "59");
  }
  EXPECT_EQ(segments[1]["values"], Json::parse(R"([[3, ")" + std::string(100, 'a') + R"("], [4, null]])"));
  // No row failed: an empty list is stored.
  EXPECT_THAT(m_con->m_mapRequestToErrors.at(INSERT), IsEmpty());
}

// Segment 2 of 3 holds a row that the server rejects (rows 3 and 4 are segment 2). Which rows
// the failure takes with it depends on the transaction mode.
TEST_F(BatchTest, AFailedSegmentUnderEachTransactionMode) {
  struct Case {
    const char* sName;
    bool bAutoCommit;
    const char* sTMode;
    int nMessages;           // requests the server reads (BT included)
    std::size_t nSegments;   // segments sent
    const char* sRange;      // rows of the 528 error
    std::vector<int> anNotExecuted;  // rows stored as 529
  };
  const Case aCases[] = {
      {"auto-commit", true, "KELV", 3, 3, "rows 3 through 4 of a batch request", {3}},
      {"ANSI without auto-commit", false, "ANSI", 3, 3, "rows 3 through 4 of a batch request", {3}},
      {"KELV without auto-commit", false, "KELV", 3, 2, "rows 1 through 5 of a batch request", {1, 2, 3, 5}},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.sName);
    ConParams params;
    params.M_uMaxMessageBodySize = 40;  // rows of 4 + 10 bytes: two per segment
    params.M_sTMode = c.sTMode;
    kelvorinConnection& con =
        open(batchScenario({{"messages", c.nMessages}, {"reject", Json::parse(R"([[4, 2801, "Duplicate row"]])")}}),
             params);
    con.m_bAutoCommit = c.bAutoCommit;
    platform::Error err = exec(INSERT, batchOfRows(5));
    ASSERT_TRUE(err);
    EXPECT_EQ(con.getErrorCode(err), 528);
    EXPECT_THAT(err.Text(), HasSubstr(std::string("A failure occurred while executing ") + c.sRange +
                                      ". Details of the failure can be found in the error string that "
                                      "is accessible using the escape functions "
                                      "{fn kelvorin_nativesql}{fn kelvorin_get_errors}."));
    // The segment's own failure is the cause.
    EXPECT_THAT(err.Text(), HasSubstr("Caused by "));
    auto asStored = storedErrors(INSERT);
    ASSERT_EQ(asStored.size(), c.anNotExecuted.size() + 1);
    std::size_t iNext = 0;
    const std::string sCount = std::to_string(asStored.size());
    for (int n = 1; n <= 5; ++n) {
      const std::string sRow = std::to_string(n);
      if (n == 4) {
        EXPECT_THAT(asStored[iNext++],
                    HasSubstr("[Kelvorin Database] [Error 2801] Batch request failed to execute " + sCount +
                              " of 5 batched statements. Batched statement 4 failed to execute because "
                              "of Kelvorin Database error 2801, Duplicate row"));
      } else if (std::find(c.anNotExecuted.begin(), c.anNotExecuted.end(), n) != c.anNotExecuted.end()) {
        EXPECT_THAT(asStored[iNext++],
                    HasSubstr("[Error 529] Batch request failed to execute " + sCount + " of 5 batched "
                              "statements. Batched statement " + sRow + " failed to execute because of "
                              "Kelvorin SQL Driver error 529, An failure occurred while executing a batch "
                              "request. The statement " + sRow + " was not executed."));
      }
    }
    auto segments = finish();
    EXPECT_EQ(segments.size(), c.nSegments);
    const auto tx = m_server->Events("tx");
    EXPECT_EQ(tx.size(), std::string(c.sTMode) == "KELV" && !c.bAutoCommit ? 1u : 0u);
  }
}

// A segment whose response files row errors under a successful statement status: the batch
// fails for those rows alone (528), their texts are stored, and the other rows count as executed.
TEST_F(BatchTest, RowErrorsUnderASuccessfulStatus) {
  ConParams params;
  params.M_uMaxMessageBodySize = 40;  // two rows per segment
  kelvorinConnection& con = open(
      batchScenario({{"messages", 3},
                     {"mode", "success"},
                     {"reject", Json::parse(R"([[3, 2801, "Duplicate row"], [4, 2802, "Also bad"]])")}}),
      params);
  con.m_bAutoCommit = true;
  platform::Error err = exec(INSERT, batchOfRows(5));
  ASSERT_TRUE(err) << "a row error is not a success";
  EXPECT_EQ(con.getErrorCode(err), 528);
  EXPECT_THAT(err.Text(), HasSubstr("executing rows 3 through 4 of a batch request"));
  auto asStored = storedErrors(INSERT);
  ASSERT_EQ(asStored.size(), 2u);
  EXPECT_THAT(asStored[0], HasSubstr("[Error 2801] Batch request failed to execute 2 of 5 batched statements. "
                                     "Batched statement 3 failed to execute because of Kelvorin Database "
                                     "error 2801, Duplicate row"));
  EXPECT_THAT(asStored[1], HasSubstr("Batched statement 4 failed to execute because of Kelvorin Database "
                                     "error 2802, Also bad"));
  EXPECT_EQ(finish().size(), 3u);
}

// A whole segment that fails without naming a row: all its rows are stored as not executed, and
// a second failed segment's error is the one returned.
TEST_F(BatchTest, FailedSegmentsWithoutRowErrors) {
  ConParams params;
  params.M_uMaxMessageBodySize = 40;
  open(batchScenario({{"messages", 3}, {"fail_segments", {1, 3}}}), params);
  platform::Error err = exec(INSERT, batchOfRows(5));
  EXPECT_THAT(err.Text(), HasSubstr("executing rows 5 through 5 of a batch request"));
  EXPECT_THAT(err.Text(), HasSubstr("[Error 2801] Duplicate unique prime key error"));
  auto asStored = storedErrors(INSERT);
  ASSERT_EQ(asStored.size(), 3u);
  // The Failure parcel names statement 1 of its segment: rows 1 and 5.
  EXPECT_THAT(asStored[0], HasSubstr("Batched statement 1 failed to execute because of Kelvorin Database error 2801"));
  EXPECT_THAT(asStored[1], HasSubstr("Batched statement 2 failed to execute because of Kelvorin SQL Driver error 529"));
  EXPECT_THAT(asStored[2], HasSubstr("Batched statement 5 failed to execute because of Kelvorin Database error 2801"));
  EXPECT_EQ(finish().size(), 3u);
}

// Cancelled while segment 2 of 3 runs: the server answers the abort, segment 3 is not sent, and
// the error names the rows that were not executed, caused by the cancellation (530).
TEST_F(BatchTest, CancelWhileASegmentRuns) {
  struct Case {
    const char* sName;
    const char* sAbortAnswer;
    const char* sRange;
  };
  const Case aCases[] = {
      {"segment 2 still succeeds", "success", "rows 5 through 5 of a batch request"},
      {"segment 2 is aborted", "failure", "rows 3 through 5 of a batch request"},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.sName);
    ConParams params;
    params.M_uMaxMessageBodySize = 40;
    kelvorinConnection& con = open(batchScenario({{"messages", 2},
                                                  {"gate_segments", {2}},
                                                  {"expect_abort", true},
                                                  {"abort_answer", c.sAbortAnswer}}),
                                   params);
    auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
    std::thread canceller = cancelAtGate(cancel);
    platform::Error err = exec(INSERT, batchOfRows(5), ctx);
    canceller.join();
    EXPECT_EQ(con.getErrorCode(err), 528);
    EXPECT_THAT(err.Text(), HasSubstr(c.sRange));
    EXPECT_THAT(err.Text(), HasSubstr("[Error 530]"));
    EXPECT_EQ(finish().size(), 2u);
    EXPECT_EQ(m_server->Events("abort").size(), 1u);
  }
}

// More than 65535 rows: a row's error is filed under its own number, not under the number
// 65536 below it. Just past 16 bits is enough, and keeps the failed last segment short.
TEST_F(BatchTest, RowNumbersBeyondSixteenBits) {
  constexpr std::size_t ROWS = 65540;
  open(batchScenario({{"messages", 5}, {"reject", Json::array({Json::array({ROWS, 2801, "Duplicate row"})})}}));
  platform::Error err = exec(INSERT, batchOfRows(ROWS, 1));
  EXPECT_THAT(err.Text(), HasSubstr("executing rows 65533 through 65540 of a batch request"));
  auto asStored = storedErrors(INSERT);
  ASSERT_EQ(asStored.size(), ROWS - 65533u + 1u);
  EXPECT_THAT(asStored.back(), HasSubstr("Batched statement 65540 failed to execute because of Kelvorin Database error 2801"));
  EXPECT_THAT(asStored.front(), HasSubstr("Batched statement 65533 failed to execute because of Kelvorin SQL Driver error 529"));
  auto segments = finish();
  ASSERT_EQ(segments.size(), 5u);
  EXPECT_EQ(segments[4]["first_row"], 65533);
  EXPECT_EQ(segments[4]["rows"], ROWS - 65532);
}

// A long first row among short ones (first rows of 320 KB and 1.6 MB): the segment's buffer
// follows the rows it holds, so the batch runs in memory near its size rather than failing to
// get gigabytes.
TEST_F(BatchTest, ALongFirstRowAmongShortRows) {
  for (const std::size_t nColumns : {std::size_t{10}, std::size_t{50}}) {
    SCOPED_TRACE(nColumns);
    List aRows(1, Value::List(List(nColumns, Value::Text(std::string(32000, 'a')))));
    aRows.resize(16383, Value::List(List(nColumns, Value::Text(""))));
    std::vector<NamedValue> a(1);
    a[0].value = Value::List(std::move(aRows));
    open(batchScenario({{"messages", 1}}));
    platform::Error err = exec("INSERT INTO t VALUES (?)", std::move(a));
    EXPECT_FALSE(err) << err.Text();
    auto segments = finish();
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0]["rows"], 16383);
  }
}

// A bulk load that fell back to a batch still reports the rows that failed.
TEST_F(BatchTest, FallbackFromABulkLoadReportsItsFailure) {
  kelvorinConnection con{ConParams()};
  con.m_config = batchServer();
  auto stmt = std::make_shared<kelvorinStatement>(&con, INSERT);
  KelvorinRows rows(stmt, false);
  rows.m_bTryRapidstow = true;
  platform::Error err = rows.generateBatchErrors(2, 3, platform::Error::New("segment failed"));
  EXPECT_EQ(con.getErrorCode(err), 528);
  EXPECT_EQ(rows.m_batchStatementErrorMap.size(), 2u);
}

}  // namespace
}  // namespace kelvorinsql
