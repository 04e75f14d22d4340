#include "bridge/BindBuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "values/KelvorinValue.h"

namespace bridge {
namespace {

using kelvorinsql::KelvorinValue;
using platform::sql::Kind;
using platform::sql::Value;

// A buffer written with the host's own notation: ints and longs in the chosen byte order,
// runs with their 8-byte length.
class Buf {
 public:
  explicit Buf(bool bLittleEndian = false) : m_bLittle(bLittleEndian) {}
  Buf& tag(char c) {
    m_ab.push_back(static_cast<std::uint8_t>(c));
    return *this;
  }
  Buf& num(std::uint64_t u, int n) {
    for (int k = 0; k < n; ++k) {
      int nShift = 8 * (m_bLittle ? k : n - 1 - k);
      m_ab.push_back(static_cast<std::uint8_t>(u >> nShift));
    }
    return *this;
  }
  Buf& run(char c, std::string_view s) {
    tag(c).num(s.size(), 8);
    m_ab.insert(m_ab.end(), s.begin(), s.end());
    return *this;
  }
  std::vector<std::uint8_t> m_ab;

 private:
  bool m_bLittle;
};

// The decoded value in one comparable text: kind and value.
std::string shown(const Value& v) {
  if (v.IsNull()) return "null";
  if (auto p = v.Int32If()) return "i32:" + std::to_string(*p);
  if (auto p = v.Int64If()) return "i64:" + std::to_string(*p);
  if (auto p = v.DoubleIf()) return "f64:" + std::to_string(*p);
  if (auto p = v.BoolIf()) return std::string("bool:") + (*p ? "true" : "false");
  if (auto p = v.TextIf()) return "text:" + *p;
  if (auto p = v.BytesIf()) return "bytes:" + std::string(p->begin(), p->end());
  if (auto p = v.CustomIf<KelvorinValue>()) {
    // A NUMBER's body is binary: its text form stands for it.
    std::string sBody = p->m_uCookedDataType == kelvorinsql::DT_NUMBER
                            ? (p->m_bPresent ? p->String() : "")
                            : std::string(p->m_abyValue.text());
    return "kv" + std::to_string(p->m_uCookedDataType) + (p->m_bPresent ? ":" : ":absent:") + sBody +
           (p->m_err ? ":err" : "");
  }
  return "?";
}

std::vector<std::vector<std::string>> shownRows(const BindRows& aa) {
  std::vector<std::vector<std::string>> out;
  for (const auto& a : aa) {
    out.emplace_back();
    for (const auto& v : a) out.back().push_back(shown(v));
  }
  return out;
}

platform::Result<BindRows> decode(const Buf& b, bool bLittle) {
  return parseBinaryBindValues(0, b.m_ab.size(), b.m_ab.data(), bLittle);
}

using Rows = std::vector<std::vector<std::string>>;

// Every tag in both byte orders, several rows of different lengths, and the end mark.
TEST(BindBuffer, EveryTagDecodesInBothByteOrders) {
  for (bool bLittle : {false, true}) {
    SCOPED_TRACE(bLittle ? "little-endian" : "big-endian");
    Buf b(bLittle);
    double d = -2.5;
    std::uint64_t uBits;
    std::memcpy(&uBits, &d, 8);
    b.tag('I').num(42, 4).tag('I').num(0xFFFFFFFF, 4).tag('D').num(uBits, 8);
    if (bLittle) {
      b.run('L', "7").run('L', "-9223372036854775808");
    } else {
      b.tag('L').num(7, 8).tag('L').num(0x8000000000000000ULL, 8);
    }
    b.tag('Z');
    b.run('S', "ab").run('S', "").run('B', "\x01\x02").run('B', "").tag('N').tag('Z');
    b.run('M', "-12.50").run('M', "x1").run('U', "2024-02-29").run('V', "10:11:12").run('W', "10:11:12+05:30");
    b.run('X', "2024-02-29 10:11:12.5").run('Y', "2024-02-29 10:11:12+00:00").tag('Z');
    b.tag('Z');
    b.tag('I').num(1, 4);  // after the final Z: never read
    auto r = decode(b, bLittle);
    ASSERT_TRUE(r.ok()) << r.err().Text();
    Rows expected = {
        {"i32:42", "i32:-1", "f64:-2.500000", "i64:7", "i64:-9223372036854775808"},
        {"text:ab", "text:", "bytes:\x01\x02", "bytes:", "null"},
        {"kv604:-12.5", "kv0:absent::err", "kv748:2024-02-29", "kv760:10:11:12",
         "kv768:10:11:12+05:30", "kv764:2024-02-29 10:11:12.5", "kv772:2024-02-29 10:11:12+00:00"}};
    EXPECT_EQ(shownRows(*r), expected);
    const KelvorinValue* pDate = (*r)[2][2].CustomIf<KelvorinValue>();
    EXPECT_EQ(pDate->m_uScale, 0);
    EXPECT_EQ(pDate->m_uByteCount, 0u);
  }
}

TEST(BindBuffer, EdgeShapes) {
  struct Case {
    const char* pcName;
    std::vector<std::uint8_t> ab;
    bool bLittle;
    Rows expected;
  };
  const Case aCases[] = {
      {"only the end mark", {'Z'}, false, {}},
      {"42 big-endian", {'I', 0, 0, 0, 0x2A, 'Z', 'Z'}, false, {{"i32:42"}}},
      {"42 little-endian", {'I', 0x2A, 0, 0, 0, 'Z', 'Z'}, true, {{"i32:42"}}},
      {"L 7 big-endian", {'L', 0, 0, 0, 0, 0, 0, 0, 7, 'Z', 'Z'}, false, {{"i64:7"}}},
      {"L 7 as R text", {'L', 1, 0, 0, 0, 0, 0, 0, 0, '7', 'Z', 'Z'}, true, {{"i64:7"}}},
      {"NULL rows", {'N', 'Z', 'N', 'N', 'Z', 'Z'}, false, {{"null"}, {"null", "null"}}},
  };
  for (const Case& c : aCases) {
    auto r = parseBinaryBindValues(0, c.ab.size(), c.ab.data(), c.bLittle);
    ASSERT_TRUE(r.ok()) << c.pcName << ": " << r.err().Text();
    EXPECT_EQ(shownRows(*r), c.expected) << c.pcName;
  }
}

TEST(BindBuffer, MalformedBuffersAreRefused) {
  Buf second;  // the unknown tag in the second row's third place, at offset 40
  second.tag('I').num(1, 4).tag('L').num(2, 8).tag('D').num(0, 8).tag('N').tag('Z');  // 24 bytes
  second.tag('N').run('S', "abcde").tag('Q').tag('Z').tag('Z');  // row 2 starts at 25
  struct Case {
    const char* pcName;
    std::vector<std::uint8_t> ab;
    bool bLittle;
    std::string sError;
  };
  const Case aCases[] = {
      {"first tag A", {'A', 'Z', 'Z'}, false, "Bind row 1 column 1 unrecognized bind type 65 at byte offset 0"},
      {"second row, third place", second.m_ab, false,
       "Bind row 2 column 3 unrecognized bind type 81 at byte offset 40"},
      {"zero bytes", {}, false, "Bind values end at byte offset 0 without the end mark"},
      {"row without its Z", {'N', 'N'}, false, "Bind row 1 ends at byte offset 2 without the end mark"},
      {"rows without the final Z", {'N', 'Z'}, false, "Bind values end at byte offset 2 without the end mark"},
      {"length cut short", {'S', 0, 0, 0, 0}, false, "Bind row 1 column 1 bind type 83 is truncated at byte offset 0"},
      {"length past the end", {'N', 'B', 0, 0, 0, 0, 0, 0, 0, 9, 'a', 'Z', 'Z'}, false,
       "Bind row 1 column 2 bind type 66 is truncated at byte offset 1"},
      {"huge length", {'S', 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 'Z', 'Z'}, false,
       "Bind row 1 column 1 bind type 83 is truncated at byte offset 0"},
      {"short integer", {'I', 0, 0}, false, "Bind row 1 column 1 bind type 73 is truncated at byte offset 0"},
      {"short float", {'Z', 'D', 0}, false, {}},  // bytes after the final Z are not read
      {"R integer text that does not parse", {'L', 3, 0, 0, 0, 0, 0, 0, 0, '1', '2', 'x', 'Z', 'Z'}, true,
       "Bind row 1 column 1 bind type 76 holds \"12x\", which is not a 64-bit integer, at byte offset 0"},
  };
  for (const Case& c : aCases) {
    auto r = parseBinaryBindValues(0, c.ab.size(), c.ab.data(), c.bLittle);
    if (c.sError.empty()) {
      EXPECT_TRUE(r.ok()) << c.pcName;
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.pcName;
    EXPECT_EQ(r.err().Text(), c.sError) << c.pcName;
  }
  // R integer texts beyond 64 bits, or empty, are refused as well instead of binding a limit or 0.
  for (std::string s : {"99999999999999999999", "", "-", "+-1", " 1"}) {
    Buf b(true);
    b.run('L', s).tag('Z').tag('Z');
    auto r = decode(b, true);
    EXPECT_FALSE(r.ok()) << s;
  }
  Buf b(true);
  b.run('L', "+12").tag('Z').tag('Z');
  auto r = decode(b, true);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(shownRows(*r), (Rows{{"i64:12"}}));
  // A count of 2^31 or more is refused, not cut to its low 32 bits (which here would be 1).
  std::uint8_t abZ[] = {'Z'};
  auto big = parseBinaryBindValues(0, (std::uint64_t{1} << 32) + 1, abZ, false);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.err().Text(), "Bind values byte count 4294967297 exceeds the limit of 2147483647 bytes");
}

TEST(BindBuffer, JsonBindText) {
  struct Case {
    const char* pcJSON;
    Rows expected;
    const char* pcError;  // a part of the error text
  };
  const Case aCases[] = {
      {R"([[1, "a", null]])", {{"f64:1.000000", "text:a", "null"}}, nullptr},
      {"null", {}, nullptr},
      {"[]", {}, nullptr},
      {R"([[true], [], [2.5, -0]])", {{"bool:true"}, {}, {"f64:2.500000", "f64:0.000000"}}, nullptr},
      // Integers beyond 2^53 keep every digit.
      {"[[9007199254740993, -9007199254740993, 9223372036854775807, 9007199254740992]]",
       {{"i64:9007199254740993", "i64:-9007199254740993", "i64:9223372036854775807", "f64:9007199254740992.000000"}},
       nullptr},
      {"[[9223372036854775808]]", {}, "the integer 9223372036854775808 at row 1 column 1 is outside the 64-bit range"},
      {"[[123456789012345678901234]]", {}, "outside the 64-bit range"},
      {"[[1e30]]", {{"f64:1000000000000000019884624838656.000000"}}, nullptr},
      {R"([[{"a": 1}]])", {}, "Bind values JSON holds an object in place of a value at row 1 column 1"},
      {"[[1, [2]]]", {}, "Bind values JSON holds an array in place of a value at row 1 column 2"},
      {"[1]", {}, "Bind values JSON holds a value in place of row 1"},
      {R"({"a": 1})", {}, "Bind values JSON holds an object in place of the list of rows"},
      {"[[1]", {}, "Bind values JSON does not parse: json: syntax error at byte 5"},
      {"", {}, "Bind values JSON does not parse: json: syntax error at byte 1"},
      // The fault's place only, never the values read before it.
      {"[[\"s3cret", {}, "Bind values JSON does not parse: json: syntax error at byte 10"},
      {"[[\"s3c\nret\"]]", {}, "Bind values JSON does not parse: json: syntax error at byte 7"},
      {"[[1e999, \"s3cret\"]]", {}, "Bind values JSON does not parse: json: a number beyond the range of a double"},
  };
  for (const Case& c : aCases) {
    auto r = parseJSONBindValues(c.pcJSON);
    if (c.pcError != nullptr) {
      ASSERT_FALSE(r.ok()) << c.pcJSON;
      EXPECT_NE(r.err().Text().find(c.pcError), std::string::npos) << c.pcJSON << ": " << r.err().Text();
      EXPECT_EQ(r.err().Text().find("s3c"), std::string::npos) << r.err().Text();
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.pcJSON << ": " << r.err().Text();
    EXPECT_EQ(shownRows(*r), c.expected) << c.pcJSON;
  }
}

}  // namespace
}  // namespace bridge
