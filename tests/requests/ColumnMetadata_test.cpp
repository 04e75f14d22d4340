/*
 * Drives the column-description parsers with parcels from shared JSON cases or built byte by byte,
 * then compares the resulting lists with the expected records. A body is wrapped in a parcel
 * header and parsed by format name into the lists of one Lists object, and the columns, names,
 * scan types and parameters are read back from there. The tests cover the all-types table, wide
 * lengths, statement-information settings, unsupported summary items and truncation at every byte.
 * The last one goes through a rows object, to show that the settings of its connection reach the
 * parser.
 */
#include "requests/ColumnMetadata.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/Config.h"
#include "core/KelvorinConnection.h"
#include "requests/FakeResultSet.h"
#include "requests/NativeSQL.h"
#include "requests/KelvorinRows.h"
#include "requests/RowCodecCases.h"
#include "transport/WireProtocol.h"
#include "values/KelvorinValue.h"

namespace kelvorinsql {
namespace {

using platform::ErrorKind;
using platform::sql::Kind;
using platform::sql::ScanType;

// The parsers write through out, which refers to the lists beside it, so the results are read from
// those members. It must stay declared after them, and a copy would still write into the lists of
// the original.
struct Lists {
  ColumnMetadataList aColumns;
  std::vector<std::string> asNames;
  std::vector<ScanType> atScanTypes;
  ColumnMetadataList aParams;
  MetadataLists out{aColumns, asNames, atScanTypes, aParams};
};

// The flavor goes into the parcel's header. The parsers take the whole parcel, header included,
// not just the body.
Bytes parcelOf(std::uint16_t uFlavor, const Bytes& abyBody) {
  return makeParcelEx(false, uFlavor, {ByteSpan(abyBody)});
}

// One source shared by all calls. Being static, it outlives every reference handed out.
const DetachedErrorSource& quiet() {
  static const DetachedErrorSource s_src;
  return s_src;
}

// A name that matches none of the first four is taken as statement information. The flavor passed
// here must agree with the one flavorOf puts into the parcel, so a new format needs a branch in
// both.
Error parse(const ErrorSource& src, Lists& lists, const std::string& sFormat, ByteSpan abyParcel) {
  if (sFormat == "datainfo") return parseDataInfo(src, lists.out, PCLDATAINFO, abyParcel);
  if (sFormat == "datainfox") return parseDataInfo(src, lists.out, PCLDATAINFOX, abyParcel);
  if (sFormat == "prepinfo") return parsePrepInfo(src, lists.out, PCLPREPINFO, abyParcel);
  if (sFormat == "prepinfox") return parsePrepInfo(src, lists.out, PCLPREPINFOX, abyParcel);
  return parseStatementInfo(src, lists.out, abyParcel);
}

// Keeps the same names and the same fallback as parse.
std::uint16_t flavorOf(const std::string& sFormat) {
  if (sFormat == "datainfo") return PCLDATAINFO;
  if (sFormat == "datainfox") return PCLDATAINFOX;
  if (sFormat == "prepinfo") return PCLPREPINFO;
  if (sFormat == "prepinfox") return PCLPREPINFOX;
  return PCLSTATEMENTINFO;
}

// Every member the expectation names (JSON keys of the record) must match the parsed record.
void expectMembers(const columnMetadata& m, const nlohmann::json& expected,
                   const std::string& sWhere) {
  // The record is written as JSON and read back, so the comparison runs on JSON keys and values. A
  // key the record lacks reads as null and fails against any expectation that is not null.
  nlohmann::json actual = nlohmann::json::parse(safeMarshal(quiet(), columnMetadataJSON(m)));
  for (auto it = expected.begin(); it != expected.end(); ++it) {
    // These two are not members of the record. They are the expected bOk answers of
    // columnTypeLength and columnTypePrecisionScale, which the all-types test checks itself.
    if (it.key() == "variable" || it.key() == "prec_scale") continue;
    EXPECT_EQ(actual[it.key()], it.value()) << sWhere << " member " << it.key();
  }
}

// A kind not listed here, misspelt ones included, counts as text.
Kind hostKindOf(const std::string& s) {
  if (s == "int8") return Kind::Int8;
  if (s == "int16") return Kind::Int16;
  if (s == "int32") return Kind::Int32;
  if (s == "int64") return Kind::Int64;
  if (s == "float64") return Kind::Double;
  if (s == "bytes") return Kind::Bytes;
  return Kind::Text;
}

TEST(ColumnMetadataTest, EveryFormatDescribesTheAllTypesTableWithItsColumnTypeAnswers) {
  const auto& cases = kvtest::rowCodecCases()["all_types"];
  ASSERT_TRUE(cases.is_object());
  const auto& firstRow = cases["rows"][0]["values"];
  for (const char* pcFormat : {"datainfo", "datainfox", "prepinfo", "prepinfox", "stmtinfo"}) {
    SCOPED_TRACE(pcFormat);
    Lists lists;
    Bytes abyParcel = parcelOf(flavorOf(pcFormat), kvtest::fromHex(cases["parcels"][pcFormat]));
    // An Error is true when something failed, so ASSERT_FALSE demands success.
    ASSERT_FALSE(parse(quiet(), lists, pcFormat, abyParcel));
    const auto& expected = cases["columns"][pcFormat];
    ASSERT_EQ(lists.aColumns.size(), expected.size());
    ASSERT_EQ(lists.asNames.size(), expected.size());
    EXPECT_TRUE(lists.aParams.empty());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const columnMetadata& m = *lists.aColumns[i];
      const auto& e = expected[i];
      std::string sWhere = "column " + std::to_string(i);
      expectMembers(m, e, sWhere);
      EXPECT_EQ(lists.asNames[i], e["Name"]) << sWhere;
      // The five column-type answers.
      EXPECT_EQ(m.M_sTypeName, e["TypeName"]) << sWhere;
      auto length = columnTypeLength(m);
      // The length is compared even where bOk is false, so it has to be right for fixed-size types
      // too.
      EXPECT_EQ(length.nLength, e["ByteCount"].get<std::int64_t>()) << sWhere;
      EXPECT_EQ(length.bOk, e["variable"].get<bool>()) << sWhere;
      auto nullable = columnTypeNullable(m);
      EXPECT_EQ(nullable.bNullable, e["Nullable"].get<bool>()) << sWhere;
      EXPECT_TRUE(nullable.bOk);
      auto precScale = columnTypePrecisionScale(m);
      EXPECT_EQ(precScale.nPrecision, e["Precision"].get<std::int64_t>()) << sWhere;
      EXPECT_EQ(precScale.nScale, e["Scale"].get<std::int64_t>()) << sWhere;
      EXPECT_EQ(precScale.bOk, e["prec_scale"].get<bool>()) << sWhere;
      // The host type follows the host form a present value of the column takes.
      const auto& sample = firstRow[i]["present"].get<bool>() ? firstRow[i]
                                                              : cases["rows"][1]["values"][i];
      // A column that is NULL in the first row takes its sample from the second.
      EXPECT_EQ(lists.atScanTypes[i],
                ScanType::Of(hostKindOf(sample["host"]["kind"].get<std::string>())))
          << sWhere;
    }
  }
}

TEST(ColumnMetadataTest, WideLengthsReachTheirFullWidth) {
  const auto& cases = kvtest::rowCodecCases()["wide_lengths"];
  for (const char* pcFormat : {"datainfox", "prepinfox"}) {
    SCOPED_TRACE(pcFormat);
    Lists lists;
    ASSERT_FALSE(parse(quiet(), lists, pcFormat,
                       parcelOf(flavorOf(pcFormat), kvtest::fromHex(cases[pcFormat]))));
    ASSERT_EQ(lists.aColumns.size(), cases["columns"].size());
    for (std::size_t i = 0; i < lists.aColumns.size(); ++i) {
      // A copy, because the erasures below must not change the shared cases.
      nlohmann::json e = cases["columns"][i];
      e.erase("Name");  // the names of the formats are checked with the all-types table
      e.erase("ServerCharsetCode");
      expectMembers(*lists.aColumns[i], e, "column " + std::to_string(i));
    }
  }
}

TEST(ColumnMetadataTest, StatementInformationItems) {
  for (const auto& c : kvtest::rowCodecCases()["statement_info"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    Lists lists;
    // The three settings have to be in place before the parse, which reads them from out.
    lists.out.bVSDSupport = c["vsd"];
    lists.out.bLocalCatalog = c["local_catalog"];
    lists.out.bColumnName = c["column_name"];
    ASSERT_FALSE(parseStatementInfo(quiet(), lists.out,
                                    parcelOf(PCLSTATEMENTINFO, kvtest::fromHex(c["hex"]))));
    // An expected list may be null in the cases, which stands for an empty one. A failed ASSERT in
    // here leaves only the lambda, so the checks after the call still run.
    auto expectList = [](const ColumnMetadataList& a, const nlohmann::json& e) {
      ASSERT_EQ(a.size(), e.is_null() ? 0 : e.size());
      for (std::size_t i = 0; i < a.size(); ++i) expectMembers(*a[i], e[i], "entry");
    };
    expectList(lists.aColumns, c["columns"]);
    expectList(lists.aParams, c["params"]);
    EXPECT_EQ(nlohmann::json(lists.asNames), c["names"]);
    EXPECT_EQ(lists.atScanTypes.size(), lists.asNames.size());
  }
}

TEST(ColumnMetadataTest, SmallParcels) {
  // Nullable DECIMAL(18,2) in data-info: precision and scale from the length field, the byte
  // count from the precision, no name and not nullable.
  Lists lists;
  // Three big-endian shorts: one column, type 0x01E5 = 485, and a length field whose two bytes are
  // precision 18 and scale 2.
  ASSERT_FALSE(parseDataInfo(quiet(), lists.out, PCLDATAINFO,
                             parcelOf(PCLDATAINFO, {0, 1, 0x01, 0xE5, 18, 2})));
  ASSERT_EQ(lists.aColumns.size(), 1u);
  EXPECT_EQ(lists.aColumns[0]->M_uCookedDataType, DT_DECIMAL);
  EXPECT_EQ(lists.aColumns[0]->M_uPrecision, 18);
  EXPECT_EQ(lists.aColumns[0]->M_uScale, 2);
  EXPECT_EQ(lists.aColumns[0]->M_uByteCount, 8u);
  EXPECT_FALSE(lists.aColumns[0]->M_bNullable);
  EXPECT_EQ(lists.asNames[0], "");

  // IN parameters of prepare-info are read but not kept; the column after them is.
  Bytes abyPrep = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  // Each entry is five shorts: the type, the length 4 and three zero lengths. The twelve bytes
  // before them end with the summary count in bytes 8 and 9 and the column count, 2, in bytes 10
  // and 11.
  for (std::uint16_t uRaw : {1404, 1405}) {
    appendShort(abyPrep, uRaw);
    appendShort(abyPrep, 4);
    for (int i = 0; i < 3; ++i) appendShort(abyPrep, 0);  // name, format, title
  }
  Lists prep;
  ASSERT_FALSE(parsePrepInfo(quiet(), prep.out, PCLPREPINFO, parcelOf(PCLPREPINFO, abyPrep)));
  // The entry of type 1404 must be stepped over in full, or the one of type 1405 would be read
  // from the wrong offset.
  ASSERT_EQ(prep.aColumns.size(), 1u);
  EXPECT_EQ(prep.aColumns[0]->M_uRawDataType, 1405);
  EXPECT_EQ(prep.aColumns[0]->M_uCookedDataType, 904);

  // A summary count fails before any column is read.
  Lists summary;
  // Raises the summary count from 0 to 1 in the body that parsed above, so nothing else can cause
  // the failure.
  abyPrep[9] = 1;
  Error err = parsePrepInfo(quiet(), summary.out, PCLPREPINFO, parcelOf(PCLPREPINFO, abyPrep));
  EXPECT_THAT(err.Text(), ::testing::HasSubstr("Summary items are not supported"));
  // Unsupported is not the same as malformed: truncated parcels give InternalFailure, this one
  // must not.
  EXPECT_FALSE(err.Is(ErrorKind::InternalFailure));
  EXPECT_TRUE(summary.aColumns.empty());

  // A summary item of statement information fails after the columns before it.
  Bytes abyInfo;
  // The item header is layout 2, kind 2 and length 16. The 16 bytes are the type 497 (2), the data
  // length (8) and three zero shorts (6).
  for (std::uint16_t u : {2, 2, 16, 497}) appendShort(abyInfo, u);  // layout 2: one INTEGER
  appendLong(abyInfo, 4);
  // The first three zeros complete the column. The next header has kind 3 and length 0.
  for (std::uint16_t u : {0, 0, 0, 2, 3, 0}) appendShort(abyInfo, u);  // then a summary item
  Lists info;
  err = parseStatementInfo(quiet(), info.out, parcelOf(PCLSTATEMENTINFO, abyInfo));
  EXPECT_THAT(err.Text(), ::testing::HasSubstr("Summary items are not supported"));
  EXPECT_EQ(info.aColumns.size(), 1u);

  // Here the lists are filled without any parcel, and the type name stays empty.
  Lists console;
  setSingleVarcharColumn(console.out);
  ASSERT_EQ(console.aColumns.size(), 1u);
  EXPECT_EQ(console.aColumns[0]->M_uCookedDataType, DT_VARCHAR);
  EXPECT_EQ(console.aColumns[0]->M_sTypeName, "");
  EXPECT_EQ(console.atScanTypes[0], ScanType::Of(Kind::Text));
}

// Every shortened parcel fails as a malformed one, never reads past its end, and keeps the
// columns parsed before the fault.
TEST(ColumnMetadataTest, EveryTruncatedParcelIsMalformed) {
  const auto& cases = kvtest::rowCodecCases()["all_types"]["parcels"];
  for (const char* pcFormat : {"datainfo", "datainfox", "prepinfo", "prepinfox", "stmtinfo"}) {
    SCOPED_TRACE(pcFormat);
    Bytes abyBody = kvtest::fromHex(cases[pcFormat]);
    std::size_t nWhole = 0;  // columns of the longest prefix that parsed
    // Takes every proper prefix, from no bytes to all but the last, with fresh lists each time so
    // that columns cannot pile up.
    for (std::size_t n = 0; n < abyBody.size(); ++n) {
      Lists lists;
      // The cut body gets a new header that states its shorter length, so the fault lies in the
      // contents. A wrong parcel length is tried after the loops.
      Bytes abyShort(abyBody.begin(), abyBody.begin() + static_cast<std::ptrdiff_t>(n));
      Error err = parse(quiet(), lists, pcFormat, parcelOf(flavorOf(pcFormat), abyShort));
      if (!err) {
        // Statement information may end after any whole item, each of which adds a column.
        EXPECT_EQ(std::string(pcFormat), "stmtinfo") << n << " bytes";
        EXPECT_TRUE(n == 0 || lists.aColumns.size() > nWhole) << n << " bytes";
        nWhole = lists.aColumns.size();
        continue;
      }
      EXPECT_TRUE(err.Is(ErrorKind::InternalFailure)) << n << " bytes: " << err.Text();
      // Columns and names must stay in step even when the parse stops halfway.
      EXPECT_EQ(lists.aColumns.size(), lists.asNames.size());
    }
  }
  // A parcel whose length runs past the bytes given.
  Lists lists;
  // The body is complete (one column, type 0x01C1 = 449, length 4), but the last byte is removed
  // after the header was written, so the header promises one byte more than there is.
  Bytes abyParcel = parcelOf(PCLDATAINFO, {0, 1, 0x01, 0xC1, 0, 4});
  abyParcel.pop_back();
  EXPECT_TRUE(parseDataInfo(quiet(), lists.out, PCLDATAINFO, abyParcel).Is(ErrorKind::InternalFailure));
}

TEST(ColumnMetadataTest, RowsObjectParsesWithItsConnectionsSettings) {
  ConParams p;
  p.M_bColumnName = true;
  p.M_bKelvorinValues = true;
  p.M_uLog = LOG_DEBUG;  // the DEBUG lines are written
  // The settings must be complete by now, since the connection is built from them. It is declared
  // before the rows so that it outlives the statement, which holds a pointer to it.
  kelvorinConnection con(p);
  KelvorinRows rows(std::make_shared<kelvorinStatement>(&con, "select 1"), true);
  const auto& c = kvtest::rowCodecCases()["statement_info"][0];  // a title and no names
  ASSERT_FALSE(rows.parseStatementInfoParcel(parcelOf(PCLSTATEMENTINFO, kvtest::fromHex(c["hex"]))));
  ASSERT_EQ(rows.m_asColumnNames.size(), 1u);
  EXPECT_EQ(rows.m_asColumnNames[0], "");  // column_name: the column's own (empty) name
  // M_bKelvorinValues replaces the host type of the column by KelvorinValue.
  EXPECT_EQ(rows.m_atColumnScanTypes[0], ScanType::Custom<KelvorinValue>());
  rows.setSingleVarcharColumnMetadata();
  // The VARCHAR column is added to the parsed one, not put in its place: 1 + 1 = 2.
  EXPECT_EQ(rows.m_aColumnMetadata.size(), 2u);
}

}  // namespace
}  // namespace kelvorinsql
