/*
 * Checks byte for byte the records in which result metadata and rows reach the host, and the JSON
 * forms of both. Small builders make column descriptions and wire values, the encoder turns them
 * into a RecordBuffer or a string, and the tests compare its hex or text with literals. Where
 * several routes lead to the same record (straight from the wire body, through the general path,
 * or from scanned fields), the tests require equal output and equal errors. The records are
 * appended to the buffer, so a test clears it or takes a new one between records.
 */
#include "bridge/HostRecords.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "requests/ColumnMetadata.h"
#include "requests/RowCodecCases.h"
#include "requests/RowDecoder.h"
#include "transport/WireProtocol.h"
#include "values/KelvorinValue.h"

namespace bridge {
namespace {

using kelvorinsql::KelvorinValue;
using kelvorinsql::ValueBody;
using platform::sql::ColumnType;
using platform::sql::Kind;
using platform::sql::ScanType;
using platform::sql::Value;

// Every expectation compares hex strings, so a mismatch prints readable bytes. The overload for
// RecordBuffer goes through this one.
std::string hex(std::span<const std::uint8_t> ab) { return kvtest::toHex(ab); }
std::string hex(const RecordBuffer& ab) { return hex(ab.bytes()); }
// ASCII letters and digits as their hex, so expected records read like the layout.
std::string h(std::string_view s) {
  // For example, h("c1") gives "6331", the two character codes in hex.
  Bytes ab(s.begin(), s.end());
  return hex(ab);
}

// Marks a column whose rows deliver wire values. With it the type letter follows from the database
// type name; with another scan type, the scan type decides.
const ScanType WIRE = ScanType::Custom<KelvorinValue>();

// Precision and scale count only when bPrecisionScale is set. Otherwise the metadata record shows
// them as NULL (4e) and the metadata JSON as 0.
ColumnType column(std::string sName, std::string sType, std::int64_t nLength, bool bNullable,
                  ScanType scan = WIRE, bool bPrecisionScale = false, std::int64_t nPrecision = 0,
                  std::int64_t nScale = 0) {
  ColumnType c;
  c.sName = std::move(sName);
  c.sDatabaseTypeName = std::move(sType);
  c.nLength = nLength;
  c.bNullable = bNullable;
  c.bHasNullable = true;
  c.bHasPrecisionScale = bPrecisionScale;
  c.nPrecision = nPrecision;
  c.nScale = nScale;
  c.scanType = scan;
  return c;
}

// The body is taken as it stands under the given type code and nothing checks that the two fit, so
// a test can build malformed values too.
Value wire(std::uint16_t uCode, std::string_view sBody) {
  return Value::Custom<KelvorinValue>(KelvorinValue::present(uCode, ValueBody(sBody)));
}
Value wireBytes(std::uint16_t uCode, std::initializer_list<std::uint8_t> ab) {
  std::vector<std::uint8_t> v(ab);
  return Value::Custom<KelvorinValue>(KelvorinValue::present(uCode, ValueBody(std::span<const std::uint8_t>(v))));
}
// The body is the unscaled integer, high byte first, and the scale travels beside it: {0x04, 0xd2}
// is 1234, which with scale 2 reads 12.34.
Value wireDecimal(std::initializer_list<std::uint8_t> ab, std::uint8_t uScale) {
  std::vector<std::uint8_t> v(ab);
  KelvorinValue kv = KelvorinValue::present(kelvorinsql::DT_DECIMAL, ValueBody(std::span<const std::uint8_t>(v)));
  kv.m_uScale = uScale;
  return Value::Custom<KelvorinValue>(kv);
}
// A default-constructed value counts as NULL. Only the type code is filled in, so that the encoder
// still meets a typed NULL, as it would in a real row.
Value wireNull(std::uint16_t uCode) {
  KelvorinValue v;
  v.m_uCookedDataType = uCode;
  return Value::Custom<KelvorinValue>(v);
}

// Texts are written as 53, an eight-byte length and the characters; numbers as 4c and eight bytes.
// Each column gives name, type name, type letter, byte count, precision, scale and nullability (54
// for true, 46 for false). In the first case 0x14 is the byte count 20, and the two 4e are the
// absent precision and scale.
TEST(HostRecords, MetadataRecordIsByteExact) {
  RecordBuffer ab;
  std::vector<ColumnType> aColumns = {column("c1", "VARCHAR", 20, true)};
  appendMetadataRecord(ab, aColumns);
  EXPECT_EQ(hex(ab), "53" "0000000000000002" + h("c1") +  //
                         "53" "0000000000000007" + h("VARCHAR") +  //
                         "53" "0000000000000001" + h("s") +  //
                         "4c" "0000000000000014" "4e" "4e" "54" "5a");
  ab.clear();
  aColumns = {column("d", "DECIMAL", 8, false, WIRE, true, 10, 2)};
  appendMetadataRecord(ab, aColumns);
  EXPECT_EQ(hex(ab), "53" "0000000000000001" + h("d") + "53" "0000000000000007" + h("DECIMAL") +
                         "53" "0000000000000001" + h("m") +
                         "4c" "0000000000000008" "4c" "000000000000000a" "4c" "0000000000000002" "46" "5a");
  ab.clear();
  // No columns still give the closing 5a, so a reader meets an end mark in every case.
  appendMetadataRecord(ab, {});
  EXPECT_EQ(hex(ab), "5a");
}

// The letter tells the host how to read a column's values, so it has to agree with the tags that
// the row records use. The made-up type name X shows that without the wire scan type the name
// plays no part, and that an empty scan type falls back to text.
TEST(HostRecords, TypeLetters) {
  struct Case {
    const char* pcType;
    ScanType scan;
    char cLetter;
  };
  const Case aCases[] = {
      {"DATE", WIRE, 'u'},
      {"DATE", ScanType::Of(Kind::Text), 's'},  // values turned off: the scan type decides
      {"TIME", WIRE, 'v'},
      {"NUMBER", WIRE, 'm'},
      {"DECIMAL", WIRE, 'm'},
      {"TIMESTAMP", WIRE, 'x'},
      {"TIME WITH TIME ZONE", WIRE, 'w'},
      {"TIMESTAMP WITH TIME ZONE", WIRE, 'y'},
      {"BLOB", WIRE, 'b'},
      {"LOCATOR(CLOB)", WIRE, 'b'},
      {"DATASET STORAGE FORMAT AVRO", WIRE, 'b'},
      // Its rows deliver text, so the metadata says text.
      {"DATASET STORAGE FORMAT CSV", WIRE, 's'},
      {"FLOAT", WIRE, 'd'},
      {"BIGINT", WIRE, 'l'},
      {"BYTEINT", WIRE, 'i'},
      {"SMALLINT", WIRE, 'i'},
      {"INTEGER", WIRE, 'i'},
      {"CLOB", WIRE, 's'},
      {"INTERVAL DAY", WIRE, 's'},
      {"VARCHAR", WIRE, 's'},
      {"INTEGER", ScanType::Of(Kind::Int32), 'i'},
      {"BIGINT", ScanType::Of(Kind::Int64), 'l'},
      {"X", ScanType::Of(Kind::Int16), 'i'},
      {"X", ScanType::Of(Kind::Bytes), 'b'},
      {"X", ScanType::Of(Kind::Double), 'd'},
      {"X", ScanType(), 's'},
  };
  for (const Case& c : aCases) {
    EXPECT_EQ(typeCode(column("c", c.pcType, 1, true, c.scan)), c.cLetter) << c.pcType;
  }
}

TEST(HostRecords, MetadataJson) {
  std::vector<ColumnType> aColumns = {column("a<&>", "VARCHAR", 20, true),
                                      column("d", "DECIMAL", 8, false, WIRE, true, 10, 2)};
  auto s = metadataJSON(aColumns);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s,
            R"({"ColumnName":["a<&>","d"],"MaxByteCount":[20,8],"Nullable":[true,false],"Precision":[0,10],)"
            R"("Scale":[0,2],"TypeName":["VARCHAR","DECIMAL"]})");
  auto sEmpty = metadataJSON({});
  // Empty lists are written as [] and not as null, so the host finds the same six keys whatever
  // the result.
  EXPECT_EQ(*sEmpty, R"({"ColumnName":[],"MaxByteCount":[],"Nullable":[],"Precision":[],"Scale":[],"TypeName":[]})");
}

TEST(HostRecords, RowRecordsInBothByteOrders) {
  RowEncoder enc;
  std::vector<Value> aRow = {wireBytes(496, {0, 0, 0, 42}), wireNull(496), wire(448, "ab")};
  RecordBuffer ab;
  // The two flags are DEBUG lines and little-endian order. An error converts to true, hence
  // ASSERT_FALSE for success.
  ASSERT_FALSE(enc.serializeRow(ab, aRow, false, false));
  EXPECT_EQ(hex(ab), "490000002a" "4e" "53" "0000000000000002" "6162" "5a");
  ab.clear();
  ASSERT_FALSE(enc.serializeRow(ab, aRow, false, true));
  // Little-endian order reverses the number (2a000000) and the length before the text, but not the
  // characters 6162 themselves.
  EXPECT_EQ(hex(ab), "492a000000" "4e" "53" "0200000000000000" "6162" "5a");

  // An empty sLittle means that only the big-endian record is checked. Both strings leave out the
  // closing 5a, which the loop adds.
  struct Case {
    const char* pcName;
    Value v;
    std::string sBig, sLittle;
  };
  // Integers below 64 bits are widened with their sign to four bytes: BYTEINT 0x80 becomes
  // ffffff80. In little-endian order a 64-bit integer is sent under the same tag 4c as decimal
  // text, so -5 is a length of 2 and "-5". The DATE integer 0x0012eca5 is 1240229, that is (2024 -
  // 1900) * 10000 + 229, hence 2024-02-29.
  const Case aCases[] = {
      {"BIGINT -5", wireBytes(600, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfb}), "4cfffffffffffffffb",
       "4c" "0200000000000000" + h("-5")},
      {"SMALLINT -1", wireBytes(500, {0xff, 0xff}), "49ffffffff", "49ffffffff"},
      {"BYTEINT -128", wireBytes(756, {0x80}), "49ffffff80", "4980ffffff"},
      {"FLOAT 0.5", wireBytes(480, {0x3f, 0xe0, 0, 0, 0, 0, 0, 0}), "443fe0000000000000", "44000000000000e03f"},
      {"BYTE", wireBytes(692, {1, 2}), "42" "0000000000000002" "0102", "42" "0200000000000000" "0102"},
      {"DECIMAL(4,2) 12.34", wireDecimal({0x04, 0xd2}, 2), "4d" "0000000000000005" + h("12.34"), ""},
      {"NUMBER", Value::Custom<KelvorinValue>(kelvorinsql::ParseKelvorinValueNumber("-7.5")),
       "4d" "0000000000000004" + h("-7.5"), ""},
      {"DATE text", wire(748, "2024-02-29"), "55" "000000000000000a" + h("2024-02-29"), ""},
      {"DATE integer", wireBytes(752, {0x00, 0x12, 0xec, 0xa5}), "55" "000000000000000a" + h("2024-02-29"), ""},
      {"TIME", wire(760, "10:11:12"), "56" "0000000000000008" + h("10:11:12"), ""},
      {"TIMESTAMP", wire(764, "2024-02-29 10:11:12"), "58" "0000000000000013" + h("2024-02-29 10:11:12"), ""},
      {"TIME WITH TIME ZONE", wire(768, "10:11:12+05:30"), "57" "000000000000000e" + h("10:11:12+05:30"), ""},
      {"TIMESTAMP WITH TIME ZONE", wire(772, "2024-02-29 10:11:12+05:30"),
       "59" "0000000000000019" + h("2024-02-29 10:11:12+05:30"), ""},
      {"INTERVAL", wire(776, " 12"), "53" "0000000000000003" + h(" 12"), ""},
      {"CHAR", wire(452, "ab  "), "53" "0000000000000004" + h("ab  "), ""},
      {"plain text", Value::Text("hi"), "53" "0000000000000002" + h("hi"), ""},
      {"plain 64-bit integer", Value::Int64(-5), "4cfffffffffffffffb", "4c" "0200000000000000" + h("-5")},
      {"plain 16-bit integer", Value::Int16(-2), "49fffffffe", "49feffffff"},
      {"plain NULL", Value(), "4e", "4e"},
  };
  for (const Case& c : aCases) {
    std::vector<Value> a = {c.v};
    RecordBuffer abBig;
    ASSERT_FALSE(enc.serializeRow(abBig, a, false, false)) << c.pcName;
    EXPECT_EQ(hex(abBig), c.sBig + "5a") << c.pcName;
    if (c.sLittle.empty()) continue;
    RecordBuffer abLittle;
    ASSERT_FALSE(enc.serializeRow(abLittle, a, false, true)) << c.pcName;
    EXPECT_EQ(hex(abLittle), c.sLittle + "5a") << c.pcName;
  }
}

// Wire values of the common types are written straight from their bodies unless DEBUG lines are
// on; the records must not differ in a byte either way, short bodies and NULLs included.
TEST(HostRecords, WireValuesGiveTheSameRecordsWithAndWithoutDebugLines) {
  RowEncoder enc;
  const std::vector<Value> aRow = {
      wireBytes(496, {0x80, 0, 0, 1}), wireBytes(500, {0x80, 1}), wireBytes(756, {0x7f}),
      wireBytes(600, {0x80, 0, 0, 0, 0, 0, 0, 1}), wireBytes(480, {0xc0, 0x09, 0x21, 0xf9, 0xf0, 0x1b, 0x86, 0x6e}),
      wire(448, "Smith 1"), wire(452, "ab  "), wire(456, ""), wire(760, "10:11:12"),
      wire(764, "2024-02-29 10:11:12.123456"), wire(768, "10:11:12+05:30"), wire(772, "2020-01-01 00:00:01+00:00"),
      wireDecimal({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x85}, 2), wireDecimal({0x00, 0x01}, 0),
      wireDecimal({0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 38),
      wireBytes(752, {0x00, 0x07, 0xa1, 0x86}), wireBytes(752, {0xff, 0xf1, 0xb4, 0xd1}), wireNull(496), wireNull(484),
      wireNull(772)};
  // Both byte orders are run because each writes numbers and lengths in its own way. The capture
  // around the second call only keeps its DEBUG lines out of the test's output.
  for (bool bLittleEndian : {false, true}) {
    RecordBuffer abDirect, abGeneral;
    ASSERT_FALSE(enc.serializeRow(abDirect, aRow, false, bLittleEndian));
    testing::internal::CaptureStdout();
    ASSERT_FALSE(enc.serializeRow(abGeneral, aRow, true, bLittleEndian));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(hex(abDirect), hex(abGeneral)) << "little-endian " << bLittleEndian;
  }
  // Bodies too short for their type take the general path, which refuses them.
  for (const Value& v : {wireBytes(496, {0, 1}), wireBytes(500, {1}), wireBytes(600, {0, 0, 0, 0}),
                         wireBytes(480, {0x3f}), wireBytes(752, {0, 1}), wireBytes(756, {})}) {
    // Both calls share this buffer, so the size check at the end covers the two of them: a refused
    // row adds nothing, whichever path refused it.
    RecordBuffer ab;
    std::vector<Value> a = {v};
    platform::Error errDirect = enc.serializeRow(ab, a, false, false);
    testing::internal::CaptureStdout();
    platform::Error errGeneral = enc.serializeRow(ab, a, true, false);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(errDirect);
    ASSERT_TRUE(errGeneral);
    // Only the first line of each error is compared; what follows it may differ between the two
    // paths. If there is no line break, find gives npos and substr keeps the whole text.
    EXPECT_EQ(errDirect.Text().substr(0, errDirect.Text().find('\n')),
              errGeneral.Text().substr(0, errGeneral.Text().find('\n')));
    EXPECT_EQ(ab.size(), 0u);
  }
}

// The short path writes a row from the fields the cursor found; over every row of the all-types
// table, in both byte orders and as JSON, it gives what the row's wire values give.
// A row's record and JSON row from its fields, by every route the bridge takes (the general one,
// and the record written straight into a buffer of the bound the encoder gives), against the ones
// its values give.
void expectFieldRowsAgree(RowEncoder& enc, const kelvorinsql::RowLayout& layout,
                          std::span<const kelvorinsql::FieldView> aFields, std::span<const Value> aValues,
                          const std::shared_ptr<const void>& pOwner, std::size_t nRowBytes, const std::string& sCase) {
  // Holds plain pointers to the layout, the fields and the owner, so all three must outlive it. No
  // field count goes along: aFields needs one entry for each column of the layout.
  const kelvorinsql::KelvorinRows::FieldRow fields{&layout, aFields.data(), &pOwner, nRowBytes};
  for (bool bLittleEndian : {false, true}) {
    RecordBuffer abValues, abFields;
    platform::Error errValues = enc.serializeRow(abValues, aValues, false, bLittleEndian);
    platform::Error errFields = enc.serializeFieldRow(abFields, fields, bLittleEndian);
    // Compares the whole text, which is empty on success, so a route that fails alone is noticed.
    // The buffers are compared after failures as well, since neither may keep part of a row.
    EXPECT_EQ(errValues.Text(), errFields.Text()) << sCase;
    EXPECT_EQ(hex(abValues), hex(abFields)) << sCase << " little-endian " << bLittleEndian;
    // A bound of 0 means that this layout has no direct route. Otherwise the buffer gets exactly
    // that many bytes, because writeFieldRow receives no size and relies on the bound being large
    // enough for the row.
    if (const std::size_t nBound = enc.fieldRowBound(fields)) {
      std::vector<std::uint8_t> ab(nBound);
      const std::size_t n = enc.writeFieldRow(ab.data(), fields, bLittleEndian);
      // 0: the general path writes this row (a value whose text or error it makes).
      if (n != 0) {
        // A direct write that reports a length claims success, so the route through the values
        // must have succeeded too.
        EXPECT_FALSE(errValues) << sCase;
        EXPECT_EQ(hex(abValues), hex(std::span(ab.data(), n))) << sCase << " little-endian " << bLittleEndian;
      }
    }
  }
  std::string sValues, sFields;
  platform::Error errValues = enc.rowJSON(sValues, aValues);
  platform::Error errFields = enc.fieldRowJSON(sFields, fields);
  EXPECT_EQ(errValues.Text(), errFields.Text()) << sCase;
  // After an error the strings are left out of the comparison, because JSON text from a failed row
  // has no agreed content.
  if (!errValues) {
    EXPECT_EQ(sValues, sFields) << sCase;
  }
}

TEST(HostRecords, FieldRowsGiveTheRecordsOfTheirValues) {
  using namespace kelvorinsql;
  const auto& cases = kvtest::rowCodecCases()["all_types"];
  ColumnMetadataList aColumns, aParams;
  std::vector<std::string> asNames;
  std::vector<ScanType> atScanTypes;
  // Gathers the four lists that parseStatementInfo fills, so the layout can be built only after
  // the parse.
  MetadataLists out{aColumns, asNames, atScanTypes, aParams};
  DetachedErrorSource src;
  Bytes abyParcel = makeParcelEx(false, PCLSTATEMENTINFO, {ByteSpan(kvtest::fromHex(cases["parcels"]["stmtinfo"]))});
  ASSERT_FALSE(parseStatementInfo(src, out, abyParcel));
  RowLayout layout = RowLayout::of(aColumns, false);
  const std::size_t nColumns = layout.aColumns.size();
  // The same rows seen through the columns whose records can be written straight from their
  // bodies only: a result of those takes the short path for every row.
  std::vector<std::size_t> aiDirect;
  // Filled in step with aiDirect, which maps a position in the reduced row to its column in the
  // full one. If columns 0 and 2 qualify, aiDirect is {0, 2} and reduced field 1 is full field 2.
  ColumnMetadataList aDirectColumns;
  for (std::size_t i = 0; i < nColumns; ++i) {
    switch (aColumns[i]->M_uCookedDataType) {
      case DT_INTEGER: case DT_SMALLINT: case DT_BYTEINT: case DT_BIGINT: case DT_FLOAT: case DT_VARCHAR:
      case DT_CHAR: case DT_LONG_VARCHAR: case DT_TIME: case DT_TIMESTAMP: case DT_TIME_WITH_TIME_ZONE:
      case DT_TIMESTAMP_WITH_TIME_ZONE: case DT_DECIMAL: case DT_DATE_INTEGER:
        aiDirect.push_back(i);
        aDirectColumns.push_back(aColumns[i]);
        break;
      default:
        break;
    }
  }
  // Without this floor, a change of the test data could leave the reduced layout almost empty and
  // the comparison would pass while testing next to nothing.
  ASSERT_GE(aiDirect.size(), 10u) << "the table covers the short path's types";
  // Serves for encoding only. The row bytes hold all columns, so they are scanned with the full
  // layout and the fields are picked out afterwards.
  RowLayout direct = RowLayout::of(aDirectColumns, false);
  RowEncoder enc;
  for (std::size_t r = 0; r < cases["rows"].size(); ++r) {
    // The scanned fields refer to these bytes, so the shared pointer has to live until the
    // comparisons of this row are done. It is also handed on as the owner of the decoded values.
    auto pRow = std::make_shared<const Bytes>(kvtest::fromHex(cases["rows"][r]["hex"]));
    std::vector<KelvorinValue> aWire(nColumns);
    std::vector<FieldView> aFields(nColumns);
    ASSERT_FALSE(decodeRow(src, layout, *pRow, pRow, aWire));
    ASSERT_FALSE(scanRow(src, layout, *pRow, aFields));
    std::vector<Value> aValues;
    for (const KelvorinValue& v : aWire) aValues.push_back(Value::Custom<KelvorinValue>(v));
    std::vector<FieldView> aDirectFields;
    std::vector<Value> aDirectValues;
    for (std::size_t i : aiDirect) {
      aDirectFields.push_back(aFields[i]);
      aDirectValues.push_back(aValues[i]);
    }
    // Alternating, so that the encoder's plan follows each change of layout.
    expectFieldRowsAgree(enc, layout, aFields, aValues, pRow, pRow->size(), "row " + std::to_string(r));
    expectFieldRowsAgree(enc, direct, aDirectFields, aDirectValues, pRow, pRow->size(),
                         "short path, row " + std::to_string(r));
  }

  // Columns whose fields the short path cannot take as they are: a number narrower than its type
  // takes the general path for the whole result; a DECIMAL body of no decimal width, the general
  // path for its row, with the general path's error.
  struct Odd {
    const char* pcName;
    std::uint16_t uCode;
    std::uint64_t uByteCount;
    Bytes abyBody;
  };
  // The last entry is the counterpart to the two odd DECIMAL widths: 16 bytes is a real width, and
  // sixteen 0xff are -1, or -0.01 with the scale 2 set below.
  const Odd aOdd[] = {
      {"narrow INTEGER", DT_INTEGER, 2, {0, 7}},
      {"narrow BIGINT", DT_BIGINT, 4, {0, 0, 0, 7}},
      {"narrow FLOAT", DT_FLOAT, 4, {0x3f, 0, 0, 0}},
      {"DECIMAL of 3 bytes", DT_DECIMAL, 3, {0, 0, 7}},
      {"DECIMAL of 17 bytes", DT_DECIMAL, 17, Bytes(17, 1)},
      {"DECIMAL of 16 bytes", DT_DECIMAL, 16, Bytes(16, 0xff)},
  };
  for (const Odd& o : aOdd) {
    auto pm = std::make_shared<columnMetadata>();
    pm->M_uCookedDataType = o.uCode;
    pm->M_uByteCount = o.uByteCount;
    pm->M_uScale = 2;
    // The same metadata serves twice, so one row shows the odd width both with a value and as
    // NULL.
    RowLayout odd = RowLayout::of({pm, pm}, false);
    // The second column is NULL.
    Bytes abyRow{0x40};
    abyRow.insert(abyRow.end(), o.abyBody.begin(), o.abyBody.end());
    // A NULL column still takes up its bytes after the indicator byte. Narrow INTEGER gives 40
    // 0007 0007, where 0x40 sets the second bit from the top, for the second column.
    abyRow.insert(abyRow.end(), o.abyBody.begin(), o.abyBody.end());
    auto pRow = std::make_shared<const Bytes>(abyRow);
    std::vector<KelvorinValue> aWire(2);
    std::vector<FieldView> aFields(2);
    // Decoding and scanning accept the odd widths. If a value has no host form, the refusal comes
    // from the encoder, where the routes can be compared.
    ASSERT_FALSE(decodeRow(src, odd, *pRow, pRow, aWire)) << o.pcName;
    ASSERT_FALSE(scanRow(src, odd, *pRow, aFields)) << o.pcName;
    std::vector<Value> aValues;
    for (const KelvorinValue& v : aWire) aValues.push_back(Value::Custom<KelvorinValue>(v));
    expectFieldRowsAgree(enc, odd, aFields, aValues, pRow, pRow->size(), o.pcName);
  }
}

TEST(HostRecords, ValuesWithoutHostFormAreErrors) {
  RowEncoder enc;
  RecordBuffer ab;
  // Two bytes stand in the buffer beforehand to show how far a failure rolls back: to the length
  // at the start of the row, not to zero. Column 1 is valid, so the error arises only after a
  // value that could already have been written.
  ab.push(1);
  ab.push(2);
  // A kind no record has a tag for is an error, not a NULL that hides it.
  std::vector<Value> aRow = {Value::Int32(1), Value::Bool(true)};
  platform::Error err = enc.serializeRow(ab, aRow, false, false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "Column 2 holds a value of type bool, which has no host form");
  EXPECT_EQ(hex(ab), "0102") << "nothing of the row is left behind";
  // A body too short for its type.
  aRow = {wireBytes(496, {0, 1})};
  EXPECT_TRUE(enc.serializeRow(ab, aRow, false, false));
  std::string s;
  EXPECT_TRUE(enc.rowJSON(s, aRow));
}

TEST(HostRecords, RustRowJson) {
  RowEncoder enc;
  struct Case {
    const char* pcName;
    std::vector<Value> aRow;
    std::string sJSON;
  };
  const double dNaN = std::numeric_limits<double>::quiet_NaN();
  const Case aCases[] = {
      {"byte and float", {wireBytes(692, {1, 2}), wireBytes(480, {0x3f, 0xe0, 0, 0, 0, 0, 0, 0})}, R"(["AQI=",0.5])"},
      {"integers", {wireBytes(600, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfb}), wireBytes(496, {0, 0, 0, 42}),
                    wireBytes(756, {0x80})},
       R"(["-5",42,-128])"},
      {"texts", {wire(448, "a\"b\\c\n<&>"), wireNull(448), wire(748, "2024-02-29")},
       R"(["a\"b\\c\n<&>",null,"2024-02-29"])"},
      {"floats", {Value::Double(1e21), Value::Double(1e-7), Value::Double(123456.5), Value::Double(0)},
       "[1e+21,1e-7,123456.5,0]"},
      {"formatted wire values", {wireDecimal({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x85}, 2),
                                 wireBytes(752, {0x00, 0x07, 0xa1, 0x86}), wire(772, "2020-01-01 00:00:01+00:00"),
                                 wireBytes(500, {0xff, 0xfe}), wireNull(484)},
       R"(["-1.23","1950-01-02","2020-01-01 00:00:01+00:00",-2,null])"},
      {"texts in runs",
       {wire(448, "plain run"), wire(448, "a\x01" "b\tc\xe2\x80\xa8" "d\xff" "e\xc3\xa9" "f")},
       "[\"plain run\",\"a\\u0001b\\tc\\u2028d\\ufffde\xc3\xa9" "f\"]"},
      {"empty row", {}, "[]"},
  };
  for (const Case& c : aCases) {
    std::string s;
    ASSERT_FALSE(enc.rowJSON(s, c.aRow)) << c.pcName;
    EXPECT_EQ(s, c.sJSON) << c.pcName;
  }
  std::string s;
  // JSON has no notation for NaN, so the whole row is an error and not a null that would pass for
  // a database NULL.
  std::vector<Value> aRow = {Value::Double(dNaN)};
  platform::Error err = enc.rowJSON(s, aRow);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "json: unsupported value: NaN");
}

}  // namespace
}  // namespace bridge
