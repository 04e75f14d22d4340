// Binding one row of host values: typed parameters first, then every value by its host type,
// long texts and byte arrays as deferred LOBs, the checks of every wire value against its type,
// and the bind metadata of each parameter.
#include "requests/BindValues.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/ErrorUtil.h"
#include "base/Log.h"
#include "base/StringUtil.h"
#include "core/KelvorinConnection.h"
#include "requests/KelvorinRows.h"
#include "values/KelvorinValue.h"

namespace kelvorinsql {

using platform::Error;
using platform::Result;
using platform::sql::Kind;
using platform::sql::NamedValue;
using platform::sql::Value;

namespace {

// Shared by both integer refusals in validateMappedValue: a host value of another kind, and a
// number outside the declared type's range.
constexpr std::int64_t ERROR_INTEGER_PARAMETER = 573;
// Column widths put into the bind metadata of LOB and JSON parameters in place of the value's own
// length. A deferred value holds just a four-byte token, so its length says nothing about the data
// behind it.
constexpr std::uint64_t DEFERRED_LOB_BYTE_COUNT = 2097088000;  // 0x7CFF0600
constexpr std::uint64_t JSON_BYTE_COUNT = 16776192;            // 0xFFFC00

// The name a host value's type shows in messages; "nil" for no value.
std::string hostTypeName(const Value& v) {
  if (v.IsNull()) return "nil";
  return std::string(v.TypeName());
}

std::string typeName(std::uint16_t uCode) { return std::string(dataTypeInfo(uCode).sName); }

// The records as the trace lines show them: their fields in order, in braces.
std::string recordText(const escParamDataTypeMetadata& d) {
  return formatV("{%v %v %v %v %v}", d.m_uCookedDataType, d.m_uIntervalDigits, d.m_uByteCount,
                 unsigned{d.m_uPrecision}, unsigned{d.m_uScale});
}
std::string recordText(const bindMetadata& bm) {
  return formatV("{%v %v %v %v %v %v %v}", bm.m_uCookedDataType, bm.m_uNullableDataType, bm.m_uByteCount,
                 unsigned{bm.m_uPrecision}, unsigned{bm.m_uScale}, bm.m_uIntervalDigits, bm.m_uServerDataType);
}

// A deferred LOB: the bytes stay on the connection until the server asks for them; the value
// carries the connection's token.
KelvorinValue deferredLob(kelvorinConnection& con, std::uint16_t uCode,
                          std::vector<std::uint8_t> aby) {
  // The bytes are handed over to the connection first because the token it returns is the whole
  // content of the value. Later length checks therefore see four bytes, however long the LOB is.
  std::int32_t nToken = con.registerDeferredLob(std::move(aby));
  std::uint8_t abyToken[4];
  putInt(abyToken, static_cast<std::uint32_t>(nToken));
  return KelvorinValue::present(uCode, ValueBody(std::span<const std::uint8_t>(abyToken, 4)));
}

std::vector<std::uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()),
          reinterpret_cast<const std::uint8_t*>(s.data()) + s.size()};
}

// Whether n fits the declared integer type. BYTEINT is signed, so 127 passes and 200 does not.
// BIGINT falls to the default, since an int64 fits it by definition.
bool inRange(std::uint16_t uCode, std::int64_t n) {
  switch (uCode) {
    case DT_INTEGER:
      return n >= std::numeric_limits<std::int32_t>::min() &&
             n <= std::numeric_limits<std::int32_t>::max();
    case DT_SMALLINT:
      return n >= std::numeric_limits<std::int16_t>::min() &&
             n <= std::numeric_limits<std::int16_t>::max();
    case DT_BYTEINT:
      return n >= std::numeric_limits<std::int8_t>::min() &&
             n <= std::numeric_limits<std::int8_t>::max();
    default:
      return true;
  }
}

// A present value holding n as sizeof(T) bytes, most significant byte first, whatever the host's
// byte order.
template <class T>
KelvorinValue bigEndian(std::uint16_t uCode, T n) {
  std::uint8_t aby[sizeof(T)];
  // Shifting the unsigned form keeps the two's complement bits of negative numbers: the 16-bit
  // value -2 becomes 0xFFFE and is stored as FF FE.
  auto u = static_cast<std::make_unsigned_t<T>>(n);
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    aby[sizeof(T) - 1 - i] = static_cast<std::uint8_t>(u >> (8 * i));
  }
  return KelvorinValue::present(uCode, ValueBody(std::span<const std::uint8_t>(aby, sizeof(T))));
}

}  // namespace

// Turns the single row in aArgs into wire values in place and returns one metadata record per
// argument, in the same order. Typed parameters are converted first by their declared type; the
// second loop then runs every argument, those included, through the same conversion, promotion and
// checks. An error returns at once and leaves the arguments before it already converted.
Result<std::vector<bindMetadata>> KelvorinRows::validateBindValues(std::vector<NamedValue>& aArgs) {
  kelvorinConnection& c = con();
  KV_TRACE_SCOPE(c.hasTraceLog(), "validateBindValues ", String());
  if (aArgs.size() > MAX_BIND_VALUES) {
    return c.makeDriverError(Error(), 0, formatV("Too many bound parameter values: %v", aArgs.size()));
  }
  std::vector<bindMetadata> aMetadata(aArgs.size());
  // Every declared number is checked before any value is touched: the next loop indexes aArgs with
  // nParam - 1 and has no bounds check of its own.
  for (const auto& [nParam, declared] : m_mapParameterDataTypes) {
    if (Error err = checkTypedParameterNumber(c, nParam, aArgs.size())) return err;
  }
  for (const auto& [nParam, declared] : m_mapParameterDataTypes) {
    Value& v = aArgs[static_cast<std::size_t>(nParam) - 1].value;
    // Must precede the conversion, which reads integers through Int64If without testing the
    // pointer.
    if (Error err = validateMappedValue(nParam, declared.m_uCookedDataType, v)) return err;
    // The metadata record goes along because the DATASET types note their server type in it. Its
    // type code stays 0, so setBindMetadata still treats the record as new later on.
    KelvorinValue kv = convertMappedValue(declared, aMetadata[static_cast<std::size_t>(nParam) - 1], v);
    // From here on even a typed NULL is a custom value, not a host null, so the loop below keeps
    // its declared type instead of making it a VARCHAR NULL.
    v.SetCustom<KelvorinValue>(std::move(kv));
  }
  static const escParamDataTypeMetadata s_none;
  for (std::size_t i = 0; i < aArgs.size(); ++i) {
    Value& v = aArgs[i].value;
    if (c.hasDebugLog()) debugLog(formatV("validateBindValues: iParam=%v TypeOf=%v", i, hostTypeName(v)));
    KelvorinValue kv;
    if (v.IsNull()) {
      // A NULL without a declared type gives no hint of its own, so it is bound as a VARCHAR of
      // length 0.
      kv = newKelvorinBoundNull(DT_VARCHAR, 0, 0, 0, 0);
    } else {
      auto converted = convertHostValue(v, i);
      if (!converted) return converted.err();
      kv = std::move(converted.value());
    }
    // Promotion comes before the check and the metadata: validateKelvorinValue refuses anything
    // over 65535 bytes, and the metadata must describe the deferred type that is really sent.
    promoteToDeferredLob(c, kv);
    if (Error err = validateKelvorinValue(kv, i)) return err;
    auto it = m_mapParameterDataTypes.find(static_cast<int>(i + 1));
    setBindMetadata(aMetadata[i], it != m_mapParameterDataTypes.end() ? it->second : s_none, kv);
    v.SetCustom<KelvorinValue>(std::move(kv));
  }
  return aMetadata;
}

// Picks the wire type from the host value's kind. The caller deals with NULL beforehand, since a
// null kind ends in the error of the default case. The value v may be emptied on the way, so the
// caller has to store the result over it, as both the single-row and the batch binding do.
Result<KelvorinValue> KelvorinRows::convertHostValue(Value& v, std::size_t iParam) const {
  const kelvorinConnection& c = con();
  KelvorinValue kv;
  switch (v.GetKind()) {
    case Kind::Int32:
      kv = bigEndian<std::int32_t>(DT_INTEGER, *v.Int32If());
      break;
    case Kind::Int16:
      kv = bigEndian<std::int16_t>(DT_SMALLINT, *v.Int16If());
      break;
    case Kind::Int8:
      kv = bigEndian<std::int8_t>(DT_BYTEINT, *v.Int8If());
      break;
    case Kind::Int64:
      kv = bigEndian<std::int64_t>(DT_BIGINT, *v.Int64If());
      break;
    case Kind::Double: {
      double d = *v.DoubleIf();
      std::uint64_t u;
      // The bit pattern of the double is taken over unchanged and then written big-endian: 1.0 is
      // 0x3FF0000000000000 and goes out as 3F F0 followed by six zero bytes.
      std::memcpy(&u, &d, sizeof u);
      kv = bigEndian<std::uint64_t>(DT_FLOAT, u);
      break;
    }
    case Kind::Text:
      kv = KelvorinValue::present(DT_VARCHAR, ValueBody(std::string_view(*v.TextIf())));
      break;
    case Kind::Bytes:
      // The bytes move into the value; nothing is copied.
      kv = KelvorinValue::present(DT_VARBYTE, ValueBody(std::move(*v.BytesIf())));
      break;
    default:
      // Values that are wire values already, such as the typed parameters converted earlier, pass
      // through as a copy.
      if (const KelvorinValue* p = v.CustomIf<KelvorinValue>()) {
        kv = *p;
        break;
      }
      return c.makeDriverError(
          Error(), 0, formatV("Parameter %v is unexpected Nem data type %v", iParam + 1, hostTypeName(v)));
  }
  // Parsers and convertMappedValue report failure inside the value instead of returning an error.
  // This is where such a failure surfaces, with the parameter's number added.
  if (kv.m_err) {
    return c.makeDriverError(kv.m_err, 0, formatV("Parameter %v is an invalid value", iParam + 1));
  }
  const std::uint16_t uCode = kv.m_uCookedDataType;
  // While m_bSendSIP is off, dates, times and intervals travel as VARCHAR, typed parameters
  // included. Their NULLs change type as well, so that a batch column does not mix the two types.
  // Later steps then apply the VARCHAR rules, not the width checks for times.
  if (!m_bSendSIP && (uCode == DT_DATE_ANSI || isTimeOrIntervalText(uCode))) {
    if (kv.m_bPresent) {
      kv = KelvorinValue::present(DT_VARCHAR, ValueBody(kv.String()));
    } else {
      kv = newKelvorinBoundNull(DT_VARCHAR, 0, 0, 0, 0);
    }
  }
  return kv;
}

// The deferred form of a type, or the code itself when it has none. Callers compare the result
// with their input to learn whether a promotion is possible; an already deferred code maps to
// itself and so is not promoted twice.
std::uint16_t deferredLobTypeOf(std::uint16_t uCode) {
  switch (uCode) {
    case DT_VARCHAR:
      return DT_CLOB_DEFERRED;
    case DT_XML:
      return DT_XML_DEFERRED;
    case DT_JSON:
      return DT_JSON_DEFERRED;
    case DT_VARBYTE:
      return DT_BLOB_DEFERRED;
    default:
      return uCode;
  }
}

// Covers exactly the four codes deferredLobTypeOf can promote to; a type added there has to be
// added here too, or the batch code will not convert the earlier rows of a column.
bool isDeferredLobType(std::uint16_t uCode) {
  return uCode == DT_BLOB_DEFERRED || uCode == DT_CLOB_DEFERRED || uCode == DT_XML_DEFERRED ||
         uCode == DT_JSON_DEFERRED;
}

// Registers a copy of the body, so the caller's value remains usable until it is overwritten.
KelvorinValue makeDeferredLob(kelvorinConnection& con, std::uint16_t uDeferredCode,
                              const ValueBody& body) {
  return deferredLob(con, uDeferredCode, body.toVector());
}

Error checkTypedParameterNumber(const kelvorinConnection& con, int nParam, std::size_t nCount) {
  // The lower bound is tested first because the cast below would turn a negative number into a
  // huge one and report it as exceeding the count.
  if (nParam < 1) {
    return con.makeDriverError(
        Error(), 0,
        formatV("Parameter number %v specified in the kelvorin_parameter escape function is less than 1",
                nParam));
  }
  if (static_cast<std::size_t>(nParam) > nCount) {
    return con.makeDriverError(
        Error(), 0,
        formatV("Parameter number %v specified in the kelvorin_parameter escape function exceeds the "
                "parameter count %v",
                nParam, nCount));
  }
  return {};
}

// True only when kv was replaced. NULLs and short values stay as they are, even in a batch column
// that is already deferred; the batch code makes those follow by itself.
bool promoteToDeferredLob(kelvorinConnection& con, KelvorinValue& kv) {
  if (!kv.m_bPresent) return false;
  const std::uint16_t uLobCode = deferredLobTypeOf(kv.m_uCookedDataType);
  if (uLobCode == kv.m_uCookedDataType) return false;
  const std::size_t nLimit =
      kv.m_uCookedDataType == DT_VARBYTE ? MAX_INLINE_BYTE_BYTES : MAX_INLINE_TEXT_BYTES;
  // A value of exactly the limit still goes inline; one byte more makes it a LOB.
  if (kv.m_abyValue.size() <= nLimit) return false;
  // The argument lies inside kv itself, which works because the new value is complete before the
  // assignment replaces the old one.
  kv = makeDeferredLob(con, uLobCode, kv.m_abyValue);
  return true;
}

// Checks that the host value has the kind its declared type is converted from. convertMappedValue
// relies on this having passed and does not repeat it.
Error KelvorinRows::validateMappedValue(int nParam, std::uint16_t uDeclaredCode,
                                        const Value& value) const {
  const kelvorinConnection& c = con();
  KV_TRACE_SCOPE(c.hasTraceLog(), "validateMappedValue ", String());
  const Kind kind = value.GetKind();
  switch (uDeclaredCode) {
    case DT_BLOB_LOCATOR:
    case DT_CLOB_LOCATOR:
    case DT_XML_LOCATOR:
    case DT_JSON_LOCATOR:
      // Locators are the one group that refuses NULL, and their conversion has no NULL branch for
      // that reason.
      if (kind == Kind::Bytes) return {};
      return c.makeDriverError(Error(), 0,
                               formatV("Parameter %v, locator value must be a byte array not %v",
                                       nParam, hostTypeName(value)));
    case DT_INTEGER:
    case DT_SMALLINT:
    case DT_BIGINT:
    case DT_BYTEINT:
      if (kind == Kind::Null) return {};
      // Only the 64-bit kind is accepted for a declared integer, even for BYTEINT; the narrower
      // kinds are taken by convertHostValue for undeclared parameters alone.
      if (kind != Kind::Int64) {
        return c.makeDriverError(Error(), ERROR_INTEGER_PARAMETER,
                                 formatV("Parameter %v, %v value must be an integer not a %v",
                                         nParam, typeName(uDeclaredCode), hostTypeName(value)));
      }
      // Keeping only the low bits would store a different number than the one bound.
      if (!inRange(uDeclaredCode, *value.Int64If())) {
        return c.makeDriverError(Error(), ERROR_INTEGER_PARAMETER,
                                 formatV("Parameter %v, %v value %v is out of range", nParam,
                                         typeName(uDeclaredCode), *value.Int64If()));
      }
      return {};
    case DT_DATASET_AVRO:
    case DT_VARBYTE:
    case DT_BYTE:
    case DT_LONG_VARBYTE:
      if (kind == Kind::Null || kind == Kind::Bytes) return {};
      return c.makeDriverError(Error(), 0,
                               formatV("Parameter %v, %v value must be a byte array not %v",
                                       nParam, typeName(uDeclaredCode), hostTypeName(value)));
    // All remaining types, numeric and date types among them, are bound from text that the
    // conversion parses or passes on.
    default:
      if (kind == Kind::Null || kind == Kind::Text) return {};
      return c.makeDriverError(Error(), 0,
                               formatV("Parameter %v %v value must be string not %v", nParam,
                                       typeName(uDeclaredCode), hostTypeName(value)));
  }
}

// Builds the wire value for a declared type from a host value that validateMappedValue accepted.
// Of bm it sets just the server type. It has no error return: a failure is stored in the value's
// m_err, and convertHostValue, which sees the value next, reports it. Byte arrays are moved out of
// value, so the caller must replace it.
KelvorinValue KelvorinRows::convertMappedValue(const escParamDataTypeMetadata& d, bindMetadata& bm,
                                               Value& value) {
  kelvorinConnection& c = con();
  // Declared ahead of the trace macro, whose leave text names it; it is filled in just before the
  // return.
  std::uint16_t uResult = 0;
  KV_TRACE_ENTER_LEAVE(c.hasTraceLog(), ("convertMappedValue ", String(), " ", recordText(d)),
                       ("convertMappedValue ", String(), " ", uResult));
  const std::uint16_t uCode = d.m_uCookedDataType;
  const bool bNull = value.IsNull();
  std::string_view sText = value.TextIf() != nullptr ? std::string_view(*value.TextIf()) : "";
  auto takeBytes = [&]() -> std::vector<std::uint8_t> {
    if (platform::sql::Bytes* p = value.BytesIf()) return std::move(*p);
    return {};
  };
  auto nullOf = [&](std::uint16_t uNullCode) {
    return newKelvorinBoundNull(uNullCode, 0, 0, 0, 0);
  };
  KelvorinValue kv;
  switch (uCode) {
    case DT_BLOB_LOCATOR:
    case DT_CLOB_LOCATOR:
    case DT_XML_LOCATOR:
    case DT_JSON_LOCATOR:
      kv = KelvorinValue::present(uCode, ValueBody(takeBytes()));
      break;
    case DT_VARCHAR:
    case DT_LONG_VARCHAR:
    case DT_DATE_ANSI:
    case DT_XML:
    case DT_JSON:
      kv = bNull ? nullOf(uCode) : KelvorinValue::present(uCode, ValueBody(sText));
      break;
    case DT_CHAR:
      if (bNull) {
        // A NULL carries the declared width too, so the column's metadata gets that width even
        // when no row holds a text.
        kv = newKelvorinBoundNull(DT_CHAR, 0, 0, 0, d.m_uByteCount);
      } else {
        kv = KelvorinValue::present(DT_CHAR, ValueBody(sText));
        // A declared length of 0 means none was given, and the text keeps its own length.
        if (d.m_uByteCount > 0) kv = kv.adjustByteLength(d.m_uByteCount, 0);
      }
      break;
    case DT_FLOAT:
      kv = bNull ? nullOf(uCode) : ParseKelvorinValueFloat(sText);
      break;
    case DT_DECIMAL:
      if (bNull) {
        kv = newKelvorinBoundNull(DT_DECIMAL, d.m_uPrecision, 0, d.m_uScale, 0);
      } else {
        kv = ParseKelvorinValueDecimal(sText);
        if (!kv.m_err) {
          // Only a missing scale is made up. With a declared precision of 10 and scale 2, "1.5"
          // has scale 1 and is rescaled to 2, while "1.234" keeps scale 3 and has just its byte
          // length fitted to the precision.
          if (kv.Scale() < d.m_uScale) {
            kv.adjustDecimalScale(d.m_uPrecision, d.m_uScale);
          } else {
            kv = kv.adjustByteLength(0, d.m_uPrecision);
          }
        }
      }
      break;
    case DT_INTEGER:
    case DT_SMALLINT:
    case DT_BIGINT:
    case DT_BYTEINT:
      if (bNull) {
        kv = nullOf(uCode);
      } else {
        // The narrowing casts below lose nothing, because validateMappedValue has refused numbers
        // outside the declared range.
        const std::int64_t n = *value.Int64If();
        if (uCode == DT_INTEGER) kv = bigEndian<std::int32_t>(uCode, static_cast<std::int32_t>(n));
        if (uCode == DT_SMALLINT) kv = bigEndian<std::int16_t>(uCode, static_cast<std::int16_t>(n));
        if (uCode == DT_BIGINT) kv = bigEndian<std::int64_t>(uCode, n);
        if (uCode == DT_BYTEINT) kv = bigEndian<std::int8_t>(uCode, static_cast<std::int8_t>(n));
      }
      break;
    case DT_DATASET_AVRO:
      // The value itself is bound as an ordinary deferred LOB, so the metadata is the only place
      // that still tells the data set type. It is set for NULLs as well.
      bm.m_uServerDataType = 513;
      // Data sets are deferred at any length, unlike the texts and byte arrays that
      // promoteToDeferredLob moves only above a limit.
      kv = bNull ? nullOf(DT_BLOB_DEFERRED) : deferredLob(c, DT_BLOB_DEFERRED, takeBytes());
      break;
    case DT_DATASET_CSV:
      bm.m_uServerDataType = 517;
      kv = bNull ? nullOf(DT_CLOB_DEFERRED) : deferredLob(c, DT_CLOB_DEFERRED, bytesOf(sText));
      break;
    case DT_NUMBER:
      kv = bNull ? nullOf(uCode) : ParseKelvorinValueNumber(sText);
      break;
    case DT_VARBYTE:
    case DT_LONG_VARBYTE:
      kv = bNull ? nullOf(uCode) : KelvorinValue::present(uCode, ValueBody(takeBytes()));
      break;
    case DT_BYTE:
      if (bNull) {
        kv = newKelvorinBoundNull(DT_BYTE, 0, 0, 0, d.m_uByteCount);
      } else {
        kv = KelvorinValue::present(DT_BYTE, ValueBody(takeBytes()));
        if (d.m_uByteCount > 0) kv = kv.adjustByteLength(d.m_uByteCount, 0);
      }
      break;
    case DT_DATE_INTEGER:
      kv = bNull ? nullOf(uCode) : ParseKelvorinValueDateInteger(sText);
      break;
    case DT_PERIOD_DATE:
      kv = bNull ? nullOf(uCode) : ParseKelvorinValuePeriodDate(sText);
      break;
    case DT_PERIOD_TIME:
    case DT_PERIOD_TIME_WITH_TIME_ZONE:
    case DT_PERIOD_TIMESTAMP:
    case DT_PERIOD_TIMESTAMP_WITH_TIME_ZONE:
      if (bNull) {
        // A NULL has no text to take a scale from, so it carries the declared one.
        kv = newKelvorinBoundNull(uCode, 0, 0, d.m_uScale, 0);
      } else if (uCode == DT_PERIOD_TIME) {
        kv = ParseKelvorinValuePeriodTime(sText);
      } else if (uCode == DT_PERIOD_TIME_WITH_TIME_ZONE) {
        kv = ParseKelvorinValuePeriodTimeWithTimeZone(sText);
      } else if (uCode == DT_PERIOD_TIMESTAMP) {
        kv = ParseKelvorinValuePeriodTimestamp(sText);
      } else {
        kv = ParseKelvorinValuePeriodTimestampWithTimeZone(sText);
      }
      break;
    default:
      if (isTimeOrIntervalText(uCode)) {
        if (bNull) {
          // Only the interval codes, which start at DT_INTERVAL_YEAR, have leading digits; times
          // and timestamps below it get 0.
          const bool bInterval = uCode >= DT_INTERVAL_YEAR;
          kv = newKelvorinBoundNull(uCode, 0, bInterval ? d.m_uIntervalDigits : 0, d.m_uScale, 0);
        } else {
          // The text is taken as it stands. Its content is not parsed here, and
          // validateKelvorinValue later looks at its length only.
          kv = KelvorinValue::present(uCode, ValueBody(sText));
        }
      } else {
        kv = KelvorinValue::failed(c.makeDriverError(
            Error(), 0, formatV("Parameter type %v cannot be bound", typeName(uCode))));
      }
      break;
  }
  uResult = kv.m_uCookedDataType;
  return kv;
}

// The last check before a value is described and sent: its type must be bindable and its length
// possible for that type. It takes the index from 0, while the messages count parameters from 1.
Error KelvorinRows::validateKelvorinValue(const KelvorinValue& kv, std::size_t iParam) const {
  const kelvorinConnection& c = con();
  KV_TRACE_SCOPE(c.hasTraceLog(), "validateKelvorinValue ", String());
  const std::uint16_t uCode = kv.m_uCookedDataType;
  const DataTypeInfo info = dataTypeInfo(uCode);
  const std::string_view sName = info.sName;
  if (!info.bBindable) {
    return c.makeDriverError(Error(), 0,
                             formatV("Parameter %v has unsupported SQL data type %v %v", iParam + 1,
                                     sName, uCode));
  }
  const std::uint64_t b = kv.byteCount();
  auto tooLarge = [&] {
    return c.makeDriverError(Error(), 0,
                             formatV("Parameter %v SQL data type %v %v length %v is too large",
                                     iParam + 1, sName, uCode, b));
  };
  auto invalidLength = [&] {
    return c.makeDriverError(Error(), 0,
                             formatV("Parameter %v SQL data type %v %v invalid length %v",
                                     iParam + 1, sName, uCode, b));
  };
  // A length prefix of one byte can express at most 255; no inline value may exceed 65535 bytes.
  if ((info.nPrefixWidth == 1 && b > 255) || b > 65535) return tooLarge();
  // A DECIMAL is stored as an integer of 1, 2, 4, 8 or 16 bytes, so any other length is malformed.
  if (uCode == DT_DECIMAL && b != 1 && b != 2 && b != 4 && b != 8 && b != 16) return invalidLength();
  if (uCode == DT_NUMBER && b >= 20) return tooLarge();
  // The width of such a text depends on whether it has a fraction, which gives two separate
  // ranges. A length that falls between them is refused, as is a fractional width for a type that
  // cannot have a fraction.
  if (isTimeOrIntervalText(uCode)) {
    const TimeRanges r = timeRanges(uCode);
    const bool bPlain = b >= r.uMinWidth && b <= r.uMaxWidth;
    const bool bScaled = r.bFractionPossible && b >= r.uMinScaledWidth && b <= r.uMaxScaledWidth;
    if (!bPlain && !bScaled) return invalidLength();
  }
  if (c.hasDebugLog()) {
    debugLog(formatV("validateKelvorinValue: iParam=%v uCookedDataType=%v sTypeName=%v ByteCount=%v",
                     iParam, uCode, sName, b));
  }
  return {};
}

// Merges one value into the parameter's record. A batch calls this once per row, so the record
// ends up wide enough for the whole column. Before a value of a new type is merged, the batch code
// resets the record, which makes that value count as the first.
void KelvorinRows::setBindMetadata(bindMetadata& bm, const escParamDataTypeMetadata& d,
                                   const KelvorinValue& kv) const {
  const bool bTrace = con().hasTraceLog();
  if (bTrace) traceLog(formatV("> enter setBindMetadata %v %v %v", String(), recordText(bm), recordText(d)));
  const std::uint64_t b = kv.byteCount();
  // Type code 0 marks a record that has not seen a value. The first one fixes the type; a server
  // type noted earlier by convertMappedValue is left alone.
  if (bm.m_uCookedDataType == 0) {
    bm.m_uCookedDataType = kv.m_uCookedDataType;
    // The nullable variant of a type has the code right after it.
    bm.m_uNullableDataType = static_cast<std::uint16_t>(kv.m_uCookedDataType + 1);
    bm.m_uByteCount = b;
  }
  std::uint64_t uByteCount = b;
  std::uint64_t uPrecision = 0;
  std::uint64_t uScale = 0;
  std::uint64_t uDigits = 0;
  // The rules follow the record's type, not the value's; callers make sure that the two agree.
  const std::uint16_t uCode = bm.m_uCookedDataType;
  switch (uCode) {
    case DT_BLOB_DEFERRED:
    case DT_CLOB_DEFERRED:
    case DT_XML_DEFERRED:
      uByteCount = DEFERRED_LOB_BYTE_COUNT;
      break;
    case DT_JSON:
    case DT_JSON_LOCATOR:
    case DT_JSON_DEFERRED:
      uByteCount = JSON_BYTE_COUNT;
      break;
    case DT_VARCHAR:
    case DT_VARBYTE:
      // A declared length is a minimum, not a cap: with 100 declared, a text of 3 bytes gives 100
      // and one of 120 bytes gives 120.
      uByteCount = std::max(b, d.m_uByteCount);
      break;
    case DT_LONG_VARCHAR:
      uByteCount = std::max<std::uint64_t>(b, MAX_INLINE_TEXT_BYTES);
      break;
    case DT_LONG_VARBYTE:
      uByteCount = std::max<std::uint64_t>(b, MAX_INLINE_BYTE_BYTES);
      break;
    case DT_DECIMAL:
      // The largest number of digits the storage size stands for: 1 byte gives 2, 2 give 4, 4 give
      // 9, 8 give 18 and 16 give 38. Length 0 counts as 9.
      uPrecision = b == 1 ? 2 : b == 2 ? 4 : (b == 0 || b <= 4) ? 9 : b <= 8 ? 18 : 38;
      uScale = kv.Scale();
      break;
    case DT_NUMBER:
      // The maximum length of a NUMBER, matching the check that refuses 20 bytes and more.
      uByteCount = 19;
      uPrecision = 128;
      uScale = 128;
      break;
    case DT_TIME:
    case DT_TIMESTAMP:
    case DT_TIME_WITH_TIME_ZONE:
    case DT_TIMESTAMP_WITH_TIME_ZONE:
    case DT_PERIOD_DATE:
    case DT_PERIOD_TIME:
    case DT_PERIOD_TIME_WITH_TIME_ZONE:
      uScale = std::max<std::uint64_t>(kv.Scale(), d.m_uScale);
      // For these types the precision field carries the value's byte length.
      uPrecision = b & 0xFF;
      break;
    case DT_PERIOD_TIMESTAMP:
      uScale = std::max<std::uint64_t>(kv.Scale(), d.m_uScale);
      uPrecision = 20;
      uByteCount = 20;
      break;
    case DT_PERIOD_TIMESTAMP_WITH_TIME_ZONE:
      uScale = std::max<std::uint64_t>(kv.Scale(), d.m_uScale);
      uPrecision = 24;
      uByteCount = 24;
      break;
    default:
      // With m_bSendSIP off, convertHostValue has already turned intervals into VARCHAR.
      if (uCode >= DT_INTERVAL_YEAR && uCode <= DT_INTERVAL_SECOND && m_bSendSIP) {
        const TimeRanges r = timeRanges(uCode);
        const std::uint64_t t = kv.Scale();
        // The leading digits are what the text has beyond the shortest form, which holds one.
        // Without a fraction, a text 3 bytes longer than uMinWidth has 4. With one, the shortest
        // form includes a single fraction digit: 4 bytes over uMinScaledWidth at scale 3 gives 4 -
        // 3 + 2 = 3. The arithmetic is signed because a short text can take it below zero, which
        // the next line raises to 0.
        std::int64_t nDigits = t > 0 ? static_cast<std::int64_t>(b) -
                                           static_cast<std::int64_t>(r.uMinScaledWidth) -
                                           static_cast<std::int64_t>(t) + 2
                                     : static_cast<std::int64_t>(b) -
                                           static_cast<std::int64_t>(r.uMinWidth) + 1;
        uDigits = std::max<std::int64_t>(nDigits, 0);
        uDigits = std::max<std::uint64_t>(uDigits, d.m_uIntervalDigits);
        uScale = std::max<std::uint64_t>(t, d.m_uScale);
      }
      break;
  }
  // Each field keeps the larger of old and new, so a later row cannot narrow the column. DECIMAL
  // values of 2 and then 8 bytes leave a length of 8 and a precision of 18, and the batch code
  // afterwards widens the shorter value to match. The masks keep the results within the fields'
  // widths.
  bm.m_uScale = static_cast<std::uint8_t>(std::max<std::uint64_t>(bm.m_uScale, uScale & 0xFF));
  bm.m_uByteCount = std::max(bm.m_uByteCount, uByteCount);
  bm.m_uPrecision = static_cast<std::uint8_t>(std::max<std::uint64_t>(bm.m_uPrecision, uPrecision & 0xFF));
  bm.m_uIntervalDigits =
      static_cast<std::uint16_t>(std::max<std::uint64_t>(bm.m_uIntervalDigits, uDigits & 0xFFFF));
  if (bTrace) traceLog(formatV("< leave setBindMetadata %v %v", String(), recordText(bm)));
}

}  // namespace kelvorinsql
