// Rows of a CSV file (kelvorin_read_csv) inserted segment by segment against the test server's
// batch peer: how segments are cut and sent, and the chain of errors the caller gets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "requests/ServerSession.h"

namespace kelvorinsql {
namespace {

using kvtest::Json;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace fs = std::filesystem;

constexpr const char* INSERT = "INSERT INTO t (id, name) VALUES (?, ?)";

// Ten records of 5 bytes of values each; record 4 holds a bare quote and record 8 one field only.
// With a segment limit of 20 bytes (the header's 6 bytes count in the first segment) the file is
// read as records 1-2, 3-7 (4 and 8 failing to parse) and 9-10.
const char* const FILE_WITH_BAD_RECORDS =
    "id,name\n1,aaaa\n2,bbbb\n3,cccc\n4,d\"dd\n5,eeee\n6,ffff\n7,gggg\n8\n9,iiii\n10,jjj\n";

class CsvImportTest : public kvtest::ServerSessionTest {
 protected:
  void SetUp() override {
    ServerSessionTest::SetUp();
    std::string sTemplate = (fs::temp_directory_path() / "kvimportXXXXXX").string();
    ASSERT_NE(mkdtemp(sTemplate.data()), nullptr);
    m_dir = sTemplate;
  }
  void TearDown() override { fs::remove_all(m_dir); }

  std::string writeFile(const std::string& sName, const std::string& sContent) {
    std::string sPath = (m_dir / sName).string();
    std::ofstream(sPath, std::ios::binary) << sContent;
    return sPath;
  }

  kelvorinConnection& openBatchPeer(const Json& jArgs, bool bAutoCommit = true,
                                    const char* pcTMode = "DEFAULT") {
    ConParams params;
    params.M_uMaxMessageBodySize = 20;
    params.M_sTMode = pcTMode;
    kelvorinConnection& con = open(kvtest::requestPeerScenario("batch", jArgs), params);
    con.m_bAutoCommit = bAutoCommit;
    return con;
  }

  static std::string importSQL(const std::string& sPath) {
    return "{fn kelvorin_read_csv(" + sPath + ")}" + INSERT;
  }

  // The values of each segment the server read.
  std::vector<Json> segmentValues() {
    std::vector<Json> a;
    for (const Json& j : m_server->Events("batch_segment")) a.push_back(j["values"]);
    return a;
  }

  fs::path m_dir;
};

// The segments carry the records that parsed, as VARCHAR values. With auto-commit a failed
// segment does not stop the import; without it (transaction mode KELV) it ends the whole batch.
// Each segment's trouble is one 528 error naming its rows, caused by the parse errors (record and
// line) or the server's failure, all in one chain.
TEST_F(CsvImportTest, SegmentsParseErrorsAndAFailedSegmentUnderTwoTransactionModes) {
  const std::string sPath = writeFile("bad.csv", FILE_WITH_BAD_RECORDS);
  const Json allSegments = Json::parse(R"([[["1","aaaa"],["2","bbbb"]],
      [["3","cccc"],["5","eeee"],["6","ffff"],["7","gggg"]], [["9","iiii"],["10","jjj"]]])");
  const std::string sParse1 = "parse error in record 4; line 5: bare quote (\") in non-quoted-field";
  const std::string sParse2 =
      "parse error in record 8; line 9: wrong number of fields in record, expected value is 2 "
      "actual value is 1";
  {
    SCOPED_TRACE("auto-commit: the import goes on after the failed segment");
    kelvorinConnection& con = openBatchPeer({{"messages", 3}, {"fail_segments", {3}}});
    platform::Error err = exec(importSQL(sPath));
    ASSERT_TRUE(err);
    EXPECT_EQ(con.getErrorCode(err), 528);
    const std::string& s = err.Text();
    const std::size_t nReading = s.find(
        "A failure occurred while reading rows 3 through 7 from a batch file and one or more of "
        "these rows were not inserted. Details of the failures can be found in this error message.");
    const std::size_t nFirstParse = s.find(sParse1);
    const std::size_t nSecondParse = s.find(sParse2);
    const std::size_t nExecuting = s.find(
        "A failure occurred while executing rows 8 through 10 of a batch request and none of "
        "these rows were inserted.");
    const std::size_t nServer = s.find("[Error 2801] Duplicate unique prime key error");
    EXPECT_LT(nReading, nFirstParse) << s;
    EXPECT_LT(nFirstParse, nSecondParse) << s;
    EXPECT_LT(nSecondParse, nExecuting) << s;
    EXPECT_LT(nExecuting, nServer) << s;
    EXPECT_NE(nServer, std::string::npos) << s;
    closeAndCheck();
    EXPECT_EQ(Json(segmentValues()), allSegments);
    const auto segments = m_server->Events("batch_segment");
    ASSERT_EQ(segments.size(), 3u);
    EXPECT_EQ(segments[0]["data_info"], Json::parse(R"([{"type": 449, "length": 1}, {"type": 449, "length": 4}])"));
    // Nothing is stored for kelvorin_get_errors.
    EXPECT_EQ(con.m_mapRequestToErrors.count(INSERT), 0u);
  }
  {
    SCOPED_TRACE("transaction mode KELV without auto-commit: a failed segment ends the import");
    kelvorinConnection& con = openBatchPeer({{"messages", 3}, {"fail_segments", {2}}}, false, "KELV");
    platform::Error err = exec(importSQL(sPath));
    EXPECT_EQ(con.getErrorCode(err), 528);
    const std::string& s = err.Text();
    EXPECT_THAT(s, HasSubstr("A failure occurred while executing rows 3 through 7 and the entire "
                             "batch request failed."));
    EXPECT_LT(s.find("[Error 2801]"), s.find(sParse1)) << s;
    EXPECT_THAT(s, HasSubstr(sParse2));
    EXPECT_THAT(s, Not(HasSubstr("rows 8 through 10")));
    closeAndCheck();
    EXPECT_EQ(m_server->Events("tx").size(), 1u);  // BT
    EXPECT_EQ(Json(segmentValues()), Json::array({allSegments[0], allSegments[1]}));
  }
}

// A file that cannot be opened (542) or read (541, "Read error: ..."), and one without data
// records (541): nothing is sent.
TEST_F(CsvImportTest, FilesThatCannotBeOpenedOrRead) {
  fs::create_directory(m_dir / "folder");
  struct Case {
    std::string sPath;
    std::int64_t nCode;
    std::string sText;
  };
  const std::vector<Case> aCases = {
      {(m_dir / "missing.csv").string(), 542,
       "Escape function KELVORIN_READ_CSV specifies an inaccessible file " + (m_dir / "missing.csv").string()},
      {(m_dir / "folder").string(), 541, "Read error: read " + (m_dir / "folder").string() + ": Is a directory"},
      {writeFile("header.csv", "id,name\n"), 541,
       "Read error: the file " + (m_dir / "header.csv").string() + " contains no records"},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.sPath);
    kelvorinConnection& con = openBatchPeer({{"messages", 0}});
    platform::Error err = exec(importSQL(c.sPath));
    EXPECT_EQ(con.getErrorCode(err), c.nCode);
    EXPECT_THAT(err.Text(), HasSubstr(c.sText));
    closeAndCheck();
    EXPECT_THAT(m_server->Events("batch_segment"), IsEmpty());
  }
}

// A file of 10,000 records that do not parse, and one that does: the good row goes, and the error
// shows the segment's first parse errors in full and counts the rest, so that neither its text
// nor the time to build it grows with the square of the bad records.
TEST_F(CsvImportTest, ManyBadRecordsGiveABoundedError) {
  constexpr int BAD = 10000;
  std::string sContent = "id,name\n";
  for (int i = 0; i < BAD; ++i) sContent += "1,a\"b\n";
  sContent += "2,ok\n";
  const std::string sPath = writeFile("bad.csv", sContent);
  kelvorinConnection& con = openBatchPeer({{"messages", 1}});
  // Finishing at all is the point; the bound only keeps a regression from hanging the suite.
  auto request = std::async(std::launch::async, [&] { return exec(importSQL(sPath)); });
  ASSERT_EQ(request.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  const platform::Error err = request.get();
  EXPECT_EQ(con.getErrorCode(err), 528);
  const std::string sText = err.Text();
  ASSERT_LT(sText.size(), 8000u);
  EXPECT_THAT(sText, HasSubstr("A failure occurred while reading rows 1 through 10001 from a batch file"));
  EXPECT_THAT(sText, HasSubstr("parse error in record 1; line 2: bare quote (\") in non-quoted-field"));
  EXPECT_THAT(sText, HasSubstr("parse error in record 10; line 11: bare quote"));
  EXPECT_THAT(sText, Not(HasSubstr("parse error in record 11;")));
  EXPECT_THAT(sText, HasSubstr("9990 more records of the segment could not be parsed and were skipped"));
  closeAndCheck();
  EXPECT_EQ(segmentValues(), std::vector<Json>{Json::parse(R"([["2","ok"]])")});
}

// A bad record in every segment: the import goes on to the end, and its error shows the first 10
// failed segments in full, then one line that counts the rest and names their rows. The same file
// thirty times as long gives the same text but for that line: the text is bounded, and each
// segment adds no more than that bound to the work of building it.
TEST_F(CsvImportTest, ABadRecordInEverySegmentGivesABoundedError) {
  // Records of 10 bytes of values under a segment limit of 20 bytes: the header and the first
  // record fill the first segment, two records each of the others; a bad record sits in each
  // segment but the last.
  auto import = [&](int nBlocks) {
    std::string sContent = "idxxx,namex\n";
    for (int i = 0; i < nBlocks; ++i) sContent += "aaaaa,bbbbb\nbad,a\"b\naaaaa,bbbbb\n";
    const std::string sPath = writeFile("bad.csv", sContent);
    kelvorinConnection& con = openBatchPeer({{"messages", nBlocks + 1}});
    const platform::Error err = exec(importSQL(sPath));
    EXPECT_EQ(con.getErrorCode(err), 528);
    closeAndCheck();
    EXPECT_EQ(m_server->Events("batch_segment").size(), static_cast<std::size_t>(nBlocks + 1));
    return err.Text();
  };
  const std::string sShort = import(12);
  const std::string sLong = import(360);
  const std::string sCounted = " more segments of the file, in rows ";
  EXPECT_THAT(sShort, HasSubstr("\nFollowed by 2" + sCounted +
                                "29 through 34, had rows that were not inserted"));
  EXPECT_THAT(sLong, HasSubstr("\nFollowed by 350" + sCounted +
                               "29 through 1078, had rows that were not inserted"));
  auto withoutCount = [&](std::string s) {
    const std::size_t nAt = s.find(sCounted);
    const std::size_t nFrom = s.rfind('\n', nAt);
    if (nAt != std::string::npos && nFrom != std::string::npos) {
      s.erase(nFrom, s.find('\n', nAt) - nFrom);
    }
    return s;
  };
  EXPECT_EQ(withoutCount(sLong), withoutCount(sShort));
  EXPECT_THAT(sLong, HasSubstr("reading rows 26 through 28 from a batch file"));
  EXPECT_THAT(sLong, Not(HasSubstr("reading rows 29 through")));
  EXPECT_LT(sLong.size(), 20000u);
}

// A cancel ends a read that would not end by itself (a FIFO whose writer stays open): the reader
// stops before its next record, nothing is sent, and the request reports 530.
TEST_F(CsvImportTest, CancelEndsALongRead) {
  const std::string sFifo = (m_dir / "endless.csv").string();
  ASSERT_EQ(::mkfifo(sFifo.c_str(), 0600), 0);
  kelvorinConnection& con = openBatchPeer({{"messages", 0}});
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  std::promise<void> requestOver;
  std::thread writer([&sFifo, fCancel = cancel, over = requestOver.get_future()] {
    std::ofstream out(sFifo, std::ios::binary);  // opens once the reader has
    out << "id,name\n1,aaaa\n" << std::flush;
    fCancel();
    out << "2,bbbb\n" << std::flush;
    // Held open while the request runs, so that only the context can end the read; the bound
    // keeps a regression from hanging the suite.
    over.wait_for(std::chrono::seconds(60));
  });
  platform::Error err = exec(importSQL(sFifo), {}, ctx);
  requestOver.set_value();
  writer.join();
  EXPECT_EQ(con.getErrorCode(err), 530) << err.Text();
  closeAndCheck();
  EXPECT_THAT(m_server->Events("batch_segment"), IsEmpty());
}

// Cancelled while the second of three segments runs: the abort is answered, the third segment is
// not sent, and the error names the rows from the interrupted segment on, caused by 530.
TEST_F(CsvImportTest, CancelWhileASegmentRuns) {
  const std::string sPath = writeFile(
      "ok.csv", "id,name\n1,aaaa\n2,bbbb\n3,cccc\n4,dddd\n5,eeee\n6,ffff\n7,gggg\n8,hhhh\n");
  kelvorinConnection& con = openBatchPeer(
      {{"messages", 2}, {"gate_segments", {2}}, {"expect_abort", true}, {"abort_answer", "failure"}});
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  std::thread canceller = cancelAtGate(cancel);
  platform::Error err = exec(importSQL(sPath), {}, ctx);
  canceller.join();
  EXPECT_EQ(con.getErrorCode(err), 528);
  EXPECT_THAT(err.Text(), HasSubstr("A failure occurred while executing rows 3 through 6 and the "
                                    "remaining rows in the batch request failed"));
  EXPECT_THAT(err.Text(), HasSubstr("[Error 530]"));
  closeAndCheck();
  EXPECT_EQ(m_server->Events("batch_segment").size(), 2u);
  EXPECT_EQ(m_server->Events("abort").size(), 1u);
}

}  // namespace
}  // namespace kelvorinsql
