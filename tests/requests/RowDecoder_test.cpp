#include "requests/RowDecoder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "requests/RowCodecCases.h"
#include "transport/WireProtocol.h"

namespace kelvorinsql {
namespace {

using platform::ErrorKind;
using platform::sql::Value;

const DetachedErrorSource& quiet() {
  static const DetachedErrorSource s_src;
  return s_src;
}

// The all-types table's columns as the statement-info or data-info parcel describes them.
ColumnMetadataList allTypesColumns(const char* pcFormat) {
  const auto& cases = kvtest::rowCodecCases()["all_types"];
  ColumnMetadataList aColumns, aParams;
  std::vector<std::string> asNames;
  std::vector<platform::sql::ScanType> atScanTypes;
  MetadataLists out{aColumns, asNames, atScanTypes, aParams};
  Bytes abyBody = kvtest::fromHex(cases["parcels"][pcFormat]);
  bool bData = std::string(pcFormat) == "datainfo";
  std::uint16_t uFlavor = bData ? PCLDATAINFO : PCLSTATEMENTINFO;
  Bytes abyParcel = makeParcelEx(false, uFlavor, {ByteSpan(abyBody)});
  Error err = bData ? parseDataInfo(quiet(), out, uFlavor, abyParcel)
                    : parseStatementInfo(quiet(), out, abyParcel);
  EXPECT_FALSE(err) << err.Text();
  return aColumns;
}

std::shared_ptr<const Bytes> rowOf(const nlohmann::json& row) {
  return std::make_shared<const Bytes>(kvtest::fromHex(row["hex"]));
}

void expectValue(const KelvorinValue& v, const nlohmann::json& e, bool bShortFormat,
                 const std::string& sWhere) {
  EXPECT_EQ(v.m_bPresent, e["present"].get<bool>()) << sWhere;
  EXPECT_EQ(v.m_uCookedDataType, e["code"].get<int>()) << sWhere;
  EXPECT_EQ(v.m_uScale, e[bShortFormat ? "scale_short" : "scale"].get<int>()) << sWhere;
  EXPECT_EQ(v.m_uByteCount, e["byte_count"].get<std::uint64_t>()) << sWhere;
  EXPECT_FALSE(v.m_err) << sWhere;
  EXPECT_EQ(v.String(), e["text"].get<std::string>()) << sWhere;
  if (e.contains("body")) {
    EXPECT_EQ(kvtest::toHex(v.m_abyValue.span()), e["body"]) << sWhere;
  }

  // The host form, and the same value stored into a destination of the SQL access layer.
  auto host = v.AsNemType();
  ASSERT_TRUE(host.ok()) << sWhere << host.err().Text();
  Value dest = Value::Text("left over from an earlier row");
  ASSERT_FALSE(storeOutbound(dest, v, false)) << sWhere;
  const std::string sKind = e["host"]["kind"];
  const auto& h = e["host"];
  if (sKind == "null") {
    EXPECT_TRUE(host->isNull()) << sWhere;
    EXPECT_TRUE(dest.IsNull()) << sWhere;
  } else if (sKind == "text") {
    EXPECT_EQ(host->asText(), h["value"].get<std::string>()) << sWhere;
    ASSERT_NE(dest.TextIf(), nullptr) << sWhere;
    EXPECT_EQ(*dest.TextIf(), h["value"].get<std::string>()) << sWhere;
  } else if (sKind == "bytes") {
    EXPECT_EQ(kvtest::toHex(host->asBytes()), h["hex"]) << sWhere;
    ASSERT_NE(dest.BytesIf(), nullptr) << sWhere;
    EXPECT_EQ(kvtest::toHex(*dest.BytesIf()), h["hex"]) << sWhere;
  } else if (sKind == "float64") {
    EXPECT_EQ(host->asFloat64(), h["value"].get<double>()) << sWhere;
    ASSERT_NE(dest.DoubleIf(), nullptr) << sWhere;
    EXPECT_EQ(*dest.DoubleIf(), h["value"].get<double>()) << sWhere;
  } else {
    EXPECT_EQ(host->asInt64(), h["value"].get<std::int64_t>()) << sWhere;
    std::int64_t n = 0;
    if (sKind == "int8" && dest.Int8If()) n = *dest.Int8If();
    if (sKind == "int16" && dest.Int16If()) n = *dest.Int16If();
    if (sKind == "int32" && dest.Int32If()) n = *dest.Int32If();
    if (sKind == "int64" && dest.Int64If()) n = *dest.Int64If();
    EXPECT_EQ(n, h["value"].get<std::int64_t>()) << sWhere << " as " << sKind;
  }

  // As a value object the destination holds the wire value itself.
  Value obj;
  ASSERT_FALSE(storeOutbound(obj, v, true));
  const KelvorinValue* pHeld = obj.CustomIf<KelvorinValue>();
  ASSERT_NE(pHeld, nullptr);
  EXPECT_EQ(pHeld->String(), v.String()) << sWhere;
}

// Every value of every row of the all-types table, NULLs included, decodes to the wire value and
// host form the server's encoder made it from, with the layout of either metadata format. The
// values outlive the caller's reference to the row bytes, and one list of values is reused.
TEST(RowDecoderTest, AllTypesTableDecodesToTheEncodedValues) {
  const auto& cases = kvtest::rowCodecCases()["all_types"];
  ASSERT_TRUE(cases.is_object());
  for (const char* pcFormat : {"stmtinfo", "datainfo"}) {
    SCOPED_TRACE(pcFormat);
    RowLayout layout = RowLayout::of(allTypesColumns(pcFormat), false);
    ASSERT_EQ(layout.aColumns.size(), cases["columns"]["stmtinfo"].size());
    std::vector<KelvorinValue> aValues(layout.aColumns.size());
    std::vector<NemValue> aHost(layout.aColumns.size());
    for (std::size_t r = 0; r < cases["rows"].size(); ++r) {
      const auto& row = cases["rows"][r];
      {
        auto pRow = rowOf(row);
        Error err = decodeRow(quiet(), layout, *pRow, pRow, aValues);
        ASSERT_FALSE(err) << err.Text();
      }
      ASSERT_FALSE(hostForms(layout, aValues, aHost));
      // A whole row stored into the SQL layer's values matches value by value.
      std::vector<Value> aDest(aValues.size()), aOneByOne(aValues.size());
      ASSERT_FALSE(storeOutboundRow(layout, aValues, aHost, aDest, false));
      for (std::size_t i = 0; i < aValues.size(); ++i) {
        ASSERT_FALSE(storeOutbound(aOneByOne[i], aValues[i], false));
        EXPECT_TRUE(aDest[i] == aOneByOne[i]) << "column " << i;
      }
      for (std::size_t i = 0; i < aValues.size(); ++i) {
        std::string sWhere = "row " + std::to_string(r) + " column " + std::to_string(i);
        expectValue(aValues[i], row["values"][i], std::string(pcFormat) == "datainfo", sWhere);
        // The row-wise host forms are those of each value.
        auto one = aValues[i].AsNemType();
        ASSERT_TRUE(one.ok());
        EXPECT_EQ(aHost[i].kind(), one->kind()) << sWhere;
        if (one->kind() == NemValue::Kind::Text) {
          EXPECT_EQ(aHost[i].asText(), one->asText()) << sWhere;
        }
        if (one->kind() == NemValue::Kind::Bytes) {
          EXPECT_EQ(kvtest::toHex(aHost[i].asBytes()), kvtest::toHex(one->asBytes())) << sWhere;
        }
        if (one->isInteger()) {
          EXPECT_EQ(aHost[i].asInt64(), one->asInt64()) << sWhere;
        }
        if (one->kind() == NemValue::Kind::Float64) {
          EXPECT_EQ(aHost[i].asFloat64(), one->asFloat64()) << sWhere;
        }
      }
    }
  }
}

// A row split over several parcels is joined before it is decoded: each split decodes exactly as
// the whole row does.
TEST(RowDecoderTest, MultiPartRowsJoinTheirParts) {
  const auto& row = kvtest::rowCodecCases()["all_types"]["rows"][0];
  RowLayout layout = RowLayout::of(allTypesColumns("stmtinfo"), false);
  auto pWhole = rowOf(row);
  const std::size_t n = pWhole->size();
  for (std::size_t nCut1 : {std::size_t{1}, n / 3, n - 2}) {
    for (std::size_t nCut2 : {nCut1, nCut1 + 1, n - 1}) {
      std::vector<KelvorinValue> aValues(layout.aColumns.size());
      {
        auto pFirst = std::make_shared<const Bytes>(pWhole->begin(), pWhole->begin() + nCut1);
        Bytes abySecond(pWhole->begin() + nCut1, pWhole->begin() + nCut2);
        Bytes abyThird(pWhole->begin() + nCut2, pWhole->end());
        RowBytes parts(*pFirst, pFirst);
        parts.append(abySecond);
        parts.append(abyThird);
        ASSERT_EQ(parts.bytes().size(), n);
        ASSERT_FALSE(decodeRow(quiet(), layout, parts.bytes(), parts.owner(), aValues));
      }
      for (std::size_t i = 0; i < aValues.size(); ++i) {
        EXPECT_EQ(aValues[i].String(), row["values"][i]["text"].get<std::string>())
            << nCut1 << "/" << nCut2 << " column " << i;
      }
    }
  }
  // A single part is a view, not a copy.
  RowBytes single(*pWhole, pWhole);
  EXPECT_EQ(single.bytes().data(), pWhole->data());
}

// Rows that do not fit their columns fail as malformed without reading past their bytes.
TEST(RowDecoderTest, MalformedRowsFail) {
  const auto& row = kvtest::rowCodecCases()["all_types"]["rows"][1];
  RowLayout layout = RowLayout::of(allTypesColumns("stmtinfo"), false);
  Bytes abyWhole = kvtest::fromHex(row["hex"]);
  std::vector<KelvorinValue> aValues(layout.aColumns.size());
  for (std::size_t n = 0; n < abyWhole.size(); ++n) {
    // A copy of exactly n bytes, so that AddressSanitizer sees any read past them.
    auto pShort = std::make_shared<const Bytes>(abyWhole.begin(), abyWhole.begin() + n);
    Error err = decodeRow(quiet(), layout, *pShort, pShort, aValues);
    EXPECT_TRUE(err.Is(ErrorKind::InternalFailure)) << n << " bytes: " << err.Text();
  }
  auto pLong = std::make_shared<Bytes>(abyWhole);
  pLong->push_back(0);
  EXPECT_THAT(decodeRow(quiet(), layout, *pLong, pLong, aValues).Text(),
              ::testing::HasSubstr("1 bytes follow the last column"));
  std::vector<KelvorinValue> aTooFew(layout.aColumns.size() - 1);
  EXPECT_TRUE(decodeRow(quiet(), layout, abyWhole, nullptr, aTooFew).Is(ErrorKind::InternalFailure));
}

// Scanning a row checks it as decoding does and finds the same fields: the values made from the
// scanned fields equal the decoded ones, in every row of the all-types table and both metadata
// formats, and every cut or padded row fails the same way. Decoding straight into the SQL layer's
// values gives the same values too.
TEST(RowDecoderTest, ScannedFieldsAndDecodedValuesAgree) {
  const auto& cases = kvtest::rowCodecCases()["all_types"];
  for (const char* pcFormat : {"stmtinfo", "datainfo"}) {
    SCOPED_TRACE(pcFormat);
    RowLayout layout = RowLayout::of(allTypesColumns(pcFormat), false);
    const std::size_t nColumns = layout.aColumns.size();
    std::vector<KelvorinValue> aValues(nColumns);
    std::vector<FieldView> aFields(nColumns);
    std::vector<Value> aDest(nColumns);
    for (std::size_t r = 0; r < cases["rows"].size(); ++r) {
      auto pRow = rowOf(cases["rows"][r]);
      ASSERT_FALSE(decodeRow(quiet(), layout, *pRow, pRow, aValues));
      ASSERT_FALSE(scanRow(quiet(), layout, *pRow, aFields));
      ASSERT_FALSE(decodeRowToValues(quiet(), layout, *pRow, pRow, aDest));
      for (std::size_t i = 0; i < nColumns; ++i) {
        KelvorinValue v;
        fieldValue(layout.aColumns[i], aFields[i], pRow, v);
        const KelvorinValue* pDest = aDest[i].CustomIf<KelvorinValue>();
        ASSERT_NE(pDest, nullptr);
        for (const KelvorinValue* p : {static_cast<const KelvorinValue*>(&v), pDest}) {
          EXPECT_EQ(p->m_bPresent, aValues[i].m_bPresent) << "row " << r << " column " << i;
          EXPECT_EQ(p->m_uCookedDataType, aValues[i].m_uCookedDataType);
          EXPECT_EQ(p->m_uScale, aValues[i].m_uScale);
          EXPECT_EQ(p->m_uByteCount, aValues[i].m_uByteCount);
          EXPECT_TRUE(p->m_abyValue == aValues[i].m_abyValue) << "row " << r << " column " << i;
        }
      }
    }
    Bytes abyWhole = kvtest::fromHex(cases["rows"][1]["hex"]);
    for (std::size_t n = 0; n <= abyWhole.size() + 1; ++n) {
      Bytes aby(abyWhole.begin(), abyWhole.begin() + static_cast<std::ptrdiff_t>(std::min(n, abyWhole.size())));
      if (n > abyWhole.size()) aby.push_back(0);
      if (aby.size() == abyWhole.size()) continue;
      auto pShort = std::make_shared<const Bytes>(aby);
      Error errDecode = decodeRow(quiet(), layout, *pShort, pShort, aValues);
      Error errScan = scanRow(quiet(), layout, *pShort, aFields);
      ASSERT_TRUE(errScan) << n;
      EXPECT_EQ(errScan.Text(), errDecode.Text()) << n;
    }
  }
}

// Host values stored straight from a row's fields equal those made through the wire values and
// the row-wise host forms, for every row of the all-types table in both metadata formats, into
// one destination row reused forwards and backwards (so every column turns from NULL to a value
// and back). A column that turns NULL and then holds a long text again gets that text, and a row
// that fails, whether cut short or with a malformed body, fails the same way and changes no
// destination.
TEST(RowDecoderTest, HostRowsFromFieldsEqualTheRowWiseHostForms) {
  const auto& cases = kvtest::rowCodecCases()["all_types"];
  for (const char* pcFormat : {"stmtinfo", "datainfo"}) {
    SCOPED_TRACE(pcFormat);
    RowLayout layout = RowLayout::of(allTypesColumns(pcFormat), false);
    const std::size_t nColumns = layout.aColumns.size();
    std::vector<KelvorinValue> aValues(nColumns), aScratch(nColumns);
    std::vector<NemValue> aHost(nColumns), aScratchHost(nColumns);
    std::vector<FieldView> aFields(nColumns);
    SpareValueStorage spares;
    std::vector<Value> aDest(nColumns), aExpected(nColumns);
    const std::size_t nRows = cases["rows"].size();
    for (std::size_t k = 0; k < 2 * nRows; ++k) {
      const std::size_t r = k < nRows ? k : 2 * nRows - 1 - k;
      auto pRow = rowOf(cases["rows"][r]);
      ASSERT_FALSE(decodeRow(quiet(), layout, *pRow, pRow, aValues));
      ASSERT_FALSE(storeOutboundRow(layout, aValues, aHost, aExpected, false));
      ASSERT_FALSE(decodeRowToHost(quiet(), layout, *pRow, pRow, aFields, aScratch, aScratchHost, spares, aDest));
      for (std::size_t i = 0; i < nColumns; ++i) {
        EXPECT_TRUE(aDest[i] == aExpected[i]) << "row " << r << " column " << i;
      }
    }
    Bytes abyWhole = kvtest::fromHex(cases["rows"][1]["hex"]);
    const std::vector<Value> aBefore = aDest;
    for (std::size_t n = 0; n <= abyWhole.size() + 1; ++n) {
      Bytes aby(abyWhole.begin(), abyWhole.begin() + static_cast<std::ptrdiff_t>(std::min(n, abyWhole.size())));
      if (n > abyWhole.size()) aby.push_back(0);
      if (aby.size() == abyWhole.size()) continue;
      auto pBad = std::make_shared<const Bytes>(aby);
      Error errDecode = decodeRow(quiet(), layout, *pBad, pBad, aValues);
      Error errHost = decodeRowToHost(quiet(), layout, *pBad, pBad, aFields, aScratch, aScratchHost, spares, aDest);
      ASSERT_TRUE(errHost) << n;
      EXPECT_EQ(errHost.Text(), errDecode.Text()) << n;
      EXPECT_TRUE(aDest == aBefore) << n;
    }
  }

  auto columnOf = [](std::uint16_t uCode, std::uint64_t uByteCount) {
    auto pm = std::make_shared<columnMetadata>();
    pm->M_uCookedDataType = uCode;
    pm->M_uByteCount = uByteCount;
    return pm;
  };
  RowLayout texts = RowLayout::of({columnOf(DT_VARCHAR, 64), columnOf(DT_BYTE, 20), columnOf(DT_INTEGER, 2)}, false);
  std::vector<KelvorinValue> aValues(3);
  std::vector<NemValue> aHost(3);
  std::vector<FieldView> aFields(3);
  SpareValueStorage spares;
  std::vector<Value> aDest(3);
  auto rowWith = [](std::string_view sText, std::uint8_t uFill) {
    Bytes aby{0x20};  // the INTEGER column NULL
    appendShort(aby, static_cast<std::uint16_t>(sText.size()));
    aby.insert(aby.end(), sText.begin(), sText.end());
    aby.insert(aby.end(), 20, uFill);
    aby.insert(aby.end(), {0, 0});
    return aby;
  };
  Bytes abyNulls(25, 0);  // a NULL still occupies its length or its fixed width
  abyNulls[0] = 0xE0;
  const std::string sFirst = "a text too long to be kept inside the string itself";
  const std::string sSecond = "another text, also longer than a short string holds";
  ASSERT_FALSE(decodeRowToHost(quiet(), texts, rowWith(sFirst, 1), nullptr, aFields, aValues, aHost, spares, aDest));
  ASSERT_FALSE(decodeRowToHost(quiet(), texts, abyNulls, nullptr, aFields, aValues, aHost, spares, aDest));
  for (const Value& v : aDest) EXPECT_TRUE(v.IsNull());
  ASSERT_FALSE(decodeRowToHost(quiet(), texts, rowWith(sSecond, 2), nullptr, aFields, aValues, aHost, spares, aDest));
  ASSERT_NE(aDest[0].TextIf(), nullptr);
  EXPECT_EQ(*aDest[0].TextIf(), sSecond);
  ASSERT_NE(aDest[1].BytesIf(), nullptr);
  EXPECT_EQ(*aDest[1].BytesIf(), Bytes(20, 2));
  EXPECT_TRUE(aDest[2].IsNull());
  // The two-byte INTEGER column present: a malformed body, found before any destination changes.
  Bytes abyMalformed = rowWith("x", 3);
  abyMalformed[0] = 0;
  const std::vector<Value> aBefore = aDest;
  EXPECT_TRUE(decodeRowToHost(quiet(), texts, abyMalformed, nullptr, aFields, aValues, aHost, spares, aDest)
                  .Is(ErrorKind::InternalFailure));
  EXPECT_TRUE(aDest == aBefore);
}

TEST(RowDecoderTest, SmallLayouts) {
  auto columnOf = [](std::uint16_t uCode, std::uint64_t uByteCount, std::uint8_t uScale) {
    auto pm = std::make_shared<columnMetadata>();
    pm->M_uCookedDataType = uCode;
    pm->M_uByteCount = uByteCount;
    pm->M_uScale = uScale;
    return pm;
  };
  std::vector<KelvorinValue> aValues(3);

  // A type no row carries fails with the column number from 1, after the NULL before it.
  RowLayout structs = RowLayout::of({columnOf(DT_INTEGER, 4, 0), columnOf(DT_STRUCT, 4, 0)}, false);
  Error err = decodeRow(quiet(), structs, Bytes{0x80, 0, 0, 0, 0, 1, 2, 3, 4}, nullptr, aValues);
  EXPECT_THAT(err.Text(), ::testing::HasSubstr("Column 2 unsupported data type 440"));
  EXPECT_FALSE(err.Is(ErrorKind::InternalFailure));
  EXPECT_FALSE(aValues[0].m_bPresent);

  // Console rows carry no null indicators.
  RowLayout console = RowLayout::of({columnOf(DT_VARCHAR, 0, 0)}, true);
  EXPECT_EQ(console.indicatorBytes(), 0u);
  ASSERT_FALSE(decodeRow(quiet(), console, Bytes{0, 2, 'o', 'k'}, nullptr, aValues));
  EXPECT_EQ(aValues[0].String(), "ok");

  // No columns: one indicator byte and nothing else.
  RowLayout none = RowLayout::of({}, false);
  EXPECT_FALSE(decodeRow(quiet(), none, Bytes{0}, nullptr, aValues));
  EXPECT_TRUE(decodeRow(quiet(), none, Bytes{}, nullptr, aValues).Is(ErrorKind::InternalFailure));

  // A fixed width that the metadata gives as enormous is refused, not read.
  RowLayout huge = RowLayout::of({columnOf(DT_CHAR, ~std::uint64_t{0}, 0)}, false);
  EXPECT_TRUE(decodeRow(quiet(), huge, Bytes{0, 'a'}, nullptr, aValues).Is(ErrorKind::InternalFailure));

  // A malformed body (an INTEGER column two bytes wide) reaches the host form as a failure.
  RowLayout narrow = RowLayout::of({columnOf(DT_INTEGER, 2, 0)}, false);
  ASSERT_FALSE(decodeRow(quiet(), narrow, Bytes{0, 1, 2}, nullptr, aValues));
  Value dest;
  EXPECT_TRUE(storeOutbound(dest, aValues[0], false).Is(ErrorKind::InternalFailure));
  std::vector<NemValue> aHost(1);
  EXPECT_TRUE(hostForms(narrow, aValues, aHost).Is(ErrorKind::InternalFailure));
}

// The null indicator of every column is its own bit, in rows of one indicator byte shorter than
// a word and in rows of more than 64 columns (NULLs on both sides of every byte and of the 64th
// column); decoded and scanned rows agree.
TEST(RowDecoderTest, IndicatorBitsOfNarrowAndWideRows) {
  auto columnOf = [](std::uint16_t uCode, std::uint64_t uByteCount) {
    auto pm = std::make_shared<columnMetadata>();
    pm->M_uCookedDataType = uCode;
    pm->M_uByteCount = uByteCount;
    return pm;
  };
  for (std::size_t nColumns : {2u, 9u, 64u, 65u, 70u, 130u}) {
    SCOPED_TRACE(nColumns);
    ColumnMetadataList aColumns;
    for (std::size_t i = 0; i < nColumns; ++i) aColumns.push_back(columnOf(DT_BYTEINT, 1));
    RowLayout layout = RowLayout::of(aColumns, false);
    auto isNull = [](std::size_t i) {
      return i % 8 == 0 || i % 8 == 7 || i % 64 == 63 || i % 5 == 2;
    };
    Bytes abyRow(layout.indicatorBytes(), 0);
    for (std::size_t i = 0; i < nColumns; ++i) {
      if (isNull(i)) abyRow[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
      abyRow.push_back(static_cast<std::uint8_t>(i));
    }
    std::vector<KelvorinValue> aValues(nColumns);
    std::vector<FieldView> aFields(nColumns);
    ASSERT_FALSE(decodeRow(quiet(), layout, abyRow, nullptr, aValues));
    ASSERT_FALSE(scanRow(quiet(), layout, abyRow, aFields));
    for (std::size_t i = 0; i < nColumns; ++i) {
      EXPECT_EQ(aValues[i].m_bPresent, !isNull(i)) << "column " << i;
      EXPECT_EQ(aFields[i].bNull, isNull(i)) << "column " << i;
      if (!isNull(i)) {
        EXPECT_EQ(aValues[i].String(), std::to_string(static_cast<std::int8_t>(i)))
            << "column " << i;
        ASSERT_EQ(aFields[i].nBody, 1u);
        EXPECT_EQ(aFields[i].pBody[0], i) << "column " << i;
      }
    }
    // One byte short: the last field runs past the row.
    abyRow.pop_back();
    EXPECT_TRUE(
        decodeRow(quiet(), layout, abyRow, nullptr, aValues).Is(ErrorKind::InternalFailure));
  }
}

}  // namespace
}  // namespace kelvorinsql
