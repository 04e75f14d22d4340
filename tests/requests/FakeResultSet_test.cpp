/*
 * Checks how column metadata is turned into JSON text and how a fake row source fills a caller's
 * vector of values. The first test pins the JSON form alone; the second passes such metadata
 * through fillFakeRow and finds it again as one text cell beside the request's numbers. The fill
 * reports through an error object that converts to false on success, so ASSERT_FALSE here means
 * that the call worked.
 */
#include "requests/FakeResultSet.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "requests/NativeSQL.h"

namespace kelvorinsql {
namespace {

using platform::ErrorKind;
using platform::sql::Value;

const DetachedErrorSource& quiet() {
  static const DetachedErrorSource s_src;
  return s_src;
}

TEST(FakeResultSetTest, MetadataJSONKeepsDeclaredOrderAndEscapesMarkup) {
  auto pm = std::make_shared<columnMetadata>();
  pm->M_uRawDataType = 449;
  pm->M_uCookedDataType = 448;
  pm->M_sName = "a<b>&c";
  pm->M_uPrecision = 200;  // one-byte fields are numbers
  // 4000000000 is above INT32_MAX, so it shows that the cardinalities are written as unsigned
  // numbers.
  pm->M_auArrayMaxCardinalities = std::vector<std::uint32_t>{4000000000u, 2};
  std::string s = safeMarshal(quiet(), metadataListJSON({pm}));
  EXPECT_THAT(s, ::testing::StartsWith(
                     R"([{"RawDataType":449,"CookedDataType":448,"Nullable":false,"TypeName":"",)"
                     R"("Name":"a\u003cb\u003e\u0026c","Title":"",)"));
  EXPECT_THAT(s, ::testing::HasSubstr(R"("Precision":200,)"));
  EXPECT_THAT(s, ::testing::HasSubstr(
                     R"("ArrayMaxCardinalities":[4000000000,2],"ArrayLowerBounds":null,)"
                     R"("CatalogName":""}])"));
  EXPECT_THAT(s, ::testing::Not(::testing::HasSubstr("m_bHas")));
  // Every field has a member, and the text reads back.
  auto j = nlohmann::json::parse(s);
  // The count moves with columnMetadata: a field added or dropped there needs a new number here.
  EXPECT_EQ(j[0].size(), 41u);
  EXPECT_EQ(j[0]["Name"], "a<b>&c");
  EXPECT_EQ(safeMarshal(quiet(), metadataListJSON({})), "null");
}

TEST(FakeResultSetTest, RowShowsTheRequestAndItsMetadata) {
  ColumnMetadataList aColumns = {std::make_shared<columnMetadata>()};
  FakeRowSource row;
  row.sNativeSQL = "select 1";
  // Unsigned counters keep their bits in signed cells: 3000000000 - 4294967296 = -1294967296, and
  // 65535 becomes -1 in sixteen bits.
  row.uRequestNumber = 3000000000u;
  row.uStatementNumber = 2;
  row.uActivityType = 65535;
  row.uActivityCount = 7;
  row.uWarningCode = 40000;
  row.sWarningMsg = "careful";
  row.paColumnMetadata = &aColumns;
  std::vector<Value> aDest(9);
  ASSERT_FALSE(fillFakeRow(quiet(), row, aDest));
  EXPECT_EQ(*aDest[0].TextIf(), "select 1");
  EXPECT_EQ(*aDest[1].Int32If(), -1294967296);
  EXPECT_EQ(*aDest[2].Int32If(), 2);
  EXPECT_EQ(*aDest[3].Int16If(), -1);
  EXPECT_EQ(*aDest[4].Int64If(), 7);
  EXPECT_EQ(*aDest[5].Int32If(), 40000);
  EXPECT_EQ(*aDest[6].TextIf(), "careful");
  EXPECT_THAT(*aDest[7].TextIf(), ::testing::StartsWith(R"([{"RawDataType":0,)"));
  EXPECT_EQ(*aDest[8].TextIf(), "null");

  // Translated only: the text and nothing else, one destination is enough.
  row.bNoExecute = true;
  row.sNativeSQL = "{fn now()} translated";
  std::vector<Value> aOne(1);
  ASSERT_FALSE(fillFakeRow(quiet(), row, aOne));
  EXPECT_EQ(*aOne[0].TextIf(), "{fn now()} translated");

  row.bNoExecute = false;
  // Eight destinations are one short of the nine a full row needs.
  std::vector<Value> aFew(8);
  EXPECT_TRUE(fillFakeRow(quiet(), row, aFew).Is(ErrorKind::InternalFailure));
}

}  // namespace
}  // namespace kelvorinsql
