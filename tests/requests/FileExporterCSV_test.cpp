/*
 * Tests the CSV writer by exporting records and comparing the bytes on disk. A writer comes from
 * newFileExporter, takes rows through exportRecord or exportHostRecord, and has its output
 * compared only after close, because small records wait in a buffer until then. Both export calls
 * and close return an error that converts to false on success. The last test closes the circle:
 * generated rows go through the writer, back through the reader of FileImporterCSV, and through a
 * Python script that reads the same files and writes others for the reader.
 */
#include "requests/FileExporterCSV.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "tests/bulk/CsvTestUtil.h"
#include "requests/FileImporterCSV.h"

namespace kelvorinsql {
namespace {

using namespace csvtest;
using platform::sql::Value;

class CsvWriterTest : public CsvTest {};

// ---- Writing -----------------------------------------------------------------------------------

TEST_F(CsvWriterTest, WriterQuotesOnlyWhereNeeded) {
  std::string sPath = (m_dir / "w.csv").string();
  auto r = newFileExporter(sPath, FILE_TYPE_CSV, ",", "\"");
  ASSERT_TRUE(r.ok()) << r.err().Text();
  auto pWriter = r.value();
  // NULL and empty text must stay apart in the file: NULL becomes an empty field, empty text
  // becomes a pair of quotes. Separator, quote, CR and LF each force quoting, while the blank in a
  // b does not.
  std::vector<Value> aRecord = {
      Value::Null(),         Value::Text(""),         Value::Text("a,b"),
      Value::Text("a b"),    Value::Text("q\"x"),     Value::Text("c\rr"),
      Value::Text("l\n"),    Value::Double(2.5),      Value::Double(100),
      Value::Double(-0.001), Value::Int8(-8),         Value::Int16(300),
      Value::Int32(-7),      Value::Int64(INT64_MIN), Value::Bytes({1, 255}),
      Value::Null()};
  EXPECT_FALSE(pWriter->exportRecord(aRecord, 0, false));
  std::vector<Value> aSpecial = {Value::Double(std::numeric_limits<double>::quiet_NaN()),
                                 Value::Double(std::numeric_limits<double>::infinity()),
                                 Value::Double(-std::numeric_limits<double>::infinity())};
  EXPECT_FALSE(pWriter->exportRecord(aSpecial, 1, false));
  // Wire values write their text form; a NULL one an empty field.
  std::vector<Value> aWire = {Value::Custom<KelvorinValue>(ParseKelvorinValueDecimal("-0.05")),
                              Value::Custom<KelvorinValue>(newKelvorinBoundNull(DT_DECIMAL, 5, 0, 2, 0)),
                              Value::Custom<KelvorinValue>(ParseKelvorinValuePeriodDate("2020-01-01,2020-12-31"))};
  EXPECT_FALSE(pWriter->exportRecord(aWire, 2, false));
  // A kind that has no CSV form is refused and leaves nothing of the record behind.
  std::vector<Value> aRefused = {Value::Text("kept out"), Value::List({})};
  // The first cell would be writable by itself, so a writer that put cells down one by one without
  // undoing them would leave its text in the file compared below.
  EXPECT_TRUE(pWriter->exportRecord(aRefused, 3, false));
  EXPECT_EQ(pWriter->getFileExportPath(), sPath);
  EXPECT_FALSE(pWriter->close());
  // Doubles take the exponent form with at least two exponent digits, so 100 becomes 1e+02. The
  // period value holds a comma and is therefore quoted, and a last NULL shows as a trailing
  // separator.
  EXPECT_EQ(slurp(sPath),
            ",\"\",\"a,b\",a b,\"q\"\"x\",\"c\rr\",\"l\n\",2.5e+00,1e+02,-1e-03,-8,300,-7,"
            "-9223372036854775808,[1 255],\n"
            "NaN,+Inf,-Inf\n"
            "-.05,,\"2020-01-01,2020-12-31\"\n");
  // A closed writer answers both a second close and a further record with an error.
  EXPECT_TRUE(pWriter->close());
  EXPECT_TRUE(pWriter->exportRecord(aSpecial, 2, false));
}

// Texts of every length up to past two blocks of sixteen bytes, with a byte that asks for quotes at
// every place (or none), and integers around every digit-count boundary: each field as the quoting
// rules and the plain decimal form make it.
TEST_F(CsvWriterTest, FieldsOfEveryLengthAndDigitCount) {
  std::vector<Value> aRecord;
  std::string sWant;
  // Extends the record and the expected line together, so the two cannot drift apart; the
  // separator goes in front of every field but the first.
  auto add = [&](Value v, const std::string& sField) {
    if (!aRecord.empty()) sWant += ';';
    aRecord.push_back(std::move(v));
    sWant += sField;
  };
  for (std::size_t n = 1; n <= 40; ++n) {
    add(Value::Text(std::string(n, 'x')), std::string(n, 'x'));
    for (std::size_t k = 0; k < n; ++k) {
      // The separator here is a semicolon, so the comma is the control case that must stay
      // unquoted.
      for (char c : {'\'', ';', '\r', '\n', ','}) {
        std::string s(n, 'x');
        s[k] = c;
        std::string sField = s;
        if (c == '\'') {
          // For n = 3 and k = 1 the text x'x becomes 'x''x': the inner quote is doubled and the
          // whole is wrapped.
          sField = "'" + s.substr(0, k) + "''" + s.substr(k + 1) + "'";
        } else if (c != ',') {
          sField = "'" + s + "'";
        }
        add(Value::Text(s), sField);
      }
    }
  }
  std::vector<std::int64_t> anNumbers = {0, INT64_MIN, INT64_MAX};
  // The bound keeps 10 * nPower inside int64: the last power is 10^17, whose largest neighbour is
  // 10^18 - 1. INT64_MIN is listed by hand and never negated, as its negation would overflow.
  for (std::int64_t nPower = 1; nPower <= INT64_MAX / 10; nPower *= 10) {
    for (std::int64_t n : {nPower - 1, nPower, nPower + 1, 10 * nPower - 1}) {
      anNumbers.push_back(n);
      anNumbers.push_back(-n);
    }
  }
  for (std::int64_t n : anNumbers) add(Value::Int64(n), std::to_string(n));
  const std::string sPath = (m_dir / "fields.csv").string();
  auto r = newFileExporter(sPath, FILE_TYPE_CSV, ";", "'");
  ASSERT_TRUE(r.ok());
  ASSERT_FALSE(r.value()->exportRecord(aRecord, 0, false));
  std::vector<NemValue> aHost;
  // The same integers go out again as the second line, this time through the host form.
  for (std::int64_t n : anNumbers) aHost.push_back(NemValue::int64(n));
  ASSERT_FALSE(r.value()->exportHostRecord(aHost));
  EXPECT_FALSE(r.value()->close());
  std::string sHostWant;
  for (std::int64_t n : anNumbers) sHostWant += (sHostWant.empty() ? "" : ";") + std::to_string(n);
  EXPECT_EQ(slurp(sPath), sWant + "\n" + sHostWant + "\n");
}

// The host forms of a decoded row go to the file as the values they would be stored into.
TEST_F(CsvWriterTest, HostRecordsWriteAsTheirValues) {
  const std::string sText = "q\"x,\r\n";
  const std::uint8_t abyBytes[] = {0, 7, 255};
  const std::vector<std::pair<NemValue, Value>> aCells = {
      {NemValue::null(), Value::Null()},
      {NemValue::textView(""), Value::Text("")},
      {NemValue::textView(sText), Value::Text(sText)},
      {NemValue::text("plain"), Value::Text("plain")},
      {NemValue::float64(-2.5e-7), Value::Double(-2.5e-7)},
      {NemValue::float64(std::numeric_limits<double>::quiet_NaN()), Value::Double(std::numeric_limits<double>::quiet_NaN())},
      {NemValue::int8(-128), Value::Int8(-128)},
      {NemValue::int16(32767), Value::Int16(32767)},
      {NemValue::int32(INT32_MIN), Value::Int32(INT32_MIN)},
      {NemValue::int64(INT64_MAX), Value::Int64(INT64_MAX)},
      {NemValue::bytes(abyBytes), Value::Bytes({0, 7, 255})},
  };
  // The section sign is two bytes in UTF-8, so the third round covers a separator longer than one
  // char.
  for (const char* pcSeparator : {",", ";", "\xC2\xA7"}) {
    SCOPED_TRACE(pcSeparator);
    std::vector<NemValue> aHost;
    std::vector<Value> aValues;
    for (const auto& [host, value] : aCells) {
      aHost.push_back(host);
      aValues.push_back(value);
    }
    const std::string sHostPath = (m_dir / "host.csv").string();
    const std::string sValuePath = (m_dir / "value.csv").string();
    auto host = newFileExporter(sHostPath, FILE_TYPE_CSV, pcSeparator, "\"");
    auto value = newFileExporter(sValuePath, FILE_TYPE_CSV, pcSeparator, "\"");
    ASSERT_TRUE(host.ok() && value.ok());
    for (int i = 0; i < 2000; ++i) {  // past the write buffer
      ASSERT_FALSE(host.value()->exportHostRecord(aHost));
      ASSERT_FALSE(value.value()->exportRecord(aValues, i, false));
    }
    EXPECT_FALSE(host.value()->close());
    EXPECT_FALSE(value.value()->close());
    EXPECT_EQ(slurp(sHostPath), slurp(sValuePath));
    // Two empty files would compare equal as well. Eleven cells take ten separators and a line
    // end, so 2000 rows come to at least 22000 bytes even before any content.
    EXPECT_GT(slurp(sHostPath).size(), 2000u * aCells.size());
  }
}

TEST_F(CsvWriterTest, WriterCreatesOrTruncatesWithOpenPermissions) {
  // The old text is longer than the new, so without truncation its tail would still follow the new
  // record.
  std::string sPath = writeFile("t.csv", "old content that is longer\n");
  // umask can only be read by setting it, hence the second call that puts the old mask back at
  // once.
  mode_t uMask = umask(0);
  umask(uMask);
  auto pWriter = newFileExporter(sPath, FILE_TYPE_CSV, ",", "\"").value();
  std::vector<Value> aRecord = {Value::Text("new")};
  EXPECT_FALSE(pWriter->exportRecord(aRecord, 0, false));
  EXPECT_FALSE(pWriter->close());
  EXPECT_EQ(slurp(sPath), "new\n");
  std::string sNew = (m_dir / "created.csv").string();
  ASSERT_FALSE(newFileExporter(sNew, FILE_TYPE_CSV, ",", "\"").value()->close());
  struct stat st;
  ASSERT_EQ(stat(sNew.c_str(), &st), 0);
  // With a umask of 022, for instance, the created file has mode 0644.
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~uMask);
  EXPECT_FALSE(newFileExporter((m_dir / "no/such/dir.csv").string(), FILE_TYPE_CSV, ",", "\"").ok());
}

TEST_F(CsvWriterTest, WriterReportsAFullDisk) {
  // Writes to /dev/full fail with no space left on the device.
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  // A small record waits in the buffer: close reports the failed flush.
  auto pSmall = newFileExporter("/dev/full", FILE_TYPE_CSV, ",", "\"").value();
  std::vector<Value> aRecord = {Value::Text("x")};
  EXPECT_FALSE(pSmall->exportRecord(aRecord, 0, false));
  Error err = pSmall->close();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("write /dev/full"), std::string::npos) << err.Text();
  // Records past the buffer size report it at once, and every later call reports it again.
  auto pBig = newFileExporter("/dev/full", FILE_TYPE_CSV, ",", "\"").value();
  std::string sLong(20000, 'y');
  std::vector<Value> aLong = {Value::Text(sLong)};
  EXPECT_TRUE(pBig->exportRecord(aLong, 0, false));
  // This record would fit the buffer, so the error it returns is the one kept from the call
  // before.
  EXPECT_TRUE(pBig->exportRecord(aRecord, 1, false));
  EXPECT_TRUE(pBig->close());
}

// ---- Round trips through Python's csv module --------------------------------------------------

struct Dialect {
  // Both marks are strings because the last dialect uses two-byte UTF-8 characters.
  const char* pcSep;
  const char* pcQuote;
};

TEST_F(CsvWriterTest, RoundTripsThroughPythonCsv) {
  const Dialect aDialects[] = {{",", "\""}, {";", "'"}, {"\t", "|"}, {"\xC2\xA7", "\xC2\xA4"}};
  // The pieces hold the separators and quotes of all four dialects, so each file meets its own
  // marks and, as plain data, those of the others.
  const std::vector<std::string> aAlphabet = {"a", "b", "Z", "0", " ",  ",", ";", "\t", "|",
                                              "\"", "'", "\r", "\n", "\r\n", "\xC2\xA7",
                                              "\xC2\xA4", "\xC3\xA9", "\xE6\x97\xA5"};
  // Fixed seed and plain remainders instead of a library distribution: mt19937 gives the same
  // numbers everywhere, so a failure can be repeated.
  std::mt19937 rng(20240611);
  nlohmann::json manifest = nlohmann::json::array();
  std::vector<Rows> aWritten;
  for (std::size_t d = 0; d < std::size(aDialects); ++d) {
    const Dialect& dialect = aDialects[d];
    // Two to five columns. With a single one a NULL row would be a blank line, which Python's csv
    // module returns as a row without fields.
    std::size_t nColumns = 2 + rng() % 4;
    Rows rows;
    rows.emplace_back();
    for (std::size_t c = 0; c < nColumns; ++c) rows[0].emplace_back("col" + std::to_string(c));
    for (int r = 0; r < 60; ++r) {
      std::vector<Cell> row;
      for (std::size_t c = 0; c < nColumns; ++c) {
        unsigned u = rng() % 10;
        if (u == 0) {
          row.emplace_back(std::nullopt);
        } else if (u == 1) {
          row.emplace_back("");
        } else {
          std::string s;
          for (unsigned n = 1 + rng() % 10; n > 0; --n) s += aAlphabet[rng() % aAlphabet.size()];
          row.emplace_back(s);
        }
      }
      rows.push_back(std::move(row));
    }
    std::string sPath = (m_dir / ("ours-" + std::to_string(d) + ".csv")).string();
    auto pWriter = newFileExporter(sPath, FILE_TYPE_CSV, dialect.pcSep, dialect.pcQuote).value();
    for (std::size_t r = 0; r < rows.size(); ++r) {
      std::vector<Value> aRecord;
      for (const Cell& cell : rows[r]) aRecord.push_back(cell ? Value::Text(*cell) : Value::Null());
      ASSERT_FALSE(pWriter->exportRecord(aRecord, static_cast<int>(r), false));
    }
    ASSERT_FALSE(pWriter->close());
    manifest.push_back({{"file", sPath}, {"sep", dialect.pcSep}, {"quote", dialect.pcQuote}});
    aWritten.push_back(rows);
    // Our reader gives back exactly what was written, NULL and empty text apart.
    Rows back = readAll(sPath, dialect.pcSep, dialect.pcQuote);
    // The reader takes the first record as the header, so only the rows after it are compared.
    EXPECT_EQ(back, Rows(rows.begin() + 1, rows.end())) << sPath;
  }

  std::string sManifest = (m_dir / "manifest.json").string();
  std::ofstream(sManifest) << manifest.dump();
  std::string sCommand = std::string(KV_PYTHON) + " " + KV_SOURCE_DIR +
                         "/tests/bulk/csv_oracle.py " + sManifest + " " + m_dir.string() +
                         " 20240611";
  FILE* pf = popen(sCommand.c_str(), "r");
  ASSERT_NE(pf, nullptr);
  std::string sOut;
  char ac[65536];
  // Read to the end of the pipe before pclose: closing it earlier would break the script's writes
  // and cut the JSON short.
  for (std::size_t n; (n = fread(ac, 1, sizeof ac, pf)) > 0;) sOut.append(ac, n);
  ASSERT_EQ(pclose(pf), 0) << sCommand;
  nlohmann::json doc = nlohmann::json::parse(sOut);

  // Python reads our files as written (it shows NULL as empty text).
  for (std::size_t d = 0; d < aWritten.size(); ++d) {
    SCOPED_TRACE(d);
    const auto& read = doc["read"][manifest[d]["file"].get<std::string>()];
    // Python's rows include the header, unlike those of readAll.
    ASSERT_EQ(read.size(), aWritten[d].size());
    for (std::size_t r = 0; r < read.size(); ++r) {
      std::vector<std::string> want;
      for (const Cell& cell : aWritten[d][r]) want.push_back(cell.value_or(""));
      EXPECT_EQ(read[r].get<std::vector<std::string>>(), want) << "row " << r;
    }
  }
  // We read Python's files as Python wrote them.
  for (const auto& written : doc["written"]) {
    std::string sFile = written["file"];
    SCOPED_TRACE(sFile);
    Rows want;
    for (const auto& row : written["rows"]) {
      std::vector<Cell> cellsOfRow;
      for (const auto& v : row) {
        // JSON null stands for NULL, so here NULL and empty text are told apart, which the
        // comparison above cannot do.
        cellsOfRow.push_back(v.is_null() ? Cell() : Cell(v.get<std::string>()));
      }
      want.push_back(std::move(cellsOfRow));
    }
    EXPECT_EQ(readAll(sFile, written["sep"].get<std::string>().c_str(),
                      written["quote"].get<std::string>().c_str()),
              want);
  }
}

}  // namespace
}  // namespace kelvorinsql
