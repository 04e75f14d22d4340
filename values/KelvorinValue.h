// The wire value of one field of a data record (a bound parameter on its way to the server, or a
// result column on its way to the application), the constructors that turn text into wire
// bodies, and the value's text form and plain host form.
#pragma once

#include <openssl/bn.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/ByteSliceUtil.h"
#include "values/DataType.h"
#include "platform/Error.h"
#include "platform/SqlValue.h"

namespace kelvorinsql {

using platform::Error;

// The body of a value: immutable bytes that copies share. Bodies up to INLINE_CAPACITY bytes
// (every fixed-width type, PERIOD(TIMESTAMP WITH TIME ZONE) included) live inside the object, so
// making and copying them never touches the heap. Longer bodies are either owned (one shared
// allocation) or a view into a buffer kept alive by an owner that the body holds a reference to,
// such as the response message a row was decoded from. The object is 32 bytes, so a whole value
// fits the inline slot of the SQL access layer's value.
class ValueBody {
 public:
  static constexpr std::size_t INLINE_CAPACITY = 24;

  ValueBody() noexcept : m_abyInline{} {}
  // A copy of the bytes.
  explicit ValueBody(std::span<const std::uint8_t> aby) : m_abyInline{} {
    assign(aby.data(), aby.size());
  }
  explicit ValueBody(std::string_view s) : m_abyInline{} {
    assign(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  }
  // Takes the bytes over (a short body is still stored inline).
  explicit ValueBody(std::vector<std::uint8_t>&& aby);
  // Shares bytes that pOwner keeps alive; nothing is copied (short bodies are copied inline).
  static ValueBody shared(std::span<const std::uint8_t> aby, std::shared_ptr<const void> pOwner);

  ValueBody(const ValueBody& other) noexcept;
  ValueBody(ValueBody&& other) noexcept;
  ValueBody& operator=(const ValueBody& other) noexcept;
  ValueBody& operator=(ValueBody&& other) noexcept;
  ~ValueBody() { reset(); }

  // Refers to bytes that pOwner keeps alive, as shared() does, but in place: a short body is
  // copied into this one, and consecutive long bodies of one owner cost no reference counting.
  // This is the row decoder's path: its two common cases are kept inline, the transitions
  // between an inline and an external body are not.
  // nReadable: how many bytes from p may be read (at least n); with a whole inline capacity
  // readable, a short body is copied as one fixed-size block whatever its length.
  void assignShared(const std::uint8_t* p, std::size_t n, const std::shared_ptr<const void>& pOwner,
                    std::size_t nReadable = 0) {
    // A short body copied into an inline one, or a long one that moves along the buffer its
    // predecessor also referred to.
    if (n <= INLINE_CAPACITY) {
      if (isInline()) {
        if (nReadable >= INLINE_CAPACITY) {
          std::memcpy(m_abyInline, p, INLINE_CAPACITY);
        } else {
          copyBytes(m_abyInline, p, n);
        }
        m_nSize = n;
        return;
      }
    } else if (!isInline() && pOwner && m_ext.pOwner == pOwner) {
      m_ext.pData = p;
      m_nSize = n;
      return;
    }
    assignSharedOther(p, n, pOwner);
  }

  const std::uint8_t* data() const noexcept { return isInline() ? m_abyInline : m_ext.pData; }
  std::size_t size() const noexcept { return m_nSize; }
  bool empty() const noexcept { return m_nSize == 0; }
  std::uint8_t operator[](std::size_t i) const noexcept { return data()[i]; }
  std::span<const std::uint8_t> span() const noexcept { return {data(), m_nSize}; }
  std::string_view text() const noexcept {
    return {reinterpret_cast<const char*>(data()), m_nSize};
  }
  std::vector<std::uint8_t> toVector() const { return {data(), data() + m_nSize}; }
  bool operator==(const ValueBody& other) const noexcept {
    return m_nSize == other.m_nSize &&
           (m_nSize == 0 || std::memcmp(data(), other.data(), m_nSize) == 0);
  }

 private:
  struct External {
    const std::uint8_t* pData;
    std::shared_ptr<const void> pOwner;
  };
  // A body is inline exactly when it is short enough.
  bool isInline() const noexcept { return m_nSize <= INLINE_CAPACITY; }
  void assign(const std::uint8_t* p, std::size_t n);
  void assignSharedOther(const std::uint8_t* p, std::size_t n,
                         const std::shared_ptr<const void>& pOwner);
  void reset() noexcept;

  union {
    std::uint8_t m_abyInline[INLINE_CAPACITY];
    External m_ext;
  };
  std::size_t m_nSize = 0;
};

// The host form's text of a DECIMAL body with its scale, or of an integer DATE body, written at
// pc (room for NemValue::INLINE_TEXT_CAPACITY bytes) for the bodies the common writers take:
// their lengths, the same texts as NemValue's setters make; 0 for any other body, whose text
// (or refusal) the setters give.
std::size_t writeShortDecimalText(char* pc, std::span<const std::uint8_t> aby, int nScale) noexcept;
std::size_t writeShortDateIntegerText(char* pc, std::span<const std::uint8_t> aby) noexcept;

// The plain host form of a value (AsNemType): nothing for NULL, a byte array, a 64-bit float, a
// signed 8-, 16-, 32- or 64-bit integer, or a text. Byte arrays and texts that are a value's body
// unchanged are views into that body, valid while the value lives. Formatted texts (decimals,
// dates, periods and the like) are held here, inline up to INLINE_TEXT_CAPACITY bytes, so
// making the host form of a value takes no heap allocation except for very long numbers.
class NemValue {
 public:
  enum class Kind : std::uint8_t { Null, Bytes, Float64, Int8, Int16, Int32, Int64, Text };
  static constexpr std::size_t INLINE_TEXT_CAPACITY = 80;

  NemValue() noexcept = default;
  static NemValue null() noexcept { return NemValue(); }
  static NemValue bytes(std::span<const std::uint8_t> aby) noexcept;
  static NemValue float64(double d) noexcept;
  static NemValue int8(std::int8_t n) noexcept { return integer(Kind::Int8, n); }
  static NemValue int16(std::int16_t n) noexcept { return integer(Kind::Int16, n); }
  static NemValue int32(std::int32_t n) noexcept { return integer(Kind::Int32, n); }
  static NemValue int64(std::int64_t n) noexcept { return integer(Kind::Int64, n); }
  static NemValue textView(std::string_view s) noexcept;  // the caller keeps s alive
  static NemValue text(std::string s) noexcept;           // owned

  // In-place setters for a host value reused from row to row (an owned text keeps its storage).
  void setNull() noexcept {
    m_kind = Kind::Null;
    m_storage = Storage::View;
  }
  void setView(Kind kind, const std::uint8_t* p, std::size_t n) noexcept {  // Bytes or Text
    m_kind = kind;
    m_storage = Storage::View;
    m_pView = reinterpret_cast<const char*>(p);
    m_nView = n;
  }
  void setInteger(Kind kind, std::int64_t n) noexcept {
    m_kind = kind;
    m_storage = Storage::View;
    m_nInt = n;
  }
  void setFloat64(double d) noexcept {
    m_kind = Kind::Float64;
    m_storage = Storage::View;
    m_dFloat = d;
  }

  // The host texts of a DECIMAL body (up to 16 bytes) with its scale and of an integer DATE
  // body, written into this value as AsNemType would; false, leaving the value null, when the
  // body is empty, too short or too long for this path.
  bool setDecimalText(std::span<const std::uint8_t> aby, int nScale) noexcept;
  bool setDateIntegerText(std::span<const std::uint8_t> aby) noexcept;

  Kind kind() const noexcept { return m_kind; }
  bool isNull() const noexcept { return m_kind == Kind::Null; }
  bool isInteger() const noexcept {
    return m_kind == Kind::Int8 || m_kind == Kind::Int16 || m_kind == Kind::Int32 ||
           m_kind == Kind::Int64;
  }
  std::int64_t asInt64() const noexcept { return m_nInt; }  // any integer kind
  double asFloat64() const noexcept { return m_dFloat; }
  std::span<const std::uint8_t> asBytes() const noexcept {
    return {reinterpret_cast<const std::uint8_t*>(m_pView), m_nView};
  }
  std::string_view asText() const noexcept {
    switch (m_storage) {
      case Storage::Inline:
        return {reinterpret_cast<const char*>(m_abyInline), m_nView};
      case Storage::Owned:
        return m_sOwned;
      default:
        return {m_pView, m_nView};
    }
  }

 private:
  friend struct KelvorinValue;
  enum class Storage : std::uint8_t { View, Inline, Owned };
  static NemValue integer(Kind kind, std::int64_t n) noexcept;

  Kind m_kind = Kind::Null;
  Storage m_storage = Storage::View;
  union {
    std::int64_t m_nInt = 0;
    double m_dFloat;
  };
  const char* m_pView = nullptr;
  std::size_t m_nView = 0;  // also the length of an inline text
  std::string m_sOwned;
  unsigned char m_abyInline[INLINE_TEXT_CAPACITY];  // unsigned: copied while unset
};

// The host form as a value of the SQL access layer (texts and byte arrays are copied).
platform::sql::Value toSqlValue(const NemValue& v);

// One wire value. Passed and stored by value; copies share the body.
struct KelvorinValue {
  // The name the SQL access layer shows for a value of this type.
  static constexpr std::string_view kSqlTypeName = "KelvorinValue";

  Error m_err;                           // a conversion failure carried by the value
  bool m_bPresent = false;               // false for an SQL NULL
  std::uint16_t m_uCookedDataType = 0;   // cooked data-type code
  std::uint8_t m_uScale = 0;             // see Scale()
  std::uint64_t m_uByteCount = 0;        // declared width; what an absent value occupies
  ValueBody m_abyValue;                  // the wire body without length prefix

  // A present value of the code with the given body (scale 0, byte count 0).
  static KelvorinValue present(std::uint16_t uCode, ValueBody body) {
    KelvorinValue v;
    v.m_bPresent = true;
    v.m_uCookedDataType = uCode;
    v.m_abyValue = std::move(body);
    return v;
  }
  // A value that carries only the failure.
  static KelvorinValue failed(Error err) {
    KelvorinValue v;
    v.m_err = std::move(err);
    return v;
  }

  const Error& Err() const noexcept { return m_err; }
  // The body's length when present, the declared width when absent.
  std::uint64_t byteCount() const noexcept { return m_bPresent ? m_abyValue.size() : m_uByteCount; }
  std::uint8_t Scale() const noexcept;

  // The text form. A malformed body (shorter than its type needs) is an error.
  platform::Result<std::string> text() const;
  // Appends the text form to sOut; on an error nothing is appended.
  Error appendText(std::string& sOut) const;
  // The text form for messages and log lines ("%v"): as text(), with a malformed body shown as
  // "<malformed TYPE body HEX>".
  std::string String() const;
  // The plain host form. A malformed body is an error.
  platform::Result<NemValue> AsNemType() const;
  // The same into a host value that is reused from value to value (no temporary is made); on an
  // error `out` is left null.
  Error AsNemTypeInto(NemValue& out) const;

  // Reshaping (the body is replaced, never written into).
  // Rescales a DECIMAL upwards; a result over 38 digits leaves the value and sets m_err.
  void adjustDecimalScale(std::uint8_t uPrecision, std::uint8_t uScale);
  // Fits the value to a declared width (see the .cpp for the per-type rules).
  KelvorinValue adjustByteLength(std::uint64_t uByteCount, std::uint8_t uPrecision) const;
};

// Row decoding keeps values in the SQL access layer's 64-byte inline slot, without a heap block.
static_assert(sizeof(ValueBody) == 32);
static_assert(sizeof(KelvorinValue) <= 64);
static_assert(std::is_nothrow_move_constructible_v<KelvorinValue>);

// An absent value of the code whose declared width is the type's NULL width.
KelvorinValue newKelvorinBoundNull(std::uint16_t uCode, std::uint8_t uPrecision,
                                   std::uint64_t uDigits, std::uint8_t uScale,
                                   std::uint64_t uByteCount);

KelvorinValue ParseKelvorinValueDecimal(std::string_view s);
KelvorinValue ParseKelvorinValueNumber(std::string_view s);
KelvorinValue ParseKelvorinValueFloat(std::string_view s);
KelvorinValue ParseKelvorinValueDateInteger(std::string_view s);
KelvorinValue ParseKelvorinValuePeriodDate(std::string_view s);
KelvorinValue ParseKelvorinValuePeriodTime(std::string_view s);
KelvorinValue ParseKelvorinValuePeriodTimeWithTimeZone(std::string_view s);
KelvorinValue ParseKelvorinValuePeriodTimestamp(std::string_view s);
KelvorinValue ParseKelvorinValuePeriodTimestampWithTimeZone(std::string_view s);

// ---- Parsers behind the constructors -------------------------------------------------------

struct ParsedDecimal {
  std::int32_t nScale = 0;  // DECIMAL: 0 to 255; NUMBER: may be negative
  std::vector<std::uint8_t> abyBody;
};
// Decimal text to a scale and a two's complement body; with bPowerOfTwoWidths (DECIMAL) the body
// is widened to 1, 2, 4, 8 or 16 bytes and at most 38 digits are accepted.
platform::Result<ParsedDecimal> parseDecimal(std::string_view s, bool bPowerOfTwoWidths);

platform::Result<std::vector<std::uint8_t>> parseIntegerDate(std::string_view s);
platform::Result<std::vector<std::uint8_t>> parseBinaryTime(std::string_view s);
platform::Result<std::vector<std::uint8_t>> parseBinaryTimeWithTimeZone(std::string_view s);
platform::Result<std::vector<std::uint8_t>> parseBinaryTimestamp(std::string_view s);
platform::Result<std::vector<std::uint8_t>> parseBinaryTimestampWithTimeZone(std::string_view s);
struct ParsedTimeZone {
  std::string_view sRest;  // the text without its zone
  std::uint8_t abyZone[2] = {0, 0};
};
platform::Result<ParsedTimeZone> parseBinaryTimeZone(std::string_view s);

// ---- Arbitrary-precision integers (OpenSSL BIGNUM) ------------------------------------------

struct BigNumFree {
  void operator()(BIGNUM* p) const noexcept { BN_free(p); }
};
using BigNumPtr = std::unique_ptr<BIGNUM, BigNumFree>;

// The shortest big-endian two's complement form, at least one byte.
std::vector<std::uint8_t> convertBigIntToByteSlice(const BIGNUM* pn);
// One or more bytes read as a big-endian two's complement integer (null for no bytes).
BigNumPtr convertByteSliceToSignedBigInt(std::span<const std::uint8_t> aby);
// The decimal text of n × 10^-nScale without a zero before the period: 5, 2 -> ".05".
std::string formatBigIntWithScale(const BIGNUM* pn, int nScale);

// The DECIMAL body width for a precision: 1, 2, 4, 8 or 16 bytes.
std::size_t decimalWidth(std::uint64_t uPrecision) noexcept;
// The body widened with sign bytes to the DECIMAL width of max(precision, scale); never cut.
std::vector<std::uint8_t> adjustDecimalLength(std::span<const std::uint8_t> abyBody,
                                              std::uint8_t uPrecision, std::uint8_t uScale);

// The shortest FLOAT text that reads back as the same number ("1e+06", "0.0001", "-0",
// "+Inf", "NaN").
void appendFloatText(std::string& sOut, double d);
// The same digits always in exponent form ("1.5e+00", "1e+02"), as the CSV writer writes floats.
void appendFloatExponentText(std::string& sOut, double d);

}  // namespace kelvorinsql
