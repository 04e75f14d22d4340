#include "requests/ColumnEncoders.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "transport/WireProtocol.h"
#include "values/DataType.h"

namespace kelvorinsql {

using platform::sql::Kind;
using platform::sql::List;
using platform::sql::Value;

namespace {

// The encoder of the first value of a column, or none for a host type the encoders do not write.
std::optional<ColumnEncoder> encoderOf(const Value& v) {
  ColumnEncoder e;
  switch (v.GetKind()) {
    case Kind::Int8:
      e = {ColumnForm::Int8, DT_BYTEINT, 0, 1, 0};
      break;
    case Kind::Int16:
      e = {ColumnForm::Int16, DT_SMALLINT, 0, 2, 0};
      break;
    case Kind::Int32:
      e = {ColumnForm::Int32, DT_INTEGER, 0, 4, 0};
      break;
    case Kind::Int64:
      e = {ColumnForm::Int64, DT_BIGINT, 0, 8, 0};
      break;
    case Kind::Double:
      e = {ColumnForm::Float64, DT_FLOAT, 0, 8, 0};
      break;
    case Kind::Text:
      e = {ColumnForm::Text, DT_VARCHAR, 2, 0, v.TextIf()->size()};
      break;
    case Kind::Bytes:
      e = {ColumnForm::Bytes, DT_VARBYTE, 2, 0, v.BytesIf()->size()};
      break;
    default:
      return std::nullopt;
  }
  return e;
}

// The body length of a text or byte-array value.
std::size_t lengthOf(const Value& v, ColumnForm form) {
  return form == ColumnForm::Text ? v.TextIf()->size() : v.BytesIf()->size();
}

template <typename T>
std::uint8_t* putBigEndian(std::uint8_t* p, T value) {
  using U = std::make_unsigned_t<T>;
  const auto u = static_cast<U>(value);
  if constexpr (sizeof(U) == 1) {
    *p = u;
  } else if constexpr (sizeof(U) == 2) {
    putShort(p, u);
  } else if constexpr (sizeof(U) == 4) {
    putInt(p, u);
  } else {
    putLong(p, u);
  }
  return p + sizeof(U);
}

std::size_t parcelHeaderLength(std::size_t nBody) {
  return nBody + PARCEL_HEADER_SHORT > PARCEL_MAX_SHORT_LENGTH ? PARCEL_HEADER_APH : PARCEL_HEADER_SHORT;
}

// Appends a zeroed parcel of the flavor and body length with its header written (the long
// header when the short one cannot hold the length); where its body starts.
std::uint8_t* startParcel(std::uint16_t uFlavor, std::size_t nBody, Bytes& abyOut) {
  const std::size_t nHeader = parcelHeaderLength(nBody);
  const std::size_t nParcel = nHeader + nBody;
  const std::size_t nStart = abyOut.size();
  abyOut.resize(nStart + nParcel);  // zeroed: indicators, and the bytes of NULLs
  std::uint8_t* p = abyOut.data() + nStart;
  if (nHeader == PARCEL_HEADER_APH) {
    p = putBigEndian(p, static_cast<std::uint16_t>(uFlavor | PARCEL_FLAVOR_APH));
    p = putBigEndian(p, std::uint16_t{0});
    p = putBigEndian(p, static_cast<std::uint32_t>(nParcel));
  } else {
    p = putBigEndian(p, uFlavor);
    p = putBigEndian(p, static_cast<std::uint16_t>(nParcel));
  }
  return p;
}

}  // namespace

namespace {

// Takes a non-NULL value into its column: the column's first value fixes the encoder, every later
// one must be of the same host type, and texts and byte arrays short enough to travel inline.
// The value's body length for a text or byte array, else 0; none when the value does not fit.
std::optional<std::uint64_t> takeValue(ColumnEncoder& e, const Value& v) {
  if (e.form == ColumnForm::Null) {
    std::optional<ColumnEncoder> first = encoderOf(v);
    if (!first) return std::nullopt;
    e = *first;
  }
  switch (e.form) {
    case ColumnForm::Text:
      if (v.GetKind() != Kind::Text || v.TextIf()->size() > MAX_INLINE_TEXT_BYTES) return std::nullopt;
      return v.TextIf()->size();
    case ColumnForm::Bytes:
      if (v.GetKind() != Kind::Bytes || v.BytesIf()->size() > MAX_INLINE_BYTE_BYTES) return std::nullopt;
      return v.BytesIf()->size();
    case ColumnForm::Int8:
      return v.GetKind() == Kind::Int8 ? std::optional<std::uint64_t>(0) : std::nullopt;
    case ColumnForm::Int16:
      return v.GetKind() == Kind::Int16 ? std::optional<std::uint64_t>(0) : std::nullopt;
    case ColumnForm::Int32:
      return v.GetKind() == Kind::Int32 ? std::optional<std::uint64_t>(0) : std::nullopt;
    case ColumnForm::Int64:
      return v.GetKind() == Kind::Int64 ? std::optional<std::uint64_t>(0) : std::nullopt;
    case ColumnForm::Float64:
      return v.GetKind() == Kind::Double ? std::optional<std::uint64_t>(0) : std::nullopt;
    case ColumnForm::Null:
      break;
  }
  return std::nullopt;
}

// The number of columns of a batch whose first row is a list of values, or 0.
std::size_t columnCountOf(const List& aRows) {
  if (aRows.empty()) return 0;
  const List* pFirst = aRows.front().ListIf();
  if (pFirst == nullptr || pFirst->size() > MAX_BIND_VALUES) return 0;
  return pFirst->size();
}

// The parameter description of planned columns; a column of NULLs only goes as VARCHAR NULLs,
// as the general way binds a lone NULL.
void describeColumns(BatchColumns& columns, const std::vector<std::uint64_t>& auLongest) {
  columns.aMetadata.resize(columns.aColumns.size());
  for (std::size_t i = 0; i < columns.aColumns.size(); ++i) {
    ColumnEncoder& e = columns.aColumns[i];
    if (e.form == ColumnForm::Null) e = {ColumnForm::Null, DT_VARCHAR, 2, 0, 0};
    bindMetadata& m = columns.aMetadata[i];
    m.m_uCookedDataType = e.uCookedDataType;
    m.m_uNullableDataType = static_cast<std::uint16_t>(e.uCookedDataType + 1);
    m.m_uByteCount = e.nPrefixWidth != 0 ? auLongest[i] : e.nFixedWidth;
  }
}

}  // namespace

std::optional<BatchColumns> planBatchColumns(const List& aRows) {
  const std::size_t n = columnCountOf(aRows);
  if (n == 0) return std::nullopt;
  BatchColumns columns;
  columns.aColumns.resize(n);
  columns.auRowSizes.resize(aRows.size());
  std::vector<std::uint64_t> auLongest(n, 0);
  // Rows ahead of a column's first value hold NULLs whose byte count follows from that value.
  std::vector<std::size_t> anLeadingNulls(n, 0);
  for (std::size_t r = 0; r < aRows.size(); ++r) {
    const List* pRow = aRows[r].ListIf();
    if (pRow == nullptr || pRow->size() != n) return std::nullopt;
    std::uint64_t uRowSize = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const Value& v = (*pRow)[i];
      ColumnEncoder& e = columns.aColumns[i];
      if (v.IsNull()) {
        if (e.form == ColumnForm::Null) {
          ++anLeadingNulls[i];
        } else {
          uRowSize += e.nPrefixWidth != 0 ? auLongest[i] : e.nFixedWidth;
        }
        continue;
      }
      const std::optional<std::uint64_t> uLength = takeValue(e, v);
      if (!uLength) return std::nullopt;
      auLongest[i] = std::max(auLongest[i], *uLength);
      uRowSize += e.nFixedWidth + *uLength;
    }
    columns.auRowSizes[r] = uRowSize;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const ColumnEncoder& e = columns.aColumns[i];
    // Leading NULLs took the type of the column's first value: its width, or for a byte column
    // that value's length; a text column's were texts from the start and count nothing.
    const std::uint64_t uLeading = e.form == ColumnForm::Bytes ? e.uFirstLength : e.nFixedWidth;
    if (uLeading != 0) {
      for (std::size_t r = 0; r < anLeadingNulls[i]; ++r) columns.auRowSizes[r] += uLeading;
    }
  }
  describeColumns(columns, auLongest);
  return columns;
}

ColumnsPart planColumnsPart(const List& aRows, std::size_t nBegin, std::size_t nEnd) {
  ColumnsPart part;
  const std::size_t n = columnCountOf(aRows);
  if (n == 0) return part;
  part.aColumns.resize(n);
  part.auLongest.assign(n, 0);
  for (std::size_t r = nBegin; r < nEnd && r < aRows.size(); ++r) {
    const List* pRow = aRows[r].ListIf();
    if (pRow == nullptr || pRow->size() != n) return part;
    for (std::size_t i = 0; i < n; ++i) {
      const Value& v = (*pRow)[i];
      if (v.IsNull()) continue;
      const std::optional<std::uint64_t> uLength = takeValue(part.aColumns[i], v);
      if (!uLength) return part;
      part.auLongest[i] = std::max(part.auLongest[i], *uLength);
    }
  }
  part.bTaken = true;
  return part;
}

std::optional<BatchColumns> mergeColumnsParts(std::span<const ColumnsPart> aParts) {
  if (aParts.empty() || !aParts.front().bTaken) return std::nullopt;
  BatchColumns columns;
  columns.aColumns = aParts.front().aColumns;
  std::vector<std::uint64_t> auLongest = aParts.front().auLongest;
  for (const ColumnsPart& part : aParts.subspan(1)) {
    if (!part.bTaken || part.aColumns.size() != columns.aColumns.size()) return std::nullopt;
    for (std::size_t i = 0; i < columns.aColumns.size(); ++i) {
      ColumnEncoder& e = columns.aColumns[i];
      const ColumnEncoder& other = part.aColumns[i];
      if (other.form == ColumnForm::Null) continue;
      if (e.form == ColumnForm::Null) {
        e = other;  // the column's first value lies in this part
      } else if (e.form != other.form) {
        return std::nullopt;
      }
      auLongest[i] = std::max(auLongest[i], part.auLongest[i]);
    }
  }
  describeColumns(columns, auLongest);
  return columns;
}

std::uint64_t BatchColumns::segmentBytes(std::size_t nFirst, std::size_t nRows, bool bMultipart) const {
  // A counted size holds every value's bytes (a NULL's at least); the parcel adds its header (the
  // long form at most), the indicator bytes and the length prefixes.
  std::uint64_t uFraming = PARCEL_HEADER_APH + (bMultipart ? PARCEL_HEADER_SHORT : 0);
  if (!aColumns.empty()) uFraming += (aColumns.size() - 1) / 8 + 1;
  for (const ColumnEncoder& e : aColumns) uFraming += e.nPrefixWidth;
  const std::size_t nEnd = std::min(auRowSizes.size(), nFirst + std::min(nRows, auRowSizes.size()));
  std::uint64_t u = 0;
  for (std::size_t r = std::min(nFirst, nEnd); r < nEnd; ++r) u += auRowSizes[r] + uFraming;
  return u;
}

std::size_t BatchColumns::appendRow(bool bMultipart, const List& aRow, Bytes& abyOut) const {
  return appendParcel(bMultipart, aRow, nullptr, abyOut);
}

std::size_t BatchColumns::appendNumberedRow(const List& aRow, std::uint32_t uRowNumber, Bytes& abyOut) const {
  return appendParcel(false, aRow, &uRowNumber, abyOut);
}

std::size_t BatchColumns::appendParcel(bool bMultipart, const List& aRow, const std::uint32_t* puRowNumber,
                                       Bytes& abyOut) const {
  const std::size_t nValues = aRow.size() + (puRowNumber != nullptr ? 1 : 0);
  std::size_t nBody = (nValues - 1) / 8 + 1 + (puRowNumber != nullptr ? 4 : 0);
  for (std::size_t i = 0; i < aRow.size(); ++i) {
    const ColumnEncoder& e = aColumns[i];
    nBody += e.nPrefixWidth + e.nFixedWidth;
    if (e.nPrefixWidth != 0 && !aRow[i].IsNull()) nBody += lengthOf(aRow[i], e.form);
  }
  std::uint8_t* pIndicators = startParcel(bMultipart ? PCLMULTIPARTINDICDATA : PCLINDICDATA, nBody, abyOut);
  std::uint8_t* p = pIndicators + (nValues - 1) / 8 + 1;
  for (std::size_t i = 0; i < aRow.size(); ++i) {
    const ColumnEncoder& e = aColumns[i];
    const Value& v = aRow[i];
    if (v.IsNull()) {
      pIndicators[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
      p += e.nPrefixWidth + e.nFixedWidth;
      continue;
    }
    switch (e.form) {
      case ColumnForm::Int8:
        p = putBigEndian(p, *v.Int8If());
        break;
      case ColumnForm::Int16:
        p = putBigEndian(p, *v.Int16If());
        break;
      case ColumnForm::Int32:
        p = putBigEndian(p, *v.Int32If());
        break;
      case ColumnForm::Int64:
        p = putBigEndian(p, *v.Int64If());
        break;
      case ColumnForm::Float64:
        p = putBigEndian(p, std::bit_cast<std::uint64_t>(*v.DoubleIf()));
        break;
      case ColumnForm::Text: {
        const std::string& s = *v.TextIf();
        p = putBigEndian(p, static_cast<std::uint16_t>(s.size()));
        if (!s.empty()) std::memcpy(p, s.data(), s.size());
        p += s.size();
        break;
      }
      case ColumnForm::Bytes: {
        const platform::sql::Bytes& aby = *v.BytesIf();
        p = putBigEndian(p, static_cast<std::uint16_t>(aby.size()));
        if (!aby.empty()) std::memcpy(p, aby.data(), aby.size());
        p += aby.size();
        break;
      }
      case ColumnForm::Null:
        break;  // a column of NULLs holds no value
    }
  }
  if (puRowNumber != nullptr) putBigEndian(p, *puRowNumber);
  return parcelHeaderLength(nBody) + nBody;
}

std::size_t appendNumberedCsvRecord(const CsvSpans& spans, std::size_t nRecord, std::uint32_t uRowNumber,
                                    Bytes& abyOut) {
  const std::size_t nFields = spans.nFields;
  const CsvSpans::Field* pFields = &spans.at(nRecord, 0);
  std::size_t nBody = nFields / 8 + 1 + 4 + 2 * nFields;
  for (std::size_t i = 0; i < nFields; ++i) nBody += pFields[i].bNull ? 0 : pFields[i].nLength;
  std::uint8_t* pIndicators = startParcel(PCLINDICDATA, nBody, abyOut);
  std::uint8_t* p = pIndicators + nFields / 8 + 1;
  for (std::size_t i = 0; i < nFields; ++i) {
    const CsvSpans::Field& f = pFields[i];
    if (f.bNull) {
      pIndicators[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
      p += 2;
      continue;
    }
    p = putBigEndian(p, static_cast<std::uint16_t>(f.nLength));
    if (f.nLength != 0) std::memcpy(p, spans.sBytes.data() + f.nStart, f.nLength);
    p += f.nLength;
  }
  putBigEndian(p, uRowNumber);
  return parcelHeaderLength(nBody) + nBody;
}

}  // namespace kelvorinsql
