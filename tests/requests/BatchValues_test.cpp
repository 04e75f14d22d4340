/*
 * Checks how KelvorinRows turns the host values of a batch into typed KelvorinValue cells in
 * place, brings each column to one type or fails, and returns metadata per column. Tests build the
 * nested batch with batchOf(), pass it to validateBatchValues or validateImportedFileValues, and
 * read the converted cells back through at(). Long values leave the rows and are registered on the
 * connection as deferred LOBs, so some tests look there for the bytes. Typed parameters,
 * single-row binds, trace output and the cutting of a batch into segments are covered too.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <re2/re2.h>

#include <functional>

#include "core/Config.h"
#include "core/KelvorinConnection.h"
#include "requests/BindValues.h"
#include "requests/KelvorinRows.h"
#include "requests/KelvorinStatement.h"
#include "values/KelvorinValue.h"

namespace kelvorinsql {
namespace {

using ::testing::HasSubstr;
using platform::sql::List;
using platform::sql::NamedValue;
using platform::sql::Value;

Value kv(KelvorinValue v) { return Value::Custom<KelvorinValue>(std::move(v)); }
Value text(std::size_t n, char ch = 'x') { return Value::Text(std::string(n, ch)); }
Value charValue(std::string_view s) { return kv(KelvorinValue::present(DT_CHAR, ValueBody(s))); }

// The batch as the access layer passes it: one bound value holding the rows.
std::vector<NamedValue> batchOf(std::vector<std::vector<Value>> aRows) {
  List aList;
  for (auto& row : aRows) aList.push_back(Value::List(std::move(row)));
  std::vector<NamedValue> a(1);
  a[0].sName = "batch";
  a[0].value = Value::List(std::move(aList));
  return a;
}

// Row and column count from zero, while the error texts count from one. Nothing is checked on the
// way down, so use it only on cells that the validation has already converted. The reference
// points into the batch, which has to outlive it.
const KelvorinValue& at(const std::vector<NamedValue>& a, std::size_t r, std::size_t c) {
  return *(*(*a[0].value.ListIf())[r].ListIf())[c].CustomIf<KelvorinValue>();
}

class BatchValuesTest : public ::testing::Test {
 protected:
  BatchValuesTest() : m_con(ConParams()) {
    // No server is involved: an empty config is enough for the conversions tested here.
    m_con.m_config = std::make_shared<config>();
    m_stmt = std::make_shared<kelvorinStatement>(&m_con, "INSERT INTO t VALUES (?)");
  }
  kelvorinConnection m_con;
  // Holds a pointer to m_con, so it is declared after it and destroyed before it.
  std::shared_ptr<kelvorinStatement> m_stmt;
};

// Each batch against the column types it ends with (row by row) and the column's metadata, or
// against the error it fails with.
TEST_F(BatchValuesTest, ColumnsUnifyOrFailWithTheirCodes) {
  struct Case {
    const char* sName;
    std::function<std::vector<std::vector<Value>>()> fRows;
    std::vector<std::uint16_t> auTypes;  // column 1 of each row after unification
    std::vector<bool> abPresent;
    std::uint16_t uMetadataType;
    // 0 is still a failure: the last case returns an error for which getErrorCode gives 0.
    std::int64_t nCode;  // the error's code; -1 when the batch is accepted
    const char* sError;
  };
  const Case aCases[] = {
      {"NULL then integer: the NULL becomes an INTEGER NULL",
       [] { return std::vector<std::vector<Value>>{{Value::Null()}, {Value::Int32(5)}}; },
       {DT_INTEGER, DT_INTEGER}, {false, true}, DT_INTEGER, -1, ""},
      {"integer then NULL: the NULL is made of the column's type",
       [] { return std::vector<std::vector<Value>>{{Value::Int32(5)}, {Value::Null()}}; },
       {DT_INTEGER, DT_INTEGER}, {true, false}, DT_INTEGER, -1, ""},
      {"integer then text",
       [] { return std::vector<std::vector<Value>>{{Value::Int32(5)}, {Value::Text("x")}}; },
       {}, {}, 0, 502,
       "Batch row 2 bound parameter 1 type VARCHAR (448) differs from batch row 1 type INTEGER (496)"},
      {"no numeric widening",
       [] { return std::vector<std::vector<Value>>{{Value::Int32(5)}, {Value::Int64(5)}}; },
       {}, {}, 0, 502, "type BIGINT (600) differs from batch row 1 type INTEGER (496)"},
      {"a NULL walk stops at the first present value",
       [] {
         // The NULL in row 2 must not hide the clash: the text in row 3 is still refused, because
         // the column is INTEGER from row 1 on.
         return std::vector<std::vector<Value>>{{Value::Int32(5)}, {Value::Null()}, {Value::Text("x")}};
       },
       {}, {}, 0, 502, "Batch row 3 bound parameter 1 type VARCHAR (448)"},
      {"a long text turns the column into CLOBs",
       [] { return std::vector<std::vector<Value>>{{Value::Text("abc")}, {text(32001)}}; },
       {DT_CLOB_DEFERRED, DT_CLOB_DEFERRED}, {true, true}, DT_CLOB_DEFERRED, -1, ""},
      {"rows after a CLOB follow it",
       [] { return std::vector<std::vector<Value>>{{text(32001)}, {Value::Text("abc")}, {Value::Null()}}; },
       {DT_CLOB_DEFERRED, DT_CLOB_DEFERRED, DT_CLOB_DEFERRED}, {true, true, false}, DT_CLOB_DEFERRED, -1, ""},
      {"thresholds are exclusive",
       [] { return std::vector<std::vector<Value>>{{text(32000)}, {text(1)}}; },
       {DT_VARCHAR, DT_VARCHAR}, {true, true}, DT_VARCHAR, -1, ""},
      {"a byte string of 64000 bytes stays inline",
       [] {
         // The binary limit differs from the text limit: a text of 32001 bytes already becomes a
         // CLOB, while 64000 bytes of binary remain a VARBYTE.
         return std::vector<std::vector<Value>>{{Value::Bytes(std::vector<std::uint8_t>(64000, 1))}};
       },
       {DT_VARBYTE}, {true}, DT_VARBYTE, -1, ""},
      {"BLOB and CLOB do not mix",
       [] {
         // A long text can pull an earlier VARCHAR along to CLOB, as in the cases above, but not a
         // VARBYTE, so this pair ends in error 502.
         return std::vector<std::vector<Value>>{{Value::Bytes(std::vector<std::uint8_t>(100, 1))},
                                                {text(40000)}};
       },
       {}, {}, 0, 502, "type CLOB (420) differs from batch row 1 type VARBYTE (688)"},
      {"a row of another length",
       [] { return std::vector<std::vector<Value>>{{Value::Int32(1), Value::Int32(2)},
                                                   {Value::Int32(1), Value::Int32(2), Value::Int32(3)}}; },
       {}, {}, 0, 501,
       "Batch row 1 bound parameter count 2 differs from batch row 2 bound parameter count 3"},
      {"an empty batch", [] { return std::vector<std::vector<Value>>{}; }, {}, {}, 0, 500,
       "Empty batch contains no rows"},
      {"a host type that cannot be bound",
       [] { return std::vector<std::vector<Value>>{{Value::Int32(1)}, {Value::Bool(true)}}; },
       {}, {}, 0, 0, "Parameter 1 is unexpected Nem data type"},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.sName);
    // A new object per case, but all cases share m_con, so the LOBs they register pile up there. A
    // check on their number does not belong in this loop.
    KelvorinRows r(m_stmt, false);
    auto a = batchOf(c.fRows());
    auto metadata = r.validateBatchValues(a);
    // The converted rows are read from the first bound value, also after a failure.
    EXPECT_EQ(a[0].sName, "");
    // batchOf left the name as "batch" and set no ordinal, so both values checked here were
    // written by the validation.
    EXPECT_EQ(a[0].nOrdinal, 1);
    if (c.nCode >= 0) {
      ASSERT_FALSE(metadata.ok());
      EXPECT_THAT(metadata.err().Text(), HasSubstr(c.sError));
      EXPECT_EQ(m_con.getErrorCode(metadata.err()), c.nCode);
      continue;
    }
    ASSERT_TRUE(metadata.ok()) << metadata.err().Text();
    EXPECT_EQ((*metadata)[0].m_uCookedDataType, c.uMetadataType);
    // Rejected batches never get here, which is why their type and presence lists are empty.
    for (std::size_t i = 0; i < c.auTypes.size(); ++i) {
      EXPECT_EQ(at(a, i, 0).m_uCookedDataType, c.auTypes[i]) << "row " << i + 1;
      EXPECT_EQ(at(a, i, 0).m_bPresent, c.abPresent[i]) << "row " << i + 1;
    }
  }
}

TEST_F(BatchValuesTest, DeferredValuesHoldTokensOfTheirOwnBytes) {
  KelvorinRows r(m_stmt, false);
  auto a = batchOf({{Value::Text("abc")}, {text(32001, 'y')}});
  ASSERT_TRUE(r.validateBatchValues(a).ok());
  // Row 2 was registered first; row 1 joined the column's LOBs when the walk reached it.
  auto token = [&](std::size_t row) { return static_cast<std::int32_t>(getInt(at(a, row, 0).m_abyValue.data())); };
  // The body of a deferred value holds an integer token, not the text; the bytes wait on the
  // connection under that token. Equal tokens would make both rows send the same bytes.
  EXPECT_NE(token(0), token(1));
  auto first = m_con.unRegisterDeferredLob(token(0));
  auto second = m_con.unRegisterDeferredLob(token(1));
  ASSERT_TRUE(first.ok() && second.ok());
  // Token 0 belongs to the row that was converted late, so this shows that the promotion
  // registered that row's own text.
  EXPECT_EQ(std::string(first->begin(), first->end()), "abc");
  EXPECT_EQ(second->size(), 32001u);
}

TEST_F(BatchValuesTest, FinalPassWidensCharsAndRescalesDecimals) {
  KelvorinRows r(m_stmt, false);
  // Column 1 mixes CHAR widths 2 and 4, column 2 mixes scales 1 and 2, and column 3 has a NULL
  // before its only value. The final width or scale is known only after the last row, so row 1 has
  // to be adjusted afterwards.
  auto a = batchOf({{charValue("ab"), kv(ParseKelvorinValueDecimal("1.5")), Value::Null()},
                    {charValue("abcd"), kv(ParseKelvorinValueDecimal("2.25")), charValue("xyz")}});
  auto metadata = r.validateBatchValues(a);
  ASSERT_TRUE(metadata.ok()) << metadata.err().Text();
  // Padded with two spaces to the widest value of the column, "abcd".
  EXPECT_EQ(at(a, 0, 0).m_abyValue.text(), "ab  ");
  EXPECT_EQ(at(a, 0, 1).Scale(), 2);
  // Rescaling changes the digits shown, not the amount: 1.5 at scale 2 is 1.50.
  EXPECT_EQ(at(a, 0, 1).String(), "1.50");
  EXPECT_EQ(at(a, 1, 1).String(), "2.25");
  // The CHAR NULL of row 1 takes the column's width.
  EXPECT_EQ(at(a, 0, 2).m_uCookedDataType, DT_CHAR);
  EXPECT_EQ(at(a, 0, 2).m_uByteCount, 3u);
  EXPECT_EQ((*metadata)[0].m_uByteCount, 4u);
  EXPECT_EQ((*metadata)[1].m_uScale, 2);
}

TEST_F(BatchValuesTest, TypedParametersAndTheirLimits) {
  KelvorinRows r(m_stmt, false);
  // The key is the parameter number, counted from one, and 10 and 2 are precision and scale. The
  // text "1.5" therefore arrives as the decimal 1.50, and the NULL in row 2 stays a NULL.
  r.m_mapParameterDataTypes[2] = escParamDataTypeMetadata{DT_DECIMAL, 0, 0, 10, 2};
  auto a = batchOf({{Value::Int32(1), Value::Text("1.5")}, {Value::Int32(2), Value::Null()}});
  auto metadata = r.validateBatchValues(a);
  ASSERT_TRUE(metadata.ok()) << metadata.err().Text();
  EXPECT_EQ(at(a, 0, 1).m_uCookedDataType, DT_DECIMAL);
  EXPECT_EQ(at(a, 0, 1).String(), "1.50");
  EXPECT_FALSE(at(a, 1, 1).m_bPresent);

  // Added to the entry for parameter 2, which stays in the map. The rows have two values, so
  // number 3 points past the end.
  r.m_mapParameterDataTypes[3] = escParamDataTypeMetadata{DT_INTEGER, 0, 0, 0, 0};
  auto aShort = batchOf({{Value::Int32(1), Value::Text("1")}});
  EXPECT_THAT(r.validateBatchValues(aShort).err().Text(),
              HasSubstr("Parameter number 3 specified in the kelvorin_parameter escape function "
                        "exceeds the parameter count 2"));

  // A separate object, because r still holds typed parameters that would interfere with this
  // check.
  KelvorinRows wide(m_stmt, false);
  // One row with one value more than allowed: the limit is 65535, so the error reports 65536.
  auto aWide = batchOf({std::vector<Value>(MAX_BIND_VALUES + 1)});
  EXPECT_THAT(wide.validateBatchValues(aWide).err().Text(),
              HasSubstr("Too many bound parameter values: 65536"));
}

// A typed-parameter number below 1 names no bind value: one row and a batch refuse it with the
// same text.
TEST_F(BatchValuesTest, TypedParameterNumbersBelowOne) {
  for (int nParam : {0, -3}) {
    SCOPED_TRACE(nParam);
    KelvorinRows r(m_stmt, false);
    r.m_mapParameterDataTypes[nParam] = escParamDataTypeMetadata{DT_INTEGER, 0, 0, 0, 0};
    const std::string sExpected = "Parameter number " + std::to_string(nParam) +
                                  " specified in the kelvorin_parameter escape function is less than 1";
    // A single row is passed flat, one NamedValue per parameter, while the batch below nests its
    // rows inside the first value.
    std::vector<NamedValue> aOne(2);
    aOne[0].value = Value::Int32(1);
    aOne[1].value = Value::Int32(2);
    EXPECT_THAT(r.validateBindValues(aOne).err().Text(), HasSubstr(sExpected));
    auto aBatch = batchOf({{Value::Int32(1), Value::Int32(2)}, {Value::Int32(3), Value::Int32(4)}});
    EXPECT_THAT(r.validateBatchValues(aBatch).err().Text(), HasSubstr(sExpected));
  }
}

// The trace lines of the typed conversion and of the bind metadata carry their records: the
// declared type, and the metadata before and after.
TEST(BindTraceTest, TypedConversionAndMetadataLinesShowTheirRecords) {
  ConParams params;
  // Set before the connection is built from these parameters, which is why this test does not use
  // the fixture's connection.
  params.M_uLog = 1;
  kelvorinConnection con(params);
  con.m_config = std::make_shared<config>();
  KelvorinRows r(std::make_shared<kelvorinStatement>(&con, "INSERT INTO t VALUES (?)"), false);
  r.m_mapParameterDataTypes[1] = escParamDataTypeMetadata{DT_DECIMAL, 0, 0, 10, 2};
  std::vector<NamedValue> a(1);
  a[0].value = Value::Text("1.5");
  // Trace lines go to standard output. The capture spans only the call under test and is ended
  // before the first assertion, so that a failure cannot leave output captured.
  testing::internal::CaptureStdout();
  auto metadata = r.validateBindValues(a);
  const std::string sOut = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(metadata.ok()) << metadata.err().Text();
  EXPECT_EQ((*metadata)[0].m_uCookedDataType, DT_DECIMAL);
  // Each pattern stays within one line, since [^\n]* cannot cross a line break. 484 is DT_DECIMAL,
  // so {484 0 0 10 2} is the declared record from the map above; \d+ stands where the test does
  // not fix a number.
  for (const char* pcLine : {"> enter convertMappedValue [^\\n]* \\{484 0 0 10 2\\}\\n",
                             "< leave convertMappedValue [^\\n]* 484\\n",
                             "> enter setBindMetadata [^\\n]* \\{\\d+ \\d+ \\d+ \\d+ \\d+ \\d+ \\d+\\} "
                             "\\{484 0 0 10 2\\}\\n",
                             "< leave setBindMetadata [^\\n]* \\{484 485 \\d+ \\d+ 2 0 0\\}\\n"}) {
    EXPECT_TRUE(RE2::PartialMatch(sOut, pcLine)) << pcLine << "\n" << sOut;
  }
}

// A CSV segment: fields are VARCHAR values already; a long field in row 3 turns the column into
// CLOBs backwards, and later rows follow.
TEST_F(BatchValuesTest, ImportedRowsPromoteWholeColumns) {
  KelvorinRows r(m_stmt, false);
  // Builds fields as an import delivers them, already typed, so no host value is converted here.
  auto field = [](std::string s) { return kv(KelvorinValue::present(DT_VARCHAR, ValueBody(std::string_view(s)))); };
  auto null = [] { return kv(newKelvorinBoundNull(DT_VARCHAR, 0, 0, 0, 0)); };
  auto a = batchOf({{field("1"), field("a")},
                    {field("2"), null()},
                    {field("3"), field(std::string(40000, 'z'))},
                    {field("4"), field("d")},
                    {field("5"), null()}});
  auto metadata = r.validateImportedFileValues(a);
  ASSERT_TRUE(metadata.ok()) << metadata.err().Text();
  EXPECT_EQ((*metadata)[0].m_uCookedDataType, DT_VARCHAR);
  EXPECT_EQ((*metadata)[1].m_uCookedDataType, DT_CLOB_DEFERRED);
  const bool abPresent[] = {true, false, true, true, false};
  for (std::size_t i = 0; i < 5; ++i) {
    // Promotion works per column: the long field in column 2 leaves column 1 as VARCHAR.
    EXPECT_EQ(at(a, i, 0).m_uCookedDataType, DT_VARCHAR);
    EXPECT_EQ(at(a, i, 1).m_uCookedDataType, DT_CLOB_DEFERRED) << "row " << i + 1;
    EXPECT_EQ(at(a, i, 1).m_bPresent, abPresent[i]) << "row " << i + 1;
  }
  // Rows 1, 3 and 4 have a value in column 2 and register one LOB each; the NULLs in rows 2 and 5
  // take the type but register nothing.
  EXPECT_EQ(m_con.m_mapDeferredLobs.size(), 3u);
}

TEST_F(BatchValuesTest, SegmentsAreCutByCountAndBySize) {
  auto rowsOf = [](std::size_t nRows, std::size_t nBytes) {
    List a;
    for (std::size_t i = 0; i < nRows; ++i) {
      a.push_back(Value::List({kv(KelvorinValue::present(DT_VARBYTE, ValueBody(std::vector<std::uint8_t>(nBytes, 1))))}));
    }
    return a;
  };
  KelvorinRows r(m_stmt, false);
  // The result lists cut positions, from 0 up to the row count, and segment i runs from entry i to
  // just before entry i + 1. With one-byte rows the count decides: two segments of 16383 rows,
  // then the remaining 7234.
  EXPECT_EQ(r.calculateBatchSegmentSizes(rowsOf(40000, 1)),
            (std::vector<std::size_t>{0, 16383, 32766, 40000}));
  m_con.m_params.M_uMaxMessageBodySize = 2097000;
  // Two rows make 2,000,000 bytes and fit under 2,097,000; a third would not, so the five rows
  // split 2, 2, 1. The limit is read from the connection on each call, which lets the test change
  // it in between.
  EXPECT_EQ(r.calculateBatchSegmentSizes(rowsOf(5, 1000000)), (std::vector<std::size_t>{0, 2, 4, 5}));
  // A row larger than the limit forms a segment of its own.
  m_con.m_params.M_uMaxMessageBodySize = 100;
  EXPECT_EQ(r.calculateBatchSegmentSizes(rowsOf(1, 500)), (std::vector<std::size_t>{0, 1}));
  // NULLs count their width.
  List aNulls;
  for (int i = 0; i < 3; ++i) aNulls.push_back(Value::List({kv(newKelvorinBoundNull(DT_CHAR, 0, 0, 0, 60))}));
  // Each NULL counts as 60 bytes, so two would come to at least 120 against a limit of 100, and
  // every row stands alone.
  EXPECT_EQ(r.calculateBatchSegmentSizes(aNulls), (std::vector<std::size_t>{0, 1, 2, 3}));
}

}  // namespace
}  // namespace kelvorinsql
