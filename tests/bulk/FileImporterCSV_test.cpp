/*
 * Checks how the CSV importer turns the bytes of a file into rows, NULLs and errors, and how it
 * cuts a file into segments. The tests write small files or use those in the test data directory,
 * then either collect the rows with readAll or call getBatchSegment themselves. Its first argument
 * is a byte limit; its second picks the bulk-load path over the batch path, and the two differ in
 * how they treat bad records and long values. An importer keeps its place in the file between
 * calls, so the order of calls on one object matters. Once records have been read, a call that
 * returns neither rows nor an error marks the end.
 */
#include "bulk/FileImporterCSV.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/bulk/CsvTestUtil.h"

namespace kelvorinsql {
namespace {

using namespace csvtest;

// ---- Reading -----------------------------------------------------------------------------------

TEST_F(CsvTest, CsvSpectrumFilesReadToTheirJson) {
  fs::path dir = fs::path(KV_TEST_DATA_DIR) / "csv-cases";
  std::size_t nFiles = 0;
  for (const auto& entry : fs::directory_iterator(dir / "csvs")) {
    std::string sName = entry.path().stem().string();
    SCOPED_TRACE(sName);
    ++nFiles;
    if (sName == "location_coordinates") {
      // Quote characters inside an unquoted field are refused rather than guessed at.
      auto pImporter = open(entry.path().string());
      BatchSegment seg = pImporter->getBatchSegment(0, false);
      EXPECT_EQ(firstLine(seg.err),
                "parse error in record 1; line 2: bare quote (\") in non-quoted-field");
      EXPECT_TRUE(seg.bParseError);
      EXPECT_TRUE(seg.aRows.empty());
      continue;
    }
    std::ifstream in(dir / "json" / (sName + ".json"));
    // ordered_json keeps the keys as the file lists them, so the values line up with the columns;
    // the plain json type would sort them by name.
    nlohmann::ordered_json expected = nlohmann::ordered_json::parse(in);
    Rows rows = readAll(entry.path().string());
    ASSERT_EQ(rows.size(), expected.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      std::vector<Cell> want;
      for (const auto& item : expected[i].items()) want.emplace_back(item.value().get<std::string>());
      EXPECT_EQ(rows[i], want) << "row " << i;
    }
  }
  // Without this count an empty directory would pass. The refused file is counted too, and adding
  // a case file means raising the number.
  EXPECT_EQ(nFiles, 12u);
}

TEST_F(CsvTest, NullsEmptyTextsLineEndsAndBlankLines) {
  std::string sPath = writeFile("a.csv",
                                "h1,h2,h3\n"
                                "x,y,\n"          // trailing separator: a third, NULL field
                                "\n\r\n"          // blank lines are skipped
                                "\"\",,z\r\n"     // quoted empty text, NULL, CR LF end
                                "a\rb,\"q\"\"r\",\"s\r\nt\"\r\r\n"  // CR in data; CR CR LF end
                                "  lead , trail  ,\"\"\"\"\n"
                                "l1,l2,");        // last line without LF, trailing separator
  // An unquoted empty field is NULL while a quoted one is empty text, and spaces around a value
  // are kept.
  Rows want = {{"x", "y", std::nullopt},
               {"", std::nullopt, "z"},
               {"a\rb", "q\"r", "s\r\nt"},
               {"  lead ", " trail  ", "\""},
               {"l1", "l2", std::nullopt}};
  EXPECT_EQ(readAll(sPath), want);
}

// In a file of one field per record a blank line is the record of one NULL (how the writer puts
// such a record down), so that a one-column export reads back row for row; blank lines before
// the header are still skipped.
TEST_F(CsvTest, BlankLineOfAOneFieldFileIsANull) {
  // After the skipped first line and the header come x, a blank LF line (NULL), a quoted empty
  // text, a blank CR LF line (NULL) and y: five records.
  std::string sPath = writeFile("a.csv", "\nh\nx\n\n\"\"\r\n\r\ny");
  EXPECT_EQ(readAll(sPath), (Rows{{"x"}, {std::nullopt}, {""}, {std::nullopt}, {"y"}}));
  auto pImporter = open(sPath);
  BatchSegment seg = pImporter->getBatchSegment(0, false);
  EXPECT_EQ(seg.nLastRecordProcessed, 5);
}

// No byte follows the closing quote here, so the end of the file must settle that it closes the
// field and is not the first half of a doubled quote.
TEST_F(CsvTest, QuoteAsTheLastByteOfTheFileEndsTheRecord) {
  EXPECT_EQ(readAll(writeFile("a.csv", "h1,h2\n1,\"two\"")), (Rows{{"1", "two"}}));
  EXPECT_EQ(readAll(writeFile("b.csv", "h\n\"x\"\r\n\"y\"")), (Rows{{"x"}, {"y"}}));
}

TEST_F(CsvTest, OtherSeparatorAndQuoteCharacters) {
  std::string sPath = writeFile("a.csv", "h1\xC2\xA7h2\n'a\xC2\xA7''b'\xC2\xA7,\"c\n");
  // The separator is a two-byte UTF-8 character, and the description after it in the argument
  // plays no part in splitting. Comma and double quote become ordinary data, so the second field
  // keeps both.
  EXPECT_EQ(readAll(sPath, "\xC2\xA7 (section sign)", "'"), (Rows{{"a\xC2\xA7'b", ",\"c"}}));
}

TEST_F(CsvTest, ParseErrorsNameRecordAndLine) {
  struct Case {
    const char* pcContent;
    const char* pcError;
  };
  const Case aCases[] = {
      {"h1,h2\n1,2\n\n2,3\n3,a\"b\n",
       "parse error in record 3; line 5: bare quote (\") in non-quoted-field"},
      {"h1,h2\n\"a\"x,1\n", "parse error in record 1; line 2: extraneous quote (\") in field"},
      {"h1,h2\n\"a\"\r \n", "parse error in record 1; line 2: extraneous quote (\") in field"},
      {"h1,h2\n\"multi\nline\",1\n1,2,3\n",
       "parse error in record 2; line 4: wrong number of fields in record, expected value is 2 "
       "actual value is 3"},
      {"h1,h2\n1,\"open\n", "parse error in record 1; line 3: extraneous quote (\") in field"},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.pcContent);
    std::string sPath = writeFile("e.csv", c.pcContent);
    // Bulk-load path: the first parse error ends the read.
    auto pImporter = open(sPath);
    BatchSegment seg = pImporter->getBatchSegment(0, true);
    EXPECT_TRUE(seg.bParseError);
    EXPECT_EQ(firstLine(seg.err), c.pcError);
    // The first case has two good records before the bad one, yet neither is returned or counted:
    // on this path a parse error discards what the segment had gathered.
    EXPECT_EQ(seg.nLastRecordProcessed, 0);
    EXPECT_TRUE(seg.aRows.empty());
  }
}

TEST_F(CsvTest, BatchPathSkipsBadRecordsAndChainsTheirErrors) {
  std::string sPath = writeFile("e.csv", "h1,h2\n1,2\n3,x\"y\n4,5\n6\n7,8");
  auto pImporter = open(sPath);
  BatchSegment seg = pImporter->getBatchSegment(0, false);
  EXPECT_EQ(cells(seg.aRows), (Rows{{"1", "2"}, {"4", "5"}, {"7", "8"}}));
  EXPECT_TRUE(seg.bParseError);
  // Bad records keep their numbers, so the last one is 5 although three rows came back; the row
  // count cannot stand in for it.
  EXPECT_EQ(seg.nLastRecordProcessed, 5);
  const std::string& sText = seg.err.Text();
  // rfind with position 0 matches at the start of the text or not at all, so this is a prefix
  // test.
  EXPECT_EQ(sText.rfind("parse error in record 2; line 3: bare quote", 0), 0u) << sText;
  EXPECT_NE(sText.find("\nFollowed by parse error in record 4; line 5: wrong number of fields"),
            std::string::npos)
      << sText;
  // The chain is cleared: the next call finds the end of the file.
  seg = pImporter->getBatchSegment(0, false);
  EXPECT_TRUE(seg.aRows.empty());
  EXPECT_FALSE(seg.err);
  EXPECT_FALSE(seg.bParseError);
}

// The header error is reported as record 0, and reading resumes on the next line, so both data
// records arrive beside the error.
TEST_F(CsvTest, BrokenHeaderDoesNotSwallowTheFirstDataRecord) {
  std::string sPath = writeFile("e.csv", "h1,h\"2\n1,2\n3,4\n");
  auto pImporter = open(sPath);
  BatchSegment seg = pImporter->getBatchSegment(0, false);
  EXPECT_EQ(cells(seg.aRows), (Rows{{"1", "2"}, {"3", "4"}}));
  EXPECT_TRUE(seg.bParseError);
  EXPECT_EQ(firstLine(seg.err),
            "parse error in record 0; line 1: bare quote (\") in non-quoted-field");
  EXPECT_EQ(seg.nLastRecordProcessed, 2);
}

TEST_F(CsvTest, FilesWithoutDataRecords) {
  struct Case {
    const char* pcContent;
    int nLast;
  };
  // The last record number tells the cases apart: -1 when no header was found, 0 when there was a
  // header but no data. The blank line in the last case is no record because the header has two
  // columns.
  for (const Case& c : {Case{"", -1}, Case{"\n\n", -1}, Case{"h1,h2\n", 0}, Case{"h1,h2\n\n", 0}}) {
    SCOPED_TRACE(c.pcContent);
    std::string sPath = writeFile("n.csv", c.pcContent);
    auto pImporter = open(sPath);
    BatchSegment seg = pImporter->getBatchSegment(0, false);
    EXPECT_EQ(firstLine(seg.err), "the file " + sPath + " contains no records");
    EXPECT_FALSE(seg.bParseError);
    EXPECT_TRUE(seg.aRows.empty());
    EXPECT_EQ(seg.nLastRecordProcessed, c.nLast);
  }
}

// The first call returns 16381 records, which with the header make 16382; the record left over
// comes with the second call, its number running on.
TEST_F(CsvTest, SegmentsStopBefore16383Records) {
  std::string sContent = "h\n";
  for (int i = 1; i <= 16382; ++i) sContent += std::to_string(i) + "\n";
  auto pImporter = open(writeFile("big.csv", sContent));
  BatchSegment seg = pImporter->getBatchSegment(0, false);
  ASSERT_FALSE(seg.err);
  ASSERT_EQ(seg.aRows.size(), 16381u);
  EXPECT_EQ(fieldText(seg.aRows.front()[0]), "1");
  EXPECT_EQ(fieldText(seg.aRows.back()[0]), "16381");
  EXPECT_EQ(seg.nLastRecordProcessed, 16381);
  seg = pImporter->getBatchSegment(0, false);
  ASSERT_FALSE(seg.err);
  ASSERT_EQ(seg.aRows.size(), 1u);
  EXPECT_EQ(fieldText(seg.aRows[0][0]), "16382");
  EXPECT_EQ(seg.nLastRecordProcessed, 16382);
  seg = pImporter->getBatchSegment(0, false);
  EXPECT_TRUE(seg.aRows.empty());
  EXPECT_FALSE(seg.err);
}

TEST_F(CsvTest, SegmentsStopBeforeTheByteLimit) {
  // Header 1 byte, records 10 bytes: the header counts toward the first segment.
  std::string sContent = "h\n";
  // Line ends are not counted. The first segment holds 1 + 10 + 10 = 21 bytes, and a third record
  // would make 31, over the limit of 25; later segments stop at 20. Seven records therefore split
  // into 2, 2, 2 and 1.
  for (int i = 0; i < 7; ++i) sContent += std::string(9, 'a') + std::to_string(i) + "\n";
  auto pImporter = open(writeFile("b.csv", sContent));
  std::vector<std::size_t> aSizes;
  std::vector<int> aLast;
  for (;;) {
    BatchSegment seg = pImporter->getBatchSegment(25, false);
    ASSERT_FALSE(seg.err);
    if (seg.aRows.empty()) break;
    aSizes.push_back(seg.aRows.size());
    aLast.push_back(seg.nLastRecordProcessed);
  }
  EXPECT_EQ(aSizes, (std::vector<std::size_t>{2, 2, 2, 1}));
  EXPECT_EQ(aLast, (std::vector<int>{2, 4, 6, 7}));

  // A record larger than the limit travels alone.
  auto pAlone = open(writeFile("c.csv", "h\n" + std::string(50, 'x') + "\nsmall\n"));
  BatchSegment seg = pAlone->getBatchSegment(25, false);
  ASSERT_EQ(seg.aRows.size(), 1u);
  EXPECT_EQ(fieldText(seg.aRows[0][0]).size(), 50u);
  // The record that did not fit beside the large one is kept for this call, not lost.
  EXPECT_EQ(pAlone->getBatchSegment(25, false).aRows.size(), 1u);
}

TEST_F(CsvTest, LongValuesCountAsTokensOnlyOnTheBatchPath) {
  std::string sLong(40000, 'L');
  std::string sPath = writeFile("l.csv", "h\n" + sLong + "\n" + sLong + "\n" + sLong + "\n");
  auto pBatch = open(sPath);
  BatchSegment seg = pBatch->getBatchSegment(100, false);
  ASSERT_FALSE(seg.err);
  EXPECT_EQ(seg.aRows.size(), 3u);  // 1 + 4 + 4 + 4 bytes
  // Counting a long value as 4 bytes affects the limit alone; the row still carries the full text.
  EXPECT_EQ(fieldText(seg.aRows[2][0]), sLong);
  auto pBulk = open(sPath);
  // Here the real length counts, so one value of 40000 bytes already passes the limit of 100 and
  // each call returns a single record.
  EXPECT_EQ(pBulk->getBatchSegment(100, true).aRows.size(), 1u);
  EXPECT_EQ(pBulk->getBatchSegment(100, true).aRows.size(), 1u);
}

TEST_F(CsvTest, OpenAndReadFailures) {
  // A missing file fails when the importer is created, before any segment is asked for, and the
  // error names the path.
  auto r = newFileImporter((m_dir / "missing.csv").string(), FILE_TYPE_CSV, ",", "\"");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.err().Text().find("missing.csv"), std::string::npos);
  // A directory opens but cannot be read: a read failure, not a parse error.
  auto pDir = open(m_dir.string());
  BatchSegment seg = pDir->getBatchSegment(0, false);
  EXPECT_TRUE(seg.err);
  EXPECT_FALSE(seg.bParseError);
  EXPECT_EQ(pDir->getFileName(), m_dir.string());
  // An error converts to true, so the first close succeeds and a second one on the same importer
  // reports an error.
  EXPECT_FALSE(pDir->close());
  EXPECT_TRUE(pDir->close());
}

}  // namespace
}  // namespace kelvorinsql
