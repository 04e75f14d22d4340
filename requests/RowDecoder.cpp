/*
 * Splits one row of the wire format into its columns and turns them into wire values, field views
 * or host values. RowLayout::of works out once per result set how each column is stored and
 * converted, and the decoders then read the null indicators and walk the fields from left to
 * right, since a field's start is known once the one before it has been measured. A single
 * templated loop serves the destination kinds, which differ in their slot type. Decoded values and
 * views point into the row's bytes, so those bytes must outlive them or be held through the owner
 * passed along. Conversion to host values copies plain fields straight across and sends the rest
 * through formatting that can fail.
 */
#include "requests/RowDecoder.h"

#include <atomic>
#include <cstring>

#include "base/Log.h"
#include "base/StringUtil.h"
#include "values/DataType.h"

namespace kelvorinsql {

namespace {

// Decides how the column loop finds a field's length: from the metadata (Fixed) or from a prefix
// of 1, 2 or 8 bytes in the row. A wrong kind here shifts every later column of the row. Large
// objects carry an 8-byte length, but their locators a 2-byte one.
FieldKind fieldKindOf(std::uint16_t uCode) {
  switch (uCode) {
    case DT_BLOB:
    case DT_CLOB:
    case DT_XML:
    case DT_JSON:
      return FieldKind::Length8;
    case DT_BLOB_LOCATOR:
    case DT_CLOB_LOCATOR:
    case DT_VARBYTE:
    case DT_LONG_VARBYTE:
    case DT_PERIOD_TIMESTAMP:
    case DT_PERIOD_TIMESTAMP_WITH_TIME_ZONE:
    case DT_XML_LOCATOR:
    case DT_JSON_LOCATOR:
    case DT_VARCHAR:
    case DT_LONG_VARCHAR:
      return FieldKind::Length2;
    case DT_CHAR:
    case DT_DATE_ANSI:
    case DT_FLOAT:
    case DT_INTEGER:
    case DT_SMALLINT:
    case DT_BIGINT:
    case DT_BYTE:
    case DT_DATE_INTEGER:
    case DT_BYTEINT:
    case DT_PERIOD_DATE:
    case DT_PERIOD_TIME:
    case DT_PERIOD_TIME_WITH_TIME_ZONE:
    case DT_DECIMAL:
      return FieldKind::Fixed;
    case DT_NUMBER:
      return FieldKind::Length1;
    default:
      return isTimeOrIntervalText(uCode) ? FieldKind::Fixed : FieldKind::Unsupported;
  }
}

// Picks the conversion to a host value. The test for byte types comes first and so wins over the
// switch. A type with no form of its own becomes Formatted, which leaves the work to
// AsNemTypeInto.
HostForm hostFormOf(std::uint16_t uCode) {
  if (deliversBytes(uCode)) return HostForm::BytesView;
  switch (uCode) {
    case DT_FLOAT:
      return HostForm::Float64;
    case DT_INTEGER:
      return HostForm::Int32;
    case DT_SMALLINT:
      return HostForm::Int16;
    case DT_BIGINT:
      return HostForm::Int64;
    case DT_BYTEINT:
      return HostForm::Int8;
    case DT_DECIMAL:
      return HostForm::Decimal;
    case DT_DATE_INTEGER:
      return HostForm::DateInteger;
    case DT_CLOB:
    case DT_VARCHAR:
    case DT_CHAR:
    case DT_LONG_VARCHAR:
    case DT_DATE_ANSI:
    case DT_XML:
    case DT_JSON:
      return HostForm::TextView;
    default:
      return isTimeOrIntervalText(uCode) ? HostForm::TextView : HostForm::Formatted;
  }
}

// A type outside this list gets scale 0 in its present values even if the metadata carries another
// scale.
bool presentValueHasScale(std::uint16_t uCode) {
  return uCode == DT_DECIMAL || uCode == DT_PERIOD_TIME || uCode == DT_PERIOD_TIME_WITH_TIME_ZONE ||
         uCode == DT_PERIOD_TIMESTAMP || uCode == DT_PERIOD_TIMESTAMP_WITH_TIME_ZONE;
}

// Adds the intervals that end in seconds: a NULL of these types keeps the metadata's scale,
// whereas a present value of the same column reports 0.
bool nullValueHasScale(std::uint16_t uCode) {
  return presentValueHasScale(uCode) || uCode == DT_INTERVAL_DAY_TO_SECOND ||
         uCode == DT_INTERVAL_HOUR_TO_SECOND || uCode == DT_INTERVAL_MINUTE_TO_SECOND ||
         uCode == DT_INTERVAL_SECOND;
}

// The failures and the DEBUG line are kept out of line so that the column loop stays small.
[[gnu::noinline]] void logColumn(std::size_t iColumn, const ColumnLayout& c, bool bPresent,
                                 std::size_t nLeft) {
  // The last figure is what remains of the row from this column's prefix onward, not the length of
  // the field. The column index here counts from 0, while the error texts below count from 1.
  debugLog(formatV("Rows.Next: iColumn=%v uCookedDataType=%v uColumnByteCount=%v "
                   "uColumnScale=%v bPresent=%v len(abyColumnValues)=%v",
                   iColumn, c.uCookedDataType, c.uByteCount, c.uValueScale, bPresent, nLeft));
}

[[gnu::noinline, gnu::cold]] Error unsupportedType(const ErrorSource& src, std::size_t iColumn,
                                                   std::uint16_t uCode) {
  return src.makeDriverError(
      {}, 0, formatV("Column %v unsupported data type %v", iColumn + 1, uCode));
}

// Both figures count from the start of the field, prefix included: a 2-byte length of 10 with 7
// bytes left reports 12 needed and 7 left.
[[gnu::noinline, gnu::cold]] Error fieldRunsPast(std::size_t iColumn, std::uint64_t uNeeded,
                                                 std::size_t nLeft) {
  return internalFailure(formatV("the field of column %v needs %v bytes but the row has %v left",
                                 iColumn + 1, uNeeded, nLeft));
}

[[gnu::noinline, gnu::cold]] Error tooFewDestinations(std::size_t nSlots, std::size_t nColumns) {
  return internalFailure(formatV("%v destinations for a row of %v columns", nSlots, nColumns));
}

[[gnu::noinline, gnu::cold]] Error indicatorsRunPast(std::size_t nIndicators, std::size_t nRow) {
  return internalFailure(
      formatV("the null indicators need %v bytes but the row has %v", nIndicators, nRow));
}

[[gnu::noinline, gnu::cold]] Error trailingBytes(std::size_t n) {
  return internalFailure(formatV("%v bytes follow the last column of the row", n));
}

// A failure a reused slot still carries is dropped out of line: slots seldom have one.
[[gnu::noinline, gnu::cold]] void clearError(KelvorinValue& v) { v.m_err = Error(); }

// Slots are reused from row to row, so each member set by an earlier present value is overwritten
// here, including a leftover error. A NULL takes its own scale and byte count from the layout,
// which may differ from those of a present value.
inline void setNull(KelvorinValue& v, const ColumnLayout& c) {
  if (v.m_err) [[unlikely]] clearError(v);
  v.m_bPresent = false;
  v.m_uCookedDataType = c.uCookedDataType;
  v.m_uScale = c.uNullScale;
  v.m_uByteCount = c.uNullByteCount;
  if (!v.m_abyValue.empty()) v.m_abyValue.assignShared(nullptr, 0, nullptr);
}

// Points the value at the row's bytes and hands it the owner that keeps them alive. n is the
// field's length; nReadable is how many bytes may be read from p on, which can be more.
inline void setPresent(KelvorinValue& v, const ColumnLayout& c, const std::uint8_t* p,
                       std::size_t n, std::size_t nReadable,
                       const std::shared_ptr<const void>& pOwner) {
  if (v.m_err) [[unlikely]] clearError(v);
  v.m_bPresent = true;
  v.m_uCookedDataType = c.uCookedDataType;
  v.m_uScale = c.uValueScale;
  v.m_uByteCount = 0;
  v.m_abyValue.assignShared(p, n, pOwner, nReadable);
}

// The default FieldView stands for NULL, so resetting also drops the pointer into the previous
// row.
inline void setNull(FieldView& f, const ColumnLayout&) { f = FieldView(); }

// Keeps a bare pointer and ignores the owner: the view is good for as long as the row's bytes stay
// where they are.
inline void setPresent(FieldView& f, const ColumnLayout&, const std::uint8_t* p, std::size_t n,
                       std::size_t, const std::shared_ptr<const void>&) {
  f.pBody = p;
  f.nBody = n;
  f.bNull = false;
}

}  // namespace

// Resolves the type-dependent choices once, so that the decoders need not look at the metadata
// again for each row.
RowLayout RowLayout::of(const ColumnMetadataList& aColumnMetadata, bool bConsole) {
  static std::atomic<std::uint64_t> s_uSerials{0};
  RowLayout layout;
  layout.bConsole = bConsole;
  // fetch_add returns the old count, so the first layout gets serial 1. Relaxed order is enough
  // because the number has to be distinct, not to publish other data to another thread.
  layout.uSerial = s_uSerials.fetch_add(1, std::memory_order_relaxed) + 1;
  layout.aColumns.reserve(aColumnMetadata.size());
  for (const auto& pm : aColumnMetadata) {
    ColumnLayout c;
    c.uCookedDataType = pm->M_uCookedDataType;
    c.kind = fieldKindOf(c.uCookedDataType);
    c.host = hostFormOf(c.uCookedDataType);
    c.uValueScale = presentValueHasScale(c.uCookedDataType) ? pm->M_uScale : 0;
    c.uNullScale = nullValueHasScale(c.uCookedDataType) ? pm->M_uScale : 0;
    c.uByteCount = pm->M_uByteCount;
    // A NULL keeps the metadata's byte count if its type has no length prefix; for a prefixed type
    // it is 0.
    c.uNullByteCount = dataTypeInfo(c.uCookedDataType).nPrefixWidth == 0 ? pm->M_uByteCount : 0;
    layout.aColumns.push_back(c);
  }
  return layout;
}

namespace {

// The indicator bits of up to 64 columns from indicator byte iByte on, column by column from
// the top bit down; bits past the last indicator byte are never consulted.
inline std::uint64_t indicatorBits(ByteSpan abyRow, std::size_t nIndicators, std::size_t iByte) {
  // Loading eight bytes at once may take in field bytes that follow the indicators. That does no
  // harm, because the column loop shifts out one bit per column and stops before it reaches them.
  if (iByte + 8 <= abyRow.size()) return getLong(abyRow.data() + iByte);
  // Close to the end of a short row the word is built byte by byte in the same order, with zeros
  // for what is not an indicator. Two indicator bytes in a 5-byte row end up as the top 16 bits,
  // followed by 48 zero bits.
  std::uint64_t uBits = 0;
  for (std::size_t k = 0; k < 8; ++k) {
    uBits <<= 8;
    if (iByte + k < nIndicators) uBits |= abyRow[iByte + k];
  }
  return uBits;
}

// The value slots of a row, one after the other.
template <class T>
struct NextSlot {
  T* p;
  // Has no bounds check; decodeRowInto compares the slot count with the column count before the
  // first call.
  T& operator()() noexcept { return *p++; }
};

// A row of the SQL access layer's values, each holding the wire value itself (a slot that holds
// something else is given one; from the second row on every slot already holds one).
struct NextWireValue {
  platform::sql::Value* p;
  KelvorinValue& operator()() {
    platform::sql::Value& dest = *p++;
    if (KelvorinValue* pValue = dest.CustomIf<KelvorinValue>()) return *pValue;
    return dest.SetCustom<KelvorinValue>();
  }
};

// The fields of the columns [pFirst, pLast) of pColumns (at most 64, their indicator bits in
// uIndicators, the first column's at the top) from p on, each into the next slot(); p is left
// after the last field read. The DEBUG line of each column, when bDebug, comes before its field
// is read.
template <bool bDebug, class Slot>
[[gnu::always_inline]] inline Error decodeColumns(
    const ErrorSource& src, const ColumnLayout* const pColumns, const ColumnLayout* const pFirst,
    const ColumnLayout* const pLast, std::uint64_t uIndicators, const std::uint8_t*& pField,
    const std::uint8_t* const pEnd, const std::shared_ptr<const void>& pOwner, Slot& nextSlot) {
  // Local copies, which stay in registers; handed back after the last column.
  const std::uint8_t* p = pField;
  // An early return skips the hand-back at the end, so after a failure the caller's position and
  // slot are still those from before this batch, although some slots have been written.
  Slot slot = nextSlot;
  // The column number, for the DEBUG line and the failures only.
  auto index = [pColumns](const ColumnLayout* pc) {
    return static_cast<std::size_t>(pc - pColumns);
  };
  // Each step moves the next column's indicator into the top bit. With a first byte of 0x40 the
  // first column is present and the second, after one shift, is NULL.
  for (const ColumnLayout* pc = pFirst; pc != pLast; ++pc, uIndicators <<= 1) {
    const ColumnLayout& c = *pc;
    // The top bit is the sign bit of the signed form, so a negative number means NULL.
    const bool bNull = static_cast<std::int64_t>(uIndicators) < 0;
    const std::size_t nLeft = static_cast<std::size_t>(pEnd - p);
    if constexpr (bDebug) logColumn(index(pc), c, !bNull, nLeft);
    auto& v = slot();

    // The field: its body and length. Fixed-width fields are the common case.
    const std::uint8_t* pBody = p;
    std::size_t nLength;
    if (c.kind == FieldKind::Fixed) {
      // The width is checked and skipped for a NULL too, because a NULL fixed-width field still
      // takes up its place in the row.
      if (c.uByteCount > nLeft) return fieldRunsPast(index(pc), c.uByteCount, nLeft);
      nLength = static_cast<std::size_t>(c.uByteCount);
    } else if (c.kind == FieldKind::Length2) {
      if (nLeft < 2) return fieldRunsPast(index(pc), 2, nLeft);
      nLength = getShort(p);
      pBody = p + 2;
      // The prefix is subtracted from what is left instead of being added to the length, and the
      // test before it rules out a negative result. A length of 3 needs nLeft to be at least 5,
      // and the next field then starts 5 bytes on.
      if (nLength > nLeft - 2) return fieldRunsPast(index(pc), std::uint64_t{nLength} + 2, nLeft);
    } else {
      std::uint64_t uLength;
      if (c.kind == FieldKind::Length1) {
        if (nLeft < 1) return fieldRunsPast(index(pc), 1, nLeft);
        uLength = p[0];
        pBody = p + 1;
        if (uLength > nLeft - 1) return fieldRunsPast(index(pc), uLength + 1, nLeft);
      } else if (c.kind == FieldKind::Length8) {
        if (nLeft < 8) return fieldRunsPast(index(pc), 8, nLeft);
        // A NULL large object occupies only its length.
        uLength = bNull ? 0 : getLong(p);
        pBody = p + 8;
        // Here the subtraction matters most: an 8-byte length near the top of its range would wrap
        // if 8 were added and would then pass the test.
        if (uLength > nLeft - 8) return fieldRunsPast(index(pc), uLength + 8, nLeft);
      } else {
        // Even a NULL of an unsupported type fails the row, since without a known length the start
        // of the next column cannot be found.
        if (bNull) setNull(v, c);
        return unsupportedType(src, index(pc), c.uCookedDataType);
      }
      nLength = static_cast<std::size_t>(uLength);
    }
    if (bNull) {
      setNull(v, c);
    } else {
      // What is readable runs to the end of the row, not just to the end of this field.
      setPresent(v, c, pBody, nLength, static_cast<std::size_t>(pEnd - pBody), pOwner);
    }
    // Advances for NULL and present fields alike; for a NULL large object nLength is 0, so just
    // the 8-byte prefix is passed.
    p = pBody + nLength;
  }
  pField = p;
  nextSlot = slot;
  return {};
}

// The column loop of decodeRow over any row of value slots: slot() is the next column's value.
template <bool bDebug, class Slot>
Error decodeFields(const ErrorSource& src, const RowLayout& layout, ByteSpan abyRow,
                   std::size_t nIndicators, const std::shared_ptr<const void>& pOwner,
                   Slot& slot) {
  const ColumnLayout* const pColumns = layout.aColumns.data();
  const std::size_t nColumns = layout.aColumns.size();
  // The fields start right after the indicator bytes.
  const std::uint8_t* p = abyRow.data() + nIndicators;
  const std::uint8_t* const pEnd = abyRow.data() + abyRow.size();
  // 64 columns at a time, one indicator bit each (console rows have none: every column is
  // present); most rows have no more.
  if (nColumns <= 64) {
    const std::uint64_t uIndicators = nIndicators != 0 ? indicatorBits(abyRow, nIndicators, 0) : 0;
    if (Error err = decodeColumns<bDebug>(src, pColumns, pColumns, pColumns + nColumns,
                                          uIndicators, p, pEnd, pOwner, slot)) {
      return err;
    }
    // The columns must use up the row exactly. Bytes left over mean that the layout and the row do
    // not match, so the values already decoded cannot be relied on.
    if (p != pEnd) return trailingBytes(static_cast<std::size_t>(pEnd - p));
    return {};
  }
  // p and slot are passed by reference and carry on from batch to batch. 130 columns are read as 0
  // to 63, 64 to 127 and 128 to 129, with indicators from bytes 0, 8 and 16; the step of 64 keeps
  // each batch on a byte boundary.
  for (std::size_t iFirst = 0; iFirst < nColumns; iFirst += 64) {
    const std::uint64_t uIndicators =
        nIndicators != 0 ? indicatorBits(abyRow, nIndicators, iFirst / 8) : 0;
    const std::size_t iEnd = nColumns - iFirst > 64 ? iFirst + 64 : nColumns;
    if (Error err = decodeColumns<bDebug>(src, pColumns, pColumns + iFirst, pColumns + iEnd,
                                          uIndicators, p, pEnd, pOwner, slot)) {
      return err;
    }
  }
  if (p != pEnd) return trailingBytes(static_cast<std::size_t>(pEnd - p));
  return {};
}

template <class Slot>
Error decodeRowInto(const ErrorSource& src, const RowLayout& layout, ByteSpan abyRow,
                    const std::shared_ptr<const void>& pOwner, std::size_t nSlots, Slot slot) {
  // Both size checks come before any slot is written, as the loops below index without checking.
  // More slots than columns are allowed, and the extra ones stay untouched.
  const std::size_t nColumns = layout.aColumns.size();
  if (nSlots < nColumns) return tooFewDestinations(nSlots, nColumns);
  const std::size_t nIndicators = layout.indicatorBytes();
  if (abyRow.size() < nIndicators) return indicatorsRunPast(nIndicators, abyRow.size());
  // The DEBUG test is made once per row, not per column.
  if (src.hasDebugLog()) return decodeFields<true>(src, layout, abyRow, nIndicators, pOwner, slot);
  return decodeFields<false>(src, layout, abyRow, nIndicators, pOwner, slot);
}

}  // namespace

// The values share pOwner, so they can outlive the caller's own hold on the row. On an error the
// slots before the failing column already hold this row's values.
Error decodeRow(const ErrorSource& src, const RowLayout& layout, ByteSpan abyRow,
                const std::shared_ptr<const void>& pOwner, std::span<KelvorinValue> aOut) {
  return decodeRowInto(src, layout, abyRow, pOwner, aOut.size(),
                       NextSlot<KelvorinValue>{aOut.data()});
}

// Validates and measures the row without creating values or touching an owner's reference count.
// The caller has to keep abyRow in place while it uses the views.
Error scanRow(const ErrorSource& src, const RowLayout& layout, ByteSpan abyRow,
              std::span<FieldView> aOut) {
  static const std::shared_ptr<const void> s_pNoOwner;
  return decodeRowInto(src, layout, abyRow, s_pNoOwner, aOut.size(),
                       NextSlot<FieldView>{aOut.data()});
}

// Builds the full value later for a field that scanRow found, with the same result as decodeRow
// except that the readable length ends with the field: a view does not record how much of the row
// follows.
void fieldValue(const ColumnLayout& c, const FieldView& f, const std::shared_ptr<const void>& pOwner,
                KelvorinValue& v) {
  if (f.bNull) {
    setNull(v, c);
  } else {
    setPresent(v, c, f.pBody, f.nBody, f.nBody, pOwner);
  }
}

// No conversion takes place here; the destinations receive the wire values themselves and reuse
// the ones they already hold.
Error decodeRowToValues(const ErrorSource& src, const RowLayout& layout, ByteSpan abyRow,
                        const std::shared_ptr<const void>& pOwner,
                        std::span<platform::sql::Value> aDest) {
  return decodeRowInto(src, layout, abyRow, pOwner, aDest.size(), NextWireValue{aDest.data()});
}

// Converts a decoded row to host values, column by column. It stops at the first failure, so aOut
// may then be partly filled; storeOutboundRow relies on this running to the end before it touches
// a destination.
Error hostForms(const RowLayout& layout, std::span<const KelvorinValue> aValues,
                std::span<NemValue> aOut) {
  const std::size_t nColumns = layout.aColumns.size();
  if (aValues.size() < nColumns || aOut.size() < nColumns) {
    return internalFailure(formatV("%v values and %v host values for a row of %v columns",
                                   aValues.size(), aOut.size(), nColumns));
  }
  // Walked by pointers, which stay in registers across the formatting calls.
  const ColumnLayout* pColumn = layout.aColumns.data();
  const ColumnLayout* const pColumnsEnd = pColumn + nColumns;
  const KelvorinValue* pValue = aValues.data();
  NemValue* pHost = aOut.data();
  for (; pColumn != pColumnsEnd; ++pColumn, ++pValue, ++pHost) {
    const ColumnLayout& c = *pColumn;
    const KelvorinValue& v = *pValue;
    NemValue& h = *pHost;
    if (!v.m_bPresent) {
      h.setNull();
      continue;
    }
    // The fixed host forms need their whole width; a shorter body, or a value that is not of
    // the column's type, takes the general path, which reports what is wrong with it.
    const HostForm form = v.m_uCookedDataType == c.uCookedDataType ? c.host : HostForm::Formatted;
    const std::uint8_t* const p = v.m_abyValue.data();
    const std::size_t n = v.m_abyValue.size();
    // In this switch continue means the column is done, while break falls through to the general
    // conversion below. A 3-byte body in a 4-byte integer column therefore ends in AsNemTypeInto
    // instead of being read past its end.
    switch (form) {
      case HostForm::BytesView:
        h.setView(NemValue::Kind::Bytes, p, n);
        continue;
      case HostForm::TextView:
        h.setView(NemValue::Kind::Text, p, n);
        continue;
      case HostForm::Float64:
        if (n < 8) break;
        {
          std::uint64_t u = getLong(p);
          double d;
          // Copies the bit pattern, not the number: 0x3FF0000000000000 becomes 1.0. A cast would
          // convert the integer's value.
          std::memcpy(&d, &u, sizeof d);
          h.setFloat64(d);
        }
        continue;
      case HostForm::Int8:
        if (n < 1) break;
        h.setInteger(NemValue::Kind::Int8, static_cast<std::int8_t>(p[0]));
        continue;
      case HostForm::Int16:
        if (n < 2) break;
        h.setInteger(NemValue::Kind::Int16, static_cast<std::int16_t>(getShort(p)));
        continue;
      case HostForm::Int32:
        if (n < 4) break;
        h.setInteger(NemValue::Kind::Int32, static_cast<std::int32_t>(getInt(p)));
        continue;
      case HostForm::Int64:
        if (n < 8) break;
        h.setInteger(NemValue::Kind::Int64, static_cast<std::int64_t>(getLong(p)));
        continue;
      case HostForm::Decimal:
        if (!h.setDecimalText({p, n}, v.m_uScale)) break;
        continue;
      case HostForm::DateInteger:
        if (!h.setDateIntegerText({p, n})) break;
        continue;
      case HostForm::Formatted:
        break;
    }
    if (Error err = v.AsNemTypeInto(h)) return internalFailure(err.Text());
  }
  return {};
}

// Joins a row that arrives in several parts. The first call copies the bytes seen so far into a
// buffer of its own, and later calls extend that buffer. Decode after the last part: growing the
// buffer can move it and leave earlier pointers into it stale.
void RowBytes::append(ByteSpan abyPart) {
  if (!m_pJoined) {
    m_pJoined = std::make_shared<Bytes>(m_aby.begin(), m_aby.end());
    // Replacing the owner may free the bytes m_aby still points at, so the copy above has to come
    // first.
    m_pOwner = m_pJoined;
  }
  m_pJoined->insert(m_pJoined->end(), abyPart.begin(), abyPart.end());
  // The insert may have moved the buffer, so the view is taken again after each part.
  m_aby = *m_pJoined;
}

namespace {

// The kind carries the width, so an integer held as 64 bits is narrowed back to the type its
// column had.
void storeHost(platform::sql::Value& dest, const NemValue& host) {
  switch (host.kind()) {
    case NemValue::Kind::Null:
      dest.SetNull();
      break;
    case NemValue::Kind::Bytes: {
      auto aby = host.asBytes();
      dest.SetBytes(aby.data(), aby.size());
      break;
    }
    case NemValue::Kind::Float64:
      dest.SetDouble(host.asFloat64());
      break;
    case NemValue::Kind::Int8:
      dest.SetInt8(static_cast<std::int8_t>(host.asInt64()));
      break;
    case NemValue::Kind::Int16:
      dest.SetInt16(static_cast<std::int16_t>(host.asInt64()));
      break;
    case NemValue::Kind::Int32:
      dest.SetInt32(static_cast<std::int32_t>(host.asInt64()));
      break;
    case NemValue::Kind::Int64:
      dest.SetInt64(host.asInt64());
      break;
    case NemValue::Kind::Text:
      dest.SetText(host.asText());
      break;
  }
}

// Storage kept for later values: enough for the texts and byte arrays of a few rows, and none
// so large that keeping it would hold on to much memory.
constexpr std::size_t SPARE_LIMIT = 64;
constexpr std::size_t SPARE_CAPACITY_LIMIT = 1024;
// A string whose capacity is no larger than that of an empty one owns no separate allocation on
// libraries that store short texts in place, so keeping it would save nothing.
const std::size_t SHORT_TEXT_CAPACITY = std::string().capacity();

// Whether the host form of a present field is the field itself (no formatting, full width).
inline bool storesDirectly(const ColumnLayout& c, const FieldView& f) {
  // The widths tested here are the ones storeDirectly reads without checking, so the two switches
  // must change together. A field that is too short goes to the general conversion, as do
  // decimals, dates and the other formatted types.
  switch (c.host) {
    case HostForm::BytesView:
    case HostForm::TextView:
      return true;
    case HostForm::Int8:
      return f.nBody >= 1;
    case HostForm::Int16:
      return f.nBody >= 2;
    case HostForm::Int32:
      return f.nBody >= 4;
    case HostForm::Float64:
    case HostForm::Int64:
      return f.nBody >= 8;
    default:
      return false;
  }
}

// Moves the buffer out before the value becomes NULL, as it would otherwise be lost and a later
// row would have to allocate again. A text of capacity 200 is kept while there is room; one of
// 4000 is let go.
void setNullKeeping(platform::sql::Value& dest, SpareValueStorage& spares) {
  if (std::string* ps = dest.TextIf()) {
    if (ps->capacity() > SHORT_TEXT_CAPACITY && ps->capacity() <= SPARE_CAPACITY_LIMIT &&
        spares.asText.size() < SPARE_LIMIT) {
      spares.asText.push_back(std::move(*ps));
    }
  } else if (platform::sql::Bytes* pab = dest.BytesIf()) {
    if (pab->capacity() != 0 && pab->capacity() <= SPARE_CAPACITY_LIMIT &&
        spares.aabyBytes.size() < SPARE_LIMIT) {
      spares.aabyBytes.push_back(std::move(*pab));
    }
  }
  dest.SetNull();
}

// A destination that already holds text is overwritten in place. Otherwise a long text takes a
// kept buffer, and a short one leaves the spares for texts that need them.
void setTextKeeping(platform::sql::Value& dest, std::string_view s, SpareValueStorage& spares) {
  if (std::string* ps = dest.TextIf()) {
    ps->assign(s);
  } else if (s.size() > SHORT_TEXT_CAPACITY && !spares.asText.empty()) {
    std::string sKept = std::move(spares.asText.back());
    spares.asText.pop_back();
    sKept.assign(s);
    dest = platform::sql::Value::Text(std::move(sKept));
  } else {
    dest.SetText(s);
  }
}

// Works as for texts, except that any non-empty array may take a spare.
void setBytesKeeping(platform::sql::Value& dest, const std::uint8_t* p, std::size_t n,
                     SpareValueStorage& spares) {
  if (platform::sql::Bytes* pab = dest.BytesIf()) {
    pab->assign(p, p + n);
  } else if (n != 0 && !spares.aabyBytes.empty()) {
    platform::sql::Bytes abyKept = std::move(spares.aabyBytes.back());
    spares.aabyBytes.pop_back();
    abyKept.assign(p, p + n);
    dest = platform::sql::Value::Bytes(std::move(abyKept));
  } else {
    dest.SetBytes(p, n);
  }
}

// Expects a present field for which storesDirectly is true; the number cases read their full width
// without looking at nBody.
void storeDirectly(platform::sql::Value& dest, const ColumnLayout& c, const FieldView& f,
                   SpareValueStorage& spares) {
  const std::uint8_t* p = f.pBody;
  switch (c.host) {
    case HostForm::BytesView:
      setBytesKeeping(dest, p, f.nBody, spares);
      break;
    case HostForm::TextView:
      setTextKeeping(dest, std::string_view(reinterpret_cast<const char*>(p), f.nBody), spares);
      break;
    case HostForm::Float64: {
      std::uint64_t u = getLong(p);
      double d;
      std::memcpy(&d, &u, sizeof d);
      dest.SetDouble(d);
      break;
    }
    case HostForm::Int8:
      dest.SetInt8(static_cast<std::int8_t>(p[0]));
      break;
    case HostForm::Int16:
      dest.SetInt16(static_cast<std::int16_t>(getShort(p)));
      break;
    case HostForm::Int32:
      dest.SetInt32(static_cast<std::int32_t>(getInt(p)));
      break;
    case HostForm::Int64:
      dest.SetInt64(static_cast<std::int64_t>(getLong(p)));
      break;
    default:
      break;
  }
}

}  // namespace

// Works in three passes: locate the fields, convert those that can fail, then store. aFields,
// aValues and aHost are working space with one entry per column, and aDest is written in the last
// pass, which has no failure path.
Error decodeRowToHost(const ErrorSource& src, const RowLayout& layout, ByteSpan abyRow,
                      const std::shared_ptr<const void>& pOwner, std::span<FieldView> aFields,
                      std::span<KelvorinValue> aValues, std::span<NemValue> aHost,
                      SpareValueStorage& spares, std::span<platform::sql::Value> aDest) {
  if (Error err = scanRow(src, layout, abyRow, aFields)) return err;
  const std::size_t nColumns = layout.aColumns.size();
  if (aDest.size() < nColumns) {
    return internalFailure(
        formatV("%v destinations for a row of %v columns", aDest.size(), nColumns));
  }
  if (aValues.size() < nColumns || aHost.size() < nColumns) {
    return internalFailure(formatV("%v values and %v host values for a row of %v columns",
                                   aValues.size(), aHost.size(), nColumns));
  }
  // The host forms that take formatting, and may fail, first: a failing row changes no
  // destination.
  for (std::size_t i = 0; i < nColumns; ++i) {
    const ColumnLayout& c = layout.aColumns[i];
    const FieldView& f = aFields[i];
    // These columns leave aHost[i] as it was, possibly with an earlier row's value, so the storing
    // loop must test the same conditions before it looks there.
    if (f.bNull || storesDirectly(c, f)) continue;
    NemValue& h = aHost[i];
    const std::span<const std::uint8_t> aby(f.pBody, f.nBody);
    // When the quick conversion declines, the column goes on to the general one below, which
    // either produces a value or gives the error.
    if (c.host == HostForm::Decimal && h.setDecimalText(aby, c.uValueScale)) continue;
    if (c.host == HostForm::DateInteger && h.setDateIntegerText(aby)) continue;
    KelvorinValue& v = aValues[i];
    // The full value, with its share in the owner, is built just for the columns that need it.
    fieldValue(c, f, pOwner, v);
    if (Error err = v.AsNemTypeInto(h)) return internalFailure(err.Text());
  }
  for (std::size_t i = 0; i < nColumns; ++i) {
    const ColumnLayout& c = layout.aColumns[i];
    const FieldView& f = aFields[i];
    platform::sql::Value& dest = aDest[i];
    // NULL is tested first because storesDirectly looks at the type and length alone and would
    // accept a NULL text column.
    if (f.bNull) {
      setNullKeeping(dest, spares);
    } else if (storesDirectly(c, f)) {
      storeDirectly(dest, c, f, spares);
    } else if (aHost[i].kind() == NemValue::Kind::Text) {
      setTextKeeping(dest, aHost[i].asText(), spares);
    } else {
      storeHost(dest, aHost[i]);
    }
  }
  return {};
}

// Stores values that are already decoded, either as value objects or as host values. aHost is used
// for host values alone. aValues must hold at least one value per column in both cases.
Error storeOutboundRow(const RowLayout& layout, std::span<const KelvorinValue> aValues,
                       std::span<NemValue> aHost, std::span<platform::sql::Value> aDest,
                       bool bValueObject) {
  const std::size_t nColumns = layout.aColumns.size();
  if (aDest.size() < nColumns) {
    return internalFailure(
        formatV("%v destinations for a row of %v columns", aDest.size(), nColumns));
  }
  if (bValueObject) {
    for (std::size_t i = 0; i < nColumns; ++i) {
      if (Error err = storeOutbound(aDest[i], aValues[i], true)) return err;
    }
    return {};
  }
  // All columns are converted before the first is stored, so a value that fails to convert leaves
  // aDest unchanged.
  if (Error err = hostForms(layout, aValues, aHost)) return err;
  for (std::size_t i = 0; i < nColumns; ++i) storeHost(aDest[i], aHost[i]);
  return {};
}

// The single-value form: as a value object v is copied and cannot fail to convert, otherwise it
// takes the general conversion and dest stays as it was on failure.
Error storeOutbound(platform::sql::Value& dest, const KelvorinValue& v, bool bValueObject) {
  if (bValueObject) {
    // Assigning to the object already held avoids putting a new one in place for each row.
    if (KelvorinValue* pHeld = dest.CustomIf<KelvorinValue>()) {
      *pHeld = v;
    } else {
      dest.SetCustom<KelvorinValue>(v);
    }
    return {};
  }
  NemValue host;
  if (Error err = v.AsNemTypeInto(host)) return internalFailure(err.Text());
  storeHost(dest, host);
  return {};
}

}  // namespace kelvorinsql
