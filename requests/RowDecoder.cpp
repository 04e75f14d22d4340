#include "requests/RowDecoder.h"

#include "base/Log.h"
#include "base/StringUtil.h"
#include "values/DataType.h"

namespace kelvorinsql {

namespace {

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

bool presentValueHasScale(std::uint16_t uCode) {
  return uCode == DT_DECIMAL || uCode == DT_PERIOD_TIME || uCode == DT_PERIOD_TIME_WITH_TIME_ZONE ||
         uCode == DT_PERIOD_TIMESTAMP || uCode == DT_PERIOD_TIMESTAMP_WITH_TIME_ZONE;
}

bool nullValueHasScale(std::uint16_t uCode) {
  return presentValueHasScale(uCode) || uCode == DT_INTERVAL_DAY_TO_SECOND ||
         uCode == DT_INTERVAL_HOUR_TO_SECOND || uCode == DT_INTERVAL_MINUTE_TO_SECOND ||
         uCode == DT_INTERVAL_SECOND;
}

Error fieldRunsPast(std::size_t iColumn, std::uint64_t uNeeded, std::size_t nLeft) {
  return internalFailure(formatV("the field of column %v needs %v bytes but the row has %v left",
                                 iColumn + 1, uNeeded, nLeft));
}

inline void setNull(KelvorinValue& v, const ColumnLayout& c) {
  if (v.m_err) v.m_err = Error();
  v.m_bPresent = false;
  v.m_uCookedDataType = c.uCookedDataType;
  v.m_uScale = c.uNullScale;
  v.m_uByteCount = c.uNullByteCount;
  if (!v.m_abyValue.empty()) v.m_abyValue = ValueBody();
}

inline void setPresent(KelvorinValue& v, const ColumnLayout& c, const std::uint8_t* p,
                       std::size_t n, const std::shared_ptr<const void>& pOwner) {
  if (v.m_err) v.m_err = Error();
  v.m_bPresent = true;
  v.m_uCookedDataType = c.uCookedDataType;
  v.m_uScale = c.uValueScale;
  v.m_uByteCount = 0;
  // A short body is copied into the value, which spares the owner's reference count.
  v.m_abyValue = n <= ValueBody::INLINE_CAPACITY ? ValueBody(ByteSpan(p, n))
                                                 : ValueBody::shared(ByteSpan(p, n), pOwner);
}

}  // namespace

RowLayout RowLayout::of(const ColumnMetadataList& aColumnMetadata, bool bConsole) {
  RowLayout layout;
  layout.bConsole = bConsole;
  layout.aColumns.reserve(aColumnMetadata.size());
  for (const auto& pm : aColumnMetadata) {
    ColumnLayout c;
    c.uCookedDataType = pm->M_uCookedDataType;
    c.kind = fieldKindOf(c.uCookedDataType);
    c.uValueScale = presentValueHasScale(c.uCookedDataType) ? pm->M_uScale : 0;
    c.uNullScale = nullValueHasScale(c.uCookedDataType) ? pm->M_uScale : 0;
    c.uByteCount = pm->M_uByteCount;
    c.uNullByteCount = dataTypeInfo(c.uCookedDataType).nPrefixWidth == 0 ? pm->M_uByteCount : 0;
    layout.aColumns.push_back(c);
  }
  return layout;
}

Error decodeRow(const ErrorSource& src, const RowLayout& layout, ByteSpan abyRow,
                const std::shared_ptr<const void>& pOwner, std::span<KelvorinValue> aOut) {
  const std::size_t nColumns = layout.aColumns.size();
  if (aOut.size() < nColumns) {
    return internalFailure(
        formatV("%v destinations for a row of %v columns", aOut.size(), nColumns));
  }
  const std::size_t nIndicators = layout.indicatorBytes();
  if (abyRow.size() < nIndicators) {
    return internalFailure(formatV("the null indicators need %v bytes but the row has %v",
                                   nIndicators, abyRow.size()));
  }
  const std::uint8_t* pIndicators = abyRow.data();
  const std::uint8_t* p = abyRow.data() + nIndicators;
  const std::uint8_t* const pEnd = abyRow.data() + abyRow.size();
  const bool bDebug = src.hasDebugLog();

  for (std::size_t i = 0; i < nColumns; ++i) {
    const ColumnLayout& c = layout.aColumns[i];
    const bool bNull = nIndicators != 0 && (pIndicators[i >> 3] & (0x80u >> (i & 7))) != 0;
    const std::size_t nLeft = static_cast<std::size_t>(pEnd - p);
    if (bDebug) {
      debugLog(formatV("Rows.Next: iColumn=%v uCookedDataType=%v uColumnByteCount=%v "
                       "uColumnScale=%v bPresent=%v len(abyColumnValues)=%v",
                       i, c.uCookedDataType, c.uByteCount, c.uValueScale, !bNull, nLeft));
    }
    KelvorinValue& v = aOut[i];
    if (bNull) setNull(v, c);

    std::uint64_t uLength = 0;
    std::size_t nPrefix = 0;
    switch (c.kind) {
      case FieldKind::Fixed:
        uLength = c.uByteCount;
        break;
      case FieldKind::Length2:
        nPrefix = 2;
        if (nLeft < nPrefix) return fieldRunsPast(i, nPrefix, nLeft);
        uLength = getShort(p);
        break;
      case FieldKind::Length1:
        nPrefix = 1;
        if (nLeft < nPrefix) return fieldRunsPast(i, nPrefix, nLeft);
        uLength = p[0];
        break;
      case FieldKind::Length8:
        nPrefix = 8;
        if (nLeft < nPrefix) return fieldRunsPast(i, nPrefix, nLeft);
        // A NULL large object occupies only its length.
        uLength = bNull ? 0 : getLong(p);
        break;
      case FieldKind::Unsupported:
        return src.makeDriverError({}, 0,
                                   formatV("Column %v unsupported data type %v", i + 1,
                                           c.uCookedDataType));
    }
    if (uLength > nLeft - nPrefix) return fieldRunsPast(i, nPrefix + uLength, nLeft);
    const std::uint8_t* pBody = p + nPrefix;
    const std::size_t nLength = static_cast<std::size_t>(uLength);
    if (!bNull) setPresent(v, c, pBody, nLength, pOwner);
    p = pBody + nLength;
  }
  if (p != pEnd) {
    return internalFailure(formatV("%v bytes follow the last column of the row", pEnd - p));
  }
  return {};
}

void RowBytes::append(ByteSpan abyPart) {
  if (!m_pJoined) {
    m_pJoined = std::make_shared<Bytes>(m_aby.begin(), m_aby.end());
    m_pOwner = m_pJoined;
  }
  m_pJoined->insert(m_pJoined->end(), abyPart.begin(), abyPart.end());
  m_aby = *m_pJoined;
}

Error storeOutbound(platform::sql::Value& dest, const KelvorinValue& v, bool bValueObject) {
  if (bValueObject) {
    if (KelvorinValue* pHeld = dest.CustomIf<KelvorinValue>()) {
      *pHeld = v;
    } else {
      dest.SetCustom<KelvorinValue>(v);
    }
    return {};
  }
  auto host = v.AsNemType();
  if (!host) return internalFailure(host.err().Text());
  switch (host->kind()) {
    case NemValue::Kind::Null:
      dest.SetNull();
      break;
    case NemValue::Kind::Bytes: {
      auto aby = host->asBytes();
      dest.SetBytes(aby.data(), aby.size());
      break;
    }
    case NemValue::Kind::Float64:
      dest.SetDouble(host->asFloat64());
      break;
    case NemValue::Kind::Int8:
      dest.SetInt8(static_cast<std::int8_t>(host->asInt64()));
      break;
    case NemValue::Kind::Int16:
      dest.SetInt16(static_cast<std::int16_t>(host->asInt64()));
      break;
    case NemValue::Kind::Int32:
      dest.SetInt32(static_cast<std::int32_t>(host->asInt64()));
      break;
    case NemValue::Kind::Int64:
      dest.SetInt64(host->asInt64());
      break;
    case NemValue::Kind::Text:
      dest.SetText(host->asText());
      break;
  }
  return {};
}

}  // namespace kelvorinsql
