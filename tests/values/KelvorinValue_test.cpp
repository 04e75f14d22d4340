/*
 * Checks how typed values move between text, binary bodies and host values. Most tests parse a
 * text or wrap raw bytes in a value, compare the body as hex, then compare the results of text()
 * and AsNemType(). A parser reports failure inside the value through Err(), whereas text() and
 * AsNemType() return results that must pass ok() before they are read. Expected data comes from
 * literal tables or from a Python script run as a child process, which computes bodies and texts
 * independently of the C++ code. Later tests cover short bodies, reshaping, and who owns the bytes
 * of a body.
 */
#include "values/KelvorinValue.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "values/DataType.h"

namespace kelvorinsql {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes the high half of each byte first in lower case, so 0xAB becomes "ab"; the expected
// strings in the tests use the same form.
std::string toHex(std::span<const std::uint8_t> aby) {
  static const char HEX[] = "0123456789abcdef";
  std::string s;
  for (std::uint8_t b : aby) {
    s.push_back(HEX[b >> 4]);
    s.push_back(HEX[b & 15]);
  }
  return s;
}

// Reads two digits at a time; testing i + 1 keeps an empty input from underflowing and leaves out
// an unpaired last digit. std::stoi throws if a pair does not start with a hex digit.
Bytes fromHex(std::string_view s) {
  Bytes aby;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
    aby.push_back(static_cast<std::uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  }
  return aby;
}

// Error texts may continue with a "Caused by" line. Without a line break, find returns npos and
// substr gives the whole text.
std::string firstLine(const Error& err) {
  const std::string& s = err.Text();
  return s.substr(0, s.find('\n'));
}

// Goes around the parsers, so a test can pair any type code with any body, including combinations
// no parser would produce. The scale is set afterwards because present() takes only the code and
// the body.
KelvorinValue valueOf(std::uint16_t uCode, const Bytes& aby, std::uint8_t uScale = 0) {
  KelvorinValue v = KelvorinValue::present(uCode, ValueBody(std::span<const std::uint8_t>(aby)));
  v.m_uScale = uScale;
  return v;
}

// Uses EXPECT because the ASSERT macros cannot be used in a function that returns a value; the
// placeholder text then makes the caller's comparison fail as well instead of reading a missing
// result.
std::string textOf(const KelvorinValue& v) {
  auto r = v.text();
  EXPECT_TRUE(r.ok()) << r.err().Text();
  return r.ok() ? r.value() : std::string("<error>");
}

// Runs the Python oracle once and returns its document.
nlohmann::json runOracle(const char* pcSection) {
  // Both macros have to expand to string literals supplied from outside this file. The section
  // name selects which groups of cases the script prints.
  std::string sCommand = std::string(KV_PYTHON) + " " + KV_SOURCE_DIR +
                         "/tests/values/value_oracle.py " + pcSection + " 20240611";
  // Only standard output is captured; what the script writes to standard error goes to the test's
  // own.
  FILE* pf = popen(sCommand.c_str(), "r");
  EXPECT_NE(pf, nullptr);
  std::string sOut;
  char ac[65536];
  std::size_t n;
  while (pf && (n = fread(ac, 1, sizeof ac, pf)) > 0) sOut.append(ac, n);
  // The loop has to reach end of file before this call, since pclose waits for the child and a
  // child blocked on a full pipe would never finish. A status of 0 means it exited normally with
  // code 0.
  int rc = pf ? pclose(pf) : -1;
  EXPECT_EQ(rc, 0) << sCommand;
  // Parsing throws on empty or truncated output, so a script that failed cannot pass as a document
  // with no cases.
  return nlohmann::json::parse(sOut);
}

// ---- Data-type table ------------------------------------------------------------------------

TEST(DataType, EveryCodeOfTheTableAndUnknownOthers) {
  struct Row {
    std::uint16_t uCode;
    const char* pcName;
    int nPrefix;
    bool bVariable, bPrecisionScale, bBindable;
  };
  // Names are not unique: 400, 404 and 412 are all BLOB but differ in prefix width and flags. The
  // code is therefore the key, and a row has to be checked as a whole.
  const Row aRows[] = {
      {400, "BLOB", 8, 1, 0, 0},
      {404, "BLOB", 0, 0, 0, 1},
      {408, "LOCATOR(BLOB)", 2, 1, 0, 1},
      {412, "BLOB", 0, 1, 0, 0},
      {416, "CLOB", 8, 1, 0, 0},
      {420, "CLOB", 0, 0, 0, 1},
      {424, "LOCATOR(CLOB)", 2, 1, 0, 1},
      {428, "CLOB", 0, 1, 0, 0},
      {440, "STRUCT", 0, 1, 0, 0},
      {448, "VARCHAR", 2, 1, 0, 1},
      {452, "CHAR", 0, 0, 0, 1},
      {456, "LONG VARCHAR", 2, 1, 0, 1},
      {464, "VARGRAPHIC", 2, 1, 0, 0},
      {468, "GRAPHIC", 0, 0, 0, 0},
      {472, "LONG VARGRAPHIC", 2, 1, 0, 0},
      {480, "FLOAT", 0, 0, 0, 1},
      {484, "DECIMAL", 0, 0, 1, 1},
      {496, "INTEGER", 0, 0, 0, 1},
      {500, "SMALLINT", 0, 0, 0, 1},
      {504, "ARRAY", 2, 1, 0, 0},
      {508, "ARRAY", 2, 1, 0, 0},
      {512, "DATASET STORAGE FORMAT AVRO", 2, 1, 0, 0},
      {516, "DATASET STORAGE FORMAT CSV", 2, 1, 0, 0},
      {600, "BIGINT", 0, 0, 0, 1},
      {604, "NUMBER", 1, 1, 1, 1},
      {688, "VARBYTE", 2, 1, 0, 1},
      {692, "BYTE", 0, 0, 0, 1},
      {696, "LONG VARBYTE", 2, 1, 0, 1},
      {748, "DATE", 0, 0, 0, 1},
      {752, "DATE", 0, 0, 0, 1},
      {756, "BYTEINT", 0, 0, 0, 1},
      {760, "TIME", 0, 0, 1, 1},
      {764, "TIMESTAMP", 0, 0, 1, 1},
      {768, "TIME WITH TIME ZONE", 0, 0, 1, 1},
      {772, "TIMESTAMP WITH TIME ZONE", 0, 0, 1, 1},
      {776, "INTERVAL YEAR", 0, 0, 0, 1},
      {780, "INTERVAL YEAR TO MONTH", 0, 0, 0, 1},
      {784, "INTERVAL MONTH", 0, 0, 0, 1},
      {788, "INTERVAL DAY", 0, 0, 0, 1},
      {792, "INTERVAL DAY TO HOUR", 0, 0, 0, 1},
      {796, "INTERVAL DAY TO MINUTE", 0, 0, 0, 1},
      {800, "INTERVAL DAY TO SECOND", 0, 0, 1, 1},
      {804, "INTERVAL HOUR", 0, 0, 0, 1},
      {808, "INTERVAL HOUR TO MINUTE", 0, 0, 0, 1},
      {812, "INTERVAL HOUR TO SECOND", 0, 0, 1, 1},
      {816, "INTERVAL MINUTE", 0, 0, 0, 1},
      {820, "INTERVAL MINUTE TO SECOND", 0, 0, 1, 1},
      {824, "INTERVAL SECOND", 0, 0, 1, 1},
      {832, "PERIOD(DATE)", 0, 0, 0, 1},
      {836, "PERIOD(TIME)", 0, 0, 1, 1},
      {840, "PERIOD(TIME WITH TIME ZONE)", 0, 0, 1, 1},
      {844, "PERIOD(TIMESTAMP)", 2, 0, 1, 1},
      {848, "PERIOD(TIMESTAMP WITH TIME ZONE)", 2, 0, 1, 1},
      {852, "XML", 8, 1, 0, 1},
      {856, "XML", 0, 1, 0, 1},
      {860, "LOCATOR(XML)", 2, 1, 0, 1},
      {880, "JSON", 8, 1, 0, 1},
      {884, "LOCATOR(JSON)", 2, 1, 0, 1},
      {888, "JSON", 0, 0, 0, 1},
  };
  std::size_t nKnown = 0;
  // The counter is wider than the code on purpose: a 16-bit one would wrap from 0xFFFF to 0 and
  // the loop would never end.
  for (std::uint32_t u = 0; u <= 0xFFFF; ++u) {
    DataTypeInfo info = dataTypeInfo(static_cast<std::uint16_t>(u));
    const Row* pRow = nullptr;
    for (const Row& row : aRows) {
      if (row.uCode == u) pRow = &row;
    }
    SCOPED_TRACE(u);
    if (pRow == nullptr) {
      // ASSERT stops at the first wrong code; with EXPECT, one bad default could report tens of
      // thousands of failures.
      ASSERT_EQ(info.sName, "unknown");
      ASSERT_EQ(info.nPrefixWidth, 0);
      ASSERT_FALSE(info.bVariable || info.bPrecisionScale || info.bBindable);
      continue;
    }
    ++nKnown;
    EXPECT_EQ(info.sName, pRow->pcName);
    EXPECT_EQ(info.nPrefixWidth, pRow->nPrefix);
    EXPECT_EQ(info.bVariable, pRow->bVariable);
    EXPECT_EQ(info.bPrecisionScale, pRow->bPrecisionScale);
    EXPECT_EQ(info.bBindable, pRow->bBindable);
  }
  // A code counts once however many rows carry it, so a duplicated row in the table makes this
  // comparison fail.
  EXPECT_EQ(nKnown, std::size(aRows));
}

TEST(DataType, TimeWidthsAndScales) {
  // The narrowest form is a sign, 1 day digit and " hh:mm:ss", 1 + 1 + 9 = 11; 4 day digits give
  // 14. A fraction adds the point and 1 to 6 digits, hence 11 + 2 = 13 and 14 + 7 = 21.
  TimeRanges r = timeRanges(DT_INTERVAL_DAY_TO_SECOND);
  EXPECT_EQ(r.uMinWidth, 11u);
  EXPECT_EQ(r.uMaxWidth, 14u);
  EXPECT_TRUE(r.bFractionPossible);
  EXPECT_EQ(r.uMinScaledWidth, 13u);
  EXPECT_EQ(r.uMaxScaledWidth, 21u);
  EXPECT_FALSE(timeRanges(DT_INTERVAL_DAY_TO_MINUTE).bFractionPossible);
  // A type that is not a time type gets zero ranges rather than an error.
  EXPECT_EQ(timeRanges(DT_VARCHAR).uMaxWidth, 0u);
  EXPECT_EQ(timeScale(DT_TIME, 12), 3);  // hh:mm:ss.fff
  EXPECT_EQ(timeScale(DT_TIME, 8), 0);
  // 19 characters of date and time, 7 for the point and six digits, and 6 for the zone make 32.
  EXPECT_EQ(timeScale(DT_TIMESTAMP_WITH_TIME_ZONE, 32), 6);
  // An interval's width also depends on its number of leading digits, so the width alone does not
  // yield a scale and the answer is 0.
  EXPECT_EQ(timeScale(DT_INTERVAL_SECOND, 12), 0);
}

TEST(KelvorinValue, TypedNullWidthsAndScales) {
  // The fields before uWidth are the arguments for the NULL; uWidth and uNullScale are what the
  // value must then hold. For TIME and TIMESTAMP types uNullScale is 0 even when a scale was
  // passed, because the width already expresses it.
  struct Case {
    std::uint16_t uCode;
    std::uint8_t uPrecision;
    std::uint64_t uDigits;
    std::uint8_t uScale;
    std::uint64_t uByteCount;
    std::uint64_t uWidth;
    std::uint8_t uNullScale;
  };
  // Widths follow from the text form: TIME with scale 3 is 8 + 1 + 3 = 12, and DAY TO SECOND with
  // 2 digits and scale 6 is 1 + 2 + 9 + 7 = 19. DECIMAL grows in steps with the precision: 2 gives
  // 1 byte, 4 gives 2, 9 gives 4, 10 gives 8 and 19 gives 16. Character types take the byte count
  // they are given, while deferred types ignore it: 99 still yields 4.
  const Case aCases[] = {
      {DT_TIME, 0, 0, 3, 0, 12, 0},
      {DT_TIME, 0, 0, 0, 0, 8, 0},
      {DT_TIMESTAMP, 0, 0, 6, 0, 26, 0},
      {DT_TIME_WITH_TIME_ZONE, 0, 0, 2, 0, 17, 0},
      {DT_TIMESTAMP_WITH_TIME_ZONE, 0, 0, 0, 0, 25, 0},
      {DT_INTERVAL_DAY_TO_SECOND, 0, 2, 6, 0, 19, 6},
      {DT_INTERVAL_DAY_TO_SECOND, 0, 2, 0, 0, 12, 0},
      {DT_INTERVAL_HOUR_TO_SECOND, 0, 3, 1, 0, 12, 1},
      {DT_INTERVAL_MINUTE_TO_SECOND, 0, 2, 0, 0, 6, 0},
      {DT_INTERVAL_SECOND, 0, 4, 2, 0, 8, 2},
      {DT_INTERVAL_YEAR, 0, 4, 0, 0, 5, 0},
      {DT_INTERVAL_DAY_TO_HOUR, 0, 2, 0, 0, 6, 0},
      {DT_INTERVAL_DAY_TO_MINUTE, 0, 2, 0, 0, 9, 0},
      {DT_DECIMAL, 10, 0, 2, 0, 8, 2},
      {DT_DECIMAL, 2, 0, 0, 0, 1, 0},
      {DT_DECIMAL, 4, 0, 0, 0, 2, 0},
      {DT_DECIMAL, 9, 0, 0, 0, 4, 0},
      {DT_DECIMAL, 19, 0, 0, 0, 16, 0},
      {DT_VARCHAR, 0, 0, 0, 77, 77, 0},
      {DT_CHAR, 0, 0, 0, 5, 5, 0},
      {DT_BLOB_DEFERRED, 0, 0, 0, 99, 4, 0},
      {DT_JSON_DEFERRED, 0, 0, 0, 0, 4, 0},
      {DT_INTEGER, 0, 0, 0, 0, 4, 0},
      {DT_SMALLINT, 0, 0, 0, 0, 2, 0},
      {DT_BYTEINT, 0, 0, 0, 0, 1, 0},
      {DT_BIGINT, 0, 0, 0, 0, 8, 0},
      {DT_FLOAT, 0, 0, 0, 0, 8, 0},
      {DT_DATE_ANSI, 0, 0, 0, 0, 10, 0},
      {DT_DATE_INTEGER, 0, 0, 0, 0, 4, 0},
      {DT_PERIOD_DATE, 0, 0, 0, 0, 8, 0},
      {DT_PERIOD_TIME, 0, 0, 3, 0, 12, 3},
      {DT_PERIOD_TIME_WITH_TIME_ZONE, 0, 0, 0, 0, 16, 0},
      {DT_PERIOD_TIMESTAMP, 0, 0, 6, 20, 20, 6},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.uCode);
    KelvorinValue v = newKelvorinBoundNull(c.uCode, c.uPrecision, c.uDigits, c.uScale, c.uByteCount);
    EXPECT_FALSE(v.m_bPresent);
    EXPECT_FALSE(v.Err());
    EXPECT_EQ(v.m_uCookedDataType, c.uCode);
    EXPECT_EQ(v.m_uByteCount, c.uWidth);
    // For a NULL the accessor must report the declared width, since there is no body to measure.
    EXPECT_EQ(v.byteCount(), c.uWidth);
    EXPECT_EQ(v.m_uScale, c.uNullScale);
    EXPECT_TRUE(v.m_abyValue.empty());
    EXPECT_EQ(v.String(), "NULL");
    auto host = v.AsNemType();
    ASSERT_TRUE(host.ok());
    EXPECT_TRUE(host->isNull());
  }
  // Time NULLs carry their scale in the width.
  EXPECT_EQ(newKelvorinBoundNull(DT_TIME, 0, 0, 3, 0).Scale(), 3);
  // With 2 digits and scale 4 the width is 1 + 2 + 1 + 4 = 8, the same as for 4 digits and scale 2
  // in the table above. That is why interval NULLs have to store their scale separately.
  EXPECT_EQ(newKelvorinBoundNull(DT_INTERVAL_SECOND, 0, 2, 4, 0).Scale(), 4);
}

// ---- Oracle cross-checks ---------------------------------------------------------------------

TEST(KelvorinValueOracle, DecimalNumberFloatAndBigIntegers) {
  // One run of the script supplies all five groups of cases in this test.
  nlohmann::json doc = runOracle("numbers");

  for (const auto& c : doc["decimal"]) {
    std::string sIn = c["in"];
    SCOPED_TRACE("DECIMAL " + sIn);
    KelvorinValue v = ParseKelvorinValueDecimal(sIn);
    if (c.contains("err")) {
      EXPECT_EQ(firstLine(v.Err()), c["err"].get<std::string>());
      // A failed parse must leave no half-filled value behind: not present, type code 0 and an
      // empty body.
      EXPECT_FALSE(v.m_bPresent);
      EXPECT_EQ(v.m_uCookedDataType, 0);
      EXPECT_TRUE(v.m_abyValue.empty());
      continue;
    }
    ASSERT_FALSE(v.Err()) << v.Err().Text();
    EXPECT_TRUE(v.m_bPresent);
    EXPECT_EQ(v.m_uCookedDataType, DT_DECIMAL);
    // A parsed value has no declared width; its size is known from the body alone.
    EXPECT_EQ(v.m_uByteCount, 0u);
    EXPECT_EQ(v.m_uScale, c["scale"].get<int>());
    EXPECT_EQ(v.Scale(), c["scale"].get<int>());
    EXPECT_EQ(toHex(v.m_abyValue.span()), c["body"].get<std::string>());
    EXPECT_EQ(textOf(v), c["text"].get<std::string>());
    auto host = v.AsNemType();
    ASSERT_TRUE(host.ok());
    EXPECT_EQ(host->asText(), c["text"].get<std::string>());
  }

  for (const auto& c : doc["number"]) {
    std::string sIn = c["in"];
    // NUMBER inputs can be very long, so the trace shows just the first 80 characters.
    SCOPED_TRACE("NUMBER " + sIn.substr(0, 80));
    KelvorinValue v = ParseKelvorinValueNumber(sIn);
    if (c.contains("err")) {
      EXPECT_EQ(firstLine(v.Err()), c["err"].get<std::string>());
      EXPECT_FALSE(v.m_bPresent);
      continue;
    }
    ASSERT_FALSE(v.Err()) << v.Err().Text();
    EXPECT_TRUE(v.m_bPresent);
    EXPECT_EQ(v.m_uCookedDataType, DT_NUMBER);
    // A NUMBER carries its scale inside the body, so the value's own scale stays 0.
    EXPECT_EQ(v.Scale(), 0);
    EXPECT_EQ(toHex(v.m_abyValue.span()), c["body"].get<std::string>());
    EXPECT_EQ(textOf(v), c["text"].get<std::string>());
    auto host = v.AsNemType();  // long texts leave the host value's inline space
    ASSERT_TRUE(host.ok());
    EXPECT_EQ(host->asText(), c["text"].get<std::string>());
  }

  for (const auto& c : doc["float"]) {
    SCOPED_TRACE("FLOAT " + c["text"].get<std::string>());
    // Starts from the raw bits and not from text, so a parser error cannot cancel out a formatter
    // error.
    KelvorinValue v = valueOf(DT_FLOAT, fromHex(c["bits"].get<std::string>()));
    EXPECT_EQ(textOf(v), c["text"].get<std::string>());
    std::string sExp;
    auto host = v.AsNemType();
    ASSERT_TRUE(host.ok());
    ASSERT_EQ(host->kind(), NemValue::Kind::Float64);
    // The function appends to the string, which therefore has to be empty beforehand.
    appendFloatExponentText(sExp, host->asFloat64());
    EXPECT_EQ(sExp, c["exp"].get<std::string>());
    // The shortest text reads back to the same bits.
    std::string sText = c["text"];
    // NaN is left out because many bit patterns share that one text, so the original bits cannot
    // be recovered from it.
    if (sText != "NaN") {
      EXPECT_EQ(toHex(ParseKelvorinValueFloat(sText).m_abyValue.span()), c["bits"].get<std::string>());
    }
  }

  for (const auto& c : doc["float_parse"]) {
    std::string sIn = c["in"];
    SCOPED_TRACE("FLOAT text " + sIn);
    KelvorinValue v = ParseKelvorinValueFloat(sIn);
    ASSERT_FALSE(v.Err()) << v.Err().Text();
    EXPECT_EQ(v.m_uCookedDataType, DT_FLOAT);
    // For the same reason a parsed NaN is compared by its text, not by its body.
    if (sIn == "nan" || sIn == "NaN") {
      EXPECT_EQ(v.String(), "NaN");
    } else {
      EXPECT_EQ(toHex(v.m_abyValue.span()), c["body"].get<std::string>());
    }
  }

  for (const auto& c : doc["bigint"]) {
    std::string sDec = c["dec"];
    SCOPED_TRACE("big integer " + sDec);
    BIGNUM* pRaw = nullptr;
    // With a null pointer BN_dec2bn allocates the number itself, and it returns 0 on failure. The
    // smart pointer then takes over the allocation.
    ASSERT_GT(BN_dec2bn(&pRaw, sDec.c_str()), 0);
    BigNumPtr pn(pRaw);
    EXPECT_EQ(toHex(convertBigIntToByteSlice(pn.get())), c["bytes"].get<std::string>());
    // Reads the script's bytes, not the ones just produced, so that matching mistakes in the two
    // directions cannot hide each other.
    BigNumPtr pBack = convertByteSliceToSignedBigInt(fromHex(c["bytes"].get<std::string>()));
    ASSERT_TRUE(pBack);
    char* pc = BN_bn2dec(pBack.get());
    EXPECT_EQ(std::string(pc), sDec);
    // BN_bn2dec returns a buffer allocated by OpenSSL, which has to be released with the matching
    // OPENSSL_free after the text has been copied.
    OPENSSL_free(pc);
    EXPECT_EQ(formatBigIntWithScale(pn.get(), c["scale"].get<int>()), c["text"].get<std::string>());
  }
}

TEST(KelvorinValueOracle, DatesTimesAndPeriods) {
  nlohmann::json doc = runOracle("times");

  for (const auto& c : doc["date"]) {
    std::string sIn = c["in"];
    SCOPED_TRACE("DATE " + sIn);
    KelvorinValue v = ParseKelvorinValueDateInteger(sIn);
    if (!c["ok"].get<bool>()) {
      EXPECT_EQ(firstLine(v.Err()), "Invalid date value " + sIn);
      // The first line names the rejected input; the underlying reason must follow as a cause.
      EXPECT_NE(v.Err().Text().find("\nCaused by "), std::string::npos);
      continue;
    }
    ASSERT_FALSE(v.Err()) << v.Err().Text();
    EXPECT_EQ(v.m_uCookedDataType, DT_DATE_INTEGER);
    EXPECT_EQ(toHex(v.m_abyValue.span()), c["body"].get<std::string>());
    // An accepted date must print exactly as it was written.
    EXPECT_EQ(textOf(v), sIn);
  }

  for (const auto& c : doc["time"]) {
    std::string sIn = c["in"];
    SCOPED_TRACE("TIME " + sIn);
    // Calls the helper directly, so the result is the bare body with no type code or scale around
    // it.
    auto body = parseBinaryTime(sIn);
    if (!c["ok"].get<bool>()) {
      ASSERT_FALSE(body.ok());
      EXPECT_EQ(firstLine(body.err()), "Invalid time value " + sIn);
      continue;
    }
    ASSERT_TRUE(body.ok()) << body.err().Text();
    EXPECT_EQ(toHex(body.value()), c["body"].get<std::string>());
  }

  for (const auto& c : doc["period"]) {
    std::string sIn = c["in"];
    std::string sKind = c["kind"];
    SCOPED_TRACE("PERIOD " + sKind + " " + sIn);
    KelvorinValue v;
    std::uint16_t uCode = 0;
    if (sKind == "date") {
      v = ParseKelvorinValuePeriodDate(sIn);
      uCode = DT_PERIOD_DATE;
    } else if (sKind == "time") {
      v = ParseKelvorinValuePeriodTime(sIn);
      uCode = DT_PERIOD_TIME;
    } else if (sKind == "timetz") {
      v = ParseKelvorinValuePeriodTimeWithTimeZone(sIn);
      uCode = DT_PERIOD_TIME_WITH_TIME_ZONE;
    } else if (sKind == "ts") {
      v = ParseKelvorinValuePeriodTimestamp(sIn);
      uCode = DT_PERIOD_TIMESTAMP;
    } else {
      // Any kind not named above ends up here, so a new kind from the script needs its own branch
      // before this one.
      v = ParseKelvorinValuePeriodTimestampWithTimeZone(sIn);
      uCode = DT_PERIOD_TIMESTAMP_WITH_TIME_ZONE;
    }
    ASSERT_FALSE(v.Err()) << v.Err().Text();
    EXPECT_EQ(v.m_uCookedDataType, uCode);
    EXPECT_EQ(toHex(v.m_abyValue.span()), c["body"].get<std::string>());
    EXPECT_EQ(v.m_uScale, c["scale"].get<int>());
    EXPECT_EQ(textOf(v), c["text"].get<std::string>());
    auto host = v.AsNemType();
    ASSERT_TRUE(host.ok());
    // The host value must give the same text as text(), whichever way it is built.
    EXPECT_EQ(host->asText(), c["text"].get<std::string>());
  }
}

// ---- Constructors: failures and the spelled-out cases -----------------------------------------

TEST(KelvorinValue, ConstructorFailuresCarryTheirTexts) {
  // The function pointer lets one loop drive all the parsers. The flag bCause tells whether the
  // error must wrap a deeper one: a missing comma is detected directly, while a bad date is
  // reported on top of the error that revealed it.
  struct Case {
    KelvorinValue (*pfn)(std::string_view);
    const char* pcIn;
    const char* pcMessage;
    bool bCause;
  };
  // Blanks after the comma are not trimmed, which is why " 2020-02-01" fails and its message shows
  // two spaces. A zone has to begin with a sign, so "Z1:00" counts as missing. Zone errors quote
  // the whole half of the period, but a bad time quotes only what is left once the zone is
  // removed: "1x:00:00". 2021-02-29 fails because 2021 is not a leap year.
  const Case aCases[] = {
      {ParseKelvorinValuePeriodDate, "2020-01-01,2020-02-01,2020-03-01",
       "Period value must contain one comma: 2020-01-01,2020-02-01,2020-03-01", false},
      {ParseKelvorinValuePeriodDate, "2020-01-01", "Period value must contain one comma: 2020-01-01",
       false},
      {ParseKelvorinValuePeriodDate, "2020-01-01, 2020-02-01", "Invalid date value  2020-02-01", true},
      {ParseKelvorinValuePeriodDate, "2021-02-29,2021-03-01", "Invalid date value 2021-02-29", true},
      {ParseKelvorinValuePeriodTime, "24:00:00,10:00:00", "Invalid time value 24:00:00", true},
      {ParseKelvorinValuePeriodTimeWithTimeZone, "10:00:00+01:00,11:00:00Z1:00",
       "Missing time zone 11:00:00Z1:00", false},
      {ParseKelvorinValuePeriodTimeWithTimeZone, "10:00:00+01:00,11:00:00A",
       "Missing time zone 11:00:00A", false},
      {ParseKelvorinValuePeriodTimeWithTimeZone, "10:00:00+x1:00,11:00:00+01:00",
       "Invalid time zone hour 10:00:00+x1:00", true},
      {ParseKelvorinValuePeriodTimeWithTimeZone, "10:00:00+01:0a,11:00:00+01:00",
       "Invalid time zone minute 10:00:00+01:0a", true},
      {ParseKelvorinValuePeriodTimeWithTimeZone, "1x:00:00+01:00,11:00:00+01:00",
       "Invalid time value 1x:00:00", true},
      {ParseKelvorinValuePeriodTimestamp, "2020-01-01T10:00:00,2020-01-01 10:00:00",
       "Invalid timestamp value 2020-01-01T10:00:00", true},
      {ParseKelvorinValuePeriodTimestamp, "2020-01-01 10:00:00,2020-01-32 10:00:00",
       "Invalid timestamp value 2020-01-32 10:00:00", true},
      {ParseKelvorinValuePeriodTimestampWithTimeZone,
       "2020-01-01 10:00:00-01:00,2020-01-01 25:00:00+01:00",
       "Invalid timestamp value 2020-01-01 25:00:00", true},
      {ParseKelvorinValueDecimal, "1.2.3", "Value must contain one decimal point at most: 1.2.3", false},
      {ParseKelvorinValueNumber, "-", "Invalid decimal value -", false},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.pcIn);
    KelvorinValue v = c.pfn(c.pcIn);
    ASSERT_TRUE(v.Err());
    EXPECT_EQ(firstLine(v.Err()), c.pcMessage);
    // Checks both directions: a cause that appears where none is expected fails too.
    EXPECT_EQ(v.Err().Text().find("\nCaused by ") != std::string::npos, c.bCause) << v.Err().Text();
    EXPECT_FALSE(v.m_bPresent);
    EXPECT_EQ(v.m_uCookedDataType, 0);
    EXPECT_EQ(v.m_uScale, 0);
    EXPECT_EQ(v.m_uByteCount, 0u);
    EXPECT_TRUE(v.m_abyValue.empty());
  }
}

TEST(KelvorinValue, FloatTextsThatAreRefused) {
  // Several of these would pass a lenient C-style conversion: leading blanks, hexadecimal,
  // "nan(1)", or a valid prefix such as the 1 in "1e". Values beyond the double range must fail
  // instead of turning into infinity; 1.7976931348623159e308 lies just far enough above the
  // largest double to round past it.
  for (const char* pc : {"", " 1", "1 ", "--1", "+-1", "-+1", "0x10", "1_000", "abc", "1e", "e5",
                         "nan(1)", "-nan", "+nan", "in", "infinit", "1e400", "-1e400",
                         "1.7976931348623159e308", "1,5"}) {
    SCOPED_TRACE(pc);
    KelvorinValue v = ParseKelvorinValueFloat(pc);
    EXPECT_TRUE(v.Err());
    EXPECT_FALSE(v.m_bPresent);
  }
}

TEST(KelvorinValue, PeriodScalesAndZones) {
  // One fraction digit at the start, none at the end: the larger scale wins.
  KelvorinValue v = ParseKelvorinValuePeriodTime("10:00:00.5,11:00:00");
  ASSERT_FALSE(v.Err());
  // A period of times holds two halves of 6 bytes: 4 for the microseconds of the minute, then the
  // hour and the minute.
  EXPECT_EQ(v.m_abyValue.size(), 12u);
  EXPECT_EQ(v.Scale(), 1);
  // A seventh fraction digit is dropped from the body but counts for the scale.
  v = ParseKelvorinValuePeriodTime("10:00:00.1234567,11:00:00");
  ASSERT_FALSE(v.Err());
  EXPECT_EQ(v.Scale(), 7);
  EXPECT_EQ(toHex(v.m_abyValue.span().first(4)), "0001e240");  // 0 s + 123456 us
  // Plus zones add 16 to the hour byte.
  v = ParseKelvorinValuePeriodTimeWithTimeZone("10:00:00+05:30,10:00:00-05:30");
  ASSERT_FALSE(v.Err());
  // With a zone a half grows to 8 bytes, so the zone's hour and minute sit at 6 and 7 in the first
  // half and at 14 and 15 in the second. Here +05 is stored as 16 + 5 = 21.
  EXPECT_EQ(v.m_abyValue[6], 21);
  EXPECT_EQ(v.m_abyValue[7], 30);
  // A minus zone is stored without the added 16, leaving a plain 5.
  EXPECT_EQ(v.m_abyValue[14], 5);
  EXPECT_EQ(v.m_abyValue[15], 30);
  EXPECT_EQ(v.String(), "10:00:00+05:30,10:00:00-05:30");
  // Minus zero hours reads back as plus zero.
  v = ParseKelvorinValuePeriodTimeWithTimeZone("10:00:00-00:30,10:00:00+00:00");
  EXPECT_EQ(v.String(), "10:00:00+00:30,10:00:00+00:00");
  auto zone = parseBinaryTimeZone("12:00:00+99:99");
  ASSERT_TRUE(zone.ok());  // no range check beyond 0 to 255
  EXPECT_EQ(zone->sRest, "12:00:00");
  // The sign rule applies without a range check as well: 99 + 16 = 115.
  EXPECT_EQ(zone->abyZone[0], 115);
}

// ---- Text and host forms ----------------------------------------------------------------------

TEST(KelvorinValue, TextAndHostFormsByCode) {
  // Types without a text form of their own, such as graphic, array and deferred ones, and codes
  // missing from the type table, such as 1000 and 449, fall back to the hex of their body as text.
  // Byte types also print as hex, but their host form keeps the raw bytes.
  struct Case {
    std::uint16_t uCode;
    Bytes aby;
    std::uint8_t uScale;
    const char* pcText;
    NemValue::Kind kind;
  };
  using K = NemValue::Kind;
  // DECIMAL prints no zero before the point: 0xFB is -5, which at scale 2 reads "-.05". A NUMBER
  // starts with a 2-byte scale, so FF FD 07 is 7 with scale -3, or 7000. Integer dates count from
  // 19000000: 0x001250BB is 1200315, giving 20200315. In periods the scale only switches the
  // fraction on or off: scale 2 still prints six digits, and scale 0 hides the half second. Second
  // 60 is printed as it stands, and a zone hour of 16 reads +00.
  const Case aCases[] = {
      {DT_INTEGER, {0xFF, 0xFF, 0xFF, 0xFE}, 0, "-2", K::Int32},
      {DT_SMALLINT, {0x80, 0x00}, 0, "-32768", K::Int16},
      {DT_BIGINT, {0x80, 0, 0, 0, 0, 0, 0, 0}, 0, "-9223372036854775808", K::Int64},
      {DT_BYTEINT, {0x80}, 0, "-128", K::Int8},
      {DT_DECIMAL, {0x05}, 2, ".05", K::Text},
      {DT_DECIMAL, {0xFB}, 2, "-.05", K::Text},
      {DT_DECIMAL, {0xFF}, 1, "-.1", K::Text},
      {DT_DECIMAL, {0x00}, 0, "0", K::Text},
      {DT_DECIMAL, {0x00}, 2, ".00", K::Text},
      {DT_DECIMAL, {0x30, 0x39}, 2, "123.45", K::Text},
      {DT_NUMBER, {}, 0, "0", K::Text},
      {DT_NUMBER, {0xFF, 0xFD, 0x07}, 0, "7000", K::Text},
      {DT_DATE_INTEGER, {0x00, 0x12, 0x50, 0xBB}, 0, "2020-03-15", K::Text},
      {DT_PERIOD_DATE, {0x00, 0x12, 0x50, 0xBB, 0x00, 0x12, 0x50, 0xBC}, 0,
       "2020-03-15,2020-03-16", K::Text},
      {DT_PERIOD_TIME, {0x00, 0x07, 0xA1, 0x20, 10, 0, 0x00, 0x00, 0x00, 0x00, 11, 30}, 2,
       "10:00:00.500000,11:30:00.000000", K::Text},
      {DT_PERIOD_TIME, {0x00, 0x07, 0xA1, 0x20, 10, 0, 0x00, 0x00, 0x00, 0x00, 11, 30}, 0,
       "10:00:00,11:30:00", K::Text},
      {DT_PERIOD_TIMESTAMP,
       {0x03, 0x93, 0x87, 0x00, 0x07, 0xE4, 12, 31, 23, 59, 0, 0, 0, 0, 0x07, 0xE5, 1, 1, 0, 0},
       0, "2020-12-31 23:59:60,2021-01-01 00:00:00", K::Text},
      {DT_PERIOD_TIMESTAMP_WITH_TIME_ZONE,
       {0, 0, 0, 1, 0x07, 0xE4, 1, 2, 3, 4, 16, 0, 0, 0, 0, 2, 0x07, 0xE4, 1, 2, 3, 4, 2, 15}, 1,
       "2020-01-02 03:04:00.000001+00:00,2020-01-02 03:04:00.000002-02:15", K::Text},
      {DT_FLOAT, {0x3F, 0xB9, 0x99, 0x99, 0x99, 0x99, 0x99, 0x9A}, 0, "0.1", K::Float64},
      {DT_VARCHAR, {'a', 'b'}, 0, "ab", K::Text},
      {DT_CHAR, {'a', ' ', ' '}, 0, "a  ", K::Text},
      {DT_CLOB, {'c'}, 0, "c", K::Text},
      {DT_DATE_ANSI, {'2', '0'}, 0, "20", K::Text},
      {DT_INTERVAL_DAY_TO_SECOND, {' ', '1', ' ', '0', '2'}, 0, " 1 02", K::Text},
      {DT_XML, {'<', 'x', '/', '>'}, 0, "<x/>", K::Text},
      {DT_JSON, {'{', '}'}, 0, "{}", K::Text},
      {DT_VARBYTE, {0x00, 0xAB}, 0, "00ab", K::Bytes},
      {DT_BYTE, {0x01}, 0, "01", K::Bytes},
      {DT_BLOB, {0xFF}, 0, "ff", K::Bytes},
      {DT_BLOB_LOCATOR, {0x10}, 0, "10", K::Bytes},
      {DT_JSON_LOCATOR, {0x11}, 0, "11", K::Bytes},
      {DT_CLOB_DEFERRED, {0, 0, 0, 1}, 0, "00000001", K::Text},
      {DT_JSON_DEFERRED, {0, 0, 0, 2}, 0, "00000002", K::Text},
      {DT_VARGRAPHIC, {0xAB, 0xCD}, 0, "abcd", K::Text},
      {DT_ARRAY_1D, {0x01}, 0, "01", K::Text},
      {1000, {0x02}, 0, "02", K::Text},
      {449, {0x03}, 0, "03", K::Text},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.uCode);
    KelvorinValue v = valueOf(c.uCode, c.aby, c.uScale);
    EXPECT_EQ(textOf(v), c.pcText);
    EXPECT_EQ(v.String(), c.pcText);
    auto host = v.AsNemType();
    ASSERT_TRUE(host.ok()) << host.err().Text();
    EXPECT_EQ(host->kind(), c.kind);
    // Also sends the host value through the conversion to the platform's SQL type, which has to
    // keep both the kind and the content.
    platform::sql::Value sqlValue = toSqlValue(host.value());
    switch (c.kind) {
      case K::Text: {
        EXPECT_EQ(host->asText(), c.pcText);
        // TextIf gives a null pointer when the value has another kind, so this must be asserted
        // before the pointer is used.
        ASSERT_NE(sqlValue.TextIf(), nullptr);
        EXPECT_EQ(*sqlValue.TextIf(), c.pcText);
        NemValue copy = host.value();  // an inline text moves with its holder
        // Overwriting the original proves that the copy does not point into its storage.
        host = NemValue::null();
        EXPECT_EQ(copy.asText(), c.pcText);
        break;
      }
      case K::Bytes:
        EXPECT_EQ(toHex(host->asBytes()), toHex(c.aby));
        ASSERT_NE(sqlValue.BytesIf(), nullptr);
        EXPECT_EQ(*sqlValue.BytesIf(), c.aby);
        break;
      case K::Float64:
        // An exact comparison is right here, because the body holds precisely the bits of the
        // double nearest to 0.1.
        EXPECT_EQ(host->asFloat64(), 0.1);
        ASSERT_NE(sqlValue.DoubleIf(), nullptr);
        EXPECT_EQ(*sqlValue.DoubleIf(), 0.1);
        break;
      default: {
        // Widening to 64 bits must keep the sign: the single byte 0x80 has to give -128, not 128.
        EXPECT_EQ(std::to_string(host->asInt64()), c.pcText);
        using SK = platform::sql::Kind;
        const SK aKinds[] = {SK::Int8, SK::Int16, SK::Int32, SK::Int64};
        // The index is the distance from Int8, so this relies on the four integer kinds of
        // NemValue being consecutive and in the same order as this array.
        EXPECT_EQ(sqlValue.GetKind(), aKinds[static_cast<int>(c.kind) - static_cast<int>(K::Int8)]);
      }
    }
  }
}

// The DECIMAL texts written straight into a host value equal the big-number form for every
// body width up to 16 bytes and every scale the short writer takes and some beyond, at the ends
// of each width's range, around powers of ten and at zero; the value's own text and host form
// agree with them.
TEST(KelvorinValue, DecimalTextsOfEveryWidthAndScale) {
  std::vector<std::int64_t> anValues = {0, 1, -1, 5, -5, 99, -100, 123456, -2147483648LL,
                                        4294967295LL, 4294967296LL, -4294967296LL,
                                        std::numeric_limits<std::int64_t>::min(),
                                        std::numeric_limits<std::int64_t>::max()};
  // Adds 10^k - 1, 10^k and 10^k + 1 with both signs, since the number of digits changes there.
  // The check before the break stops at 10^18; one more multiplication would overflow a signed
  // 64-bit integer.
  for (std::int64_t n = 10;; n *= 10) {
    for (std::int64_t d : {n - 1, n, n + 1}) {
      anValues.push_back(d);
      anValues.push_back(-d);
    }
    if (n > std::numeric_limits<std::int64_t>::max() / 10) break;
  }
  for (std::size_t nWidth = 1; nWidth <= 16; ++nWidth) {
    // The test numbers are 64-bit, so bodies wider than 8 bytes reuse the 64-bit range and differ
    // only in their sign bytes.
    const std::size_t nBits = std::min<std::size_t>(nWidth * 8, 64);
    // The full 64-bit case is handled apart because shifting 1 by 63 and negating it does not work
    // in signed arithmetic. A width of 1 gives -128 to 127.
    const std::int64_t nMin = nBits == 64 ? std::numeric_limits<std::int64_t>::min()
                                          : -(std::int64_t{1} << (nBits - 1));
    const std::int64_t nMax = nBits == 64 ? std::numeric_limits<std::int64_t>::max()
                                          : (std::int64_t{1} << (nBits - 1)) - 1;
    std::vector<std::int64_t> anWidth = {nMin, nMin + 1, nMax, nMax - 1};
    for (std::int64_t n : anValues) {
      // Keeps only the numbers this width can represent; the others would be cut short and turn
      // into different values.
      if (n >= nMin && n <= nMax) anWidth.push_back(n);
    }
    for (std::int64_t n : anWidth) {
      // Filling with the sign byte first extends the number to any width: -5 in 3 bytes becomes FF
      // FF FB.
      Bytes aby(nWidth, n < 0 ? 0xFF : 0x00);
      // Stops after 8 bytes, because a shift by 64 or more is undefined; the bytes further left
      // keep the sign fill.
      for (std::size_t i = 0; i < std::min<std::size_t>(nWidth, 8); ++i) {
        aby[nWidth - 1 - i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(n) >> (8 * i));
      }
      BigNumPtr pn = convertByteSliceToSignedBigInt(aby);
      ASSERT_TRUE(pn);
      for (int nScale : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
                         21, 25, 30, 38, 39, 40, 41, 45}) {
        SCOPED_TRACE(toHex(aby) + " scale " + std::to_string(nScale));
        // The big-number route is the reference that the direct writer, the value's text and its
        // host form must all match.
        const std::string sExpected = formatBigIntWithScale(pn.get(), nScale);
        NemValue host;
        ASSERT_TRUE(host.setDecimalText(aby, nScale));
        EXPECT_EQ(host.kind(), NemValue::Kind::Text);
        EXPECT_EQ(host.asText(), sExpected);
        KelvorinValue v = valueOf(DT_DECIMAL, aby, static_cast<std::uint8_t>(nScale));
        EXPECT_EQ(textOf(v), sExpected);
        auto one = v.AsNemType();
        ASSERT_TRUE(one.ok());
        EXPECT_EQ(one->asText(), sExpected);
      }
    }
  }
  NemValue host;
  // An empty body and one of 17 bytes, just over the 16-byte limit, are refused, and the host
  // value stays null.
  EXPECT_FALSE(host.setDecimalText({}, 2));
  EXPECT_TRUE(host.isNull());
  EXPECT_FALSE(host.setDecimalText(Bytes(17, 1), 2));
  EXPECT_TRUE(host.isNull());
}

// The integer DATE texts: four-digit years written straight into the host value, and years
// before 0 or after 9999 (negative day numbers included) in the formatter's form, the same in
// the value's own text.
TEST(KelvorinValue, IntegerDateTextsAroundEveryBoundary) {
  // The date numbers of the smallest and the largest body.
  constexpr std::int64_t INT32_MIN_DATE = std::int64_t{INT32_MIN} + 19000000;
  // Calculated in 64 bits because adding 19000000 to the largest 32-bit number would overflow.
  constexpr std::int64_t INT32_MAX_DATE = std::int64_t{INT32_MAX} + 19000000;
  const std::int64_t anDates[] = {19991231, 20000101, 20240229, 19000101, 19000000, 18991231,
                                  18999999, 10000101, 99991231, 99999999, 100000000, 100000101,
                                  1, 0, -1, -101, -10000101, INT32_MIN_DATE, INT32_MAX_DATE};
  for (std::int64_t nDate : anDates) {
    // The body stores the distance from 19000000: 20240229 becomes 1240229, and 18991231 becomes
    // -8769.
    const auto nBody = static_cast<std::int32_t>(nDate - 19000000);
    char ac[64];
    // Division truncates toward zero, so in negative dates the minus sign lands in each non-zero
    // part: -101 gives year 0, month -1 and day -1, printed "0000--1--1".
    std::snprintf(ac, sizeof ac, "%04lld-%02lld-%02lld", static_cast<long long>(nDate / 10000),
                  static_cast<long long>((nDate % 10000) / 100),
                  static_cast<long long>(nDate % 100));
    SCOPED_TRACE(ac);
    // Converting to unsigned first makes the shifts below take the two's complement bytes of a
    // negative body.
    const auto u = static_cast<std::uint32_t>(nBody);
    const Bytes aby = {static_cast<std::uint8_t>(u >> 24), static_cast<std::uint8_t>(u >> 16),
                       static_cast<std::uint8_t>(u >> 8), static_cast<std::uint8_t>(u)};
    NemValue host;
    ASSERT_TRUE(host.setDateIntegerText(aby));
    EXPECT_EQ(host.asText(), ac);
    EXPECT_EQ(textOf(valueOf(DT_DATE_INTEGER, aby)), ac);
  }
  NemValue host;
  // A body of 3 bytes is refused and leaves the host value null.
  EXPECT_FALSE(host.setDateIntegerText(Bytes{0, 0, 1}));
  EXPECT_TRUE(host.isNull());
}

TEST(KelvorinValue, MalformedShortBodiesFailCleanly) {
  struct Case {
    std::uint16_t uCode;
    std::size_t nShort;  // one less than the type needs
  };
  // NUMBER is listed twice because an empty body is valid and means 0; once there is a body, it
  // needs the 2-byte scale and at least one byte of digits, so 1 and 2 are both too short.
  const Case aCases[] = {
      {DT_DECIMAL, 0}, {DT_BYTEINT, 0}, {DT_SMALLINT, 1}, {DT_INTEGER, 3}, {DT_DATE_INTEGER, 3},
      {DT_FLOAT, 7}, {DT_BIGINT, 7}, {DT_PERIOD_DATE, 7}, {DT_PERIOD_TIME, 11},
      {DT_PERIOD_TIME_WITH_TIME_ZONE, 15}, {DT_PERIOD_TIMESTAMP, 19},
      {DT_PERIOD_TIMESTAMP_WITH_TIME_ZONE, 23}, {DT_NUMBER, 1}, {DT_NUMBER, 2},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.uCode);
    SCOPED_TRACE(c.nShort);
    // A heap buffer of exactly the short length, so that a read past it trips the sanitizer.
    auto pBuffer = std::make_shared<Bytes>(c.nShort + 30, 0x7F);
    // The view ends exactly where the buffer ends, so reading a single byte too many leaves the
    // allocation.
    std::span<const std::uint8_t> aby(pBuffer->data() + 30, c.nShort);
    KelvorinValue v = KelvorinValue::present(c.uCode, ValueBody(aby));
    EXPECT_FALSE(v.text().ok());
    EXPECT_FALSE(v.AsNemType().ok());
    // String() has no way to return an error, so it gives a marker text instead. Calling rfind
    // with position 0 tests whether the string starts with that marker.
    EXPECT_EQ(v.String().rfind("<malformed ", 0), 0u) << v.String();
  }
}

// ---- Reshaping --------------------------------------------------------------------------------

TEST(KelvorinValue, RescalingAndWideningDecimals) {
  KelvorinValue v = ParseKelvorinValueDecimal("1.5");
  // 15 at scale 1 becomes 1500 at scale 3, which is 0x5DC, and precision 5 asks for a 4-byte body.
  v.adjustDecimalScale(5, 3);
  ASSERT_FALSE(v.Err());
  EXPECT_EQ(toHex(v.m_abyValue.span()), "000005dc");
  EXPECT_EQ(v.Scale(), 3);
  EXPECT_EQ(v.String(), "1.500");

  KelvorinValue w = ParseKelvorinValueDecimal("1.5");
  w.adjustDecimalScale(38, 38);  // 15 followed by 37 zeros: 39 digits
  ASSERT_TRUE(w.Err());
  EXPECT_EQ(firstLine(w.Err()), "Desired scale 38 is too large for decimal value 1.5");
  // A refused change must leave the body and the scale as they were, with only the error added.
  EXPECT_EQ(toHex(w.m_abyValue.span()), "0f");
  EXPECT_EQ(w.Scale(), 1);

  KelvorinValue x = ParseKelvorinValueDecimal("-1.5");
  x.adjustDecimalScale(38, 37);  // exactly 38 digits
  ASSERT_FALSE(x.Err());
  EXPECT_EQ(x.m_abyValue.size(), 16u);
  EXPECT_EQ(x.String(), "-1.5000000000000000000000000000000000000");

  KelvorinValue n = newKelvorinBoundNull(DT_DECIMAL, 5, 0, 1, 0);
  // A NULL is left alone: precision 5 gave it 4 bytes, and that width stays although precision 10
  // would call for 8.
  n.adjustDecimalScale(10, 4);
  EXPECT_FALSE(n.Err());
  EXPECT_EQ(n.m_uByteCount, 4u);

  // Widening copies the sign, so -5 is filled with FF bytes up to the 8 that precision 10 needs.
  EXPECT_EQ(toHex(adjustDecimalLength(Bytes{0xFB}, 10, 0)), "fffffffffffffffb");
  // The larger of the two numbers decides: 2 would fit in one byte, but 5 calls for four.
  EXPECT_EQ(toHex(adjustDecimalLength(Bytes{0x05}, 2, 5)), "00000005");
  // A body longer than required is returned whole, since cutting it could lose digits.
  EXPECT_EQ(toHex(adjustDecimalLength(Bytes{0x01, 0x02, 0x03}, 1, 0)), "010203");
}

TEST(KelvorinValue, FittingToADeclaredWidth) {
  // Runs one text through adjustByteLength. The declared width of 3 matches none of the requested
  // widths, so it would be noticed if the call replaced it. The result is copied into a string
  // because the adjusted value goes away when the lambda returns.
  auto fit = [](std::uint16_t uCode, const std::string& s, std::uint64_t uCount) {
    KelvorinValue v = KelvorinValue::present(uCode, ValueBody(std::string_view(s)));
    v.m_uByteCount = 3;
    KelvorinValue w = v.adjustByteLength(uCount, 0);
    EXPECT_EQ(w.m_uByteCount, 3u);  // a present value keeps its declared width
    EXPECT_EQ(v.m_abyValue.text(), s);  // the input body is untouched
    return std::string(w.m_abyValue.text());
  };
  EXPECT_EQ(fit(DT_CHAR, "ab", 5), "ab   ");
  // The text has 6 bytes for 5 places. The last character is dropped whole, not split, and a blank
  // fills the byte it leaves.
  EXPECT_EQ(fit(DT_CHAR, "abcd\xC3\xA9", 5), "abcd ");  // the 2-byte character does not fit
  EXPECT_EQ(fit(DT_CHAR, "abc\xC3\xA9z", 5), "abc\xC3\xA9");
  // The literal is written in two pieces because a hex escape takes in every hex digit after it,
  // and "c" and "d" are hex digits.
  EXPECT_EQ(fit(DT_CHAR, "ab\xFF" "cd", 4), "ab\xFF" "c");   // a stray byte counts as one
  EXPECT_EQ(fit(DT_TIME, "10:00:00", 11), "10:00:00   ");
  // Variable-length types are not padded.
  EXPECT_EQ(fit(DT_VARCHAR, "ab", 5), "ab");

  // BYTE is filled with zero bytes where CHAR uses blanks.
  KelvorinValue b = valueOf(DT_BYTE, {0x01}).adjustByteLength(3, 0);
  EXPECT_EQ(toHex(b.m_abyValue.span()), "010000");
  // Unlike CHAR, a BYTE value that is too long is not cut.
  EXPECT_EQ(toHex(valueOf(DT_BYTE, {1, 2, 3, 4}).adjustByteLength(3, 0).m_abyValue.span()),
            "01020304");
  // For DECIMAL the second argument counts, not the byte count: precision 10 widens the body to 8
  // bytes.
  KelvorinValue d = valueOf(DT_DECIMAL, {0xFB}, 1).adjustByteLength(0, 10);
  EXPECT_EQ(toHex(d.m_abyValue.span()), "fffffffffffffffb");
  // A NULL has no body to fit, so it takes over the new width itself.
  KelvorinValue n = newKelvorinBoundNull(DT_CHAR, 0, 0, 0, 2).adjustByteLength(9, 0);
  EXPECT_FALSE(n.m_bPresent);
  EXPECT_EQ(n.m_uByteCount, 9u);
}

TEST(KelvorinValue, BodiesLiveInlineOrShareTheirOwner) {
  KelvorinValue v = ParseKelvorinValuePeriodTimestampWithTimeZone(
      "2020-01-01 00:00:00+01:00,2020-01-02 00:00:00+01:00");
  ASSERT_EQ(v.m_abyValue.size(), 24u);
  // A body whose address falls inside the value object needs no separate allocation. Two
  // timestamps with zones, 2 x 12 = 24 bytes, still fit there.
  auto pv = reinterpret_cast<const std::uint8_t*>(&v);
  EXPECT_TRUE(v.m_abyValue.data() >= pv && v.m_abyValue.data() < pv + sizeof v);  // inline
  KelvorinValue copy = v;
  auto pc = reinterpret_cast<const std::uint8_t*>(&copy);
  // The copy must point into its own storage; a pointer carried over from the original would
  // dangle once that value is gone.
  EXPECT_TRUE(copy.m_abyValue.data() >= pc && copy.m_abyValue.data() < pc + sizeof copy);
  EXPECT_EQ(copy.m_abyValue, v.m_abyValue);

  // A long body shares the buffer it came from and keeps it alive.
  auto pBuffer = std::make_shared<Bytes>(100, 0x41);
  // The view covers 50 bytes from offset 10, and the owner is passed along because a span alone
  // does not keep memory alive.
  ValueBody body = ValueBody::shared(std::span<const std::uint8_t>(*pBuffer).subspan(10, 50), pBuffer);
  const std::uint8_t* pData = pBuffer->data() + 10;
  // After this the body holds the last reference to the buffer, so the checks below read memory
  // that it keeps alive.
  pBuffer.reset();
  EXPECT_EQ(body.data(), pData);
  EXPECT_EQ(body.text(), std::string(50, 'A'));
  ValueBody copied = body;
  // Copying a long body shares the buffer, so the address stays the same and no bytes are
  // duplicated.
  EXPECT_EQ(copied.data(), pData);
  ValueBody moved = std::move(copied);
  EXPECT_EQ(moved.data(), pData);
  // Reading a moved-from body is intended here: the class has to leave it empty and reusable.
  EXPECT_TRUE(copied.empty());
  copied = moved;
  // Replacing a shared body with an inline one must give up just its own reference; the other
  // holders still see the long buffer.
  moved = ValueBody(std::string_view("short"));
  EXPECT_EQ(moved.text(), "short");
  EXPECT_EQ(copied.data(), pData);
  // A move assignment in the opposite direction: inline bytes have to replace a shared body and
  // live in the target itself.
  copied = std::move(moved);
  EXPECT_EQ(copied.text(), "short");
  // This drops the last reference to the long buffer, and the new content must not depend on it.
  body = copied;
  EXPECT_EQ(body.text(), "short");
}

}  // namespace
}  // namespace kelvorinsql
