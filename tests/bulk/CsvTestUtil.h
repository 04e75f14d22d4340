// A temporary directory and reading helpers shared by the CSV reader and writer tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "requests/FileImporterCSV.h"

namespace kelvorinsql::csvtest {

namespace fs = std::filesystem;
using Cell = std::optional<std::string>;  // nullopt: the VARCHAR NULL
using Rows = std::vector<std::vector<Cell>>;

// Gives each test its own directory, created before the body and removed with its contents
// afterwards, so files from different tests cannot collide.
class CsvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string sTemplate = (fs::temp_directory_path() / "kvcsvXXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so the template must be a writable string
    // and is read back as the real path.
    ASSERT_NE(mkdtemp(sTemplate.data()), nullptr);
    m_dir = sTemplate;
  }
  void TearDown() override { fs::remove_all(m_dir); }

  std::string writeFile(const std::string& sName, const std::string& sContent) {
    std::string sPath = (m_dir / sName).string();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the path is returned. Binary mode keeps line endings as given.
    std::ofstream(sPath, std::ios::binary) << sContent;
    return sPath;
  }

  static std::shared_ptr<fileImporter> open(const std::string& sPath, const char* pcSep = ",",
                                           const char* pcQuote = "\"") {
    auto r = newFileImporter(sPath, FILE_TYPE_CSV, pcSep, pcQuote);
    EXPECT_TRUE(r.ok()) << r.err().Text();
    // A failed open is recorded without ending the test, so callers must check for null.
    return r.ok() ? r.value() : nullptr;
  }

  static Rows cells(const std::vector<ImportedRow>& aRows) {
    Rows rows;
    for (const ImportedRow& row : aRows) {
      std::vector<Cell> out;
      for (const platform::sql::NamedValue& f : row) {
        EXPECT_EQ(f.sName, "");
        EXPECT_EQ(f.nOrdinal, 1);
        const KelvorinValue* pValue = f.value.CustomIf<KelvorinValue>();
        EXPECT_NE(pValue, nullptr);
        // A field of another type is dropped, leaving the row one cell short after the failure is
        // recorded.
        if (pValue == nullptr) continue;
        EXPECT_EQ(pValue->m_uCookedDataType, DT_VARCHAR);
        EXPECT_FALSE(pValue->Err());
        EXPECT_EQ(pValue->m_uByteCount, 0u);
        // Presence, not length, decides NULL: an empty but present text stays an empty string.
        if (pValue->m_bPresent) {
          out.emplace_back(std::string(pValue->m_abyValue.text()));
        } else {
          out.emplace_back(std::nullopt);
        }
      }
      rows.push_back(std::move(out));
    }
    return rows;
  }

  // Every data row of the file on the batch path; fails the test on any error.
  static Rows readAll(const std::string& sPath, const char* pcSep = ",", const char* pcQuote = "\"") {
    auto pImporter = open(sPath, pcSep, pcQuote);
    Rows rows;
    if (!pImporter) return rows;
    for (;;) {
      BatchSegment seg = pImporter->getBatchSegment(2097000, false);
      EXPECT_FALSE(seg.err) << seg.err.Text();
      // An empty segment marks the end of the data; stopping on an error as well returns the rows
      // gathered so far.
      if (seg.err || seg.aRows.empty()) break;
      Rows more = cells(seg.aRows);
      rows.insert(rows.end(), more.begin(), more.end());
    }
    EXPECT_FALSE(pImporter->close());
    return rows;
  }

  fs::path m_dir;
};

// Cuts the text before the first newline, so "bad\n at x" gives "bad"; text without a newline
// comes back whole.
inline std::string firstLine(const Error& err) {
  const std::string& s = err.Text();
  return s.substr(0, s.find('\n'));
}

// The text of a field of an imported row.
inline std::string_view fieldText(const platform::sql::NamedValue& f) {
  const KelvorinValue* pValue = f.value.CustomIf<KelvorinValue>();
  return pValue ? pValue->m_abyValue.text() : std::string_view("<not a wire value>");
}

// A file that cannot be opened yields an empty string, the same as an empty file.
inline std::string slurp(const std::string& sPath) {
  std::ifstream in(sPath, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace kelvorinsql::csvtest
