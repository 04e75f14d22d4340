/*
 * Converts column values between three forms: the binary body of a data type code, its text, and a
 * host value that can be handed to platform::sql. The parsers build a body from text and store it
 * in a ValueBody, which holds short bodies inline and shares long ones by reference count.
 * AsNemTypeInto() makes the host value, as a number, as a view of the body, or as text from
 * formatValueText(), the formatter that appendText(), text() and String() also use. A view points
 * into the value's own body, so the value must stay alive and unchanged while the view is used.
 */
#include "values/KelvorinValue.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "base/ByteSliceUtil.h"
#include "base/ErrorUtil.h"
#include "base/MathUtil.h"
#include "base/StringUtil.h"

namespace kelvorinsql {

namespace {

#ifdef __SIZEOF_INT128__
// __extension__ keeps GCC and Clang from warning about the non-standard 128-bit type in pedantic
// builds. Where the type is missing, KV_HAVE_INT128 stays undefined and the decimals that the
// 64-bit path does not take go through OpenSSL's BIGNUM instead.
__extension__ typedef __int128 i128;
__extension__ typedef unsigned __int128 u128;
#define KV_HAVE_INT128 1
#endif

// ---- Byte helpers ----------------------------------------------------------------------------

std::int16_t readI16(const std::uint8_t* p) noexcept {
  return static_cast<std::int16_t>(getShort(p));
}
std::int32_t readI32(const std::uint8_t* p) noexcept { return static_cast<std::int32_t>(getInt(p)); }

// Text output into a fixed buffer, for host forms that are made without a heap allocation. A
// text that does not fit only sets the overflow flag; the caller then formats into a string.
class FixedText {
 public:
  // The buffer is borrowed and must outlive this object. No terminating zero is written, so the
  // text has to be read through view() with its length.
  FixedText(char* pc, std::size_t nCapacity) noexcept : m_pc(pc), m_nCapacity(nCapacity) {}
  void push_back(char c) noexcept {
    if (m_nSize < m_nCapacity) {
      m_pc[m_nSize++] = c;
    } else {
      m_bOverflow = true;
    }
  }
  void append(std::string_view s) noexcept {
    // Compares with the room that is left instead of adding to m_nSize; the size stays at or below
    // the capacity, so the subtraction cannot wrap. A piece that does not fit is dropped whole,
    // while a shorter one after it may still be stored, so view() is the complete text only while
    // overflowed() is false.
    if (s.size() > m_nCapacity - m_nSize) {
      m_bOverflow = true;
      return;
    }
    std::memcpy(m_pc + m_nSize, s.data(), s.size());
    m_nSize += s.size();
  }
  void append(std::size_t n, char c) noexcept {
    if (n > m_nCapacity - m_nSize) {
      m_bOverflow = true;
      return;
    }
    std::memset(m_pc + m_nSize, c, n);
    m_nSize += n;
  }
  bool overflowed() const noexcept { return m_bOverflow; }
  std::string_view view() const noexcept { return {m_pc, m_nSize}; }

 private:
  char* m_pc;
  std::size_t m_nCapacity;
  std::size_t m_nSize = 0;
  bool m_bOverflow = false;
};

std::string_view charsOf(const char* pcStart, const char* pcEnd) {
  return {pcStart, static_cast<std::size_t>(pcEnd - pcStart)};
}

// Out is either std::string or FixedText in these templates. They use nothing but push_back() and
// the two append() forms that both classes share, and a new formatter has to keep to that set to
// work with both.
template <class Out>
void appendInt(Out& s, std::int64_t n) {
  // The longest 64-bit value, -9223372036854775808, takes 20 characters, so to_chars() cannot run
  // out of room here.
  char ac[24];
  auto r = std::to_chars(ac, ac + sizeof ac, n);
  s.append(charsOf(ac, r.ptr));
}

// printf into a string for the fixed date and time layouts.
template <class Out, class... Args>
void appendFormat(Out& s, const char* pcFormat, Args... args) {
  char ac[160];
  int n = std::snprintf(ac, sizeof ac, pcFormat, args...);
  // snprintf() returns the length the text would have had, which may exceed the buffer, so the
  // length is capped at what was really written. A negative result means a formatting error and
  // adds nothing.
  if (n > 0) s.append(std::string_view(ac, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof ac - 1)));
}

const char HEX_DIGITS[] = "0123456789abcdef";

template <class Out>
void appendHexBytes(Out& s, std::span<const std::uint8_t> aby) {
  for (std::uint8_t b : aby) {
    s.push_back(HEX_DIGITS[b >> 4]);
    s.push_back(HEX_DIGITS[b & 15]);
  }
}

// Removes redundant leading sign bytes so the two's complement form is minimal.
void trimTwosComplement(std::vector<std::uint8_t>& aby) {
  // The body has its most significant byte first. A leading byte is redundant when the next byte
  // already carries the same sign bit: 00 7F becomes 7F and FF 80 becomes 80, while 00 80 stays,
  // since 80 alone would read as -128. The last byte is kept, so zero remains the single byte 00.
  std::size_t i = 0;
  while (i + 1 < aby.size() && ((aby[i] == 0x00 && aby[i + 1] < 0x80) ||
                                (aby[i] == 0xFF && aby[i + 1] >= 0x80))) {
    ++i;
  }
  aby.erase(aby.begin(), aby.begin() + static_cast<std::ptrdiff_t>(i));
}

// Puts sign bytes in front until the body is nWidth long; never cuts.
std::vector<std::uint8_t> signExtend(std::span<const std::uint8_t> aby, std::size_t nWidth) {
  if (aby.size() >= nWidth) return {aby.begin(), aby.end()};
  // The top bit of the first byte decides the fill, so the number keeps its value: 85 widened to
  // two bytes is FF 85, and 7D is 00 7D. An empty body is filled with zeros.
  std::uint8_t bySign = (!aby.empty() && aby[0] >= 0x80) ? 0xFF : 0x00;
  std::vector<std::uint8_t> abyOut(nWidth - aby.size(), bySign);
  abyOut.insert(abyOut.end(), aby.begin(), aby.end());
  return abyOut;
}

// ---- Scaled decimal text -----------------------------------------------------------------------

// Writes D (digits of the magnitude) with the scale applied and no zero before the period.
template <class Out>
void appendScaledDigits(Out& s, bool bNegative, std::string_view sDigits, int nScale) {
  if (bNegative) s.push_back('-');
  std::size_t nLen = sDigits.size();
  // A negative scale multiplies by a power of ten, so "12" with scale -2 is written "1200". The
  // negation is done in 64 bits, where it holds for the lowest int as well.
  if (nScale < 0) {
    s.append(sDigits);
    s.append(static_cast<std::size_t>(-static_cast<std::int64_t>(nScale)), '0');
  } else if (nScale == 0) {
    s.append(sDigits);
  } else if (static_cast<std::size_t>(nScale) >= nLen) {
    // With at least as many fraction digits as digits there is no integer part: "5" with scale 2
    // gives ".05", the gap being filled with nScale - nLen zeros.
    s.push_back('.');
    s.append(static_cast<std::size_t>(nScale) - nLen, '0');
    s.append(sDigits);
  } else {
    s.append(sDigits.substr(0, nLen - static_cast<std::size_t>(nScale)));
    s.push_back('.');
    s.append(sDigits.substr(nLen - static_cast<std::size_t>(nScale)));
  }
}

#ifdef KV_HAVE_INT128
// Decimal digits of an unsigned 128-bit magnitude (at most 39), in 64-bit steps of 19 digits.
std::size_t u128Digits(u128 u, char* pcOut) {
  // The largest power of ten that fits 64 bits, so a division by it takes off as many digits per
  // step as possible.
  constexpr std::uint64_t TEN_TO_19 = 10000000000000000000ull;
  if (u <= std::numeric_limits<std::uint64_t>::max()) {
    return static_cast<std::size_t>(
        std::to_chars(pcOut, pcOut + 20, static_cast<std::uint64_t>(u)).ptr - pcOut);
  }
  // The upper part is written first and its length says where the lower 19 digits start. The
  // quotient of a full 128-bit value can still exceed 64 bits, in which case this recurses once
  // more, for up to 1 + 19 + 19 = 39 digits.
  std::size_t n = u128Digits(u / TEN_TO_19, pcOut);
  std::uint64_t uLow = static_cast<std::uint64_t>(u % TEN_TO_19);
  // The low part is written at its full 19 places, leading zeros included, because digits already
  // stand before it. A plain to_chars() would drop those zeros and shift the number.
  for (int i = 18; i >= 0; --i) {
    pcOut[n + static_cast<std::size_t>(i)] = static_cast<char>('0' + uLow % 10);
    uLow /= 10;
  }
  return n + 19;
}

i128 readSigned128(std::span<const std::uint8_t> aby) {
  // Starts from all ones for a negative body, so a body shorter than 16 bytes is sign-extended as
  // its bytes are shifted in. The body must hold at least one byte, as aby[0] is read first, and
  // at most 16, or the top bytes are shifted out.
  u128 u = (aby[0] >= 0x80) ? ~u128{0} : u128{0};
  for (std::uint8_t b : aby) u = (u << 8) | b;
  return static_cast<i128>(u);
}
#endif

// "00" .. "99": two digits per table entry, so that numbers are written two digits per step.
constexpr char DIGIT_PAIRS[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The two digits of u (below 100) at pc.
inline void putDigitPair(char* pc, std::uint64_t u) noexcept {
  // The pair for u starts at twice its value: 42 copies the two characters at offset 84. A u of
  // 100 or more would read past the table.
  std::memcpy(pc, DIGIT_PAIRS + 2 * u, 2);
}

// The number of decimal digits of u; one for zero.
inline unsigned decimalDigitCount(std::uint64_t u) noexcept {
  static constexpr std::uint64_t POWERS_OF_TEN[] = {1ull,
                                                    10ull,
                                                    100ull,
                                                    1000ull,
                                                    10000ull,
                                                    100000ull,
                                                    1000000ull,
                                                    10000000ull,
                                                    100000000ull,
                                                    1000000000ull,
                                                    10000000000ull,
                                                    100000000000ull,
                                                    1000000000000ull,
                                                    10000000000000ull,
                                                    100000000000000ull,
                                                    1000000000000000ull,
                                                    10000000000000000ull,
                                                    100000000000000000ull,
                                                    1000000000000000000ull,
                                                    10000000000000000000ull};
  // Setting the lowest bit gives zero a bit width of 1 and so one digit. It cannot change the
  // count of another number, as it only turns an even last digit into the next odd one.
  u |= 1;
  // log10(2) is about 1233 / 4096: n is the digit count or one less.
  const unsigned n = static_cast<unsigned>(std::bit_width(u)) * 1233 >> 12;
  // The table settles the estimate. Both 999 and 1000 have 10 bits, and 10 * 1233 >> 12 is 3; 999
  // is below POWERS_OF_TEN[3] and has 3 digits, while 1000 reaches it and has 4. For 64 bits the
  // index is 19, the last entry.
  return n + (u >= POWERS_OF_TEN[n] ? 1 : 0);
}

// The most fraction digits the 64-bit writer takes; a larger scale takes the general path.
constexpr int MAX_SHORT_DECIMAL_SCALE = 40;
// The longest text it writes: a sign, the period and the fraction digits (or 20 digits).
constexpr std::size_t MAX_SHORT_DECIMAL_TEXT = 2 + MAX_SHORT_DECIMAL_SCALE;

// Writes the text of a magnitude u with nScale (0 .. MAX_SHORT_DECIMAL_SCALE) fraction digits at
// pc, led by '-' when bNegative, and returns its length: exactly nScale fraction digits after a
// period, and integer digits only when some are left ("-.05"), or all digits for scale 0 ("0").
// Written right to left from its known end, two digits per step; U is 32 bits wide when u fits,
// as most values do, for the cheaper arithmetic.
template <class U>
[[gnu::always_inline]] inline std::size_t writeScaledDecimal(char* pc, U u, bool bNegative,
                                                             unsigned nScale) noexcept {
  // The length has to be exact before a digit is written, because the text is filled from its end.
  // For u = 5, scale 2 and a minus sign it is 1 + max(1, 2) + 1 = 4: the pair "05" goes to places
  // 2 and 3, the period to 1 and the sign to 0, giving "-.05".
  const unsigned nDigits = decimalDigitCount(u);
  const std::size_t nLength =
      (bNegative ? 1 : 0) + (nScale == 0 ? nDigits : std::max(nDigits, nScale) + 1);
  char* q = pc + nLength;
  if (nScale != 0) {
    // The fraction digits are the scale's lowest digits: an odd one alone, then pairs.
    if ((nScale & 1) != 0) {
      *--q = static_cast<char>('0' + u % 10);
      u /= 10;
    }
    // Once u has run out, further pairs are "00", which supplies the zeros between the period and
    // the first significant digit without a separate step.
    for (unsigned nPairs = nScale / 2; nPairs != 0; --nPairs) {
      q -= 2;
      putDigitPair(q, u % 100);
      u /= 100;
    }
    *--q = '.';
  }
  while (u >= 100) {
    q -= 2;
    putDigitPair(q, u % 100);
    u /= 100;
  }
  if (u >= 10) {
    putDigitPair(q - 2, u);
  } else if (u != 0 || nScale == 0) {
    // One digit is left, or none. A zero here is written only for scale 0, where the length has
    // counted it; with a fraction it would land on the period or on a place outside the counted
    // text.
    q[-1] = static_cast<char>('0' + u);
  }
  if (bNegative) pc[0] = '-';
  return nLength;
}

// A two's complement body of 1 to 8 bytes.
inline std::int64_t readSigned64(const std::uint8_t* p, std::size_t n) noexcept {
  // The common widths use direct reads; the others, such as 3 or 5 bytes, are put together byte by
  // byte from a start value that carries the sign. The length must be 1 to 8, which
  // isShortDecimal() ensures on the decimal path.
  switch (n) {
    case 1:
      return static_cast<std::int8_t>(p[0]);
    case 2:
      return readI16(p);
    case 4:
      return readI32(p);
    case 8:
      return static_cast<std::int64_t>(getLong(p));
    default: {
      std::uint64_t u = p[0] >= 0x80 ? ~std::uint64_t{0} : 0;
      for (std::size_t i = 0; i < n; ++i) u = (u << 8) | p[i];
      return static_cast<std::int64_t>(u);
    }
  }
}

// The text of a body of 1 to 8 bytes with a scale of 0 .. MAX_SHORT_DECIMAL_SCALE at pc (room
// for MAX_SHORT_DECIMAL_TEXT characters); returns its length.
[[gnu::always_inline]] inline std::size_t writeShortDecimal(char* pc, const std::uint8_t* p,
                                                            std::size_t n, int nScale) noexcept {
  const std::int64_t nValue = readSigned64(p, n);
  const bool bNegative = nValue < 0;
  // Negated in unsigned arithmetic, because the lowest 64-bit value has no positive counterpart in
  // the signed type. Its magnitude, 2 to the power 63, comes out right this way.
  const std::uint64_t u = bNegative ? std::uint64_t{0} - static_cast<std::uint64_t>(nValue)
                                    : static_cast<std::uint64_t>(nValue);
  const auto nScaleDigits = static_cast<unsigned>(nScale);
  if (u <= std::numeric_limits<std::uint32_t>::max()) {
    return writeScaledDecimal(pc, static_cast<std::uint32_t>(u), bNegative, nScaleDigits);
  }
  return writeScaledDecimal(pc, u, bNegative, nScaleDigits);
}

inline bool isShortDecimal(std::size_t n, int nScale) noexcept {
  // For an empty body n - 1 wraps to the largest size_t and fails the comparison, so this one test
  // covers both ends of 1 to 8 bytes.
  return n - 1 < 8 && nScale >= 0 && nScale <= MAX_SHORT_DECIMAL_SCALE;
}

// The decimal text of a signed two's complement body of any length, with the scale applied.
template <class Out>
Error appendScaledBody(Out& s, std::span<const std::uint8_t> aby, int nScale) {
  // The order of the paths is by cost: 64-bit for up to 8 bytes with a scale of 0 to 40, then
  // 128-bit, then BIGNUM. A short body with a negative or larger scale, which a NUMBER can have,
  // takes the second path. The body must not be empty; isMalformed() and the check in
  // setDecimalText() see to that before the call.
  if (isShortDecimal(aby.size(), nScale)) {
    // Up to DECIMAL(18): 64-bit arithmetic.
    char ac[MAX_SHORT_DECIMAL_TEXT];
    s.append(std::string_view(ac, writeShortDecimal(ac, aby.data(), aby.size(), nScale)));
    return {};
  }
#ifdef KV_HAVE_INT128
  if (aby.size() <= 16) {
    i128 n = readSigned128(aby);
    bool bNegative = n < 0;
    u128 uMag = bNegative ? u128{0} - static_cast<u128>(n) : static_cast<u128>(n);
    // A 16-byte magnitude can reach 2 to the power 127, which has 39 digits.
    char ac[40];
    std::size_t nDigits = u128Digits(uMag, ac);
    appendScaledDigits(s, bNegative, std::string_view(ac, nDigits), nScale);
    return {};
  }
#endif
  // Bodies longer than the integer paths can take, which a NUMBER may have. The text is built in a
  // std::string first and then appended, so this path allocates even when the output is a
  // FixedText.
  BigNumPtr pn = convertByteSliceToSignedBigInt(aby);
  if (!pn) return Error::New("cannot read a big integer");
  s.append(formatBigIntWithScale(pn.get(), nScale));
  return {};
}

// ---- Small parsers -----------------------------------------------------------------------------

bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

Error numberSyntaxError(std::string_view s) {
  return Error::New("parsing \"" + std::string(s) + "\": invalid syntax");
}
Error numberRangeError(std::string_view s) {
  return Error::New("parsing \"" + std::string(s) + "\": value out of range");
}

// Reads exactly nCount digits from nPos, or returns -1 when the text is too short or has another
// character there. Since signs are refused as well, -1 cannot be mistaken for a parsed number. The
// callers read at most four digits, so n cannot overflow.
int fixedDigits(std::string_view s, std::size_t nPos, std::size_t nCount) {
  if (nPos + nCount > s.size()) return -1;
  int n = 0;
  for (std::size_t i = nPos; i < nPos + nCount; ++i) {
    if (!isDigit(s[i])) return -1;
    n = n * 10 + (s[i] - '0');
  }
  return n;
}

bool isLeapYear(int y) noexcept { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(int y, int m) noexcept {
  static const int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1 to 12, as it indexes the table; parseDateAt() checks the month before it calls
  // this.
  return (m == 2 && isLeapYear(y)) ? 29 : DAYS[m - 1];
}

struct Date {
  int nYear = 0, nMonth = 0, nDay = 0;
};
struct Time {
  int nHour = 0, nMinute = 0, nSecond = 0, nMicros = 0;
};

Error timeParseError(std::string_view sText, const char* pcWhat) {
  return Error::New("parsing time \"" + std::string(sText) + "\": " + pcWhat);
}

// "YYYY-MM-DD" at the start of s; the date must exist. nUsed = characters read.
Error parseDateAt(std::string_view sWhole, std::string_view s, Date& d) {
  // Text after the tenth character is left to the caller: parseDateText() refuses it, while
  // parseBinaryTimestamp() expects the time there. sWhole serves the error text alone, so that a
  // message can quote the complete input.
  int y = fixedDigits(s, 0, 4);
  if (y < 0 || s.size() < 5 || s[4] != '-') return timeParseError(sWhole, "cannot parse as YYYY-MM-DD");
  int m = fixedDigits(s, 5, 2);
  if (m < 0 || s.size() < 8 || s[7] != '-') return timeParseError(sWhole, "cannot parse as YYYY-MM-DD");
  int dd = fixedDigits(s, 8, 2);
  if (dd < 0) return timeParseError(sWhole, "cannot parse as YYYY-MM-DD");
  // The layout is settled before the ranges, and the month before the day, since the number of
  // days depends on it. 2023-02-29 has a good layout and fails with "day out of range".
  if (m < 1 || m > 12) return timeParseError(sWhole, "month out of range");
  if (dd < 1 || dd > daysInMonth(y, m)) return timeParseError(sWhole, "day out of range");
  d = {y, m, dd};
  return {};
}

Error parseDateText(std::string_view s, Date& d) {
  if (Error err = parseDateAt(s, s, d)) return err;
  if (s.size() != 10) return timeParseError(s, "extra text");
  return {};
}

// H or HH ":" MM ":" SS, optionally "." or "," and one or more fraction digits (only the first
// six count), and nothing else.
Error parseTimeText(std::string_view sWhole, std::string_view s, Time& t) {
  std::size_t i = 0;
  if (s.empty() || !isDigit(s[0])) return timeParseError(sWhole, "cannot parse the hour");
  int h = s[0] - '0';
  i = 1;
  // After this i is the place of the first colon, 1 or 2, and the minute and second are found
  // relative to it. In "9:05:07.5" i is 1, the minute stands at 2, the second colon at 4, the
  // second at 5, and i += 6 then lands on the period.
  if (i < s.size() && isDigit(s[i])) h = h * 10 + (s[i++] - '0');
  if (i >= s.size() || s[i] != ':') return timeParseError(sWhole, "cannot parse as HH:MM:SS");
  int mi = fixedDigits(s, i + 1, 2);
  if (mi < 0 || i + 3 >= s.size() || s[i + 3] != ':') {
    return timeParseError(sWhole, "cannot parse as HH:MM:SS");
  }
  int sec = fixedDigits(s, i + 4, 2);
  if (sec < 0) return timeParseError(sWhole, "cannot parse as HH:MM:SS");
  i += 6;
  int nMicros = 0;
  // A separator counts only with a digit behind it. For "10:00:00." i stays on the period, and the
  // test for left-over text below reports it.
  if (i < s.size() && (s[i] == '.' || s[i] == ',') && i + 1 < s.size() && isDigit(s[i + 1])) {
    ++i;
    int nCounted = 0;
    while (i < s.size() && isDigit(s[i])) {
      if (nCounted < 6) {
        nMicros = nMicros * 10 + (s[i] - '0');
        ++nCounted;
      }
      ++i;
    }
    // Scales a short fraction up to microseconds: ".5" was read as 5 and becomes 500000. Digits
    // past the sixth were skipped, so ".1234567" is cut to 123456 and not rounded.
    for (; nCounted < 6; ++nCounted) nMicros *= 10;
  }
  if (i != s.size()) return timeParseError(sWhole, "extra text");
  if (h > 23) return timeParseError(sWhole, "hour out of range");
  if (mi > 59) return timeParseError(sWhole, "minute out of range");
  if (sec > 59) return timeParseError(sWhole, "second out of range");
  t = {h, mi, sec, nMicros};
  return {};
}

void putBinaryTime(std::uint8_t* p, const Time& t) {
  // Seconds and microseconds share one integer: 7.5 seconds is stored as 7500000. The highest
  // value, 59999999, fits easily. p needs room for six bytes; hour and minute take the last two.
  putInt(p, static_cast<std::uint32_t>(t.nSecond * 1000000 + t.nMicros));
  p[4] = static_cast<std::uint8_t>(t.nHour);
  p[5] = static_cast<std::uint8_t>(t.nMinute);
}

// ---- Period constructors -----------------------------------------------------------------------

using PieceParser = platform::Result<std::vector<std::uint8_t>> (*)(std::string_view);

// Builds the body of a period from "start,end" by giving both halves to the same piece parser and
// joining the results. The pieces of one type have a fixed size, which lets formatValueText() find
// the second half at a constant offset. Spaces around the comma are not trimmed, so the piece
// parsers refuse them. A text without a comma or with more than one gives a failed value.
KelvorinValue parsePeriod(std::string_view s, std::uint16_t uCode, PieceParser pfnParse,
                          std::uint16_t uScaleCode) {
  std::size_t nComma = s.find(',');
  if (nComma == std::string_view::npos || s.find(',', nComma + 1) != std::string_view::npos) {
    return KelvorinValue::failed(formatError({}, "Period value must contain one comma: " + std::string(s)));
  }
  std::string_view sStart = s.substr(0, nComma);
  std::string_view sEnd = s.substr(nComma + 1);
  auto start = pfnParse(sStart);
  if (!start) return KelvorinValue::failed(start.err());
  auto end = pfnParse(sEnd);
  if (!end) return KelvorinValue::failed(end.err());
  std::vector<std::uint8_t> aby = std::move(start.value());
  aby.insert(aby.end(), end->begin(), end->end());
  KelvorinValue v = KelvorinValue::present(uCode, ValueBody(std::move(aby)));
  if (uScaleCode != 0) {
    // The body stores microseconds without saying how many digits were given, so the scale is
    // taken from the length of the text and kept beside the body, the larger of the two halves
    // winning. DATE periods pass 0 and skip this.
    v.m_uScale = std::max(timeScale(uScaleCode, sStart.size()), timeScale(uScaleCode, sEnd.size()));
  }
  return v;
}

// ---- Text forms of the binary period bodies ---------------------------------------------------

struct BinaryTime {
  int nHour, nMinute, nSecond, nMicros;
};

BinaryTime readBinaryTime(const std::uint8_t* p) {
  std::int32_t n = readI32(p);
  // Undoes the packing of putBinaryTime(): 7500000 gives second 7 and 500000 microseconds. A
  // negative integer in the body gives negative fields, which appendTime() then leaves to the
  // formatter.
  return {p[4], p[5], n / 1000000, n % 1000000};
}

// The hour byte holds the sign as an offset: 16 and above mean plus, below 16 minus, so 21 is +5
// and 5 is -5.
int zoneHours(std::uint8_t by) { return by < 16 ? -static_cast<int>(by) : by - 16; }

// The integer DATE body as yyyymmdd: (year - 1900) * 10000 + month * 100 + day.
inline std::int64_t dateNumber(std::int32_t nBody) noexcept {
  // Widened before the addition, so that a body near the top of 32 bits cannot overflow. A body of
  // 1240315 gives 20240315, and dates before 1900 have a negative body: -499899 gives 18500101.
  return std::int64_t{nBody} + 19000000;
}
// Whether it has a four-digit year (every year from 0 to 9999), written "YYYY-MM-DD".
inline bool isFourDigitYear(std::int64_t v) noexcept { return v >= 0 && v < 100000000; }
constexpr std::size_t DATE_TEXT_LENGTH = 10;

// "YYYY-MM-DD" of a date number with a four-digit year at pc.
inline void writeDateText(char* pc, std::int64_t v) noexcept {
  // Relies on v being 0 to 99999999, as isFourDigitYear() tests: the year is then below 10000 and
  // each pair below 100, within the digit table. Month and day are written as they are found,
  // without a check against the calendar.
  const auto u = static_cast<std::uint32_t>(v);
  const std::uint32_t uYear = u / 10000;
  const std::uint32_t uMonthDay = u % 10000;
  putDigitPair(pc, uYear / 100);
  putDigitPair(pc + 2, uYear % 100);
  pc[4] = '-';
  putDigitPair(pc + 5, uMonthDay / 100);
  pc[7] = '-';
  putDigitPair(pc + 8, uMonthDay % 100);
}

template <class Out>
void appendDateInteger(Out& s, std::int32_t nBody) {
  const std::int64_t v = dateNumber(nBody);
  if (isFourDigitYear(v)) {
    char ac[DATE_TEXT_LENGTH];
    writeDateText(ac, v);
    s.append(std::string_view(ac, sizeof ac));
    return;
  }
  // Other years keep the formatter's form (wider, or with a sign inside).
  appendFormat(s, "%04lld-%02lld-%02lld", static_cast<long long>(v / 10000),
               static_cast<long long>((v % 10000) / 100), static_cast<long long>(v % 100));
}

// nDigits decimal digits of u (which has no more), zero-padded, at pc.
inline void putDigits(char* pc, std::uint32_t u, int nDigits) noexcept {
  // Fills from the right, so that places left over after the last digit become '0'. Digits beyond
  // nDigits would be dropped silently, which is why the callers check the range first.
  for (int i = nDigits - 1; i >= 0; --i) {
    pc[i] = static_cast<char>('0' + u % 10);
    u /= 10;
  }
}

inline bool inRange(int n, int nMax) noexcept { return n >= 0 && n <= nMax; }

// The fields in range (every valid value) are written digit by digit in their fixed widths; the
// formatter is left with what it would write wider or with a sign.
template <class Out>
void appendTime(Out& s, const BinaryTime& t, bool bFraction) {
  if (inRange(t.nHour, 99) && inRange(t.nMinute, 99) && inRange(t.nSecond, 99) &&
      inRange(t.nMicros, 999999)) {
    // A template of the longest form with its separators in place. Without a fraction just the
    // first 8 characters are appended, so the period at place 8 is not seen.
    char ac[15] = {0, 0, ':', 0, 0, ':', 0, 0, '.'};
    putDigits(ac, static_cast<std::uint32_t>(t.nHour), 2);
    putDigits(ac + 3, static_cast<std::uint32_t>(t.nMinute), 2);
    putDigits(ac + 6, static_cast<std::uint32_t>(t.nSecond), 2);
    if (bFraction) putDigits(ac + 9, static_cast<std::uint32_t>(t.nMicros), 6);
    s.append(std::string_view(ac, bFraction ? 15 : 8));
    return;
  }
  if (bFraction) {
    appendFormat(s, "%02d:%02d:%02d.%06d", t.nHour, t.nMinute, t.nSecond, t.nMicros);
  } else {
    appendFormat(s, "%02d:%02d:%02d", t.nHour, t.nMinute, t.nSecond);
  }
}

template <class Out>
void appendZone(Out& s, const std::uint8_t* p) {
  const int nHours = zoneHours(p[0]);
  if (nHours >= -99 && nHours <= 99 && p[1] <= 99) {
    // The sign is written by hand because putDigits() takes an unsigned number. An hour byte of 21
    // and a minute byte of 30 give "+05:30".
    char ac[6] = {nHours < 0 ? '-' : '+', 0, 0, ':'};
    putDigits(ac + 1, static_cast<std::uint32_t>(nHours < 0 ? -nHours : nHours), 2);
    putDigits(ac + 4, p[1], 2);
    s.append(std::string_view(ac, sizeof ac));
    return;
  }
  appendFormat(s, "%+03d:%02d", nHours, static_cast<int>(p[1]));
}

// A binary timestamp: bytes 0-3 seconds and micros, 4-5 year, 6 month, 7 day, 8 hour, 9 minute.
template <class Out>
void appendTimestamp(Out& s, const std::uint8_t* p, bool bFraction) {
  std::int32_t n = readI32(p);
  const int nYear = readI16(p + 4);
  // The date part falls back to the formatter on its own; appendTime() makes the same decision for
  // the time part. One odd field thus does not change how the other half is written.
  if (inRange(nYear, 9999) && p[6] <= 99 && p[7] <= 99) {
    char ac[11] = {0, 0, 0, 0, '-', 0, 0, '-', 0, 0, ' '};
    putDigits(ac, static_cast<std::uint32_t>(nYear), 4);
    putDigits(ac + 5, p[6], 2);
    putDigits(ac + 8, p[7], 2);
    s.append(std::string_view(ac, sizeof ac));
  } else {
    appendFormat(s, "%04d-%02d-%02d ", nYear, static_cast<int>(p[6]), static_cast<int>(p[7]));
  }
  appendTime(s, BinaryTime{p[8], p[9], n / 1000000, n % 1000000}, bFraction);
}

// The shortest body each code needs for its text and host forms; 0 for none.
std::size_t minimumBody(std::uint16_t uCode) {
  // These sizes cover the fixed offsets that formatValueText() reads, so that a short body is
  // refused before a byte of it is touched. A case there that reads further into p needs a
  // matching size here. Longer bodies pass, and their extra bytes are not read by the fixed-size
  // formats.
  switch (uCode) {
    case DT_DECIMAL:
    case DT_BYTEINT:
      return 1;
    case DT_SMALLINT:
      return 2;
    case DT_INTEGER:
    case DT_DATE_INTEGER:
      return 4;
    case DT_FLOAT:
    case DT_BIGINT:
    case DT_PERIOD_DATE:
      return 8;
    case DT_PERIOD_TIME:
      return 12;
    case DT_PERIOD_TIME_WITH_TIME_ZONE:
      return 16;
    case DT_PERIOD_TIMESTAMP:
      return 20;
    case DT_PERIOD_TIMESTAMP_WITH_TIME_ZONE:
      return 24;
    default:
      return 0;
  }
}

Error malformedBody(const KelvorinValue& v) {
  std::string s = "malformed ";
  s.append(dataTypeInfo(v.m_uCookedDataType).sName);
  s.append(" value of ");
  appendInt(s, static_cast<std::int64_t>(v.m_abyValue.size()));
  s.append(" bytes");
  return Error::New(std::move(s));
}

bool isMalformed(const KelvorinValue& v) {
  std::size_t n = v.m_abyValue.size();
  // A NUMBER is either empty, which stands for zero, or two scale bytes followed by at least one
  // byte of digits. One or two bytes are therefore malformed, a rule that a single minimum size
  // could not express.
  if (v.m_uCookedDataType == DT_NUMBER) return n != 0 && n < 3;
  return n < minimumBody(v.m_uCookedDataType);
}

// ---- Float text ------------------------------------------------------------------------------

bool equalsIgnoreCase(std::string_view s, std::string_view sLower) {
  // Folds ASCII letters of s alone, so sLower has to be given in lower case.
  if (s.size() != sLower.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != sLower[i]) return false;
  }
  return true;
}

// Whether a decimal text that the float reader found out of range lies below the smallest
// number (it then reads as zero) rather than above the largest.
bool isUnderflow(std::string_view s) {
  // Works out where the first significant digit stands relative to the period, then adds the
  // exponent. "0.001e400" starts at -2 and ends at 398, so it is too large; "1e-400" starts at 1
  // and ends at -399, so it is too small. It is meant for texts already known to be out of range,
  // where the sign of the result is enough to tell.
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::int64_t nMagnitude = 0;  // decimal exponent of the first significant digit, plus one
  bool bSeen = false;
  std::int64_t nIntDigits = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    if (s[i] != '0') bSeen = true;
    if (bSeen) ++nIntDigits;
  }
  nMagnitude = nIntDigits;
  if (i < s.size() && s[i] == '.') {
    for (++i; i < s.size() && isDigit(s[i]); ++i) {
      if (bSeen) continue;
      if (s[i] != '0') {
        bSeen = true;
      } else {
        --nMagnitude;
      }
    }
  }
  // With no digit but zeros there is no magnitude, and the number counts as too small, that is
  // zero.
  if (!bSeen) return true;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool bNeg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) bNeg = s[i++] == '-';
    std::int64_t nExp = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // Stops taking digits once the exponent is past any that matters, so a very long exponent
      // cannot overflow nExp. The loop still steps over the remaining digits.
      if (nExp < 100000000) nExp = nExp * 10 + (s[i] - '0');
    }
    nMagnitude += bNeg ? -nExp : nExp;
  }
  return nMagnitude <= 0;
}

platform::Result<double> parseFloatText(std::string_view s) {
  std::string_view sRest = s;
  bool bNegative = false;
  // The sign is taken off by hand since from_chars() does not accept a leading plus. It also lets
  // one comparison serve "inf", "+inf" and "-inf".
  if (!sRest.empty() && (sRest[0] == '+' || sRest[0] == '-')) {
    bNegative = sRest[0] == '-';
    sRest.remove_prefix(1);
  }
  if (equalsIgnoreCase(sRest, "inf") || equalsIgnoreCase(sRest, "infinity")) {
    return bNegative ? -std::numeric_limits<double>::infinity()
                     : std::numeric_limits<double>::infinity();
  }
  // Compared with the whole text and not with sRest, so "nan" is accepted while "+nan" and "-nan"
  // go on to the syntax error below.
  if (equalsIgnoreCase(s, "nan")) return std::numeric_limits<double>::quiet_NaN();
  // Only digits, a period and an exponent from here on: no words, no second sign.
  if (sRest.empty() || !(isDigit(sRest[0]) || sRest[0] == '.')) return numberSyntaxError(s);
  double d = 0;
  auto r = std::from_chars(sRest.data(), sRest.data() + sRest.size(), d,
                           std::chars_format::general);
  // Tested before the range, so that a text with something after the number is reported as a
  // syntax error even when the number itself is out of range.
  if (r.ptr != sRest.data() + sRest.size()) return numberSyntaxError(s);
  if (r.ec == std::errc::result_out_of_range) {
    // A number too small for a double becomes zero instead of an error, and the sign is put back
    // below, so "-1e-400" gives negative zero. One that is too large is an error.
    if (!isUnderflow(sRest)) return numberRangeError(s);
    d = 0;
  } else if (r.ec != std::errc()) {
    return numberSyntaxError(s);
  }
  return bNegative ? -d : d;
}

}  // namespace

// ---- ValueBody -------------------------------------------------------------------------------

void ValueBody::reset() noexcept {
  // The inline bytes and m_ext take turns in the same storage, and the size tells which of them is
  // live. An external holder therefore has to be destroyed by hand, which drops its share of the
  // owner, before the size goes to 0 and the body counts as inline.
  if (!isInline()) m_ext.~External();
  m_nSize = 0;
}

void ValueBody::assign(const std::uint8_t* p, std::size_t n) {
  // The old body is released before the copy, so p must not point into bytes that this body alone
  // keeps alive.
  reset();
  if (n <= INLINE_CAPACITY) {
    if (n != 0) std::memcpy(m_abyInline, p, n);
    m_nSize = n;
    return;
  }
  // Allocated without clearing, as the next line fills the whole block. In the braces below the
  // pointer is read before pBytes is moved from, because a braced list is evaluated from left to
  // right.
  std::shared_ptr<std::uint8_t[]> pBytes = std::make_shared_for_overwrite<std::uint8_t[]>(n);
  std::memcpy(pBytes.get(), p, n);
  ::new (&m_ext) External{pBytes.get(), std::move(pBytes)};
  // Set after the External exists. If the allocation above throws, the size is still 0 from
  // reset() and the body is a valid empty one.
  m_nSize = n;
}

// Points this body at n bytes kept alive by pOwner, or copies them when they are short or have no
// owner. A short n may come here only while the body is external, since the first branch takes the
// old owner out of m_ext without asking.
void ValueBody::assignSharedOther(const std::uint8_t* p, std::size_t n,
                                  const std::shared_ptr<const void>& pOwner) {
  if (n <= INLINE_CAPACITY) {
    // An external body becomes an inline one. p may lie in the buffer the old owner keeps
    // alive: release it after the copy.
    std::shared_ptr<const void> pOld = std::move(m_ext.pOwner);
    m_ext.~External();
    copyBytes(m_abyInline, p, n);
    m_nSize = n;
  } else if (!pOwner) {
    assign(p, n);
  } else if (isInline()) {
    ::new (&m_ext) External{p, pOwner};
    m_nSize = n;
  } else {
    m_ext.pData = p;
    // Values that are refilled from the same buffer keep their reference, which saves the two
    // atomic counter updates that replacing a shared_ptr with an equal one would cost.
    if (m_ext.pOwner != pOwner) m_ext.pOwner = pOwner;
    m_nSize = n;
  }
}

// Takes over the vector without copying its bytes when they are too long for the inline storage;
// short bodies are copied, which avoids the control block.
ValueBody::ValueBody(std::vector<std::uint8_t>&& aby) : m_abyInline{} {
  if (aby.size() <= INLINE_CAPACITY) {
    assign(aby.data(), aby.size());
    return;
  }
  auto pOwned = std::make_shared<const std::vector<std::uint8_t>>(std::move(aby));
  // Pointer and size are read after the vector has moved into its shared home and before pOwned is
  // moved on into m_ext. Moving the shared_ptr leaves the vector where it is, so pData stays
  // valid.
  const std::uint8_t* pData = pOwned->data();
  std::size_t n = pOwned->size();
  ::new (&m_ext) External{pData, std::move(pOwned)};
  m_nSize = n;
}

// Refers to the caller's bytes without a copy when they are long and pOwner keeps them alive.
// Without an owner nothing would guarantee their lifetime, so they are copied, as short ones are.
// The bytes must not change afterwards, since copies of the body share them.
ValueBody ValueBody::shared(std::span<const std::uint8_t> aby, std::shared_ptr<const void> pOwner) {
  ValueBody body;
  if (aby.size() <= INLINE_CAPACITY || !pOwner) {
    body.assign(aby.data(), aby.size());
    return body;
  }
  ::new (&body.m_ext) External{aby.data(), std::move(pOwner)};
  body.m_nSize = aby.size();
  return body;
}

// Copying an external body adds a reference to the owner and leaves the bytes in place, so a copy
// of a long value costs no allocation. Inline storage is copied at its full fixed size, whatever
// the body's length.
ValueBody::ValueBody(const ValueBody& other) noexcept : m_abyInline{} {
  if (other.isInline()) {
    std::memcpy(m_abyInline, other.m_abyInline, INLINE_CAPACITY);
  } else {
    ::new (&m_ext) External(other.m_ext);
  }
  m_nSize = other.m_nSize;
}

ValueBody::ValueBody(ValueBody&& other) noexcept : m_abyInline{} {
  if (other.isInline()) {
    std::memcpy(m_abyInline, other.m_abyInline, INLINE_CAPACITY);
  } else {
    ::new (&m_ext) External(std::move(other.m_ext));
  }
  m_nSize = other.m_nSize;
  // Destroys the emptied External in the source and leaves it as a valid empty body.
  other.reset();
}

ValueBody& ValueBody::operator=(const ValueBody& other) noexcept {
  if (this != &other) {
    // The temporary takes its share of the bytes before the move assignment releases the old body,
    // so both may refer to the same owner.
    ValueBody copy(other);
    *this = std::move(copy);
  }
  return *this;
}

ValueBody& ValueBody::operator=(ValueBody&& other) noexcept {
  // Without this test a move onto itself would reset the body and lose the value.
  if (this != &other) {
    reset();
    if (other.isInline()) {
      std::memcpy(m_abyInline, other.m_abyInline, INLINE_CAPACITY);
    } else {
      ::new (&m_ext) External(std::move(other.m_ext));
    }
    m_nSize = other.m_nSize;
    other.reset();
  }
  return *this;
}

// ---- NemValue --------------------------------------------------------------------------------

NemValue NemValue::bytes(std::span<const std::uint8_t> aby) noexcept {
  NemValue v;
  v.m_kind = Kind::Bytes;
  v.m_pView = reinterpret_cast<const char*>(aby.data());
  v.m_nView = aby.size();
  return v;
}

std::size_t writeShortDecimalText(char* pc, std::span<const std::uint8_t> aby, int nScale) noexcept {
  // A result of 0 means that the text was not written and the buffer is untouched. It cannot be
  // confused with a real length, as even zero gives at least one character. pc needs room for
  // MAX_SHORT_DECIMAL_TEXT characters.
  if (!isShortDecimal(aby.size(), nScale)) return 0;
  return writeShortDecimal(pc, aby.data(), aby.size(), nScale);
}

std::size_t writeShortDateIntegerText(char* pc, std::span<const std::uint8_t> aby) noexcept {
  // Returns 0 without writing for a body under four bytes and for years outside 0 to 9999, whose
  // text would not be ten characters long. The caller then chooses another way.
  if (aby.size() < 4) return 0;
  const std::int64_t v = dateNumber(readI32(aby.data()));
  if (!isFourDigitYear(v)) return 0;
  writeDateText(pc, v);
  return DATE_TEXT_LENGTH;
}

// Makes this a decimal text held in its own inline storage, without a heap allocation. On false
// the caller has to format the number another way, as AsNemTypeInto() does. That happens for an
// empty body, one over 16 bytes, or a text longer than the storage, such as one with a very large
// scale.
bool NemValue::setDecimalText(std::span<const std::uint8_t> aby, int nScale) noexcept {
  static_assert(MAX_SHORT_DECIMAL_TEXT <= INLINE_TEXT_CAPACITY);
  // The common case: written straight into this value's inline storage.
  if (const std::size_t n = writeShortDecimalText(reinterpret_cast<char*>(m_abyInline), aby, nScale)) {
    m_nView = n;
    m_kind = Kind::Text;
    m_storage = Storage::Inline;
    return true;
  }
  // The kind becomes Text again only after the slower path has succeeded, so a false result does
  // not leave a half-written text on show.
  setNull();
  if (aby.empty() || aby.size() > 16) return false;
  FixedText text(reinterpret_cast<char*>(m_abyInline), sizeof m_abyInline);
  if (appendScaledBody(text, aby, nScale) || text.overflowed()) return false;
  m_kind = Kind::Text;
  m_storage = Storage::Inline;
  m_nView = text.view().size();
  return true;
}

// Same contract as setDecimalText(): true with the text stored inline, or false when the body has
// under four bytes or the text does not fit. Years without four digits take the second branch,
// through the general formatter.
bool NemValue::setDateIntegerText(std::span<const std::uint8_t> aby) noexcept {
  static_assert(DATE_TEXT_LENGTH <= INLINE_TEXT_CAPACITY);
  setNull();
  if (const std::size_t n = writeShortDateIntegerText(reinterpret_cast<char*>(m_abyInline), aby)) {
    m_nView = n;
  } else {
    if (aby.size() < 4) return false;
    FixedText text(reinterpret_cast<char*>(m_abyInline), sizeof m_abyInline);
    appendDateInteger(text, readI32(aby.data()));
    if (text.overflowed()) return false;
    m_nView = text.view().size();
  }
  m_kind = Kind::Text;
  m_storage = Storage::Inline;
  return true;
}

NemValue NemValue::float64(double d) noexcept {
  NemValue v;
  v.m_kind = Kind::Float64;
  v.m_dFloat = d;
  return v;
}

NemValue NemValue::integer(Kind kind, std::int64_t n) noexcept {
  NemValue v;
  v.m_kind = kind;
  v.m_nInt = n;
  return v;
}

// Refers to the characters of s and does not copy them; text() is the variant for a string that
// the value has to own.
NemValue NemValue::textView(std::string_view s) noexcept {
  NemValue v;
  v.m_kind = Kind::Text;
  v.m_pView = s.data();
  v.m_nView = s.size();
  return v;
}

NemValue NemValue::text(std::string s) noexcept {
  NemValue v;
  v.m_kind = Kind::Text;
  v.m_storage = Storage::Owned;
  v.m_sOwned = std::move(s);
  return v;
}

// The host value may merely view a body, so bytes and text are copied here and the result no
// longer depends on the source. Integers are kept as 64 bits in the host value and cut back to the
// width that their kind names.
platform::sql::Value toSqlValue(const NemValue& v) {
  using platform::sql::Value;
  switch (v.kind()) {
    case NemValue::Kind::Null:
      return Value::Null();
    case NemValue::Kind::Bytes: {
      std::span<const std::uint8_t> aby = v.asBytes();
      return Value::Bytes(platform::sql::Bytes(aby.begin(), aby.end()));
    }
    case NemValue::Kind::Float64:
      return Value::Double(v.asFloat64());
    case NemValue::Kind::Int8:
      return Value::Int8(static_cast<std::int8_t>(v.asInt64()));
    case NemValue::Kind::Int16:
      return Value::Int16(static_cast<std::int16_t>(v.asInt64()));
    case NemValue::Kind::Int32:
      return Value::Int32(static_cast<std::int32_t>(v.asInt64()));
    case NemValue::Kind::Int64:
      return Value::Int64(v.asInt64());
    case NemValue::Kind::Text:
      return Value::Text(std::string(v.asText()));
  }
  // Reached only if the kind holds a number outside the enum; the switch itself returns for its
  // listed kinds.
  return Value::Null();
}

// ---- Typed NULLs -----------------------------------------------------------------------------

std::size_t decimalWidth(std::uint64_t uPrecision) noexcept {
  // The smallest of 1, 2, 4, 8 and 16 bytes whose signed range holds that many digits: two digits
  // reach 99, within 127, and nine digits reach 999999999, within 32 bits. Anything above 18 takes
  // 16 bytes.
  if (uPrecision <= 2) return 1;
  if (uPrecision <= 4) return 2;
  if (uPrecision <= 9) return 4;
  if (uPrecision <= 18) return 8;
  return 16;
}

// Builds a NULL that still has a type, scale and byte width. Codes with a fixed or computable
// width ignore uByteCount; codes that the switch does not list keep it as given. uDigits is the
// number of digits of the leading field and is used by the interval types.
KelvorinValue newKelvorinBoundNull(std::uint16_t uCode, std::uint8_t uPrecision,
                                   std::uint64_t uDigits, std::uint8_t uScale,
                                   std::uint64_t uByteCount) {
  const std::uint64_t n = uDigits;
  const std::uint64_t s = uScale;
  std::uint64_t uWidth = uByteCount;
  switch (uCode) {
    case DT_BLOB_DEFERRED:
    case DT_CLOB_DEFERRED:
    case DT_INTEGER:
    case DT_DATE_INTEGER:
    case DT_XML_DEFERRED:
    case DT_JSON_DEFERRED:
      uWidth = 4;
      break;
    case DT_DECIMAL:
      uWidth = decimalWidth(uPrecision);
      break;
    case DT_SMALLINT:
      uWidth = 2;
      break;
    case DT_FLOAT:
    case DT_BIGINT:
    case DT_PERIOD_DATE:
      uWidth = 8;
      break;
    case DT_DATE_ANSI:
      uWidth = 10;
      break;
    case DT_BYTEINT:
      uWidth = 1;
      break;
    case DT_TIME:
      // The text "HH:MM:SS" has 8 characters, and a fraction adds a period and s digits, so scale
      // 6 gives 15. The timestamp adds "YYYY-MM-DD " in front, 11 more, and a time zone adds the 6
      // characters of "+HH:MM".
      uWidth = s == 0 ? 8 : 9 + s;
      break;
    case DT_TIMESTAMP:
      uWidth = s == 0 ? 19 : 20 + s;
      break;
    case DT_TIME_WITH_TIME_ZONE:
      uWidth = s == 0 ? 14 : 15 + s;
      break;
    case DT_TIMESTAMP_WITH_TIME_ZONE:
      uWidth = s == 0 ? 25 : 26 + s;
      break;
    case DT_INTERVAL_YEAR:
    case DT_INTERVAL_MONTH:
    case DT_INTERVAL_DAY:
    case DT_INTERVAL_HOUR:
    case DT_INTERVAL_MINUTE:
      // One place for the sign and n for the digits. The longer intervals below add a separator
      // and two digits for each further field, so n + 4 is one more field and n + 7 two.
      uWidth = n + 1;
      break;
    case DT_INTERVAL_YEAR_TO_MONTH:
    case DT_INTERVAL_DAY_TO_HOUR:
    case DT_INTERVAL_HOUR_TO_MINUTE:
      uWidth = n + 4;
      break;
    case DT_INTERVAL_DAY_TO_MINUTE:
      uWidth = n + 7;
      break;
    case DT_INTERVAL_DAY_TO_SECOND:
      // Sign, n digits, then 9 characters for hour, minute and second; a fraction adds the period
      // and s digits. With n = 4 and s = 6 the width is 21.
      uWidth = s == 0 ? n + 10 : n + s + 11;
      break;
    case DT_INTERVAL_HOUR_TO_SECOND:
      uWidth = s == 0 ? n + 7 : n + s + 8;
      break;
    case DT_INTERVAL_MINUTE_TO_SECOND:
      uWidth = s == 0 ? n + 4 : n + s + 5;
      break;
    case DT_INTERVAL_SECOND:
      uWidth = s == 0 ? n + 1 : n + s + 2;
      break;
    case DT_PERIOD_TIME:
      uWidth = 12;
      break;
    case DT_PERIOD_TIME_WITH_TIME_ZONE:
      uWidth = 16;
      break;
    default:
      break;
  }
  KelvorinValue v;
  v.m_uCookedDataType = uCode;
  v.m_uByteCount = uWidth;
  // The time types read their scale back from the width.
  bool bScaleFromWidth = uCode == DT_TIME || uCode == DT_TIMESTAMP ||
                         uCode == DT_TIME_WITH_TIME_ZONE || uCode == DT_TIMESTAMP_WITH_TIME_ZONE;
  // Stored as 0 for these four types, because Scale() works it out from byteCount() for them and
  // does not look at m_uScale.
  v.m_uScale = bScaleFromWidth ? 0 : uScale;
  return v;
}

// ---- Scale -----------------------------------------------------------------------------------

std::uint8_t KelvorinValue::Scale() const noexcept {
  switch (m_uCookedDataType) {
    case DT_TIME:
    case DT_TIMESTAMP:
    case DT_TIME_WITH_TIME_ZONE:
    case DT_TIMESTAMP_WITH_TIME_ZONE:
      // The length of the text is the one source of the scale here, so changing the width of such
      // a value also changes the scale it reports.
      return timeScale(m_uCookedDataType, byteCount());
    case DT_INTERVAL_DAY_TO_SECOND:
    case DT_INTERVAL_HOUR_TO_SECOND:
    case DT_INTERVAL_MINUTE_TO_SECOND:
    case DT_INTERVAL_SECOND: {
      // A NULL has no text to look at, so it reports the stored scale. A present interval counts
      // the characters behind its period: "-12.345" has 7 characters with the period at place 3,
      // which gives 7 - 3 - 1 = 3.
      if (!m_bPresent) return m_uScale;
      std::string_view s = m_abyValue.text();
      std::size_t nPeriod = s.find('.');
      if (nPeriod == std::string_view::npos) return 0;
      return static_cast<std::uint8_t>(s.size() - nPeriod - 1);
    }
    case DT_DECIMAL:
    case DT_PERIOD_TIME:
    case DT_PERIOD_TIME_WITH_TIME_ZONE:
    case DT_PERIOD_TIMESTAMP:
    case DT_PERIOD_TIMESTAMP_WITH_TIME_ZONE:
      return m_uScale;
    default:
      return 0;
  }
}

// ---- Big integers ----------------------------------------------------------------------------

std::vector<std::uint8_t> convertBigIntToByteSlice(const BIGNUM* pn) {
  std::vector<std::uint8_t> aby;
  if (!BN_is_negative(pn)) {
    aby.resize(static_cast<std::size_t>(BN_num_bytes(pn)));
    if (!aby.empty()) BN_bn2bin(pn, aby.data());
    // The magnitude of 128 is 80, which would read as negative, so it becomes 00 80. Zero exports
    // no bytes at all and gets its one byte here.
    if (aby.empty() || aby[0] >= 0x80) aby.insert(aby.begin(), 0x00);
    return aby;
  }
  // -v - 1 with every bit inverted.
  BigNumPtr pm(BN_dup(pn));
  if (!pm) return {};
  // For a negative v this computes |v| - 1 and inverts its bits, which is two's complement without
  // a fixed width. -129 gives 128, or 80, inverted 7F; the top bit is then clear, so FF goes in
  // front and the body is FF 7F. -128 gives 7F, inverted 80, and needs no extra byte.
  BN_set_negative(pm.get(), 0);
  BN_sub_word(pm.get(), 1);
  aby.resize(static_cast<std::size_t>(BN_num_bytes(pm.get())));
  if (!aby.empty()) BN_bn2bin(pm.get(), aby.data());
  for (std::uint8_t& b : aby) b = static_cast<std::uint8_t>(~b);
  // For -1 the number has become 0 and exported no bytes, so the inserted FF is the whole body.
  if (aby.empty() || aby[0] < 0x80) aby.insert(aby.begin(), 0xFF);
  return aby;
}

// The inverse of convertBigIntToByteSlice(). A negative body is inverted and raised by one to get
// the magnitude: FF 7F becomes 00 80, or 128, then 129, and the sign makes it -129. Leading sign
// bytes do no harm. Returns null for an empty body and when OpenSSL fails, so callers must test
// the result.
BigNumPtr convertByteSliceToSignedBigInt(std::span<const std::uint8_t> aby) {
  if (aby.empty()) return nullptr;
  if (aby[0] < 0x80) return BigNumPtr(BN_bin2bn(aby.data(), static_cast<int>(aby.size()), nullptr));
  std::vector<std::uint8_t> abyInv(aby.begin(), aby.end());
  for (std::uint8_t& b : abyInv) b = static_cast<std::uint8_t>(~b);
  BigNumPtr pn(BN_bin2bn(abyInv.data(), static_cast<int>(abyInv.size()), nullptr));
  if (!pn || !BN_add_word(pn.get(), 1)) return nullptr;
  BN_set_negative(pn.get(), 1);
  return pn;
}

std::string formatBigIntWithScale(const BIGNUM* pn, int nScale) {
  std::string s;
  char* pc = BN_bn2dec(pn);
  // OpenSSL could not allocate the digits; the empty string is the sign of that, as a real number
  // has at least one digit.
  if (pc == nullptr) return s;
  std::string_view sDec(pc);
  bool bNegative = !sDec.empty() && sDec[0] == '-';
  if (bNegative) sDec.remove_prefix(1);
  appendScaledDigits(s, bNegative, sDec, nScale);
  // Freed after the digits have been copied, since sDec looks into this buffer. Memory from
  // BN_bn2dec() has to go back through OPENSSL_free().
  OPENSSL_free(pc);
  return s;
}

std::vector<std::uint8_t> adjustDecimalLength(std::span<const std::uint8_t> abyBody,
                                              std::uint8_t uPrecision, std::uint8_t uScale) {
  // The scale may exceed the precision, and the larger one sets the width: precision 3 with scale
  // 5 takes 4 bytes. signExtend() does not cut, so a body that is already wider keeps its length.
  return signExtend(abyBody, decimalWidth(std::max(uPrecision, uScale)));
}

// ---- Decimal text ----------------------------------------------------------------------------

platform::Result<ParsedDecimal> parseDecimal(std::string_view s, bool bPowerOfTwoWidths) {
  auto fail = [&](const char* pcPrefix) {
    return formatError({}, std::string(pcPrefix) + std::string(s));
  };
  std::size_t nPeriod = s.find('.');
  if (nPeriod != std::string_view::npos && s.find('.', nPeriod + 1) != std::string_view::npos) {
    return fail("Value must contain one decimal point at most: ");
  }
  std::string_view sInt = nPeriod == std::string_view::npos ? s : s.substr(0, nPeriod);
  std::string_view sFrac = nPeriod == std::string_view::npos ? std::string_view() : s.substr(nPeriod + 1);
  // Keeps the scale within one byte, the size in which a decimal value stores it.
  if (sFrac.size() > 255) return fail("Invalid decimal value ");
  std::int32_t nScale = static_cast<std::int32_t>(sFrac.size());

  std::string sDigits;
  sDigits.reserve(sInt.size() + sFrac.size());
  // Without the period the digits form one integer, and the scale alone remembers where the period
  // stood: "1.50" is "150" with scale 2.
  sDigits.append(sInt).append(sFrac);
  std::size_t nSign = (!sDigits.empty() && (sDigits[0] == '-' || sDigits[0] == '+')) ? 1 : 0;

  if (!bPowerOfTwoWidths) {
    // Trailing zeros become a lower scale. The last digit always stays, so a minus or plus sign
    // with zeros only still reads as zero.
    while (sDigits.size() > nSign + 1 && sDigits.back() == '0') {
      sDigits.pop_back();
      --nScale;
    }
    // Zero is zero at any scale: a long run of zeros must not fail the scale's range.
    if (sDigits.size() == nSign + 1 && sDigits.back() == '0') nScale = 0;
    // A long run of trailing zeros can push the scale far below zero, and a NUMBER body has 16
    // bits for it.
    if (nScale < std::numeric_limits<std::int16_t>::min()) return fail("Invalid decimal value ");
  } else {
    std::size_t nCount = sDigits.size() - ((!sDigits.empty() && sDigits[0] == '-') ? 1 : 0);
    if (nCount > 38) return fail("Decimal value is too large: ");
  }

  // Refuses the empty text, a lone sign and a lone period. The code below depends on it, as it
  // reads sDigits[0] and expects at least one digit.
  if (sDigits.size() <= nSign) return fail("Invalid decimal value ");
  for (std::size_t i = nSign; i < sDigits.size(); ++i) {
    if (!isDigit(sDigits[i])) return fail("Invalid decimal value ");
  }
  bool bNegative = sDigits[0] == '-';
  std::string_view sMag = std::string_view(sDigits).substr(nSign);

  ParsedDecimal result;
  result.nScale = nScale;
  std::size_t nDigitCount;  // digits of the absolute value
  {
    // Leading zeros do not count toward the size, and a number made of zeros counts as one digit.
    // For "0.05" the digits are "005" and the count is 1.
    std::size_t nFirst = sMag.find_first_not_of('0');
    nDigitCount = nFirst == std::string_view::npos ? 1 : sMag.size() - nFirst;
  }
#ifdef KV_HAVE_INT128
  // The largest number of 38 digits is below 2 to the power 127, so the magnitude and its negation
  // both fit a signed 128-bit value.
  if (nDigitCount <= 38) {
    u128 uMag = 0;
    for (char c : sMag) uMag = uMag * 10 + static_cast<unsigned>(c - '0');
    u128 u = bNegative ? u128{0} - uMag : uMag;
    result.abyBody.resize(16);
    // Stores the lowest byte last, which gives the byte order the rest of the code expects, and
    // then drops the sign bytes that are not needed.
    for (int i = 15; i >= 0; --i) {
      result.abyBody[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(u);
      u >>= 8;
    }
    trimTwosComplement(result.abyBody);
  } else
#endif
  {
    std::string sDec(sMag);
    if (bNegative) sDec.insert(sDec.begin(), '-');
    // BN_dec2bn() allocates the number when it is given a null pointer. It is handed to pn right
    // away, so that it is freed on every way out.
    BIGNUM* pRaw = nullptr;
    if (BN_dec2bn(&pRaw, sDec.c_str()) == 0) return fail("Invalid decimal value ");
    BigNumPtr pn(pRaw);
    result.abyBody = convertBigIntToByteSlice(pn.get());
  }
  if (bPowerOfTwoWidths) {
    // The scale takes part because all its digits must fit: "0.0005" has one significant digit but
    // scale 4, so it gets 2 bytes. The scale cannot be negative in this mode, which makes the cast
    // to unsigned valid.
    std::size_t nWidth = decimalWidth(std::max<std::uint64_t>(nDigitCount, static_cast<std::uint64_t>(nScale)));
    result.abyBody = signExtend(result.abyBody, nWidth);
  }
  return result;
}

// ---- Constructors ----------------------------------------------------------------------------

KelvorinValue ParseKelvorinValueDecimal(std::string_view s) {
  auto parsed = parseDecimal(s, true);
  if (!parsed) return KelvorinValue::failed(parsed.err());
  KelvorinValue v = KelvorinValue::present(DT_DECIMAL, ValueBody(std::move(parsed->abyBody)));
  v.m_uScale = static_cast<std::uint8_t>(parsed->nScale);
  return v;
}

KelvorinValue ParseKelvorinValueNumber(std::string_view s) {
  auto parsed = parseDecimal(s, false);
  if (!parsed) return KelvorinValue::failed(parsed.err());
  const std::vector<std::uint8_t>& abyInt = parsed->abyBody;
  // Zero is stored as an empty NUMBER body, without scale bytes, and formatValueText() writes "0"
  // for it. Looking for the single byte 00 is enough, because the parsed body is minimal in this
  // mode.
  if (abyInt.size() == 1 && abyInt[0] == 0x00) return KelvorinValue::present(DT_NUMBER, ValueBody());
  std::vector<std::uint8_t> aby(2 + abyInt.size());
  // The scale is stored as a signed 16-bit number ahead of the digits; parseDecimal() has already
  // kept it within that range.
  putShort(aby.data(), static_cast<std::uint16_t>(static_cast<std::int16_t>(parsed->nScale)));
  std::copy(abyInt.begin(), abyInt.end(), aby.begin() + 2);
  return KelvorinValue::present(DT_NUMBER, ValueBody(std::move(aby)));
}

KelvorinValue ParseKelvorinValueFloat(std::string_view s) {
  auto d = parseFloatText(s);
  if (!d) return KelvorinValue::failed(d.err());
  std::uint64_t u;
  // The double is stored as its bit pattern, high half first, and read back through getLong().
  // memcpy() is the defined way to reach the bits.
  std::memcpy(&u, &d.value(), sizeof u);
  std::uint8_t aby[8];
  putInt(aby, static_cast<std::uint32_t>(u >> 32));
  putInt(aby + 4, static_cast<std::uint32_t>(u));
  return KelvorinValue::present(DT_FLOAT, ValueBody(std::span<const std::uint8_t>(aby)));
}

KelvorinValue ParseKelvorinValueDateInteger(std::string_view s) {
  auto body = parseIntegerDate(s);
  if (!body) return KelvorinValue::failed(body.err());
  return KelvorinValue::present(DT_DATE_INTEGER, ValueBody(std::move(body.value())));
}

KelvorinValue ParseKelvorinValuePeriodDate(std::string_view s) {
  // Passes 0 as the scale code, since dates have no fraction whose digits could be counted.
  return parsePeriod(s, DT_PERIOD_DATE, parseIntegerDate, 0);
}
KelvorinValue ParseKelvorinValuePeriodTime(std::string_view s) {
  return parsePeriod(s, DT_PERIOD_TIME, parseBinaryTime, DT_TIME);
}
KelvorinValue ParseKelvorinValuePeriodTimeWithTimeZone(std::string_view s) {
  return parsePeriod(s, DT_PERIOD_TIME_WITH_TIME_ZONE, parseBinaryTimeWithTimeZone,
                     DT_TIME_WITH_TIME_ZONE);
}
KelvorinValue ParseKelvorinValuePeriodTimestamp(std::string_view s) {
  return parsePeriod(s, DT_PERIOD_TIMESTAMP, parseBinaryTimestamp, DT_TIMESTAMP);
}
KelvorinValue ParseKelvorinValuePeriodTimestampWithTimeZone(std::string_view s) {
  return parsePeriod(s, DT_PERIOD_TIMESTAMP_WITH_TIME_ZONE, parseBinaryTimestampWithTimeZone,
                     DT_TIMESTAMP_WITH_TIME_ZONE);
}

// ---- Date and time parsers -------------------------------------------------------------------

platform::Result<std::vector<std::uint8_t>> parseIntegerDate(std::string_view s) {
  Date d;
  if (Error err = parseDateText(s, d)) {
    return formatError(err, "Invalid date value " + std::string(s));
  }
  std::vector<std::uint8_t> aby(4);
  // 2024-03-15 becomes 20240315 - 19000000 = 1240315. Dates before 1900 give a negative number,
  // whose two's complement pattern survives the cast.
  putInt(aby.data(), static_cast<std::uint32_t>(d.nYear * 10000 + d.nMonth * 100 + d.nDay - 19000000));
  return aby;
}

platform::Result<std::vector<std::uint8_t>> parseBinaryTime(std::string_view s) {
  Time t;
  if (Error err = parseTimeText(s, s, t)) {
    return formatError(err, "Invalid time value " + std::string(s));
  }
  std::vector<std::uint8_t> aby(6);
  putBinaryTime(aby.data(), t);
  return aby;
}

platform::Result<std::vector<std::uint8_t>> parseBinaryTimestamp(std::string_view s) {
  Date d;
  Time t;
  Error err = parseDateAt(s, s, d);
  // Has to come before the time is read, as substr(11) throws when the text is shorter than that.
  // Exactly one space is accepted between date and time.
  if (!err && (s.size() < 11 || s[10] != ' ')) {
    err = timeParseError(s, "cannot parse as YYYY-MM-DD HH:MM:SS");
  }
  if (!err) err = parseTimeText(s, s.substr(11), t);
  if (err) return formatError(err, "Invalid timestamp value " + std::string(s));
  std::vector<std::uint8_t> aby(10);
  putBinaryTime(aby.data(), t);  // bytes 0-3; 4-5 are overwritten below
  putShort(aby.data() + 4, static_cast<std::uint16_t>(d.nYear));
  aby[6] = static_cast<std::uint8_t>(d.nMonth);
  aby[7] = static_cast<std::uint8_t>(d.nDay);
  // Hour and minute are stored again here, because the year has taken the two bytes in which
  // putBinaryTime() left them.
  aby[8] = static_cast<std::uint8_t>(t.nHour);
  aby[9] = static_cast<std::uint8_t>(t.nMinute);
  return aby;
}

platform::Result<ParsedTimeZone> parseBinaryTimeZone(std::string_view s) {
  std::size_t n = s.size();
  // The zone is recognised from the end of the text, so the part before it may be a time or a
  // timestamp with any number of fraction digits. The length test comes first and keeps the
  // indexes below from wrapping.
  if (n < 6 || (s[n - 6] != '+' && s[n - 6] != '-') || s[n - 3] != ':') {
    return formatError({}, "Missing time zone " + std::string(s));
  }
  ParsedTimeZone zone;
  auto uHour = parse10Uint8(s.substr(n - 5, 2));
  if (!uHour) return formatError(uHour.err(), "Invalid time zone hour " + std::string(s));
  auto uMinute = parse10Uint8(s.substr(n - 2, 2));
  if (!uMinute) return formatError(uMinute.err(), "Invalid time zone minute " + std::string(s));
  // A view into the caller's text, without the zone, so it must not outlive s.
  zone.sRest = s.substr(0, n - 6);
  // "10:00:00+05:30" leaves "10:00:00" in sRest and gives the zone bytes 21 and 30; zoneHours()
  // reads the offset of 16 back as a plus sign.
  zone.abyZone[0] = static_cast<std::uint8_t>(s[n - 6] == '+' ? *uHour + 16 : *uHour);
  zone.abyZone[1] = *uMinute;
  return zone;
}

namespace {

// A time or timestamp body followed by its two zone bytes.
platform::Result<std::vector<std::uint8_t>> parseWithTimeZone(std::string_view s,
                                                              PieceParser pfnParse) {
  auto zone = parseBinaryTimeZone(s);
  if (!zone) return zone.err();
  // Only the text before the zone goes to the piece parser, which would refuse the zone as extra
  // text. Its 6 or 10 bytes plus two for the zone make the 8 and 12 byte halves of the period
  // types.
  auto body = pfnParse(zone->sRest);
  if (!body) return body.err();
  body->push_back(zone->abyZone[0]);
  body->push_back(zone->abyZone[1]);
  return body;
}

}  // namespace

platform::Result<std::vector<std::uint8_t>> parseBinaryTimeWithTimeZone(std::string_view s) {
  return parseWithTimeZone(s, parseBinaryTime);
}

platform::Result<std::vector<std::uint8_t>> parseBinaryTimestampWithTimeZone(std::string_view s) {
  return parseWithTimeZone(s, parseBinaryTimestamp);
}

// ---- Float text ------------------------------------------------------------------------------

namespace {

// Without a precision to_chars() writes the fewest digits that read back as the same double, with
// an exponent of two digits or more: 1.5 is "1.5e+00". The values without digits get fixed words
// instead.
template <class Out>
void appendFloatExponentTo(Out& s, double d) {
  if (std::isnan(d)) {
    s.append("NaN");
    return;
  }
  if (std::isinf(d)) {
    s.append(d > 0 ? "+Inf" : "-Inf");
    return;
  }
  char ac[40];
  auto r = std::to_chars(ac, ac + sizeof ac, d, std::chars_format::scientific);
  s.append(charsOf(ac, r.ptr));
}

// Writes plain notation for decimal exponents from -4 to 5 and scientific notation otherwise, so
// 100000 stays plain and 1000000 is "1e+06". It formats the number once in scientific form and
// then moves the period, which keeps the shortest exact digits in both forms.
template <class Out>
void appendFloatTextTo(Out& s, double d) {
  if (std::isnan(d) || std::isinf(d)) {
    appendFloatExponentTo(s, d);
    return;
  }
  char ac[40];
  auto r = std::to_chars(ac, ac + sizeof ac, d, std::chars_format::scientific);
  std::string_view sSci(ac, static_cast<std::size_t>(r.ptr - ac));
  std::size_t nE = sSci.find('e');
  int nExp = 0;
  // from_chars() reads a minus sign but not a plus, so a plus is stepped over.
  std::from_chars(sSci.data() + nE + (sSci[nE + 1] == '+' ? 2 : 1), sSci.data() + sSci.size(), nExp);
  if (nExp < -4 || nExp >= 6) {
    s.append(sSci);
    return;
  }
  std::string_view sMant = sSci.substr(0, nE);
  if (!sMant.empty() && sMant[0] == '-') {
    s.push_back('-');
    sMant.remove_prefix(1);
  }
  char acDigits[24];
  std::size_t nDigits = 0;
  for (char c : sMant) {
    if (c != '.') acDigits[nDigits++] = c;
  }
  std::string_view sDigits(acDigits, nDigits);
  // The three ways to place the period: 1.2e-04 puts three zeros after "0." and gives 0.00012;
  // 1.2e+02 has fewer digits than places and gets a zero behind, 120; 1.2345e+03 is split after
  // nExp + 1 = 4 digits, 1234.5.
  if (nExp < 0) {
    s.append("0.");
    s.append(static_cast<std::size_t>(-nExp - 1), '0');
    s.append(sDigits);
  } else if (nDigits <= static_cast<std::size_t>(nExp) + 1) {
    s.append(sDigits);
    s.append(static_cast<std::size_t>(nExp) + 1 - nDigits, '0');
  } else {
    s.append(sDigits.substr(0, static_cast<std::size_t>(nExp) + 1));
    s.push_back('.');
    s.append(sDigits.substr(static_cast<std::size_t>(nExp) + 1));
  }
}

// Declared ahead of its body because KelvorinValue::appendText() below calls it.
template <class Out>
Error formatValueText(const KelvorinValue& v, Out& s);

}  // namespace

void appendFloatExponentText(std::string& s, double d) { appendFloatExponentTo(s, d); }
void appendFloatText(std::string& s, double d) { appendFloatTextTo(s, d); }

// ---- Text form -------------------------------------------------------------------------------

Error KelvorinValue::appendText(std::string& s) const { return formatValueText(*this, s); }

namespace {

// The one place that turns a body into text. The output type decides whether the text goes to a
// string or into the fixed storage of a host value. An error is returned for a body too short for
// its type or a big integer that cannot be read; a text too long for a FixedText is not an error
// here, and the caller has to ask overflowed().
template <class Out>
Error formatValueText(const KelvorinValue& v, Out& s) {
  if (!v.m_bPresent) {
    s.append("NULL");
    return {};
  }
  // Must stay ahead of the switch, whose cases read p at fixed offsets without looking at the
  // length.
  if (isMalformed(v)) return malformedBody(v);
  const std::uint8_t* p = v.m_abyValue.data();
  switch (v.m_uCookedDataType) {
    case DT_CLOB:
    case DT_VARCHAR:
    case DT_CHAR:
    case DT_LONG_VARCHAR:
    case DT_DATE_ANSI:
    case DT_XML:
    case DT_JSON:
      s.append(v.m_abyValue.text());
      return {};
    case DT_FLOAT: {
      std::uint64_t u = getLong(p);
      double d;
      std::memcpy(&d, &u, sizeof d);
      appendFloatTextTo(s, d);
      return {};
    }
    case DT_DECIMAL:
      return appendScaledBody(s, v.m_abyValue.span(), v.m_uScale);
    case DT_INTEGER:
      appendInt(s, readI32(p));
      return {};
    case DT_SMALLINT:
      appendInt(s, readI16(p));
      return {};
    case DT_BIGINT:
      appendInt(s, static_cast<std::int64_t>(getLong(p)));
      return {};
    case DT_BYTEINT:
      appendInt(s, static_cast<std::int8_t>(p[0]));
      return {};
    case DT_NUMBER:
      if (v.m_abyValue.empty()) {
        s.push_back('0');
        return {};
      }
      // The first two bytes are the signed scale and the rest is the number. The test above
      // guarantees at least one byte after the scale.
      return appendScaledBody(s, v.m_abyValue.span().subspan(2), readI16(p));
    case DT_DATE_INTEGER:
      appendDateInteger(s, readI32(p));
      return {};
    case DT_PERIOD_DATE:
      appendDateInteger(s, readI32(p));
      s.push_back(',');
      appendDateInteger(s, readI32(p + 4));
      return {};
    case DT_PERIOD_TIME:
      // The scale decides only whether a fraction is shown, and then it has six digits. Both
      // halves follow the one stored scale, so a half without a fraction is written with ".000000"
      // when the other had one.
      appendTime(s, readBinaryTime(p), v.m_uScale != 0);
      s.push_back(',');
      appendTime(s, readBinaryTime(p + 6), v.m_uScale != 0);
      return {};
    case DT_PERIOD_TIME_WITH_TIME_ZONE:
      appendTime(s, readBinaryTime(p), v.m_uScale != 0);
      appendZone(s, p + 6);
      s.push_back(',');
      appendTime(s, readBinaryTime(p + 8), v.m_uScale != 0);
      appendZone(s, p + 14);
      return {};
    case DT_PERIOD_TIMESTAMP:
      appendTimestamp(s, p, v.m_uScale != 0);
      s.push_back(',');
      appendTimestamp(s, p + 10, v.m_uScale != 0);
      return {};
    case DT_PERIOD_TIMESTAMP_WITH_TIME_ZONE:
      appendTimestamp(s, p, v.m_uScale != 0);
      appendZone(s, p + 10);
      s.push_back(',');
      appendTimestamp(s, p + 12, v.m_uScale != 0);
      appendZone(s, p + 22);
      return {};
    default:
      // AsNemTypeInto() makes the same test to decide that such a body can be handed out as text;
      // the two have to stay in step, or the text form and the host form would differ. Other codes
      // are shown as hexadecimal digits.
      if (isTimeOrIntervalText(v.m_uCookedDataType) && (v.m_uCookedDataType & 3) == 0) {
        s.append(v.m_abyValue.text());
      } else {
        appendHexBytes(s, v.m_abyValue.span());
      }
      return {};
  }
}

}  // namespace

platform::Result<std::string> KelvorinValue::text() const {
  std::string s;
  if (Error err = appendText(s)) return err;
  return s;
}

// For messages and logs, where no error can be returned: a body that cannot be formatted is shown
// as its type name and raw bytes. text() is the form that reports the error.
std::string KelvorinValue::String() const {
  std::string s;
  if (appendText(s)) {
    s = "<malformed ";
    s.append(dataTypeInfo(m_uCookedDataType).sName);
    s.append(" body ");
    appendHexBytes(s, m_abyValue.span());
    s.push_back('>');
  }
  return s;
}

// ---- Host form -------------------------------------------------------------------------------

platform::Result<NemValue> KelvorinValue::AsNemType() const {
  platform::Result<NemValue> result = NemValue();
  if (Error err = AsNemTypeInto(result.value())) return err;
  return result;
}

// Fills out in place, so one host value can be used again for many rows. Numbers are copied, while
// bytes and plain text are handed out as views of this value's body. A short body lies inside this
// object itself, so such a view ends when the object is moved, changed or destroyed. On an error,
// out is left as Null.
Error KelvorinValue::AsNemTypeInto(NemValue& out) const {
  out.m_kind = NemValue::Kind::Null;
  out.m_storage = NemValue::Storage::View;
  if (!m_bPresent) return {};
  const std::uint8_t* p = m_abyValue.data();
  const std::size_t n = m_abyValue.size();
  // Each plain case checks the body length it reads; the formatted ones check in the default.
  auto view = [&](NemValue::Kind kind) {
    out.m_kind = kind;
    out.m_pView = reinterpret_cast<const char*>(p);
    out.m_nView = n;
    return Error();
  };
  auto integer = [&](NemValue::Kind kind, std::int64_t nValue) {
    out.m_kind = kind;
    out.m_nInt = nValue;
    return Error();
  };
  // Comes before the switch, so a code that is delivered as bytes stays raw even if the formatter
  // knows a text for it. No length check is needed, as the bytes are not interpreted.
  if (deliversBytes(m_uCookedDataType)) return view(NemValue::Kind::Bytes);
  switch (m_uCookedDataType) {
    case DT_FLOAT: {
      if (n < 8) return malformedBody(*this);
      std::uint64_t u = getLong(p);
      out.m_kind = NemValue::Kind::Float64;
      std::memcpy(&out.m_dFloat, &u, sizeof u);
      return {};
    }
    case DT_INTEGER:
      if (n < 4) return malformedBody(*this);
      return integer(NemValue::Kind::Int32, readI32(p));
    case DT_SMALLINT:
      if (n < 2) return malformedBody(*this);
      return integer(NemValue::Kind::Int16, readI16(p));
    case DT_BIGINT:
      if (n < 8) return malformedBody(*this);
      return integer(NemValue::Kind::Int64, static_cast<std::int64_t>(getLong(p)));
    case DT_BYTEINT:
      if (n < 1) return malformedBody(*this);
      return integer(NemValue::Kind::Int8, static_cast<std::int8_t>(p[0]));
    case DT_CLOB:
    case DT_VARCHAR:
    case DT_CHAR:
    case DT_LONG_VARCHAR:
    case DT_DATE_ANSI:
    case DT_XML:
    case DT_JSON:
      return view(NemValue::Kind::Text);
    default: {
      if (isTimeOrIntervalText(m_uCookedDataType) && (m_uCookedDataType & 3) == 0) {
        return view(NemValue::Kind::Text);
      }
      if (isMalformed(*this)) return malformedBody(*this);
      // The two formatted types of most rows go straight to their writers.
      if (m_uCookedDataType == DT_DECIMAL && out.setDecimalText(m_abyValue.span(), m_uScale)) {
        return {};
      }
      if (m_uCookedDataType == DT_DATE_INTEGER && out.setDateIntegerText(m_abyValue.span())) {
        return {};
      }
      // Formatted into the host value itself; only a text too long for it goes to the heap.
      FixedText text(reinterpret_cast<char*>(out.m_abyInline), sizeof out.m_abyInline);
      if (Error err = formatValueText(*this, text)) {
        return err;
      }
      out.m_kind = NemValue::Kind::Text;
      if (!text.overflowed()) {
        out.m_storage = NemValue::Storage::Inline;
        out.m_nView = text.view().size();
        return {};
      }
      // The overflowed text is incomplete and is thrown away; the value is formatted a second time
      // into a string that can grow.
      std::string s;
      if (Error err = appendText(s)) {
        // The kind was already set to Text above, so it has to be taken back before the error is
        // returned.
        out.m_kind = NemValue::Kind::Null;
        return err;
      }
      out.m_storage = NemValue::Storage::Owned;
      out.m_sOwned = std::move(s);
      return {};
    }
  }
}

// ---- Reshaping -------------------------------------------------------------------------------

void KelvorinValue::adjustDecimalScale(std::uint8_t uPrecision, std::uint8_t uScale) {
  if (!m_bPresent) return;
  std::uint8_t uOwnScale = Scale();
  if (uScale < uOwnScale) return;  // only ever rescaled upwards; a lower scale would lose digits
  BigNumPtr pn = convertByteSliceToSignedBigInt(m_abyValue.span());
  if (!pn) {
    m_err = malformedBody(*this);
    return;
  }
  for (unsigned i = uOwnScale; i < uScale; ++i) BN_mul_word(pn.get(), 10);
  // Checked after the multiplication, because the added zeros count as digits: a number of 37
  // digits can be raised by one place but not by two.
  if (bigIntDigitCount(pn.get()) > 38) {
    std::string sMessage = "Desired scale ";
    appendInt(sMessage, uScale);
    sMessage.append(" is too large for decimal value ");
    sMessage.append(String());
    m_err = formatError({}, std::move(sMessage));
    return;
  }
  m_abyValue = ValueBody(adjustDecimalLength(convertBigIntToByteSlice(pn.get()), uPrecision, uScale));
  // Body and scale must change together; one without the other would shift the decimal point.
  m_uScale = uScale;
}

// Returns an adjusted copy and leaves this value alone; the copy shares a long body until it is
// given a new one. A NULL changes just its stored byte count. Types that none of the branches name
// come back unchanged.
KelvorinValue KelvorinValue::adjustByteLength(std::uint64_t uByteCount, std::uint8_t uPrecision) const {
  KelvorinValue v = *this;
  if (!m_bPresent) {
    v.m_uByteCount = uByteCount;
    return v;
  }
  std::uint16_t uCode = m_uCookedDataType;
  if (uCode == DT_CHAR || isTimeOrIntervalText(uCode)) {
    // 0x20 is the ASCII space, the fill for values kept as text; binary values below are filled
    // with zero bytes.
    v.m_abyValue = ValueBody(fixedWidthBytes(m_abyValue.text(), static_cast<std::size_t>(uByteCount), 0x20));
  } else if (uCode == DT_DECIMAL) {
    // uByteCount plays no part for decimals: the width follows from the precision and the value's
    // own scale. An empty body is left alone, as widening it would turn it into a zero.
    if (!m_abyValue.empty()) {
      v.m_abyValue = ValueBody(adjustDecimalLength(m_abyValue.span(), uPrecision, m_uScale));
    }
  } else if (uCode == DT_BYTE) {
    // Binary values are only lengthened; one that already has uByteCount bytes or more is returned
    // as it is.
    if (m_abyValue.size() < uByteCount) {
      v.m_abyValue = ValueBody(padByteSlice(m_abyValue.span(), static_cast<std::size_t>(uByteCount), 0x00));
    }
  }
  return v;
}

}  // namespace kelvorinsql
