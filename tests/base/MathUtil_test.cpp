#include "base/MathUtil.h"

#include <gtest/gtest.h>

namespace kelvorinsql {
namespace {

TEST(MathUtil, ParseFixedWidths) {
  struct Case {
    std::string sIn;
    std::uint32_t u8, u16, u32;
    bool bOk8, bOk16, bOk32;
  };
  const Case aCases[] = {
      {"0", 0, 0, 0, true, true, true},
      {"255", 255, 255, 255, true, true, true},
      {"256", 255, 256, 256, false, true, true},
      {"65536", 255, 65535, 65536, false, false, true},
      {"4294967296", 255, 65535, 4294967295u, false, false, false},
      {"99999999999999999999999", 255, 65535, 4294967295u, false, false, false},
      {"", 0, 0, 0, false, false, false},
      {"+1", 0, 0, 0, false, false, false},
      {" 1", 0, 0, 0, false, false, false},
      {"12a", 0, 0, 0, false, false, false},
      {"007", 7, 7, 7, true, true, true},
  };
  for (const Case& c : aCases) {
    auto r8 = parse10Uint8(c.sIn);
    auto r16 = parse10Uint16(c.sIn);
    auto r32 = parse10Uint32(c.sIn);
    EXPECT_EQ(r8.value(), c.u8) << c.sIn;
    EXPECT_EQ(r16.value(), c.u16) << c.sIn;
    EXPECT_EQ(r32.value(), c.u32) << c.sIn;
    EXPECT_EQ(r8.ok(), c.bOk8) << c.sIn;
    EXPECT_EQ(r16.ok(), c.bOk16) << c.sIn;
    EXPECT_EQ(r32.ok(), c.bOk32) << c.sIn;
  }
  EXPECT_EQ(parse10Uint8("x").err().Text(), "parsing \"x\": invalid syntax");
  EXPECT_EQ(parse10Uint8("300").err().Text(), "parsing \"300\": value out of range");
}

TEST(MathUtil, ParseAllAndCompose) {
  EXPECT_EQ(parseAllUint32("v1.2-beta3"), (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(parseAllUint32("no digits"), std::vector<std::uint32_t>{});
  EXPECT_EQ(parseAllUint32("99999999999.1"), (std::vector<std::uint32_t>{4294967295u, 1}));
  EXPECT_EQ(composeParseAllUint32("17.20.03.05", 2, 4), 17200305u);
  EXPECT_EQ(composeParseAllUint32("17.20", 2, 4), 17200000u);
  EXPECT_EQ(composeParseAllUint32("1.2.3.4.5", 2, 2), 102u);
  EXPECT_EQ(composeParseAllUint32("", 2, 4), 0u);
  // Products and sums wrap at 32 bits.
  EXPECT_EQ(composeParseAllUint32("5.0", 5, 2), static_cast<std::uint32_t>(5ull * 100000ull));
  EXPECT_EQ(composeParseAllUint32("3.0", 10, 2), static_cast<std::uint32_t>(3ull * 10000000000ull));
  EXPECT_EQ(composeParseAllUint32("3.0", 40, 2), 0u);
}

TEST(MathUtil, BigIntDigitCount) {
  struct Case {
    const char* pcDecimal;
    int nDigits;
  };
  const Case aCases[] = {{"0", 1}, {"7", 1}, {"-10", 2}, {"99999999999999999999999999", 26},
                         {"-100000000000000000000000000000000000000", 39}};
  for (const Case& c : aCases) {
    BIGNUM* pbn = nullptr;
    ASSERT_GT(BN_dec2bn(&pbn, c.pcDecimal), 0);
    EXPECT_EQ(bigIntDigitCount(pbn), c.nDigits) << c.pcDecimal;
    BN_free(pbn);
  }
}

}  // namespace
}  // namespace kelvorinsql
