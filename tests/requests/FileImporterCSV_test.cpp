/*
 * Tests the CSV reader by opening an importer on written or stored files and checking what its
 * segment calls hand back. A segment carries the rows, the number of the last record processed and
 * an error with a flag that marks parse errors; each call goes on from where the one before
 * stopped. The second argument chooses the path: true is the bulk load, which stops at the first
 * parse error, false the batch path, which skips bad records and chains their errors. Later tests
 * hold both paths, in row form and in span form, against a recorded file.
 */
#include "requests/FileImporterCSV.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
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
    // ordered_json keeps the keys in file order, so the values line up with the columns; plain
    // json would sort them by name.
    nlohmann::ordered_json expected = nlohmann::ordered_json::parse(in);
    Rows rows = readAll(entry.path().string());
    ASSERT_EQ(rows.size(), expected.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      std::vector<Cell> want;
      for (const auto& item : expected[i].items()) want.emplace_back(item.value().get<std::string>());
      EXPECT_EQ(rows[i], want) << "row " << i;
    }
  }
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
  // Blanks around a value are data and stay. Four quotes in a row read as one: the outer pair
  // encloses, the inner pair is a doubled quote.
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
  std::string sPath = writeFile("a.csv", "\nh\nx\n\n\"\"\r\n\r\ny");
  EXPECT_EQ(readAll(sPath), (Rows{{"x"}, {std::nullopt}, {""}, {std::nullopt}, {"y"}}));
  auto pImporter = open(sPath);
  BatchSegment seg = pImporter->getBatchSegment(0, false);
  // Five records, since the two NULL rows made from blank lines are counted; the blank line before
  // the header is not.
  EXPECT_EQ(seg.nLastRecordProcessed, 5);
}

TEST_F(CsvTest, QuoteAsTheLastByteOfTheFileEndsTheRecord) {
  EXPECT_EQ(readAll(writeFile("a.csv", "h1,h2\n1,\"two\"")), (Rows{{"1", "two"}}));
  EXPECT_EQ(readAll(writeFile("b.csv", "h\n\"x\"\r\n\"y\"")), (Rows{{"x"}, {"y"}}));
}

TEST_F(CsvTest, OtherSeparatorAndQuoteCharacters) {
  std::string sPath = writeFile("a.csv", "h1\xC2\xA7h2\n'a\xC2\xA7''b'\xC2\xA7,\"c\n");
  // Only the first character of the separator string counts, here two bytes long. Inside the
  // quoted field it is data, and with the apostrophe as quote the double quote is an ordinary
  // character.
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
    // The good records before the fault are withheld too: the first case has two of them, yet
    // neither shows in the rows or in the count.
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
  // Skipped records are counted: 1, 3 and 5 are returned, 2 and 4 are faulty, and the last number
  // is still 5.
  EXPECT_EQ(seg.nLastRecordProcessed, 5);
  const std::string& sText = seg.err.Text();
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

TEST_F(CsvTest, BrokenHeaderDoesNotSwallowTheFirstDataRecord) {
  std::string sPath = writeFile("e.csv", "h1,h\"2\n1,2\n3,4\n");
  auto pImporter = open(sPath);
  BatchSegment seg = pImporter->getBatchSegment(0, false);
  EXPECT_EQ(cells(seg.aRows), (Rows{{"1", "2"}, {"3", "4"}}));
  EXPECT_TRUE(seg.bParseError);
  // The header is record 0, so its error carries that number and the data records still count from
  // 1.
  EXPECT_EQ(firstLine(seg.err),
            "parse error in record 0; line 1: bare quote (\") in non-quoted-field");
  EXPECT_EQ(seg.nLastRecordProcessed, 2);
}

TEST_F(CsvTest, FilesWithoutDataRecords) {
  struct Case {
    const char* pcContent;
    int nLast;
  };
  // The last number tells the two kinds apart: -1 when not even a header was found, 0 when there
  // was one without data. In both the error is not a parse error.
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

TEST_F(CsvTest, SegmentsStopBefore16383Records) {
  std::string sContent = "h\n";
  for (int i = 1; i <= 16382; ++i) sContent += std::to_string(i) + "\n";
  auto pImporter = open(writeFile("big.csv", sContent));
  BatchSegment seg = pImporter->getBatchSegment(0, false);
  ASSERT_FALSE(seg.err);
  // 16381 rows and the header make 16382 records, one below the limit in the test's name. The
  // record numbers run on over the calls instead of starting anew.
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
  // Line ends are not counted. First segment: 1 + 10 + 10 = 21 bytes, and a third record would
  // make 31, above 25. The later ones hold 20, as 30 is too much, and the seventh record is left
  // over.
  EXPECT_EQ(aSizes, (std::vector<std::size_t>{2, 2, 2, 1}));
  EXPECT_EQ(aLast, (std::vector<int>{2, 4, 6, 7}));

  // A record larger than the limit travels alone.
  auto pAlone = open(writeFile("c.csv", "h\n" + std::string(50, 'x') + "\nsmall\n"));
  BatchSegment seg = pAlone->getBatchSegment(25, false);
  // 50 bytes are over the limit of 25, but holding the record back would leave the reader stuck on
  // it, so a segment takes at least one record.
  ASSERT_EQ(seg.aRows.size(), 1u);
  EXPECT_EQ(fieldText(seg.aRows[0][0]).size(), 50u);
  EXPECT_EQ(pAlone->getBatchSegment(25, false).aRows.size(), 1u);
}

TEST_F(CsvTest, LongValuesCountAsTokensOnlyOnTheBatchPath) {
  std::string sLong(40000, 'L');
  std::string sPath = writeFile("l.csv", "h\n" + sLong + "\n" + sLong + "\n" + sLong + "\n");
  auto pBatch = open(sPath);
  BatchSegment seg = pBatch->getBatchSegment(100, false);
  ASSERT_FALSE(seg.err);
  EXPECT_EQ(seg.aRows.size(), 3u);  // 1 + 4 + 4 + 4 bytes
  EXPECT_EQ(fieldText(seg.aRows[2][0]), sLong);
  auto pBulk = open(sPath);
  // The bulk path counts the full 40000 bytes, so each record is over the limit of 100 and comes
  // alone.
  EXPECT_EQ(pBulk->getBatchSegment(100, true).aRows.size(), 1u);
  EXPECT_EQ(pBulk->getBatchSegment(100, true).aRows.size(), 1u);
}

TEST_F(CsvTest, OpenAndReadFailures) {
  auto r = newFileImporter((m_dir / "missing.csv").string(), FILE_TYPE_CSV, ",", "\"");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.err().Text().find("missing.csv"), std::string::npos);
  // A directory opens but cannot be read: a read failure, not a parse error.
  auto pDir = open(m_dir.string());
  BatchSegment seg = pDir->getBatchSegment(0, false);
  EXPECT_TRUE(seg.err);
  EXPECT_FALSE(seg.bParseError);
  EXPECT_EQ(pDir->getFileName(), m_dir.string());
  EXPECT_FALSE(pDir->close());
  EXPECT_TRUE(pDir->close());
}


// ---- Recorded behaviour ------------------------------------------------------------------------
//
// csv_reader_cases.json holds tricky inputs (hand-written ones and seeded random ones built from
// quotes, doubled quotes, separators, CR, LF, CR LF, blank lines, multi-byte characters, long
// values and a last record without terminator) with every segment the reader returned for them,
// on both paths and with several byte limits. The reader must keep returning exactly that.
// KV_CSV_RECORD=<file> writes the file anew from the reader as it stands.

// An error's text without its calling-frame lines.
std::string withoutFrames(const Error& err) {
  // Drops each line that begins with a blank, the word at and a blank. Of the lines "a", " at f"
  // and "b" the first and the last remain. On the last line find returns npos, which ends the
  // loop.
  std::string sOut;
  std::string_view s = err.Text();
  while (!s.empty()) {
    std::size_t n = s.find('\n');
    std::string_view sLine = s.substr(0, n);
    if (sLine.rfind(" at ", 0) != 0) {
      if (!sOut.empty()) sOut += '\n';
      sOut.append(sLine);
    }
    if (n == std::string_view::npos) break;
    s.remove_prefix(n + 1);
  }
  return sOut;
}

// The segments as rows of cells; bSpans reads them as byte spans, which must give the same.
nlohmann::json readSegments(const std::string& sPath, const std::string& sSep,
                            const std::string& sQuote, std::uint32_t nMaxSize, bool bBulk,
                            bool bSpans = false) {
  nlohmann::json aSegments = nlohmann::json::array();
  auto r = newFileImporter(sPath, FILE_TYPE_CSV, sSep, sQuote);
  // An opened file yields at least one segment, even when it is empty, so the empty array returned
  // here cannot be mistaken for one.
  if (!r.ok()) return aSegments;
  CsvSpans spans;
  // The bound ends the loop for a reader that would never report the end of the file.
  for (int nCall = 0; nCall < 1000; ++nCall) {
    BatchSegment seg;
    nlohmann::json rows = nlohmann::json::array();
    if (bSpans) {
      r.value()->getSpanSegment(nMaxSize, bBulk, spans);
      for (std::size_t i = 0; i < spans.records(); ++i) {
        nlohmann::json cells = nlohmann::json::array();
        for (std::size_t k = 0; k < spans.nFields; ++k) {
          const CsvSpans::Field& f = spans.at(i, k);
          cells.push_back(f.bNull ? nlohmann::json(nullptr) : nlohmann::json(std::string(spans.text(f))));
        }
        rows.push_back(std::move(cells));
        seg.aRows.emplace_back();  // only counted below
      }
      seg.nLastRecordProcessed = spans.nLastRecordProcessed;
      seg.bParseError = spans.bParseError;
      seg.err = spans.err;
    } else {
      seg = r.value()->getBatchSegment(nMaxSize, bBulk);
    }
    // Span mode has its rows in JSON already, so it walks an empty vector here; otherwise the
    // placeholder rows would be added a second time.
    for (const ImportedRow& row : bSpans ? std::vector<ImportedRow>() : seg.aRows) {
      nlohmann::json cells = nlohmann::json::array();
      for (const platform::sql::NamedValue& f : row) {
        const KelvorinValue* pValue = f.value.CustomIf<KelvorinValue>();
        // A field must be an unnamed DT_VARCHAR value with ordinal 1, whatever its column, and
        // byte count 0. Anything else becomes a marker text that shows up in the comparison.
        if (pValue == nullptr || f.sName != "" || f.nOrdinal != 1 ||
            pValue->m_uCookedDataType != DT_VARCHAR || pValue->m_uByteCount != 0) {
          cells.push_back("<malformed value>");
        } else if (pValue->m_bPresent) {
          cells.push_back(std::string(pValue->m_abyValue.text()));
        } else {
          cells.push_back(nullptr);
        }
      }
      rows.push_back(std::move(cells));
    }
    nlohmann::json segment = {{"rows", std::move(rows)},
                              {"last", seg.nLastRecordProcessed},
                              {"parseError", seg.bParseError},
                              {"error", nullptr}};
    if (seg.err) {
      // The temporary file's name stands as <file>.
      std::string sError = withoutFrames(seg.err);
      // The path may differ between the recording and a later run, so the loop replaces each
      // occurrence.
      for (std::size_t n; (n = sError.find(sPath)) != std::string::npos;) {
        sError.replace(n, sPath.size(), "<file>");
      }
      segment["error"] = sError;
    }
    aSegments.push_back(std::move(segment));
    // On the batch path a parse error does not end the reading, since good records may follow; on
    // the bulk path any error does, and so does a read failure on either. Without an error, a
    // segment without rows means the end.
    if (seg.err ? (bBulk || !seg.bParseError) : seg.aRows.empty()) break;
    // With a byte limit the rows are handed back, so that later segments overwrite them.
    if (nMaxSize != 0 && !bSpans) r.value()->recycle(std::move(seg.aRows));
  }
  (void)r.value()->close();
  return aSegments;
}

// Inputs for the recording: hand-written cases, then seeded random ones.
std::vector<nlohmann::json> recordedInputs() {
  // The result is used only while recording. A normal run takes its inputs from the recorded file,
  // so a case added or changed here has no effect until the file is written anew.
  std::vector<nlohmann::json> aCases;
  auto add = [&](std::string sName, std::string sInput, std::string sSep = ",",
                 std::string sQuote = "\"") {
    aCases.push_back({{"name", std::move(sName)}, {"sep", std::move(sSep)},
                      {"quote", std::move(sQuote)}, {"input", std::move(sInput)}});
  };
  add("empty file", "");
  add("only blank lines", "\n\r\n\r\r\n");
  add("only a header", "a,b\n");
  add("header without terminator", "a,b");
  add("last record without terminator", "a,b\n1,2\n3,4");
  add("last record ends in a separator", "a,b\n1,");
  add("last record ends in a quote", "a,b\n1,\"x\"");
  add("last record ends in a quote and CR", "a,b\n1,\"x\"\r");
  add("CR inside a field and CR CR LF ends", "a,b\r\r\n1\r2,3\r\r\n\r4,5\n");
  add("lone CR at the end of the file", "a,b\n1,2\r");
  add("doubled quotes", "a,b\n\"\"\"\",\"x\"\"y\"\"\"\n\"\",\"\"\"\"\"\"\n");
  add("quoted separators and line breaks", "a,b\n\"1,2\",\"3\n4\r\n5\"\n\"\n\",\"\r\"\n");
  add("quoted field over many lines", "a,b\n\"l1\nl2\n\nl4\r\n\",x\ny,z\n");
  add("empty fields everywhere", "a,b,c\n,,\n\"\",,\"\"\n,\"\",\n");
  add("blank lines between records", "\n\na,b\n\n1,2\n\r\n\n3,4\n\n");
  add("unclosed quote at the end", "a,b\n1,\"abc\n");
  add("unclosed quote over lines", "a,b\n\"x\ny\nz");
  add("text after a closing quote", "a,b\n\"x\"y,1\n2,3\n");
  add("blank after a closing quote", "a,b\n\"x\" ,1\n2,3\n");
  add("bare quote", "a,b\n1,x\"y\n2,3\nz\",4\n5,6\n");
  add("too many and too few fields", "a,b\n1,2,3\n4\n5,6\n\"7\n\",8,9\n10,11");
  add("broken header", "a,\"b\n1,2\n");
  add("broken header, good rows", "a,b\"\n1,2\n3,4\n");
  add("long values", "a,b\n" + std::string(30, 'x') + ",\"" + std::string(25, 'q') + "\"\"\"\n" +
                         std::string(24, 'y') + "," + std::string(33000, 'L') + "\n\"" +
                         std::string(30, 'M') + "\n\",z\n");
  // The literals are split before a and b because a hex escape takes in all hex digits that
  // follow, and both letters are such digits.
  add("separator and quote of several bytes",
      "h1\xC2\xA7h2\n\xC2\xA4" "a\xC2\xA7\xC2\xA4\xC2\xA4\xC2\xA4\xC2\xA7" "b\n\xC2\xA4\xC2\xA4\xC2\xA7\n",
      "\xC2\xA7", "\xC2\xA4");
  // The quote string holds two characters of three bytes each; the input quotes with the first,
  // and its doubled form stands for one in the data.
  add("quote of three bytes", "h1;h2\n\xE6\x97\xA5x;y\xE6\x97\xA5\xE6\x97\xA5\xE6\x97\xA5\n", ";",
      "\xE6\x97\xA5\xE6\x9C\xAC");
  add("tab separator and bar quote", "a\tb\n|x\ty|\t|z||z|\r\nq\t\n", "\t", "|");
  // Data records whose quoted fields end in every way there is, among good records.
  add("quoted fields of data records",
      "a,b,c\n\"x\",\"\",\"y\"\"\"\r\n\"\"\"\",\"p\rq\",\"\"\r\r\n1,\"z\"\r2,3\n4,\"z\"\rw\n5,6,\"\"\"\n"
      "\"m\n\n\r\nn\",\"\"\"\",\r\n7,\"8\",\"9\"x\n\"u\",v,\"w\"\r\r\r\n,,\"\"\n\"m\n\n\r\nn\",\"\"\"\",\r\n");
  add("quoted field at a separator's place", "a;b\n'x;y';'';\n';';''''\n'';'\n';\n", ";", "'");

  // Random files: records made of fields that are mostly well formed, with now and then a
  // broken piece, so that the files reach far past their first fault.
  std::mt19937 rng(34);
  // Draws 0 to n - 1, so n must not be 0. Each call moves the generator on: an added, dropped or
  // reordered draw changes all the inputs after it.
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const std::pair<const char*, const char*> aMarks[] = {
      {",", "\""}, {";", "'"}, {"\t", "|"}, {"\xC2\xA7", "\xC2\xA4"}};
  const char* const apcText[] = {"a", "bc", "x y", " ", "\xC3\xA9", "\xE6\x97\xA5\xE6\x9C\xAC",
                                 "\r", "0123456789abcdefghijklmnopq"};
  const char* const apcEnd[] = {"\n", "\n", "\r\n", "\r\r\n"};
  for (int nCase = 0; nCase < 400; ++nCase) {
    auto [pcSep, pcQuote] = aMarks[pick(4)];
    std::string sSep = pcSep, sQuote = pcQuote;
    std::size_t nFields = 1 + pick(4);
    std::size_t nRecords = pick(12);
    std::string s;
    for (std::size_t r = 0; r <= nRecords; ++r) {
      // One record in twenty draws its own field count from 1 to 5, which may or may not equal the
      // usual one.
      std::size_t nHere = pick(20) == 0 ? 1 + pick(5) : nFields;
      for (std::size_t f = 0; f < nHere; ++f) {
        if (f > 0) s += sSep;
        // Of ten fields, on average one is empty, two are quoted, one may be faulty and six are
        // plain text.
        switch (pick(10)) {
          case 0:
            break;  // empty
          case 1:
          case 2: {  // quoted, with anything inside
            s += sQuote;
            for (std::size_t k = pick(5); k > 0; --k) {
              switch (pick(6)) {
                case 0: s += sQuote + sQuote; break;
                case 1: s += sSep; break;
                case 2: s += apcEnd[pick(4)]; break;
                default: s += apcText[pick(8)];
              }
            }
            s += sQuote;
            break;
          }
          case 3:  // a fault now and then
            // A third of these are faults: half of them a bare quote inside plain text, half text
            // after a closing quote.
            if (pick(3) == 0) s += pick(2) ? "x" + sQuote + "y" : sQuote + "x" + sQuote + "y";
            else s += apcText[pick(8)];
            break;
          default:
            for (std::size_t k = 1 + pick(3); k > 0; --k) s += apcText[pick(7)];
        }
      }
      // The last record loses its line end one time in three, unless the draw after it adds one.
      if (r < nRecords || pick(3) != 0) s += apcEnd[pick(4)];
      if (pick(8) == 0) s += apcEnd[pick(4)];  // a blank line
    }
    add("random " + std::to_string(nCase), s, sSep, sQuote);
  }
  return aCases;
}

TEST_F(CsvTest, ReaderKeepsItsRecordedBehaviour) {
  // Three limits on two paths give six recorded runs per case. Limit 0 means no byte limit.
  const std::uint32_t anMaxSizes[] = {0, 7, 40};
  std::string sFile = std::string(KV_SOURCE_DIR) + "/tests/bulk/csv_reader_cases.json";
  // Recording accepts whatever the reader returns and compares nothing, so differences from the
  // former file have to be judged by hand.
  if (const char* pcRecord = std::getenv("KV_CSV_RECORD")) {
    nlohmann::json all = nlohmann::json::array();
    for (nlohmann::json c : recordedInputs()) {
      std::string sPath = writeFile("r.csv", c["input"].get<std::string>());
      nlohmann::json runs = nlohmann::json::array();
      for (bool bBulk : {false, true}) {
        for (std::uint32_t n : anMaxSizes) {
          // Recorded from the row form alone; the span form is held against the same segments when
          // the file is replayed.
          runs.push_back({{"maxSize", n}, {"bulk", bBulk},
                          {"segments", readSegments(sPath, c["sep"], c["quote"], n, bBulk)}});
        }
      }
      c["runs"] = std::move(runs);
      all.push_back(std::move(c));
    }
    std::ofstream out(pcRecord);
    out << "[\n";  // a case per line
    for (std::size_t i = 0; i < all.size(); ++i) out << (i ? ",\n" : "") << all[i].dump();
    out << "\n]\n";
    GTEST_SKIP() << "recorded into " << pcRecord;
  }
  std::ifstream in(sFile);
  ASSERT_TRUE(in) << sFile;
  nlohmann::json all = nlohmann::json::parse(in);
  // The 400 random cases and the hand-written ones together exceed 400, so a file that has lost
  // its hand-written cases fails here.
  ASSERT_GT(all.size(), 400u);
  for (const nlohmann::json& c : all) {
    SCOPED_TRACE(c["name"].get<std::string>());
    std::string sPath = writeFile("r.csv", c["input"].get<std::string>());
    for (const nlohmann::json& run : c["runs"]) {
      // Object keys come out sorted, so the first 40 characters show bulk and maxSize, followed by
      // the start of the segments.
      SCOPED_TRACE(run.dump().substr(0, 40));
      for (const bool bSpans : {false, true}) {
        nlohmann::json got = readSegments(sPath, c["sep"], c["quote"], run["maxSize"], run["bulk"], bSpans);
        EXPECT_EQ(got, run["segments"]) << (bSpans ? "spans, " : "") << "input: " << nlohmann::json(c["input"]).dump();
      }
    }
  }
}

// Records that cross the reader's buffer boundaries, quoted fields spanning lines among them, read
// whole through both ways of handing them over.
TEST_F(CsvTest, RecordsAcrossReadBuffersKeepTheirBytes) {
  std::mt19937 rng(43);
  std::string sFile = "id,quoted,plain,empty\n";
  Rows want;
  for (int i = 0; i < 6000; ++i) {
    // Held in file form, with quotes already doubled; the value it stands for is worked out
    // further down.
    std::string sQuoted(rng() % 200, 'q');
    if (i % 3 == 0) sQuoted += "\"\"x\nsecond line,";
    if (i % 7 == 0) sQuoted += "\r\nthird";
    std::string sPlain(rng() % 90, static_cast<char>('a' + i % 26));
    std::string sEscaped;
    for (char ch : sQuoted) sEscaped += ch;
    sFile += std::to_string(i) + ",\"" + sEscaped + "\"," + sPlain + ",";
    sFile += i % 4 == 0 ? "\r\n" : "\n";
    std::string sValue;
    // Turns the file form into the expected value: at a quote, the copy keeps the first and steps
    // over the second, so two quotes before x become one.
    for (std::size_t k = 0; k < sQuoted.size(); ++k) {
      sValue += sQuoted[k];
      if (sQuoted[k] == '"') ++k;  // a doubled quote reads as one
    }
    // The plain field may be empty and is then NULL, as it is unquoted; the quoted one is empty
    // text in that case.
    want.push_back({std::to_string(i), sValue, sPlain.empty() ? Cell() : Cell(sPlain), Cell()});
  }
  // The size follows from random lengths, so this makes sure that the file is past 262144 bytes,
  // four blocks of 64 KiB.
  ASSERT_GT(sFile.size(), 4u * 65536u);
  const std::string sPath = writeFile("big.csv", sFile);
  EXPECT_EQ(readAll(sPath), want);
  for (const bool bBulk : {false, true}) {
    auto pImporter = open(sPath);
    ASSERT_TRUE(pImporter);
    Rows got;
    CsvSpans spans;
    for (;;) {
      // The limit of 20000 splits the file into many segments, and joining them must give the same
      // rows as readAll did, with nothing lost or doubled at the borders.
      pImporter->getSpanSegment(20000, bBulk, spans);
      ASSERT_FALSE(spans.err) << spans.err.Text();
      if (spans.records() == 0) break;
      for (std::size_t r = 0; r < spans.records(); ++r) {
        std::vector<Cell> row;
        for (std::size_t k = 0; k < spans.nFields; ++k) {
          const CsvSpans::Field& f = spans.at(r, k);
          row.push_back(f.bNull ? Cell() : Cell(std::string(spans.text(f))));
        }
        got.push_back(std::move(row));
      }
    }
    EXPECT_EQ(got, want) << "bulk " << bBulk;
  }
}

}  // namespace
}  // namespace kelvorinsql
