#include <gtest/gtest.h>

#include <functional>

#include "core/Config.h"
#include "core/KelvorinConnection.h"
#include "requests/ColumnEncoders.h"
#include "requests/KelvorinRows.h"
#include "requests/KelvorinStatement.h"
#include "requests/RequestMessage.h"
#include "values/KelvorinValue.h"

namespace kelvorinsql {
namespace {

using platform::sql::List;
using platform::sql::NamedValue;
using platform::sql::Value;

using Rows = std::vector<std::vector<Value>>;

List listOf(Rows aRows) {
  List a;
  for (auto& row : aRows) a.push_back(Value::List(std::move(row)));
  return a;
}

Value text(std::size_t n, char ch = 'x') { return Value::Text(std::string(n, ch)); }
Value bytes(std::size_t n) { return Value::Bytes(std::vector<std::uint8_t>(n, 0xA5)); }

class ColumnEncodersTest : public ::testing::Test {
 protected:
  ColumnEncodersTest() : m_con(ConParams()) {
    m_con.m_config = std::make_shared<config>();
    m_stmt = std::make_shared<kelvorinStatement>(&m_con, "INSERT INTO t VALUES (?)");
  }
  kelvorinConnection m_con;
  std::shared_ptr<kelvorinStatement> m_stmt;
};

// The encoders must send exactly what the general way sends: the same parameter description,
// the same data parcels, the same segments.
TEST_F(ColumnEncodersTest, BatchesTheyTakeEncodeAsTheGeneralWay) {
  const std::vector<std::pair<const char*, std::function<Rows()>>> aCases = {
      {"every fixed-width host type, NULLs first, between and last",
       [] {
         return Rows{{Value::Null(), Value::Int16(-2), Value::Null(), Value::Int64(-1), Value::Double(0.5)},
                     {Value::Int8(-7), Value::Null(), Value::Int32(-123456), Value::Null(), Value::Null()},
                     {Value::Int8(127), Value::Int16(32767), Value::Null(), Value::Int64(1LL << 40), Value::Double(-1e300)}};
       }},
      {"texts: leading NULLs, empty text, NULLs after the longest",
       [] {
         return Rows{{Value::Null()}, {Value::Text("")}, {text(40)}, {Value::Null()}, {text(3)}, {Value::Null()}};
       }},
      {"byte arrays: leading NULLs count the first value's length",
       [] { return Rows{{Value::Null()}, {Value::Null()}, {bytes(7)}, {bytes(300)}, {Value::Null()}, {bytes(2)}}; }},
      {"a column of NULLs only, nine columns (two indicator bytes)",
       [] {
         std::vector<Value> a;
         for (int i = 0; i < 8; ++i) a.push_back(Value::Int32(i));
         a.push_back(Value::Null());
         std::vector<Value> b(9, Value::Null());
         return Rows{a, b};
       }},
      {"the longest inline values, a parcel over 64 KiB",
       [] { return Rows{{text(32000), text(32000), bytes(64000)}, {text(1), Value::Null(), bytes(1)}}; }},
  };
  for (const auto& [sName, fRows] : aCases) {
    SCOPED_TRACE(sName);
    const List aHost = listOf(fRows());
    std::optional<BatchColumns> columns = planBatchColumns(aHost);
    ASSERT_TRUE(columns.has_value());

    KelvorinRows r(m_stmt, false);
    std::vector<NamedValue> aArgs(1);
    aArgs[0].value = Value::List(aHost);
    auto metadata = r.validateBatchValues(aArgs);
    ASSERT_TRUE(metadata.ok()) << metadata.err().Text();
    EXPECT_EQ(columns->aMetadata, *metadata);
    const List& aWire = *aArgs[0].value.ListIf();
    for (const bool bMultipart : {false, true}) {
      std::uint64_t uTotal = 0;
      for (std::size_t i = 0; i < aHost.size(); ++i) {
        Bytes abyExpected;
        Bytes abyActual = {0xEE};  // appended after what is there
        ASSERT_TRUE(appendDataParcel(bMultipart, *aWire[i].ListIf(), abyExpected).ok());
        const std::size_t n = columns->appendRow(bMultipart, *aHost[i].ListIf(), abyActual);
        EXPECT_EQ(n, abyExpected.size()) << "row " << i + 1;
        EXPECT_EQ(Bytes(abyActual.begin() + 1, abyActual.end()), abyExpected) << "row " << i + 1;
        uTotal += n + (bMultipart ? 4 : 0);  // and the row's end parcel
      }
      // The rows take no more than a segment of them all is sized for.
      EXPECT_GE(columns->segmentBytes(0, aHost.size(), bMultipart), uTotal);
    }
    // A bulk-load row: the row's values and its number as one more INTEGER.
    for (std::size_t i = 0; i < aHost.size(); ++i) {
      const std::uint32_t uNumber = 0x01020304u + static_cast<std::uint32_t>(i);
      List aNumbered = *aWire[i].ListIf();
      std::vector<std::uint8_t> abyNumber = {0x01, 0x02, 0x03, static_cast<std::uint8_t>(0x04 + i)};
      aNumbered.push_back(Value::Custom<KelvorinValue>(KelvorinValue::present(DT_INTEGER, ValueBody(std::move(abyNumber)))));
      Bytes abyExpected;
      Bytes abyActual = {0xEE};
      ASSERT_TRUE(appendDataParcel(false, aNumbered, abyExpected).ok());
      const std::size_t n = columns->appendNumberedRow(*aHost[i].ListIf(), uNumber, abyActual);
      EXPECT_EQ(n, abyExpected.size()) << "numbered row " << i + 1;
      EXPECT_EQ(Bytes(abyActual.begin() + 1, abyActual.end()), abyExpected) << "numbered row " << i + 1;
    }
    // Planned in two parts split at every row, merged: the same encoders.
    for (std::size_t k = 0; k <= aHost.size(); ++k) {
      const ColumnsPart aParts[] = {planColumnsPart(aHost, 0, k), planColumnsPart(aHost, k, aHost.size())};
      std::optional<BatchColumns> merged = mergeColumnsParts(aParts);
      ASSERT_TRUE(merged.has_value()) << "split at " << k;
      EXPECT_EQ(merged->aMetadata, columns->aMetadata) << "split at " << k;
      for (std::size_t i = 0; i < aHost.size(); ++i) {
        Bytes abyExpected, abyActual;
        columns->appendRow(false, *aHost[i].ListIf(), abyExpected);
        merged->appendRow(false, *aHost[i].ListIf(), abyActual);
        EXPECT_EQ(abyActual, abyExpected) << "split at " << k << ", row " << i + 1;
      }
    }
    for (const std::uint64_t uLimit : {1ull, 40ull, 300ull, 2097000ull}) {
      m_con.m_params.M_uMaxMessageBodySize = uLimit;
      const std::vector<std::size_t> aExpected = r.calculateBatchSegmentSizes(aWire);
      r.m_pBatchColumns = &*columns;
      EXPECT_EQ(r.calculateBatchSegmentSizes(aHost), aExpected) << "limit " << uLimit;
      r.m_pBatchColumns = nullptr;
    }
  }
}

// A segment is sized from its own rows: a long first row among short ones asks for about what the
// rows take, not the first row's length for every row (which for a first row of 1.6 MB and 16382
// short rows would be tens of gigabytes).
TEST_F(ColumnEncodersTest, SegmentBytesFollowTheRows) {
  for (const std::size_t nColumns : {std::size_t{10}, std::size_t{50}}) {  // first rows of 320 KB and 1.6 MB
    SCOPED_TRACE(nColumns);
    Rows aRows(1, std::vector<Value>(nColumns, text(32000)));
    aRows.resize(16383, std::vector<Value>(nColumns, Value::Text("")));
    const List aHost = listOf(std::move(aRows));
    std::optional<BatchColumns> columns = planBatchColumns(aHost);
    ASSERT_TRUE(columns.has_value());
    for (const bool bMultipart : {false, true}) {
      Bytes aby;
      std::size_t nFirstRow = 0;
      for (const Value& row : aHost) {
        columns->appendRow(bMultipart, *row.ListIf(), aby);
        if (bMultipart) aby.resize(aby.size() + 4);
        if (nFirstRow == 0) nFirstRow = aby.size();
      }
      // Each row at most the long parcel header more than it takes.
      const std::uint64_t uAll = columns->segmentBytes(0, aHost.size(), bMultipart);
      EXPECT_GE(uAll, aby.size());
      EXPECT_LE(uAll, aby.size() + 4 * aHost.size());
      // A segment that starts after the long row.
      const std::uint64_t uRest = columns->segmentBytes(1, aHost.size() - 1, bMultipart);
      EXPECT_GE(uRest, aby.size() - nFirstRow);
      EXPECT_LE(uRest, aby.size() - nFirstRow + 4 * aHost.size());
    }
  }
}

// What the encoders leave to the general way, which converts, widens or refuses it.
TEST_F(ColumnEncodersTest, OtherBatchesGoTheGeneralWay) {
  const std::vector<std::pair<const char*, Rows>> aCases = {
      {"two host types in a column", Rows{{Value::Int32(1)}, {Value::Int64(2)}}},
      {"text after integers", Rows{{Value::Int32(1)}, {Value::Null()}, {Value::Text("x")}}},
      {"a text long enough for a deferred LOB", Rows{{Value::Text("a")}, {text(32001)}}},
      {"a byte array long enough for a deferred LOB", Rows{{bytes(64001)}}},
      {"a host type the encoders do not write", Rows{{Value::Bool(true)}}},
      {"a wire value", Rows{{Value::Custom<KelvorinValue>(KelvorinValue::present(DT_CHAR, ValueBody(std::string_view("ab"))))}}},
      {"rows of different lengths", Rows{{Value::Int32(1)}, {Value::Int32(1), Value::Int32(2)}}},
      {"no rows", Rows{}},
  };
  for (const auto& [sName, aRows] : aCases) {
    SCOPED_TRACE(sName);
    const List aList = listOf(aRows);
    EXPECT_FALSE(planBatchColumns(aList).has_value());
    // Also when the rows that do not fit lie in another part than those before them.
    const ColumnsPart aParts[] = {planColumnsPart(aList, 0, 1), planColumnsPart(aList, 1, aList.size())};
    EXPECT_FALSE(mergeColumnsParts(aParts).has_value());
  }
}

}  // namespace
}  // namespace kelvorinsql
