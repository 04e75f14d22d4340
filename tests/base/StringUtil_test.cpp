#include "base/StringUtil.h"

#include <gtest/gtest.h>

namespace kelvorinsql {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(StringUtil, FormatV) {
  struct Thing {
    std::string String() const { return "thing!"; }
  };
  EXPECT_EQ(formatV("[Error 0x%X/0x%X] %v", 0xD0000u, 0x1234abcdu, "m"),
            "[Error 0xD0000/0x1234ABCD] m");
  EXPECT_EQ(formatV("%v %v %v %v %d%%", true, -42, std::uint8_t{200}, 1.5, 7), "true -42 200 1.5 7%");
  EXPECT_EQ(formatV("%v|%v|%v", platform::Error(), platform::Error::New("e"), Thing()),
            "<nil>|e|thing!");
  EXPECT_EQ(formatV("%v %v", std::vector<int>{1, 2}, std::string("s")), "[1 2] s");
  EXPECT_EQ(formatV("%x %c", 255, 'q'), "ff q");
  EXPECT_EQ(formatV("%v and %v", 1), "1 and %!v(MISSING)");
  EXPECT_EQ(formatV("%v", static_cast<const char*>(nullptr)), "<nil>");
  EXPECT_EQ(catV("a", 1, ' ', 2u, false), "a1 2false");
  // Floats: the shortest digits that read back, zeros after them rather than binary expansion.
  const std::pair<double, const char*> aFloats[] = {
      {123456789012345678901.0, "123456789012345680000"}, {-9007199254740993.0, "-9007199254740992"},
      {0.1, "0.1"}, {1e21, "1e+21"}, {0.00012, "0.00012"}, {1.5e-5, "1.5e-05"}, {0.0, "0"},
      {-2.5, "-2.5"}, {1234.5678, "1234.5678"}};
  for (const auto& [d, pc] : aFloats) EXPECT_EQ(formatV("%v", d), pc) << pc;
}

TEST(StringUtil, WidthsAndPadding) {
  // "ab" then a two-byte character.
  const std::string s = "ab\xC3\xA9z";
  EXPECT_EQ(limitWidthUTF8(s, 3), "ab");
  EXPECT_EQ(limitWidthUTF8(s, 4), "ab\xC3\xA9");
  EXPECT_EQ(limitWidthUTF8(s, 99), s);
  EXPECT_EQ(limitWidthUTF8("a\xFF\xFE", 2), "a\xFF") << "invalid bytes count one each";
  EXPECT_EQ(fixedWidthBytes(s, 3, ' '), bytes("ab "));
  EXPECT_EQ(fixedWidthBytes("", 2, 0), (std::vector<std::uint8_t>{0, 0}));
  EXPECT_EQ(padByteSlice(bytes("12345"), 3, '_'), bytes("12345"));
  EXPECT_EQ(padByteSlice(bytes("1"), 3, '_'), bytes("1__"));
}

TEST(StringUtil, JoinAndPath) {
  EXPECT_EQ(joinStrings("", "/", "b"), "b");
  EXPECT_EQ(joinStrings("a", "/", ""), "a");
  EXPECT_EQ(joinStrings("", "/", ""), "");
  EXPECT_EQ(joinStrings("a", ", ", "b"), "a, b");
  EXPECT_EQ(makePath("dir//", "/", "//file"), "dir/file");
  EXPECT_EQ(makePath("", "/", "/file"), "file");
  EXPECT_EQ(makePath("a\\/", "/\\", "\\b"), "a/\\b");
}

TEST(StringUtil, MatchesPatternIgnoreCase) {
  EXPECT_FALSE(matchesPatternIgnoreCase("Localhost", "LOCAL"));
  EXPECT_TRUE(matchesPatternIgnoreCase("Localhost", "LOCAL.*"));
  EXPECT_FALSE(matchesPatternIgnoreCase("anything", "("));
  EXPECT_TRUE(matchesPatternIgnoreCase("db1.example.com", ".*\\.EXAMPLE\\.com"));
  EXPECT_FALSE(matchesPatternIgnoreCase("x.example.com.evil", ".*\\.example\\.com"));
}

TEST(StringUtil, SmartDecodeBase64) {
  struct Case {
    std::string sIn;
    bool bOk;
    std::string sOut;
  };
  const Case aCases[] = {
      {"-_8", true, "\xfb\xff"},         // URL-safe, unpadded
      {"+/8=", true, "\xfb\xff"},        // standard, padded
      {"+/8", false, ""},                // standard without padding
      {"aGk=", true, "hi"},              // "=" but no "+" or "/": URL-safe padded
      {"aGk", true, "hi"},
      {"", true, ""},
      {"a", false, ""},
      {"aG!k", false, ""},
      {"aGk=aGk=", false, ""},
  };
  for (const Case& c : aCases) {
    auto r = smartDecodeBase64(c.sIn);
    EXPECT_EQ(r.ok(), c.bOk) << c.sIn;
    if (c.bOk && r.ok()) {
      EXPECT_EQ(*r, bytes(c.sOut)) << c.sIn;
    }
  }
}

TEST(StringUtil, SplitKeepsEmptyPieces) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(splitString("", '.'), V{""});
  EXPECT_EQ(splitString("a.b.c", '.'), (V{"a", "b", "c"}));
  EXPECT_EQ(splitString(".a..", '.'), (V{"", "a", "", ""}));
}

// The URL-safe unpadded encoding reads back through the decoder, at every tail length.
TEST(StringUtil, RawURLBase64RoundTripAndReplaceAll) {
  EXPECT_EQ(encodeRawURLBase64(std::string_view("\xfb\xff")), "-_8");
  EXPECT_EQ(encodeRawURLBase64(std::string_view("")), "");
  std::string s;
  for (int i = 0; i < 7; ++i) {
    auto r = decodeRawURLBase64(encodeRawURLBase64(std::string_view(s)));
    ASSERT_TRUE(r.ok()) << i;
    EXPECT_EQ(*r, bytes(s)) << i;
    s.push_back(static_cast<char>(0xF0 + i));
  }
  EXPECT_EQ(replaceAll("a PH b PHPH", "PH", "x y"), "a x y b x yx y");
  EXPECT_EQ(replaceAll("PH", "PH", "PH PH"), "PH PH");
  EXPECT_EQ(replaceAll("abc", "", "x"), "abc");
}

TEST(StringUtil, HexDumpText) {
  EXPECT_EQ(formatByteSliceAsHexDump(std::nullopt, "  ", "<absent>"), "<absent>");
  auto abyEmpty = bytes("");
  EXPECT_EQ(formatByteSliceAsHexDump(std::span<const std::uint8_t>(abyEmpty), "  ", "x"), "");
  auto aby = bytes("ABCDEFGHIJKLMNOPQ");
  EXPECT_EQ(formatByteSliceAsHexDump(std::span<const std::uint8_t>(aby), ">> ", ""),
            "00000000  41 42 43 44 45 46 47 48  49 4a 4b 4c 4d 4e 4f 50  |ABCDEFGHIJKLMNOP|\n"
            ">> 00000010  51                                                |Q|");
}

}  // namespace
}  // namespace kelvorinsql
