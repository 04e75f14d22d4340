// Results written to CSV files by the escape function kelvorin_write_csv, against the test
// server; the files are read back with Python's csv module and with the driver's own reader.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "bulk/CsvTestUtil.h"
#include "core/Config.h"
#include "core/KelvorinConnection.h"
#include "requests/FakeResultSet.h"
#include "requests/KelvorinRows.h"
#include "requests/KelvorinStatement.h"
#include "requests/RowCodecCases.h"
#include "server/ProtocolServer.h"

namespace kelvorinsql {
namespace {

using csvtest::Cell;
using csvtest::Rows;
using kvtest::Json;
using kvtest::ProtocolServer;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using platform::sql::NamedValue;
using platform::sql::Value;

const Json& exportCases() {
  static const Json s_cases = kvtest::pythonJson(std::string(KV_TEST_SERVER_DIR) + "/export_cases.py");
  return s_cases;
}

Json recvStep(const std::string& sLabel, const std::string& sKind) {
  return {{"recv", {{"label", sLabel}, {"expect", {{"kind", sKind}}}}}};
}
Json sendStep(const Json& aParcels) { return {{"send", {{"parcels", aParcels}}}}; }
std::string scenario(Json aSteps) {
  aSteps.push_back({{"expect_closed", Json::object()}});
  return Json{{"steps", aSteps}}.dump();
}

class ExportTest : public csvtest::CsvTest {
 protected:
  void SetUp() override {
    csvtest::CsvTest::SetUp();
    setRequestServices(&kelvorinRequestServices());
    ASSERT_TRUE(exportCases().is_object());
  }

  void open(const std::string& sScenario, ConParams params = ConParams()) {
    m_server = ProtocolServer::Start(sScenario);
    if (!m_server) throw std::runtime_error("no test server");
    params.M_sHostName = "db";
    m_con = std::make_unique<kelvorinConnection>(params);
    m_con->adoptSocket(m_server->Connect());
    m_con->m_bLoggedOn = true;
    m_con->m_uSessionNumber = 4711;
    auto cfg = std::make_shared<config>();
    cfg->M_uMaxRequestSizeInBytes = 1000000;
    cfg->M_uMaxResponseSizeInBytes = 1000000;
    m_con->m_config = cfg;
  }

  // The messages the server received, once the driver ran as scripted.
  std::vector<Json> finish() {
    m_con->closeSocket(false, nullptr);
    EXPECT_TRUE(m_server->WaitDone());
    EXPECT_THAT(m_server->Errors(), IsEmpty());
    std::vector<Json> a;
    for (const Json& j : m_server->Events("recv")) a.push_back(j["message"]);
    return a;
  }

  platform::Result<std::shared_ptr<platform::sql::driver::Rows>> query(const std::string& sSQL) {
    std::vector<NamedValue> aNoArgs;
    return m_con->QueryContext(platform::Context::Background(), sSQL, aNoArgs);
  }

  std::string path(const std::string& sName) const { return (m_dir / sName).string(); }

  // The records of each file as Python's csv module reads them.
  Json pythonRead(const std::vector<std::string>& asFiles) {
    Json manifest = Json::array();
    for (const std::string& s : asFiles) manifest.push_back({{"file", s}, {"sep", ","}, {"quote", "\""}});
    std::string sManifest = writeFile("manifest.json", manifest.dump());
    std::filesystem::create_directory(m_dir / "python");
    Json out = kvtest::pythonJson(std::string(KV_SOURCE_DIR) + "/tests/bulk/csv_oracle.py " +
                                  sManifest + " " + (m_dir / "python").string() + " 1");
    return out.is_object() ? out["read"] : Json();
  }

  std::unique_ptr<ProtocolServer> m_server;
  std::unique_ptr<kelvorinConnection> m_con;
};

// Two SELECTs give two files, each starting with its column names, which Python's csv module
// reads back as the values' texts; nothing is left for the application to read. The one-column
// file shows NULL (nothing) apart from the empty text (two quote characters), and the driver's
// reader gives back exactly the values that were exported, the NULL of a one-column row included.
TEST_F(ExportTest, TwoSelectsWriteOneFileEachThatReadsBackAsExported) {
  const Json& c = exportCases()["two_selects"];
  open(scenario({recvStep("start", "Start"), sendStep(c["parcels"])}));
  const std::string sOut = path("out.csv");
  auto rows = query("{fn kelvorin_write_csv(" + sOut + ")}SELECT * FROM alltypes;SELECT note FROM notes");
  ASSERT_TRUE(rows.ok()) << rows.err().Text();
  std::vector<Value> aDest(64);
  EXPECT_TRUE((*rows)->Next(aDest).Is(platform::ErrorKind::EndOfData));
  EXPECT_FALSE((*rows)->Close());
  EXPECT_EQ(finish().size(), 1u);

  const std::string sSecond = path("out_1.csv");
  Json read = pythonRead({sOut, sSecond});
  EXPECT_EQ(read[sOut], c["files"][0]);
  EXPECT_EQ(read[sSecond], c["files"][1]);
  EXPECT_FALSE(std::filesystem::exists(path("out_2.csv")));

  EXPECT_THAT(csvtest::slurp(sSecond), StartsWith("note\n\n\"\"\n\"a,b\"\n\"say \"\"hi\"\"\"\n"));
  Rows expected;
  for (const Json& j : c["notes"]) {
    expected.push_back({j.is_null() ? Cell() : Cell(j.get<std::string>())});
  }
  EXPECT_EQ(readAll(sSecond), expected);
}

// Which result sets get a file and under which name: without fake result sets an INSERT writes
// nothing and the SELECT takes the path itself; with them each fake result set is written too,
// the INSERT's carrying warning 547 in its row. A "." in a folder name is not the extension.
TEST_F(ExportTest, FilesPerResultSetWithAndWithoutFakeResultSets) {
  const Json& c = exportCases()["insert_then_select"];
  std::filesystem::create_directory(m_dir / "d.old");
  const std::string sBase = path("d.old/out");
  const std::string sSQL = "{fn kelvorin_write_csv(" + sBase + ")}INSERT INTO t VALUES (3);SELECT id, note FROM t";
  {
    SCOPED_TRACE("fake result sets off");
    open(scenario({recvStep("start", "Start"), sendStep(c["parcels"])}));
    auto rows = query(sSQL);
    ASSERT_TRUE(rows.ok()) << rows.err().Text();
    EXPECT_FALSE((*rows)->Close());
    finish();
    EXPECT_EQ(pythonRead({sBase})[sBase], c["select_file"]);
    EXPECT_FALSE(std::filesystem::exists(sBase + "_1"));
    EXPECT_FALSE(std::filesystem::exists(path("d_1.old")));
  }
  {
    SCOPED_TRACE("fake result sets on");
    ConParams params;
    params.M_bFakeResultSets = true;
    open(scenario({recvStep("start", "Start"), sendStep(c["parcels"])}), params);
    auto rows = query(sSQL);
    ASSERT_TRUE(rows.ok()) << rows.err().Text();
    EXPECT_FALSE((*rows)->Close());
    finish();
    Json read = pythonRead({sBase, sBase + "_1", sBase + "_2"});
    Json header = Json::array();
    for (std::string_view s : s_asFakeColumnNames) header.push_back(s);
    const Json& insertFake = read[sBase];
    ASSERT_EQ(insertFake.size(), 2u);
    EXPECT_EQ(insertFake[0], header);
    EXPECT_EQ(insertFake[1][5], "547");
    EXPECT_THAT(insertFake[1][6].get<std::string>(),
                HasSubstr("[Warning 547] No result set was produced for statement 1 (activity type "
                          "'Insert'). Cannot export results to file " + sBase + "."));
    ASSERT_EQ(read[sBase + "_1"].size(), 2u);
    EXPECT_EQ(read[sBase + "_1"][0], header);
    EXPECT_EQ(read[sBase + "_1"][1][5], "0");
    EXPECT_EQ(read[sBase + "_2"], c["select_file"]);
    EXPECT_FALSE(std::filesystem::exists(sBase + "_3"));
  }
}

TEST(ExportFileNameTest, NumberGoesBeforeTheFileNamesExtension) {
  kelvorinConnection con{ConParams()};
  KelvorinRows rows(std::make_shared<kelvorinStatement>(&con, ""), true);
  const std::vector<std::tuple<std::string, int, std::string>> aCases = {
      {"out.csv", 0, "out.csv"},          {"out.csv", 1, "out_1.csv"},
      {"out", 2, "out_2"},                {"dir.old/out", 1, "dir.old/out_1"},
      {"dir.old/out.csv", 3, "dir.old/out_3.csv"}, {"out.tar.gz", 1, "out.tar_1.gz"},
      {"", 4, ""},                        {"out.csv", -1, "out.csv"},
  };
  for (const auto& [sPath, n, sExpected] : aCases) {
    EXPECT_EQ(rows.getExportFilePathName(sPath, n), sExpected) << sPath << " " << n;
  }
}

// A present BYTE value ends the export with error 546, naming the column and its table; the rows
// written before it stay in the file. A NULL in the same column is written as nothing.
TEST_F(ExportTest, ByteValueRefusedWith546) {
  const Json& c = exportCases()["byte_column"];
  open(scenario({recvStep("start", "Start"), sendStep(c["parcels"])}));
  const std::string sOut = path("bytes.csv");
  auto rows = query("{fn kelvorin_write_csv(" + sOut + ")}SELECT c_integer, c_byte FROM alltypes");
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(m_con->getErrorCode(rows.err()), 546);
  EXPECT_THAT(rows.err().Text(),
              HasSubstr("Cannot export result set to file " + sOut + " because a data type of "
                        "BYTE (692) in column 2 of the selected table db1.alltypes is not "
                        "supported for CSV exports."));
  finish();
  EXPECT_EQ(pythonRead({sOut})[sOut], Json::array({c["header"], c["first_row"]}));
}

// Each present CLOB, XML or JSON locator is replaced by its text, read with "SELECT ?" bound to
// the locator; each of those queries is closed at once, which releases its spool. When a fetch
// fails, the export stops there with that failure: no later fetch is made that could hide it.
TEST_F(ExportTest, LocatorsAreFetchedClosedAndTheFirstFailureKept) {
  const Json& c = exportCases()["locators"];
  const std::string sSQL = "SELECT id, doc, x, j FROM docs";
  {
    SCOPED_TRACE("every fetch succeeds");
    Json steps = {recvStep("start", "Start"), sendStep(c["parcels"])};
    for (const Json& f : c["fetches"]) {
      steps.push_back(recvStep("fetch", "Start"));
      steps.push_back(sendStep(f["reply"]));
      steps.push_back(recvStep("close", "Continue"));
      steps.push_back(sendStep(Json::array({{{"flavor", 12}}})));
    }
    open(scenario(steps));
    const std::string sOut = path("docs.csv");
    auto rows = query("{fn kelvorin_write_csv(" + sOut + ")}" + sSQL);
    ASSERT_TRUE(rows.ok()) << rows.err().Text();
    EXPECT_FALSE((*rows)->Close());
    auto msgs = finish();
    ASSERT_EQ(msgs.size(), 1 + 2 * c["fetches"].size());
    for (std::size_t i = 0; i < c["fetches"].size(); ++i) {
      const Json& f = c["fetches"][i];
      const Json& fetch = msgs[1 + 2 * i];
      EXPECT_EQ(fetch["start"]["text"], "SELECT ?");
      EXPECT_EQ(fetch["start"]["data_info"][0]["type"], f["code"]);
      EXPECT_EQ(fetch["start"]["rows"], Json::array({Json::array({f["locator"]})}));
      const Json& close = msgs[2 + 2 * i];
      EXPECT_EQ(close["request"], fetch["request"]);
      EXPECT_EQ(close["parcels"][0]["flavor"], 7);  // cancel: the spool is released
    }
    EXPECT_EQ(pythonRead({sOut})[sOut], c["file"]);
  }
  {
    SCOPED_TRACE("the first fetch fails");
    open(scenario({recvStep("start", "Start"), sendStep(c["parcels"]), recvStep("fetch", "Start"),
                   sendStep(Json::array({{{"failure", {{"code", 3523}, {"text", "No access to the object."}}}}}))}));
    auto rows = query("{fn kelvorin_write_csv(" + path("failed.csv") + ")}" + sSQL);
    ASSERT_FALSE(rows.ok());
    EXPECT_EQ(m_con->getErrorCode(rows.err()), 3523);
    EXPECT_EQ(finish().size(), 2u);
    EXPECT_EQ(pythonRead({path("failed.csv")})[path("failed.csv")],
              Json::array({c["file"][0]}));
  }
}

}  // namespace
}  // namespace kelvorinsql
