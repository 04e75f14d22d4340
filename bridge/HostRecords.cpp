/*
 * Turns column descriptions and result rows into the two shapes a host reads: a tagged binary
 * record and JSON text. Field rows first try a plan cached per column layout, which bounds the
 * row's size so that it is written in one pass without further room checks. Otherwise single wire
 * bodies are converted one by one, and what they cannot cover goes through m_host, the encoder's
 * reusable host form. A route that cannot handle a value answers false or zero and the next takes
 * over. The encoder's scratch members are overwritten as it works, so concurrent calls must not
 * share one.
 */
#include "bridge/HostRecords.h"

#include <openssl/evp.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/ByteSliceUtil.h"
#include "base/StringUtil.h"
#include "bridge/BindBuffer.h"
#include "bridge/Bridge.h"

namespace bridge {

using kelvorinsql::formatV;
using kelvorinsql::KelvorinValue;
using kelvorinsql::NemValue;
using platform::Error;
using platform::sql::ColumnType;
using platform::sql::Kind;
using platform::sql::Value;

namespace {

bool isAnyOf(std::string_view s, std::initializer_list<std::string_view> as) {
  for (std::string_view x : as) {
    if (s == x) return true;
  }
  return false;
}

// The host kind a column's values take, as its database type name says.
Kind kindOfTypeName(std::string_view sName) {
  // A CSV dataset's values reach the host as text, so its column is described as text.
  if (isAnyOf(sName, {"BLOB", "BYTE", "VARBYTE", "LONG VARBYTE", "LOCATOR(BLOB)", "LOCATOR(CLOB)",
                      "LOCATOR(JSON)", "LOCATOR(XML)", "DATASET STORAGE FORMAT AVRO"})) {
    return Kind::Bytes;
  }
  if (sName == "FLOAT") return Kind::Double;
  if (sName == "BIGINT") return Kind::Int64;
  if (sName == "BYTEINT") return Kind::Int8;
  if (sName == "INTEGER") return Kind::Int32;
  if (sName == "SMALLINT") return Kind::Int16;
  // Names not listed count as text. The decimal, date and time names never get this far from
  // typeCode, which answers for them first.
  return Kind::Text;
}

// A tag and an unsigned number of N bytes in the family's byte order, written with one store.
template <class U>
void putTagged(std::uint8_t* p, std::uint8_t uTag, U u, bool bLittleEndian) {
  // The bytes are swapped only when the wanted order differs from the machine's. A 32-bit 1 in
  // big-endian order is stored as 00 00 00 01 behind the tag on either kind of machine.
  if (bLittleEndian != (std::endian::native == std::endian::little)) {
    if constexpr (sizeof(U) == 8) {
      u = __builtin_bswap64(u);
    } else {
      u = __builtin_bswap32(u);
    }
  }
  p[0] = uTag;
  // The number starts one byte after the tag and so may be unaligned, which memcpy allows and a
  // direct store would not. The caller provides 1 + sizeof(U) bytes of room.
  std::memcpy(p + 1, &u, sizeof u);
}

// A tag, the 8-byte length and the bytes.
void appendRun(RecordBuffer& aby, std::uint8_t uTag, const void* pData, std::size_t n, bool bLittleEndian) {
  // Room is requested for header and bytes together and counted by advance afterwards. The text
  // abc takes 12 bytes: one for the tag, eight for the length and three for the text.
  std::uint8_t* p = aby.tail(9 + n);
  putTagged<std::uint64_t>(p, uTag, n, bLittleEndian);
  kelvorinsql::copyBytes(p + 9, static_cast<const std::uint8_t*>(pData), n);
  aby.advance(9 + n);
}

void appendText(RecordBuffer& aby, std::uint8_t uTag, std::string_view s) {
  // The length is big-endian whatever the host, because the metadata record that uses this has a
  // single form.
  appendRun(aby, uTag, s.data(), s.size(), false);
}

// The tag of a text value by the cooked code of the wire value it came from.
std::uint8_t textTag(std::uint16_t uCode) {
  switch (uCode) {
    case kelvorinsql::DT_DECIMAL:
    case kelvorinsql::DT_NUMBER:
      return TAG_NUMBER;
    case kelvorinsql::DT_DATE_ANSI:
    case kelvorinsql::DT_DATE_INTEGER:
      return TAG_DATE;
    case kelvorinsql::DT_TIME:
      return TAG_TIME;
    case kelvorinsql::DT_TIMESTAMP:
      return TAG_TIMESTAMP;
    case kelvorinsql::DT_TIME_WITH_TIME_ZONE:
      return TAG_TIME_TZ;
    case kelvorinsql::DT_TIMESTAMP_WITH_TIME_ZONE:
      return TAG_TIMESTAMP_TZ;
    default:
      return TAG_TEXT;
  }
}

std::string_view kindName(NemValue::Kind kind) {
  switch (kind) {
    case NemValue::Kind::Null: return "NULL";
    case NemValue::Kind::Bytes: return "byte array";
    case NemValue::Kind::Float64: return "64-bit float";
    case NemValue::Kind::Int8: return "8-bit integer";
    case NemValue::Kind::Int16: return "16-bit integer";
    case NemValue::Kind::Int32: return "32-bit integer";
    case NemValue::Kind::Int64: return "64-bit integer";
    case NemValue::Kind::Text: return "text";
  }
  return "unknown";
}

void appendBase64(std::string& s, std::span<const std::uint8_t> aby) {
  const std::size_t nStart = s.size();
  // Base64 gives 4 characters for each started group of 3 bytes, and EVP_EncodeBlock adds a
  // terminating zero that needs room too. For 4 input bytes this reserves 4 * 2 + 1 = 9.
  s.resize(nStart + 4 * ((aby.size() + 2) / 3) + 1);
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(s.data() + nStart), aby.data(),
                                static_cast<int>(aby.size()));
  // The returned count leaves out the terminating zero, so this cuts it off again: 8 characters
  // remain of the 9 in the example above.
  s.resize(nStart + static_cast<std::size_t>(n));
}

}  // namespace

char typeCode(const ColumnType& column) {
  Kind kind = column.scanType.GetKind();
  // Only columns that scan into a KelvorinValue are judged by their database type name. Columns of
  // an open type are described as text, and the others keep the kind of their scan type.
  if (!column.scanType.IsAny() && column.scanType.CustomType() == platform::sql::CustomTypeOf<KelvorinValue>()) {
    const std::string& sName = column.sDatabaseTypeName;
    if (sName == "DATE") return 'u';
    if (sName == "TIME") return 'v';
    if (sName == "NUMBER" || sName == "DECIMAL") return 'm';
    if (sName == "TIMESTAMP") return 'x';
    if (sName == "TIME WITH TIME ZONE") return 'w';
    if (sName == "TIMESTAMP WITH TIME ZONE") return 'y';
    kind = kindOfTypeName(sName);
  } else if (column.scanType.IsAny()) {
    kind = Kind::Text;
  }
  switch (kind) {
    case Kind::Bytes: return 'b';
    case Kind::Double: return 'd';
    case Kind::Int8:
    case Kind::Int16:
    case Kind::Int32: return 'i';
    case Kind::Int64: return 'l';
    default: return 's';
  }
}

void RecordBuffer::append(const void* p, std::size_t n) {
  // An empty append must not reach memcpy, whose source may not be null even for zero bytes.
  if (n == 0) return;
  std::memcpy(tail(n), p, n);
  m_nSize += n;
}

void RecordBuffer::clear(std::size_t nKeep) {
  m_nSize = 0;
  // A buffer within nKeep stays allocated for the next use; a larger one is released, so that one
  // huge record does not hold its memory for good. With nKeep 1024, a capacity of 512 stays and
  // one of 4096 goes.
  if (m_nCapacity > nKeep) {
    m_p.reset();
    m_nCapacity = 0;
  }
}

void RecordBuffer::grow(std::size_t n) {
  // Doubling keeps repeated small appends cheap, and the first term covers a request larger than
  // that. With 200 bytes used of 256 and 100 more wanted, the choice is max(300, 512, 256) = 512.
  const std::size_t nCapacity = std::max({m_nSize + n, 2 * m_nCapacity, std::size_t{256}});
  std::unique_ptr<std::uint8_t[]> p(new std::uint8_t[nCapacity]);
  // Only counted bytes move to the new block: whatever was written into tail space without an
  // advance is lost, and pointers from an earlier tail call become invalid.
  if (m_nSize != 0) std::memcpy(p.get(), m_p.get(), m_nSize);
  m_p = std::move(p);
  m_nCapacity = nCapacity;
}

void serializeLong(RecordBuffer& aby, std::int64_t n, bool bLittleEndian) {
  // The two orders differ in more than byte order. Big-endian hosts get nine bytes, tag and binary
  // number; the others get the decimal text as a run, so -12 becomes the tag, the length 3 and the
  // characters -12.
  if (!bLittleEndian) {
    putTagged<std::uint64_t>(aby.tail(9), TAG_LONG, static_cast<std::uint64_t>(n), false);
    aby.advance(9);
    return;
  }
  char ac[32];
  auto r = std::to_chars(ac, ac + sizeof ac, n);
  appendRun(aby, TAG_LONG, ac, static_cast<std::size_t>(r.ptr - ac), true);
}

void appendMetadataRecord(RecordBuffer& aby, std::span<const ColumnType> aColumns) {
  // Each column adds seven items in a fixed order that the reader depends on: name, type name,
  // type code, length, precision, scale and nullability. One end tag closes the whole list, and it
  // is written even when there are no columns.
  for (const ColumnType& c : aColumns) {
    appendText(aby, TAG_TEXT, c.sName);
    appendText(aby, TAG_TEXT, c.sDatabaseTypeName);
    const char cCode = typeCode(c);
    appendText(aby, TAG_TEXT, std::string_view(&cCode, 1));
    serializeLong(aby, c.nLength, false);
    if (c.bHasPrecisionScale) {
      serializeLong(aby, c.nPrecision, false);
      serializeLong(aby, c.nScale, false);
    } else {
      // Two null tags hold the places of precision and scale, so that the items after them keep
      // their position.
      aby.push(TAG_NULL);
      aby.push(TAG_NULL);
    }
    // This is a bare byte that serves as tag and value in one, with no length behind it.
    aby.push(c.bNullable ? 'T' : 'F');
  }
  aby.push(TAG_END);
}

platform::Result<std::string> metadataJSON(std::span<const ColumnType> aColumns) {
  nlohmann::json o = nlohmann::json::object();
  // The arrays are created before the loop so that a result without columns still has all six
  // keys, each with an empty array.
  for (const char* pc : {"ColumnName", "MaxByteCount", "Nullable", "Precision", "Scale", "TypeName"}) {
    o[pc] = nlohmann::json::array();
  }
  for (const ColumnType& c : aColumns) {
    o["ColumnName"].push_back(c.sName);
    o["MaxByteCount"].push_back(c.nLength);
    o["Nullable"].push_back(c.bNullable);
    // Precision and scale are written as they stand here, while appendMetadataRecord writes null
    // tags when bHasPrecisionScale is false.
    o["Precision"].push_back(c.nPrecision);
    o["Scale"].push_back(c.nScale);
    o["TypeName"].push_back(c.sDatabaseTypeName);
  }
  return jsonMarshal(o, false);
}

Error RowEncoder::hostForm(const Value& v, std::size_t iColumn, std::uint16_t& uCode) {
  // Zero is what plain values report; only a KelvorinValue brings a code of its own.
  uCode = 0;
  NemValue& h = m_host;
  switch (v.GetKind()) {
    case Kind::Null: h.setNull(); return {};
    case Kind::Int64: h.setInteger(NemValue::Kind::Int64, *v.Int64If()); return {};
    case Kind::Int32: h.setInteger(NemValue::Kind::Int32, *v.Int32If()); return {};
    case Kind::Int16: h.setInteger(NemValue::Kind::Int16, *v.Int16If()); return {};
    case Kind::Int8: h.setInteger(NemValue::Kind::Int8, *v.Int8If()); return {};
    case Kind::Double: h.setFloat64(*v.DoubleIf()); return {};
    case Kind::Text: {
      const std::string& s = *v.TextIf();
      h.setView(NemValue::Kind::Text, reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
      return {};
    }
    case Kind::Bytes: {
      const auto& ab = *v.BytesIf();
      h.setView(NemValue::Kind::Bytes, ab.data(), ab.size());
      return {};
    }
    default:
      if (const KelvorinValue* p = v.CustomIf<KelvorinValue>()) {
        // The code travels beside the host form because the form alone says only text; textTag
        // needs the code to tell a date or a number from ordinary text.
        uCode = p->m_uCookedDataType;
        return p->AsNemTypeInto(h);
      }
      // Nothing the host could read: an error rather than a NULL that hides the value.
      return Error::New(formatV("Column %v holds a value of type %v, which has no host form", iColumn + 1,
                                v.TypeName()));
  }
}

bool RowEncoder::appendWireValue(RecordBuffer& aby, const KelvorinValue& v, bool bLittleEndian) {
  // An absent value is settled here, since appendWireBody expects a body and does not look for
  // null.
  if (!v.m_bPresent) {
    aby.push(TAG_NULL);
    return true;
  }
  return appendWireBody(aby, v.m_uCookedDataType, v.m_uScale, v.m_abyValue.span(), bLittleEndian);
}

bool RowEncoder::appendWireBody(RecordBuffer& aby, std::uint16_t uCode, std::uint8_t uScale,
                                std::span<const std::uint8_t> body, bool bLittleEndian) {
  // Each return of false comes before anything is appended, so the caller can encode the same
  // value by another route without undoing bytes. Decimals and integer dates use m_host as
  // scratch, which overwrites an earlier host form.
  switch (uCode) {
    case kelvorinsql::DT_INTEGER:
      if (body.size() < 4) return false;
      putTagged<std::uint32_t>(aby.tail(5), TAG_INT, kelvorinsql::getInt(body.data()), bLittleEndian);
      aby.advance(5);
      return true;
    case kelvorinsql::DT_SMALLINT:
      if (body.size() < 2) return false;
      // The narrow integers share the 32-bit tag, so the sign must be extended before the value is
      // widened: the 16-bit pattern FFFE is -2 and goes out as FFFFFFFE, not as 65534.
      putTagged<std::uint32_t>(aby.tail(5), TAG_INT,
                               static_cast<std::uint32_t>(static_cast<std::int32_t>(
                                   static_cast<std::int16_t>(kelvorinsql::getShort(body.data())))),
                               bLittleEndian);
      aby.advance(5);
      return true;
    case kelvorinsql::DT_BYTEINT:
      if (body.empty()) return false;
      putTagged<std::uint32_t>(aby.tail(5), TAG_INT,
                               static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int8_t>(body[0]))),
                               bLittleEndian);
      aby.advance(5);
      return true;
    case kelvorinsql::DT_BIGINT:
      if (body.size() < 8) return false;
      serializeLong(aby, static_cast<std::int64_t>(kelvorinsql::getLong(body.data())), bLittleEndian);
      return true;
    case kelvorinsql::DT_FLOAT:
      if (body.size() < 8) return false;
      // The eight bytes of the float are moved as an integer, so the bit pattern reaches the host
      // without any conversion of the number.
      putTagged<std::uint64_t>(aby.tail(9), TAG_FLOAT, kelvorinsql::getLong(body.data()), bLittleEndian);
      aby.advance(9);
      return true;
    case kelvorinsql::DT_VARCHAR:
    case kelvorinsql::DT_CHAR:
    case kelvorinsql::DT_LONG_VARCHAR:
      appendRun(aby, TAG_TEXT, body.data(), body.size(), bLittleEndian);
      return true;
    case kelvorinsql::DT_TIME:
    case kelvorinsql::DT_TIMESTAMP:
    case kelvorinsql::DT_TIME_WITH_TIME_ZONE:
    case kelvorinsql::DT_TIMESTAMP_WITH_TIME_ZONE:
      // Their texts are the bodies as they came.
      appendRun(aby, textTag(uCode), body.data(), body.size(), bLittleEndian);
      return true;
    case kelvorinsql::DT_DECIMAL:
      if (!m_host.setDecimalText(body, uScale)) return false;
      break;
    case kelvorinsql::DT_DATE_INTEGER:
      if (!m_host.setDateIntegerText(body)) return false;
      break;
    default:
      // Codes not listed, DT_NUMBER and DT_DATE_ANSI among them, are left to the host form,
      // although textTag has tags for them.
      return false;
  }
  // Only decimals and integer dates get here, with their text just built in m_host.
  const std::string_view s = m_host.asText();
  appendRun(aby, textTag(uCode), s.data(), s.size(), bLittleEndian);
  return true;
}

void RowEncoder::appendHostValue(RecordBuffer& aby, std::uint16_t uCode, bool bLittleEndian) {
  const NemValue& h = m_host;
  // This writes whatever the last conversion left in m_host, so that conversion must have
  // succeeded. The code matters only for text, where it selects the tag.
  switch (h.kind()) {
    case NemValue::Kind::Null:
      aby.push(TAG_NULL);
      break;
    case NemValue::Kind::Int64:
      serializeLong(aby, h.asInt64(), bLittleEndian);
      break;
    case NemValue::Kind::Bytes: {
      auto ab = h.asBytes();
      appendRun(aby, TAG_BYTES, ab.data(), ab.size(), bLittleEndian);
      break;
    }
    case NemValue::Kind::Float64: {
      const double d = h.asFloat64();
      std::uint64_t u;
      // The double is copied bit by bit so that putTagged can order its bytes like those of an
      // integer.
      std::memcpy(&u, &d, sizeof u);
      putTagged<std::uint64_t>(aby.tail(9), TAG_FLOAT, u, bLittleEndian);
      aby.advance(9);
      break;
    }
    case NemValue::Kind::Int8:
    case NemValue::Kind::Int16:
    case NemValue::Kind::Int32:
      putTagged<std::uint32_t>(aby.tail(5), TAG_INT,
                               static_cast<std::uint32_t>(static_cast<std::int32_t>(h.asInt64())), bLittleEndian);
      aby.advance(5);
      break;
    case NemValue::Kind::Text: {
      std::string_view s = h.asText();
      appendRun(aby, textTag(uCode), s.data(), s.size(), bLittleEndian);
      break;
    }
  }
}

void RowEncoder::usePlanOf(const kelvorinsql::RowLayout& layout) {
  // The plan is reused while rows come from the same layout serial. Serial 0 is never treated as a
  // match, so such a layout is planned anew on each call.
  if (layout.uSerial == m_plan.uLayoutSerial && layout.uSerial != 0) return;
  m_plan.uLayoutSerial = layout.uSerial;
  m_plan.aColumns.assign(layout.aColumns.size(), ColumnPlan());
  m_plan.nBound = 1;  // Z
  m_plan.bDirect = true;
  m_plan.nJSONBound = 2 + layout.aColumns.size();  // [ ] and the commas
  m_plan.bJSONDirect = true;
  constexpr std::size_t TEXT_BOUND = 9 + NemValue::INLINE_TEXT_CAPACITY;
  constexpr std::size_t JSON_TEXT_BOUND = jsonStringBound(NemValue::INLINE_TEXT_CAPACITY);
  for (std::size_t i = 0; i < layout.aColumns.size(); ++i) {
    const kelvorinsql::ColumnLayout& c = layout.aColumns[i];
    ColumnPlan& p = m_plan.aColumns[i];
    // A fixed field is exactly the column's byte count wide: a number reads it only when it is
    // wide enough for its type (appendWireBody's own checks, made once).
    const bool bFixed = c.kind == kelvorinsql::FieldKind::Fixed;
    // Zero remains only for a column left as General, and then the whole binary bound goes unused
    // because bDirect is false.
    std::size_t nBound = 0;
    std::size_t nJSONBound = 4;  // null
    switch (c.uCookedDataType) {
      case kelvorinsql::DT_INTEGER:
        // The bounds cover a tag with four bytes and the longest 32-bit decimal text, -2147483648,
        // which has 11 characters.
        if (bFixed && c.uByteCount >= 4) p.op = FieldOp::Int32, nBound = 5, nJSONBound = 11;
        break;
      case kelvorinsql::DT_SMALLINT:
        if (bFixed && c.uByteCount >= 2) p.op = FieldOp::Int16, nBound = 5, nJSONBound = 11;
        break;
      case kelvorinsql::DT_BYTEINT:
        if (bFixed && c.uByteCount >= 1) p.op = FieldOp::Int8, nBound = 5, nJSONBound = 11;
        break;
      // The longest decimal text of 64 bits is -9223372036854775808 with 20 characters; two quotes
      // make it 22, which fits the JSON bound of 24.
      case kelvorinsql::DT_BIGINT:
        // 9 bytes, or in the R form the length and at most 20 digits and a sign; in JSON a
        // quoted decimal text.
        if (bFixed && c.uByteCount >= 8) p.op = FieldOp::Int64, nBound = 9 + 24, nJSONBound = 24;
        break;
      case kelvorinsql::DT_FLOAT:
        if (bFixed && c.uByteCount >= 8) p.op = FieldOp::Float64, nBound = 9;
        // A float rules out the direct JSON route even when the binary one can take it. Its JSON
        // goes through appendHostJSON, which refuses values that are not finite.
        m_plan.bJSONDirect = false;
        break;
      case kelvorinsql::DT_VARCHAR:
      case kelvorinsql::DT_CHAR:
      case kelvorinsql::DT_LONG_VARCHAR:
      case kelvorinsql::DT_TIME:
      case kelvorinsql::DT_TIMESTAMP:
      case kelvorinsql::DT_TIME_WITH_TIME_ZONE:
      case kelvorinsql::DT_TIMESTAMP_WITH_TIME_ZONE:
        // Only the fixed part is counted here: the header in the record, and in JSON the two
        // quotes or the word null. The body's own bytes come in through nRowBytes when a row is
        // bounded.
        p.op = FieldOp::Run, p.uTag = textTag(c.uCookedDataType), nBound = 9, nJSONBound = 4;
        break;
      case kelvorinsql::DT_DECIMAL:
        p.op = FieldOp::Decimal, p.uTag = TAG_NUMBER, p.uScale = c.uValueScale, nBound = TEXT_BOUND;
        nJSONBound = JSON_TEXT_BOUND;
        break;
      case kelvorinsql::DT_DATE_INTEGER:
        p.op = FieldOp::DateInteger, p.uTag = TAG_DATE, nBound = TEXT_BOUND, nJSONBound = JSON_TEXT_BOUND;
        break;
      default:
        break;
    }
    // One column without a direct form sends the entire row down the slower route, so that the
    // writers never have to switch in the middle.
    if (p.op == FieldOp::General) m_plan.bDirect = m_plan.bJSONDirect = false;
    m_plan.nBound += nBound;
    m_plan.nJSONBound += nJSONBound;
  }
}

// Besides giving the bound, this makes the plan fit the row, so it must run before writeFieldRow.
// Zero means no direct route; a real bound is at least 1. An INTEGER and a VARCHAR column give 1 +
// 5 + 9 = 15, and with nRowBytes 20 the bound is 35.
std::size_t RowEncoder::fieldRowBound(const kelvorinsql::KelvorinRows::FieldRow& row) {
  usePlanOf(*row.pLayout);
  return m_plan.bDirect ? m_plan.nBound + row.nRowBytes : 0;
}

std::size_t RowEncoder::fieldRowJSONBound(const kelvorinsql::KelvorinRows::FieldRow& row) {
  usePlanOf(*row.pLayout);
  return m_plan.bJSONDirect ? m_plan.nJSONBound + 6 * row.nRowBytes : 0;
}

// Inline in both row writers: the common bodies cost no call of their own.
[[gnu::always_inline]] inline std::string_view RowEncoder::fieldText(const ColumnPlan& c,
                                                                     const kelvorinsql::FieldView& f, char* pc) {
  const std::span<const std::uint8_t> body(f.pBody, f.nBody);
  const bool bDecimal = c.op == FieldOp::Decimal;
  // A count of zero means that the short writer did not take the body; the general conversion in
  // m_host then gets its turn. The view returned points into pc or into m_host, so it must be used
  // before either is written again.
  if (const std::size_t n = bDecimal ? kelvorinsql::writeShortDecimalText(pc, body, c.uScale)
                                     : kelvorinsql::writeShortDateIntegerText(pc, body)) {
    return {pc, n};
  }
  const bool bText = bDecimal ? m_host.setDecimalText(body, c.uScale) : m_host.setDateIntegerText(body);
  // Failure is told by a null data pointer, not by an empty length, and both callers test for
  // exactly that.
  return bText ? m_host.asText() : std::string_view();
}

// Expects the plan of this row's layout and room for fieldRowJSONBound characters, neither of
// which it checks. Zero means that the row was given up and the characters already written are
// worthless; a finished row has at least the two brackets.
std::size_t RowEncoder::writeFieldRowJSON(char* p, const kelvorinsql::KelvorinRows::FieldRow& row) {
  char* const pStart = p;
  const ColumnPlan* aPlan = m_plan.aColumns.data();
  const std::size_t nColumns = m_plan.aColumns.size();
  auto putText = [&p](std::string_view s) {
    std::memcpy(p, s.data(), s.size());
    p += s.size();
  };
  *p++ = '[';
  for (std::size_t i = 0; i < nColumns; ++i) {
    if (i != 0) *p++ = ',';
    const kelvorinsql::FieldView& f = row.pFields[i];
    // Null is tested before the plan is consulted, because the cases below read the body without
    // looking at its presence or size.
    if (f.bNull) {
      putText("null");
      continue;
    }
    const ColumnPlan& c = aPlan[i];
    std::int64_t n = 0;
    switch (c.op) {
      // The three narrow integers leave the switch to share the conversion after it; the other
      // cases write their own text and continue with the next column.
      case FieldOp::Int32:
        n = static_cast<std::int32_t>(kelvorinsql::getInt(f.pBody));
        break;
      case FieldOp::Int16:
        n = static_cast<std::int16_t>(kelvorinsql::getShort(f.pBody));
        break;
      case FieldOp::Int8:
        n = static_cast<std::int8_t>(f.pBody[0]);
        break;
      case FieldOp::Int64:
        *p++ = '"';
        p = std::to_chars(p, p + 20, static_cast<std::int64_t>(kelvorinsql::getLong(f.pBody))).ptr;
        *p++ = '"';
        continue;
      case FieldOp::Run:
        p = writeJSONString(p, std::string_view(reinterpret_cast<const char*>(f.pBody), f.nBody), false);
        continue;
      case FieldOp::Decimal:
      case FieldOp::DateInteger: {
        // The text is built aside rather than at p, because writeJSONString puts a quote in front
        // and may lengthen it by escapes, which would overwrite its own source.
        char ac[NemValue::INLINE_TEXT_CAPACITY];
        const std::string_view s = fieldText(c, f, ac);
        if (s.data() == nullptr) return 0;
        p = writeJSONString(p, s, false);
        continue;
      }
      case FieldOp::Float64:
      case FieldOp::General:
        return 0;
    }
    p = std::to_chars(p, p + 11, n).ptr;
  }
  *p++ = ']';
  return static_cast<std::size_t>(p - pStart);
}

// Works under the same terms as writeFieldRowJSON, with the room given by fieldRowBound. A
// finished row counts at least its end tag, so zero is free to mean failure.
std::size_t RowEncoder::writeFieldRow(std::uint8_t* p, const kelvorinsql::KelvorinRows::FieldRow& row,
                                      bool bLittleEndian) {
  std::uint8_t* const pStart = p;
  const ColumnPlan* aPlan = m_plan.aColumns.data();
  const std::size_t nColumns = m_plan.aColumns.size();
  for (std::size_t i = 0; i < nColumns; ++i) {
    const kelvorinsql::FieldView& f = row.pFields[i];
    if (f.bNull) {
      *p++ = TAG_NULL;
      continue;
    }
    const ColumnPlan& c = aPlan[i];
    switch (c.op) {
      case FieldOp::Int32:
        putTagged<std::uint32_t>(p, TAG_INT, kelvorinsql::getInt(f.pBody), bLittleEndian);
        p += 5;
        break;
      case FieldOp::Int16:
        putTagged<std::uint32_t>(p, TAG_INT,
                                 static_cast<std::uint32_t>(static_cast<std::int32_t>(
                                     static_cast<std::int16_t>(kelvorinsql::getShort(f.pBody)))),
                                 bLittleEndian);
        p += 5;
        break;
      case FieldOp::Int8:
        putTagged<std::uint32_t>(
            p, TAG_INT, static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int8_t>(f.pBody[0]))),
            bLittleEndian);
        p += 5;
        break;
      case FieldOp::Int64: {
        const std::uint64_t u = kelvorinsql::getLong(f.pBody);
        // Only the big-endian form is a plain binary number. In the other form the digits are
        // written first, nine bytes ahead, and the header follows once their count is known: -12
        // has n = 3 and moves p by 12.
        if (!bLittleEndian) {
          putTagged<std::uint64_t>(p, TAG_LONG, u, false);
          p += 9;
          break;
        }
        // serializeLong's R form: the decimal text behind its length.
        const auto r = std::to_chars(reinterpret_cast<char*>(p + 9), reinterpret_cast<char*>(p + 9 + 24),
                                     static_cast<std::int64_t>(u));
        const std::size_t n = static_cast<std::size_t>(r.ptr - reinterpret_cast<char*>(p + 9));
        putTagged<std::uint64_t>(p, TAG_LONG, n, true);
        p += 9 + n;
        break;
      }
      case FieldOp::Float64:
        putTagged<std::uint64_t>(p, TAG_FLOAT, kelvorinsql::getLong(f.pBody), bLittleEndian);
        p += 9;
        break;
      case FieldOp::Run:
        putTagged<std::uint64_t>(p, c.uTag, f.nBody, bLittleEndian);
        kelvorinsql::copyBytes(p + 9, f.pBody, f.nBody);
        p += 9 + f.nBody;
        break;
      case FieldOp::Decimal:
      case FieldOp::DateInteger: {
        // The common bodies' texts are written in their place in the record; others are copied.
        char* const pcText = reinterpret_cast<char*>(p + 9);
        const std::string_view s = fieldText(c, f, pcText);
        if (s.data() == nullptr) return 0;
        // The copy is needed only when the text came from m_host; a short text already stands
        // behind the place kept for the header.
        if (s.data() != pcText) kelvorinsql::copyBytes(p + 9, reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
        // The header is written last because the text's length is not known before.
        putTagged<std::uint64_t>(p, c.uTag, s.size(), bLittleEndian);
        p += 9 + s.size();
        break;
      }
      case FieldOp::General:
        return 0;
    }
  }
  *p++ = TAG_END;
  return static_cast<std::size_t>(p - pStart);
}

Error RowEncoder::serializeFieldRow(RecordBuffer& aby, const kelvorinsql::KelvorinRows::FieldRow& row,
                                    bool bLittleEndian) {
  if (const std::size_t nBound = fieldRowBound(row)) {
    // The row is written into uncounted tail space and only advance makes it part of the buffer.
    // If the writer gives up, nothing has to be undone and the loop below starts at the same
    // place.
    if (const std::size_t n = writeFieldRow(aby.tail(nBound), row, bLittleEndian)) {
      aby.advance(n);
      return {};
    }
  }
  // Remembers where the record begins, so that an error in a later column can take back the
  // earlier ones.
  const std::size_t nStart = aby.size();
  const auto& aColumns = row.pLayout->aColumns;
  for (std::size_t i = 0; i < aColumns.size(); ++i) {
    const kelvorinsql::ColumnLayout& c = aColumns[i];
    const kelvorinsql::FieldView& f = row.pFields[i];
    if (f.bNull) {
      aby.push(TAG_NULL);
      continue;
    }
    // A false answer has left the buffer untouched, so the general conversion can append the same
    // column.
    if (appendWireBody(aby, c.uCookedDataType, c.uValueScale, {f.pBody, f.nBody}, bLittleEndian)) continue;
    // Any other type: the wire value the row would have held, and its host form.
    kelvorinsql::fieldValue(c, f, *row.pOwner, m_wire);
    Error err = m_wire.AsNemTypeInto(m_host);
    if (!err) appendHostValue(aby, c.uCookedDataType, bLittleEndian);
    // The response stays with the row, not with this encoder.
    m_wire.m_abyValue = kelvorinsql::ValueBody();
    // The check waits until m_wire has let go of its body, so a failed conversion does not hold on
    // to the response either.
    if (err) {
      aby.truncate(nStart);
      return err;
    }
  }
  aby.push(TAG_END);
  return {};
}

Error RowEncoder::serializeRow(RecordBuffer& aby, std::span<const Value> aValues, bool bDebugLog,
                               bool bLittleEndian) {
  const std::size_t nStart = aby.size();
  for (std::size_t i = 0; i < aValues.size(); ++i) {
    // Wire values of the common types go from their bodies straight into the record; the rest,
    // and every value while DEBUG lines are written, take their host form first.
    if (!bDebugLog) {
      // A null pointer means the value is no wire value, and a false answer means nothing was
      // appended; both cases go on to hostForm.
      const KelvorinValue* p = aValues[i].CustomIf<KelvorinValue>();
      if (p != nullptr && appendWireValue(aby, *p, bLittleEndian)) continue;
    }
    std::uint16_t uCode = 0;
    if (Error err = hostForm(aValues[i], i, uCode)) {
      // Drops the columns already written, so the buffer ends with the last complete record, as
      // before the call.
      aby.truncate(nStart);
      return err;
    }
    if (bDebugLog) {
      debugLog(formatV("serializeRow column %v of %v %v code %v becomes %v", i + 1, aValues.size(),
                       aValues[i].TypeName(), uCode, kindName(m_host.kind())));
    }
    appendHostValue(aby, uCode, bLittleEndian);
  }
  aby.push(TAG_END);
  return {};
}

bool RowEncoder::appendWireJSON(std::string& s, const KelvorinValue& v) {
  // Keeps the same promise as appendWireValue: after a false answer the string is unchanged.
  if (!v.m_bPresent) {
    s.append("null");
    return true;
  }
  return appendWireBodyJSON(s, v.m_uCookedDataType, v.m_uScale, v.m_abyValue.span());
}

bool RowEncoder::appendWireBodyJSON(std::string& s, std::uint16_t uCode, std::uint8_t uScale,
                                    std::span<const std::uint8_t> body) {
  std::int64_t n = 0;
  switch (uCode) {
    case kelvorinsql::DT_INTEGER:
      if (body.size() < 4) return false;
      n = static_cast<std::int32_t>(kelvorinsql::getInt(body.data()));
      break;
    case kelvorinsql::DT_SMALLINT:
      if (body.size() < 2) return false;
      n = static_cast<std::int16_t>(kelvorinsql::getShort(body.data()));
      break;
    case kelvorinsql::DT_BYTEINT:
      if (body.empty()) return false;
      n = static_cast<std::int8_t>(body[0]);
      break;
    case kelvorinsql::DT_BIGINT: {
      if (body.size() < 8) return false;
      char ac[24];
      auto r = std::to_chars(ac, ac + sizeof ac, static_cast<std::int64_t>(kelvorinsql::getLong(body.data())));
      // The number is quoted because readers that hold JSON numbers as doubles cannot represent
      // every integer beyond 2^53, such as 9007199254740993. appendHostJSON quotes 64-bit integers
      // too, so both routes give the same text.
      s.push_back('"');
      s.append(ac, r.ptr);
      s.push_back('"');
      return true;
    }
    case kelvorinsql::DT_VARCHAR:
    case kelvorinsql::DT_CHAR:
    case kelvorinsql::DT_LONG_VARCHAR:
    case kelvorinsql::DT_TIME:
    case kelvorinsql::DT_TIMESTAMP:
    case kelvorinsql::DT_TIME_WITH_TIME_ZONE:
    case kelvorinsql::DT_TIMESTAMP_WITH_TIME_ZONE:
      appendJSONString(s, std::string_view(reinterpret_cast<const char*>(body.data()), body.size()), false);
      return true;
    case kelvorinsql::DT_DECIMAL:
      if (!m_host.setDecimalText(body, uScale)) return false;
      appendJSONString(s, m_host.asText(), false);
      return true;
    case kelvorinsql::DT_DATE_INTEGER:
      if (!m_host.setDateIntegerText(body)) return false;
      appendJSONString(s, m_host.asText(), false);
      return true;
    default:
      // Floats end here as well, unlike in the binary form, and get their JSON through the host
      // form.
      return false;
  }
  // Shared by the three narrow integers, whose texts stay unquoted; 24 characters hold any 64-bit
  // value, so the conversion cannot run out of room.
  char ac[24];
  auto r = std::to_chars(ac, ac + sizeof ac, n);
  s.append(ac, r.ptr);
  return true;
}

Error RowEncoder::appendHostJSON(std::string& s) {
  const NemValue& h = m_host;
  switch (h.kind()) {
    case NemValue::Kind::Null:
      s.append("null");
      break;
    case NemValue::Kind::Int64: {
      char ac[24];
      auto r = std::to_chars(ac, ac + sizeof ac, h.asInt64());
      s.push_back('"');
      s.append(ac, r.ptr);
      s.push_back('"');
      break;
    }
    case NemValue::Kind::Int8:
    case NemValue::Kind::Int16:
    case NemValue::Kind::Int32: {
      char ac[24];
      auto r = std::to_chars(ac, ac + sizeof ac, h.asInt64());
      s.append(ac, r.ptr);
      break;
    }
    case NemValue::Kind::Bytes:
      s.push_back('"');
      appendBase64(s, h.asBytes());
      s.push_back('"');
      break;
    case NemValue::Kind::Float64: {
      const double d = h.asFloat64();
      // JSON has no notation for NaN or the infinities, so such a value fails the row instead of
      // producing text that a parser would reject.
      if (!std::isfinite(d)) {
        return Error::New(formatV("json: unsupported value: %v",
                                  std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf")));
      }
      appendJSONNumber(s, d);
      break;
    }
    case NemValue::Kind::Text:
      appendJSONString(s, h.asText(), false);
      break;
  }
  return {};
}

Error RowEncoder::rowJSON(std::string& s, std::span<const Value> aValues) {
  s.push_back('[');
  for (std::size_t i = 0; i < aValues.size(); ++i) {
    if (i != 0) s.push_back(',');
    // Wire values of the common types are written from their bodies, as below.
    if (const KelvorinValue* p = aValues[i].CustomIf<KelvorinValue>(); p != nullptr && appendWireJSON(s, *p)) {
      continue;
    }
    std::uint16_t uCode = 0;
    // An error leaves the text written so far in s, without a closing bracket, so s must not be
    // used as JSON after a failure.
    if (Error err = hostForm(aValues[i], i, uCode)) return err;
    if (Error err = appendHostJSON(s)) return err;
  }
  s.push_back(']');
  return {};
}

Error RowEncoder::fieldRowJSON(std::string& s, const kelvorinsql::KelvorinRows::FieldRow& row) {
  if (const std::size_t nBound = fieldRowJSONBound(row)) {
    const std::size_t nStart = s.size();
    // The string is stretched to the bound so that the writer can store through a plain pointer,
    // then cut to the length really used.
    s.resize(nStart + nBound);
    if (const std::size_t n = writeFieldRowJSON(s.data() + nStart, row)) {
      s.resize(nStart + n);
      return {};
    }
    // Back to the old length: the abandoned row must vanish before the slower route appends its
    // own bracket.
    s.resize(nStart);
  }
  s.push_back('[');
  const auto& aColumns = row.pLayout->aColumns;
  for (std::size_t i = 0; i < aColumns.size(); ++i) {
    if (i != 0) s.push_back(',');
    const kelvorinsql::ColumnLayout& c = aColumns[i];
    const kelvorinsql::FieldView& f = row.pFields[i];
    if (f.bNull) {
      s.append("null");
      continue;
    }
    if (appendWireBodyJSON(s, c.uCookedDataType, c.uValueScale, {f.pBody, f.nBody})) continue;
    kelvorinsql::fieldValue(c, f, *row.pOwner, m_wire);
    Error err = m_wire.AsNemTypeInto(m_host);
    // The conversion's error and the one from appendHostJSON share err, so that m_wire is emptied
    // on either before the return.
    if (!err) err = appendHostJSON(s);
    m_wire.m_abyValue = kelvorinsql::ValueBody();
    if (err) return err;
  }
  s.push_back(']');
  return {};
}

}  // namespace bridge
