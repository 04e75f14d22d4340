/*
 * Turns the bind values of a SQL request into rows of Value, from either of two encodings. The
 * binary path checks the byte count and pointer, then steps through the buffer with a
 * bounds-checked reader, one tag at a time, and appends each finished value to the current row.
 * The JSON path hands the text to nlohmann's event parser, whose handler builds the rows as events
 * arrive and stops the parse by returning false. Both paths return either the complete rows or an
 * Error, so a fault halfway through yields no partial rows.
 */
#include "bridge/BindBuffer.h"

#include <charconv>
#include <chrono>
#include <cstring>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "base/JSONText.h"
#include "base/StringUtil.h"
#include "bridge/Bridge.h"
#include "values/KelvorinValue.h"

namespace bridge {

using kelvorinsql::formatV;
using kelvorinsql::jsonFaultText;
using kelvorinsql::KelvorinValue;
using kelvorinsql::ValueBody;
using platform::Error;
using platform::Result;
using platform::sql::Value;

namespace {

// A reader over the host's buffer that never reads past its end.
class BindReader {
 public:
  BindReader(const std::uint8_t* p, std::size_t n, bool bLittleEndian)
      : m_p(p), m_n(n), m_bLittleEndian(bLittleEndian) {}

  std::size_t offset() const { return m_i; }
  // Written as a subtraction because m_i never exceeds m_n, so it cannot wrap, whereas m_i + n
  // could for a huge n.
  bool has(std::size_t n) const { return m_n - m_i >= n; }
  // Does no check of its own: the caller must have seen has(1) succeed.
  std::uint8_t byte() { return m_p[m_i++]; }
  // An unsigned number of `n` bytes in the buffer's byte order; the caller checked has(n).
  std::uint64_t number(std::size_t n) {
    std::uint64_t u = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const std::uint64_t b = m_p[m_i + k];
      // The bytes 00 00 01 02 give 258 in big-endian order (1 << 8 | 2) and 33619968 in
      // little-endian order (1 << 16 | 2 << 24).
      u |= m_bLittleEndian ? b << (8 * k) : b << (8 * (n - 1 - k));
    }
    m_i += n;
    return u;
  }
  // A length-prefixed run of bytes; false when the length or its bytes run past the end.
  bool run(std::string_view& s) {
    if (!has(8)) return false;
    const std::uint64_t uLength = number(8);
    // The full 64-bit length is compared with what is left before it is narrowed or added to m_i,
    // so a huge length can neither wrap the offset nor pass as a small one.
    if (uLength > m_n - m_i) return false;
    // The view points into the host's buffer and owns nothing.
    s = std::string_view(reinterpret_cast<const char*>(m_p + m_i), static_cast<std::size_t>(uLength));
    m_i += static_cast<std::size_t>(uLength);
    return true;
  }

 private:
  const std::uint8_t* m_p;
  std::size_t m_n;
  std::size_t m_i = 0;
  bool m_bLittleEndian;
};

// A typed text value the driver's bind conversion takes by its cooked code.
Value typedText(std::uint16_t uCode, std::string_view s) {
  return Value::Custom<KelvorinValue>(KelvorinValue::present(uCode, ValueBody(s)));
}

// Tag L in the R form: the whole text must be a signed decimal 64-bit integer.
bool parseLongText(std::string_view s, std::int64_t& n) {
  std::string_view sDigits = s;
  // from_chars accepts a leading minus but no plus, so the plus is removed here. The second test
  // refuses "+-5", which would otherwise be read as -5.
  if (!sDigits.empty() && sDigits.front() == '+') {
    sDigits.remove_prefix(1);
    if (!sDigits.empty() && sDigits.front() == '-') return false;
  }
  auto r = std::from_chars(sDigits.data(), sDigits.data() + sDigits.size(), n, 10);
  // Both tests are needed: "12a" parses without an error code but stops at the "a", while an empty
  // text or 9223372036854775808 sets the error code.
  return r.ec == std::errc() && r.ptr == sDigits.data() + sDigits.size();
}

// Used for debug lines only. Byte values show just their size, but texts and numbers are written
// out in full.
std::string valueText(const Value& v) {
  if (v.IsNull()) return "NULL";
  if (const auto* p = v.Int64If()) return std::to_string(*p);
  if (const auto* p = v.Int32If()) return std::to_string(*p);
  if (const auto* p = v.DoubleIf()) return formatV("%v", *p);
  if (const auto* p = v.TextIf()) return *p;
  if (const auto* p = v.BytesIf()) return formatV("%v bytes", p->size());
  if (const auto* p = v.CustomIf<KelvorinValue>()) return p->String();
  return std::string(v.TypeName());
}

}  // namespace

Result<BindRows> parseBinaryBindValues(std::uint64_t uLog, std::uint64_t uByteCount,
                                       const void* pcBindValues, bool bLittleEndian) {
  KV_BRIDGE_TRACE(uLog, "parseBinaryBindValues");
  const auto t0 = std::chrono::steady_clock::now();
  // Counts of 2^31 or more are refused rather than cut to their low 32 bits.
  if (uByteCount > MAX_BIND_BUFFER_BYTES) {
    return Error::New(formatV("Bind values byte count %v exceeds the limit of %v bytes", uByteCount,
                              MAX_BIND_BUFFER_BYTES));
  }
  // A null pointer with a count of zero passes this test and is then reported as a missing end
  // mark at offset 0, since even a request without binds needs one Z.
  if (uByteCount != 0 && pcBindValues == nullptr) {
    return Error::New(formatV("Bind values byte count %v without bind values", uByteCount));
  }
  const auto* p = static_cast<const std::uint8_t*>(pcBindValues);
  const std::size_t n = static_cast<std::size_t>(uByteCount);
  if (hasDebug(uLog)) {
    debugLogHexDump(formatV("parseBinaryBindValues uBindValuesByteCount=%v", uByteCount),
                    std::span<const std::uint8_t>(p, p == nullptr ? 0 : n));
  }
  // The values are copied out of the host's buffer as they are decoded, so the host may reuse it
  // once the call returns.
  BindRows aaRows;
  BindReader in(p, n, bLittleEndian);
  for (std::size_t nRow = 1;; ++nRow) {
    if (!in.has(1)) {
      return Error::New(formatV("Bind values end at byte offset %v without the end mark", in.offset()));
    }
    // Looks at the byte without consuming it, because any other tag belongs to the first value of
    // a row. A buffer of just Z gives no rows, and I 00 00 00 05 Z Z in big-endian order gives one
    // row holding the 32-bit integer 5. A row without values cannot be expressed, as its Z would
    // be taken for the end of the buffer.
    if (p[in.offset()] == TAG_END) break;
    std::vector<Value> aRow;
    for (std::size_t nColumn = 1;; ++nColumn) {
      if (!in.has(1)) {
        return Error::New(formatV("Bind row %v ends at byte offset %v without the end mark", nRow,
                                  in.offset()));
      }
      // Kept for the messages: when a value turns out to be truncated, the reader may already have
      // moved past its length prefix.
      const std::size_t uTagOffset = in.offset();
      const std::uint8_t uTag = in.byte();
      if (uTag == TAG_END) break;
      auto truncated = [&] {
        return Error::New(formatV("Bind row %v column %v bind type %v is truncated at byte offset %v",
                                  nRow, nColumn, uTag, uTagOffset));
      };
      std::string_view s;
      Value v;
      switch (uTag) {
        case TAG_BYTES:
          if (!in.run(s)) return truncated();
          v = Value::Bytes(platform::sql::Bytes(s.begin(), s.end()));
          break;
        case TAG_FLOAT: {
          if (!in.has(8)) return truncated();
          const std::uint64_t u = in.number(8);
          double d;
          // The integer already has the host machine's byte order, so copying its bits gives the
          // double whichever order the buffer used.
          std::memcpy(&d, &u, sizeof d);
          v = Value::Double(d);
          break;
        }
        case TAG_INT:
          if (!in.has(4)) return truncated();
          // Read as unsigned and then reinterpreted, so FF FF FF FF becomes -1.
          v = Value::Int32(static_cast<std::int32_t>(static_cast<std::uint32_t>(in.number(4))));
          break;
        case TAG_LONG:
          if (bLittleEndian) {
            if (!in.run(s)) return truncated();
            std::int64_t nValue = 0;
            if (!parseLongText(s, nValue)) {
              return Error::New(formatV(
                  "Bind row %v column %v bind type %v holds \"%v\", which is not a 64-bit integer, "
                  "at byte offset %v",
                  nRow, nColumn, uTag, kelvorinsql::limitWidthUTF8(s, 40), uTagOffset));
            }
            v = Value::Int64(nValue);
          } else {
            if (!in.has(8)) return truncated();
            v = Value::Int64(static_cast<std::int64_t>(in.number(8)));
          }
          break;
        case TAG_NUMBER:
          if (!in.run(s)) return truncated();
          v = Value::Custom<KelvorinValue>(kelvorinsql::ParseKelvorinValueNumber(s));
          break;
        // Carries no bytes after the tag; v keeps its default, the same Value() that the JSON
        // reader stores for null.
        case TAG_NULL:
          break;
        case TAG_TEXT:
          if (!in.run(s)) return truncated();
          v = Value::Text(std::string(s));
          break;
        case TAG_DATE:
        case TAG_TIME:
        case TAG_TIME_TZ:
        case TAG_TIMESTAMP:
        case TAG_TIMESTAMP_TZ: {
          if (!in.run(s)) return truncated();
          static constexpr std::uint16_t CODES[] = {
              kelvorinsql::DT_DATE_ANSI, kelvorinsql::DT_TIME, kelvorinsql::DT_TIME_WITH_TIME_ZONE,
              kelvorinsql::DT_TIMESTAMP, kelvorinsql::DT_TIMESTAMP_WITH_TIME_ZONE};
          // The tags U to Y are consecutive letters and CODES lists the types in that order: W
          // minus U is 2, which picks DT_TIME_WITH_TIME_ZONE. A change to the tag letters or to
          // the table must keep the two aligned.
          v = typedText(CODES[uTag - TAG_DATE], s);
          break;
        }
        default:
          return Error::New(formatV("Bind row %v column %v unrecognized bind type %v at byte offset %v",
                                    nRow, nColumn, uTag, uTagOffset));
      }
      if (hasDebug(uLog)) {
        // Has to come before the push_back below, which moves v away.
        debugLog(formatV("parseBinaryBindValues row %v column %v offset %v type %v value %v", nRow,
                         nColumn, uTagOffset, static_cast<char>(uTag), valueText(v)));
      }
      aRow.push_back(std::move(v));
    }
    aaRows.push_back(std::move(aRow));
  }
  if (hasDebug(uLog)) debugLog(formatV("parseBinaryBindValues rows %v", aaRows.size()));
  if (hasTiming(uLog)) {
    timingLog(formatV("parseBinaryBindValues took %v ms",
                      std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - t0)
                          .count()));
  }
  return aaRows;
}

namespace {

// 2^53, or 9007199254740992: each integer up to this magnitude has an exact double, while the next
// one, 9007199254740993, does not.
constexpr std::uint64_t EXACT_DOUBLE_LIMIT = std::uint64_t{1} << 53;

// Builds the rows straight from the reader's events, so that integers keep their digits.
class JSONBindRows : public nlohmann::json_sax<nlohmann::json> {
 public:
  // May hold the rows read so far after a failed parse, so it is used only when sax_parse returns
  // true.
  BindRows aaRows;
  std::string sError;

  bool null() override { return value(Value()); }
  bool boolean(bool b) override { return value(Value::Bool(b)); }
  bool number_integer(number_integer_t n) override {
    // Negated in unsigned arithmetic, because the smallest 64-bit integer, -2^63, has no positive
    // counterpart in the signed type.
    const std::uint64_t uMagnitude = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
    return value(uMagnitude > EXACT_DOUBLE_LIMIT ? Value::Int64(n) : Value::Double(static_cast<double>(n)));
  }
  bool number_unsigned(number_unsigned_t u) override {
    if (u <= EXACT_DOUBLE_LIMIT) return value(Value::Double(static_cast<double>(u)));
    // Values from 2^63 on fit the parser's unsigned type but not Int64, and are refused rather
    // than wrapped to negative numbers.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return outOfRange(std::to_string(u));
    return value(Value::Int64(static_cast<std::int64_t>(u)));
  }
  // The parser also reports integers too long for its integer types here, so the literal's
  // spelling decides: 18446744073709551616 is refused, while 1e3 is accepted as the double 1000.
  bool number_float(number_float_t d, const string_t& s) override {
    // An integer literal that fits no 64-bit integer would lose digits as a float.
    if (s.find_first_of(".eE") == std::string::npos) return outOfRange(s);
    return value(Value::Double(d));
  }
  bool string(string_t& s) override { return value(Value::Text(std::move(s))); }
  bool binary(binary_t&) override { return fail("binary data"); }
  bool start_object(std::size_t) override {
    return m_nDepth == 0 ? fail("an object in place of the list of rows")
                         : fail(formatV("an object in place of a value at row %v column %v", rowNumber(),
                                        columnNumber()));
  }
  // Not reached, since start_object always stops the parse; the interface requires an override.
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  // Depth 0 is outside the list, 1 inside the list and 2 inside a row. For [[1,"a"],[]] the first
  // bracket opens the list and the next two each append a row, so the second row exists but is
  // empty.
  bool start_array(std::size_t) override {
    if (m_nDepth == 0) {
      m_nDepth = 1;
      return true;
    }
    if (m_nDepth == 1) {
      m_nDepth = 2;
      aaRows.emplace_back();
      return true;
    }
    return fail(formatV("an array in place of a value at row %v column %v", rowNumber(), columnNumber()));
  }
  bool end_array() override {
    --m_nDepth;
    return true;
  }
  // Only the place of the fault: the library's own text quotes the values it read last.
  bool parse_error(std::size_t nByte, const std::string&, const nlohmann::detail::exception& e) override {
    sError = "Bind values JSON does not parse: " + jsonFaultText(e.id, nByte).Text();
    return false;
  }

 private:
  // Scalars end up here and are stored only at depth 2, where start_array has already appended the
  // row that back() refers to.
  bool value(Value v) {
    if (m_nDepth == 0) {
      if (v.IsNull()) return true;  // null in place of the list of rows: no rows
      return fail("a value in place of the list of rows");
    }
    // No row was started for this value, hence the + 1: in [[1],5] the 5 stands in place of row 2.
    if (m_nDepth == 1) return fail(formatV("a value in place of row %v", aaRows.size() + 1));
    aaRows.back().push_back(std::move(v));
    return true;
  }
  bool outOfRange(std::string_view s) {
    return fail(formatV("the integer %v at row %v column %v is outside the 64-bit range", s, rowNumber(),
                        columnNumber()));
  }
  bool fail(std::string_view sWhat) {
    // Returning false makes the parser stop at once, so the first fault is the one reported.
    sError = "Bind values JSON holds " + std::string(sWhat);
    return false;
  }
  std::size_t rowNumber() const { return aaRows.size(); }
  // The faulty value has not been stored yet, so its column is one past those in the row: the
  // object in [[1],[2,{}]] is at row 2 column 2.
  std::size_t columnNumber() const { return aaRows.empty() ? 0 : aaRows.back().size() + 1; }
  int m_nDepth = 0;
};

}  // namespace

Result<BindRows> parseJSONBindValues(std::string_view sJSON) {
  JSONBindRows sax;
  bool bOk = false;
  // Exceptions thrown while parsing or building rows become an Error here instead of reaching the
  // caller.
  try {
    bOk = nlohmann::json::sax_parse(sJSON, &sax);
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
  if (!bOk) return Error::New(sax.sError.empty() ? std::string("Bind values JSON does not parse") : sax.sError);
  // A member of a local object is not moved implicitly, so without std::move all rows would be
  // copied.
  return std::move(sax.aaRows);
}

}  // namespace bridge
