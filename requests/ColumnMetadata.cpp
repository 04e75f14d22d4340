/*
 * Turns a metadata parcel into columnMetadata records and, for each result column kept, a name and
 * a host type at the same index. A KelvorinRows entry point calls listsOf to bundle references to
 * its own lists with the switches in force, then hands the bundle to the parser of that format, so
 * records land straight in the request object. The parser narrows the parcel to its body, fills a
 * fresh record per column, completes it from the data-type table and passes result columns to
 * appendColumn. The type code has to be set before anything that branches on it: the length field,
 * the table lookup and the IN-parameter test.
 */
#include "requests/ColumnMetadata.h"

#include <array>
#include <cctype>

#include "base/Log.h"
#include "base/StringUtil.h"
#include "core/Config.h"
#include "core/KelvorinConnection.h"
#include "requests/KelvorinRows.h"
#include "transport/WireProtocol.h"
#include "values/DataType.h"
#include "values/KelvorinValue.h"

namespace kelvorinsql {

using platform::sql::Kind;
using platform::sql::ScanType;

namespace {

// Indexed by the layout code of the wire. Slot 0 only keeps the codes aligned; layoutTypeName does
// not hand it out.
constexpr std::array<std::string_view, 6> LAYOUT_TYPE = {
    "", "FullContent", "LimitedContent", "Statistic", "EndOfList", "StructContent"};
// Indexed by content code, like LAYOUT_TYPE. Codes 7 and 8 have a name for the log, but
// parseStatementInfo keeps no record for them.
constexpr std::array<std::string_view, 9> CONTENT_TYPE = {
    "", "ParamMarker", "RSColumn", "RSSummary", "AGKColumn", "SPParameter", "SPRSColumn",
    "EstProcTime", "ParamValue"};

constexpr std::uint16_t LAYOUT_FULL = 1;
constexpr std::uint16_t LAYOUT_LIMITED = 2;
constexpr std::uint16_t CONTENT_PARAM_MARKER = 1;
constexpr std::uint16_t CONTENT_RS_COLUMN = 2;
constexpr std::uint16_t CONTENT_RS_SUMMARY = 3;
constexpr std::uint16_t CONTENT_AGK_COLUMN = 4;
constexpr std::uint16_t CONTENT_SP_PARAMETER = 5;
constexpr std::uint16_t CONTENT_SP_RS_COLUMN = 6;

constexpr std::string_view SUMMARY_NOT_SUPPORTED = "Summary items are not supported";

// A range test on the cooked code, so a raw code must go through cookedDataType first.
bool isPeriod(std::uint16_t uCooked) {
  return uCooked >= DT_PERIOD_DATE && uCooked <= DT_PERIOD_TIMESTAMP_WITH_TIME_ZONE;
}

// Compares byte by byte. The casts matter: std::tolower is undefined for a negative char other
// than EOF.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The length field of a data-info or prepare-info column: 2 bytes, or 8 in the wide variants.
// DECIMAL carries precision and scale in it, the PERIOD types byte count and scale.
void readLengthField(ByteReader& r, bool bWide, columnMetadata& m) {
  ByteSpan aby = r.consumeBytes(bWide ? 8 : 2);
  // Stops before the indexing below, which needs the full 2 or 8 bytes. The caller finds the
  // failure in the reader.
  if (!r.ok()) return;
  // The wide field is two 4-byte halves whose last bytes count: 00 00 00 12 00 00 00 02 (hex)
  // gives precision 18 and scale 2, the same as 12 02 in the narrow field.
  const std::size_t iFirst = bWide ? 3 : 0;
  const std::size_t iSecond = bWide ? 7 : 1;
  if (m.M_uCookedDataType == DT_DECIMAL) {
    m.M_uPrecision = aby[iFirst];
    m.M_uScale = aby[iSecond];
    // The field has no room for a DECIMAL's byte count, so it is derived from the precision.
    m.M_uByteCount = byteCountFromDecimalPrecision(m.M_uPrecision);
  } else if (isPeriod(m.M_uCookedDataType)) {
    m.M_uByteCount = aby[iFirst];
    m.M_uScale = aby[iSecond];
  } else {
    m.M_uByteCount = bWide ? getLong(aby.data()) : getShort(aby.data());
  }
}

// Keeps both codes, because isInParam needs the raw one. Raw 901 is lowered to 401 and loses its
// flag bits, giving cooked 400.
void setRawType(columnMetadata& m, std::uint16_t uRaw) {
  m.M_uRawDataType = uRaw;
  m.M_uCookedDataType = cookedDataType(uRaw);
}

// Adds one entry to each of the three column lists so that an index means the same column in all
// of them. The scan type is taken first because the last line moves pm away.
void appendColumn(MetadataLists& out, std::shared_ptr<columnMetadata> pm, std::string sName) {
  out.atColumnScanTypes.push_back(outboundType(pm->M_uCookedDataType, out.bKelvorinValues));
  out.asColumnNames.push_back(std::move(sName));
  out.aColumnMetadata.push_back(std::move(pm));
}

bool yes(ByteReader& r) { return r.consumeByte() == 'Y'; }

// The body of a full (layout 1) item. Fields 1 to 31 are required; the later groups are read
// when enough bytes remain for them.
Error parseFullItem(ByteSpan abyItem, bool bVSDSupport, columnMetadata& m) {
  // The reader spans this item alone, so a wrong length inside it cannot reach into the next item.
  // The required fields are read in wire order and checked once, after the last of them.
  ByteReader r(abyItem);
  m.M_sDatabaseName = r.consumeVarcharUTF8();
  m.M_sObjectName = r.consumeVarcharUTF8();
  m.M_sName = r.consumeVarcharUTF8();
  m.M_uPosition = r.consumeShort();
  m.M_sAsClauseName = r.consumeVarcharUTF8();
  m.M_sTitle = r.consumeVarcharUTF8();
  m.M_sFormat = r.consumeVarcharUTF8();
  m.M_sDefaultValue = r.consumeVarcharUTF8();
  m.M_bIdentityColumn = yes(r);
  m.M_bDefinitelyWritable = yes(r);
  m.M_bNullable = yes(r);
  m.M_bMayBeNull = yes(r);
  m.M_bSearchable = yes(r);
  m.M_bWritable = yes(r);
  setRawType(m, r.consumeShort());
  m.M_uUDTKind = r.consumeShort();
  m.M_sUDTName = r.consumeVarcharUTF8();
  m.M_sDataTypeMiscInfo = r.consumeVarcharUTF8();
  m.M_uByteCount = r.consumeLong();
  // Two bytes on the wire, one in the record; the value 128 that parseStatementInfo looks for in
  // NUMBER still fits.
  m.M_uPrecision = static_cast<std::uint8_t>(r.consumeShort());
  m.M_uIntervalDigits = r.consumeShort();
  m.M_uScale = static_cast<std::uint8_t>(r.consumeShort());
  m.M_uServerCharsetCode = r.consumeByte();
  m.M_uMaxCharacterCount = r.consumeLong();
  m.M_bCaseSensitive = yes(r);
  m.M_bSigned = yes(r);
  m.M_bKeyColumn = yes(r);
  m.M_bUnique = yes(r);
  m.M_bExpression = yes(r);
  m.M_bSortable = yes(r);
  m.M_uSPParameterDirection = r.consumeByte();
  if (!r.ok()) return r.err("statement information item");

  constexpr std::size_t STRUCT_GROUP_MIN = 7;  // u16, byte, empty text, u16
  // With fewer than 7 bytes left, these four fields keep their defaults, and M_uServerDataType
  // stays 0, which parseStatementInfo takes as absent.
  if (r.remaining() >= STRUCT_GROUP_MIN) {
    m.M_uStructDepth = r.consumeShort();
    m.M_uTemporal = r.consumeByte();
    m.M_sAttributeName = r.consumeVarcharUTF8();
    m.M_uServerDataType = r.consumeShort();
  }
  // Remembers that the array group was there, since a catalog name is looked for only after it.
  bool bArrays = false;
  if (r.ok() && r.remaining() >= 2) {
    bArrays = true;
    std::uint16_t n = r.consumeShort();
    m.M_nArrayNumberOfDimensions = n;
    // Both lists must fit before either is allocated.
    if (r.remaining() < std::size_t{n} * 8) {
      r.fail("array bounds run past the item");
    } else {
      m.M_auArrayMaxCardinalities.emplace();
      m.M_auArrayLowerBounds.emplace();
      // All cardinalities come before all lower bounds, so the two loops cannot be merged.
      for (std::uint16_t i = 0; i < n; ++i) m.M_auArrayMaxCardinalities->push_back(r.consumeInt());
      for (std::uint16_t i = 0; i < n; ++i) m.M_auArrayLowerBounds->push_back(r.consumeInt());
    }
  }
  if (!r.ok()) return r.err("statement information item");
  // The catalog name is optional even where it may appear: a length that does not fit is no
  // catalog name rather than a fault.
  if (bVSDSupport && bArrays && r.remaining() >= 2 &&
      std::size_t{getShort(r.rest().data())} + 2 <= r.remaining()) {
    // The length was only peeked at, and the 2 added to it stand for the length field itself: with
    // 10 bytes left, a length of 8 is read as a name and 9 is not.
    m.M_sCatalogName = r.consumeVarcharUTF8();
  }
  // Bytes left over in the item are ignored; the caller has already stepped past it by its length.
  return {};
}

// This short form has no names, so a column described by it ends up with an empty one. The closing
// err call yields no error when all reads fitted.
Error parseLimitedItem(ByteSpan abyItem, columnMetadata& m) {
  ByteReader r(abyItem);
  setRawType(m, r.consumeShort());
  m.M_uByteCount = r.consumeLong();
  m.M_uPrecision = static_cast<std::uint8_t>(r.consumeShort());
  m.M_uIntervalDigits = r.consumeShort();
  m.M_uScale = static_cast<std::uint8_t>(r.consumeShort());
  return r.err("statement information item");
}

template <class T>
void field(std::string& s, std::string_view sName, const T& v) {
  // The text starts as a lone "{", so a size of 1 means the first field, which gets no space
  // before it.
  if (s.size() > 1) s.push_back(' ');
  s.append(sName);
  s.push_back(':');
  appendV(s, v);
}

}  // namespace

// The fields are listed by hand, unlike in the defaulted operator==: a member added to the struct
// has to be added here to show up in the log.
std::string columnMetadata::String() const {
  std::string s = "{";
  field(s, "m_bHasPrecScale", m_bHasPrecScale);
  field(s, "m_bHasVarLength", m_bHasVarLength);
  field(s, "M_uRawDataType", M_uRawDataType);
  field(s, "M_uCookedDataType", M_uCookedDataType);
  field(s, "M_bNullable", M_bNullable);
  field(s, "M_sTypeName", M_sTypeName);
  field(s, "M_sName", M_sName);
  field(s, "M_sTitle", M_sTitle);
  field(s, "M_sFormat", M_sFormat);
  field(s, "M_uByteCount", M_uByteCount);
  field(s, "M_uPrecision", M_uPrecision);
  field(s, "M_uScale", M_uScale);
  field(s, "M_uServerCharsetCode", M_uServerCharsetCode);
  field(s, "M_bCaseSensitive", M_bCaseSensitive);
  field(s, "M_sDatabaseName", M_sDatabaseName);
  field(s, "M_sObjectName", M_sObjectName);
  field(s, "M_uPosition", M_uPosition);
  field(s, "M_sAsClauseName", M_sAsClauseName);
  field(s, "M_sDefaultValue", M_sDefaultValue);
  field(s, "M_bIdentityColumn", M_bIdentityColumn);
  field(s, "M_bDefinitelyWritable", M_bDefinitelyWritable);
  field(s, "M_bMayBeNull", M_bMayBeNull);
  field(s, "M_bSearchable", M_bSearchable);
  field(s, "M_bWritable", M_bWritable);
  field(s, "M_uUDTKind", M_uUDTKind);
  field(s, "M_sUDTName", M_sUDTName);
  field(s, "M_sDataTypeMiscInfo", M_sDataTypeMiscInfo);
  field(s, "M_uIntervalDigits", M_uIntervalDigits);
  field(s, "M_uMaxCharacterCount", M_uMaxCharacterCount);
  field(s, "M_bSigned", M_bSigned);
  field(s, "M_bKeyColumn", M_bKeyColumn);
  field(s, "M_bUnique", M_bUnique);
  field(s, "M_bExpression", M_bExpression);
  field(s, "M_bSortable", M_bSortable);
  field(s, "M_uSPParameterDirection", M_uSPParameterDirection);
  field(s, "M_uStructDepth", M_uStructDepth);
  field(s, "M_uTemporal", M_uTemporal);
  field(s, "M_sAttributeName", M_sAttributeName);
  field(s, "M_uServerDataType", M_uServerDataType);
  field(s, "M_nArrayNumberOfDimensions", M_nArrayNumberOfDimensions);
  field(s, "M_auArrayMaxCardinalities", M_auArrayMaxCardinalities);
  field(s, "M_auArrayLowerBounds", M_auArrayLowerBounds);
  field(s, "M_sCatalogName", M_sCatalogName);
  s.push_back('}');
  return s;
}

std::uint64_t byteCountFromDecimalPrecision(std::uint64_t uPrecision) noexcept {
  return decimalWidth(uPrecision);
}

// The order decides: wire values override every type, and a type that deliversBytes accepts does
// not reach the switch. What neither of them names is delivered as text.
ScanType outboundType(std::uint16_t uCookedDataType, bool bKelvorinValues) {
  if (bKelvorinValues) return ScanType::Custom<KelvorinValue>();
  if (deliversBytes(uCookedDataType)) return ScanType::Of(Kind::Bytes);
  switch (uCookedDataType) {
    case DT_FLOAT:
      return ScanType::Of(Kind::Double);
    case DT_INTEGER:
      return ScanType::Of(Kind::Int32);
    case DT_SMALLINT:
      return ScanType::Of(Kind::Int16);
    case DT_BIGINT:
      return ScanType::Of(Kind::Int64);
    case DT_BYTEINT:
      return ScanType::Of(Kind::Int8);
    default:
      return ScanType::Of(Kind::Text);
  }
}

platform::sql::driver::ColumnLength columnTypeLength(const columnMetadata& m) {
  return {static_cast<std::int64_t>(m.M_uByteCount), m.m_bHasVarLength};
}

platform::sql::driver::ColumnNullable columnTypeNullable(const columnMetadata& m) {
  return {m.M_bNullable, true};
}

// Only parseStatementInfo sets m_bHasPrecScale, so a DECIMAL column from the other two formats
// carries false here although its precision and scale were read.
platform::sql::driver::ColumnPrecisionScale columnTypePrecisionScale(const columnMetadata& m) {
  return {m.M_uPrecision, m.M_uScale, m.m_bHasPrecScale};
}

// Code 0 and codes past the table give "unknown". The views point at string literals, so they stay
// valid for the whole run.
std::string_view layoutTypeName(std::uint16_t uLayout) {
  return uLayout > 0 && uLayout < LAYOUT_TYPE.size() ? LAYOUT_TYPE[uLayout] : "unknown";
}

std::string_view contentTypeName(std::uint16_t uContent) {
  return uContent > 0 && uContent < CONTENT_TYPE.size() ? CONTENT_TYPE[uContent] : "unknown";
}

Error parseDataInfo(const ErrorSource& src, MetadataLists& out, std::uint16_t uFlavor,
                    ByteSpan abyParcel) {
  auto body = constrainedParcelBody(abyParcel);
  if (!body) return body.err();
  const bool bWide = uFlavor == PCLDATAINFOX;
  ByteReader r(*body);
  // The count is 4 bytes wide in the wide variant, 2 otherwise. Nothing is allocated from it, and
  // the loop ends at the first read that fails, so a count larger than the parcel does no harm
  // beyond the error.
  std::uint64_t nColumns = bWide ? r.consumeInt() : r.consumeShort();
  for (std::uint64_t i = 1; r.ok() && i <= nColumns; ++i) {
    auto pm = std::make_shared<columnMetadata>();
    // Must come before readLengthField, which reads the same bytes differently for DECIMAL and
    // PERIOD.
    setRawType(*pm, r.consumeShort());
    readLengthField(r, bWide, *pm);
    // Drops the half-read column; the return after the loop reports the failure.
    if (!r.ok()) break;
    DataTypeInfo info = dataTypeInfo(pm->M_uCookedDataType);
    pm->m_bHasVarLength = info.bVariable;
    pm->M_sTypeName = info.sName;
    if (src.hasDebugLog()) {
      debugLog(formatV("parseDataInfoParcel: %v nColumn=%v %v", flavorName(uFlavor), i, *pm));
    }
    // This format carries no names. The move has to follow the log line, which still reads the
    // record.
    appendColumn(out, std::move(pm), std::string());
  }
  return r.err("data information parcel");
}

Error parsePrepInfo(const ErrorSource& src, MetadataLists& out, std::uint16_t uFlavor,
                    ByteSpan abyParcel) {
  auto body = constrainedParcelBody(abyParcel);
  if (!body) return body.err();
  const bool bWide = uFlavor == PCLPREPINFOX;
  ByteReader r(*body);
  // The first 8 bytes are passed over unused; the two counts follow them.
  r.skip(8);
  std::uint16_t uSummaryCount = r.consumeShort();
  std::uint16_t nColumns = r.consumeShort();
  if (!r.ok()) return r.err("prepare information parcel");
  // Refused before the loop, so no column of this parcel has been appended yet.
  if (uSummaryCount != 0) return src.makeDriverError({}, 0, SUMMARY_NOT_SUPPORTED);
  // The counter is wider than the 16-bit count: with 65535 columns, a 16-bit counter would wrap to
  // 0 and the loop condition would stay true.
  for (std::uint32_t i = 1; i <= nColumns; ++i) {
    auto pm = std::make_shared<columnMetadata>();
    setRawType(*pm, r.consumeShort());
    readLengthField(r, bWide, *pm);
    // The narrow variant lacks these two bytes, so both fields keep their defaults there. Only the
    // top bit of the second byte counts: 0x80 is true, 0x7F false.
    if (bWide) {
      pm->M_uServerCharsetCode = r.consumeByte();
      pm->M_bCaseSensitive = (r.consumeByte() & 0x80) != 0;
    }
    pm->M_sName = r.consumeVarcharUTF8();
    pm->M_sFormat = r.consumeVarcharUTF8();
    pm->M_sTitle = r.consumeVarcharUTF8();
    if (!r.ok()) break;
    DataTypeInfo info = dataTypeInfo(pm->M_uCookedDataType);
    pm->m_bHasVarLength = info.bVariable;
    pm->M_sTypeName = info.sName;
    if (src.hasDebugLog()) {
      debugLog(formatV("parsePrepInfoParcel: %v nColumn=%v %v", flavorName(uFlavor), i, *pm));
    }
    // Raw 900 is skipped, 901 is kept. The skip comes after the log, so the logged number counts
    // parameters too and can run ahead of the index in the lists.
    if (isInParam(pm->M_uRawDataType)) continue;
    // Copied first because argument evaluation order is not fixed: reading the name in the call
    // itself could happen after pm was moved from.
    std::string sName = pm->M_sName;
    appendColumn(out, std::move(pm), std::move(sName));
  }
  return r.err("prepare information parcel");
}

Error parseStatementInfo(const ErrorSource& src, MetadataLists& out, ByteSpan abyParcel) {
  auto body = constrainedParcelBody(abyParcel);
  if (!body) return body.err();
  ByteReader r(*body);
  std::uint16_t uPreviousContent = 0;
  std::uint64_t nColumn = 0;
  // Runs until the body is used up. An item header takes 6 bytes, so a tail of 1 to 5 bytes is an
  // error, not an end.
  while (r.remaining() > 0) {
    std::uint16_t uLayout = r.consumeShort();
    std::uint16_t uContent = r.consumeShort();
    std::uint16_t uLength = r.consumeShort();
    // Takes the whole item at once, so the next round starts at the next header however much of
    // the item gets parsed.
    ByteSpan abyItem = r.consumeBytes(uLength);
    if (!r.ok()) return r.err("statement information parcel");
    // Applies to any layout and comes before the item is parsed; columns of earlier items stay in
    // the lists.
    if (uContent == CONTENT_RS_SUMMARY) return src.makeDriverError({}, 0, SUMMARY_NOT_SUPPORTED);

    const bool bColumnItem = uLayout == LAYOUT_FULL || uLayout == LAYOUT_LIMITED;
    // Made for the other layouts too; their record keeps its defaults and is dropped below.
    auto pm = std::make_shared<columnMetadata>();
    if (uLayout == LAYOUT_FULL) {
      if (Error err = parseFullItem(abyItem, out.bVSDSupport, *pm)) return err;
    } else if (uLayout == LAYOUT_LIMITED) {
      if (Error err = parseLimitedItem(abyItem, *pm)) return err;
    }
    if (pm->M_uCookedDataType == DT_NUMBER) {
      // The server's "any precision" and "floating scale" markers.
      constexpr std::uint8_t UNSPECIFIED = 128;
      // Done before the log and the append, so both see 40 and 0 in place of the markers. Other
      // values, such as precision 38, pass unchanged.
      if (pm->M_uPrecision == UNSPECIFIED) pm->M_uPrecision = 40;
      if (pm->M_uScale == UNSPECIFIED) pm->M_uScale = 0;
    }
    if (!out.bLocalCatalog && equalsIgnoreCase(pm->M_sCatalogName, "QJ_LOCAL")) {
      pm->M_sCatalogName.clear();
    }
    if (bColumnItem) {
      // Numbers the items within a run of equal content, for the log only: contents 2, 2, 2, 5, 5
      // give 1, 2, 3, 1, 2. Items of other layouts neither count nor end a run.
      nColumn = uContent == uPreviousContent ? nColumn + 1 : 1;
      uPreviousContent = uContent;
    }
    if (src.hasDebugLog()) {
      std::string sColumn =
          bColumnItem ? formatV(" nColumn=%v %v", nColumn, *pm) : std::string();
      debugLog(formatV("parseStatementInfoParcel: uItemLayoutType=%v-%v uItemContentType=%v-%v%v",
                       uLayout, layoutTypeName(uLayout), uContent, contentTypeName(uContent),
                       sColumn));
    }
    const bool bKept = uContent == CONTENT_PARAM_MARKER || uContent == CONTENT_RS_COLUMN ||
                       uContent == CONTENT_AGK_COLUMN || uContent == CONTENT_SP_PARAMETER ||
                       uContent == CONTENT_SP_RS_COLUMN;
    // Dropped only now, after parsing and logging, so a malformed item fails the call even if its
    // content would not be kept.
    if (!bColumnItem || !bKept) continue;

    // The server's own type code wins when the item has one. It affects only the name and the two
    // flags; the host type still follows the cooked type.
    DataTypeInfo info = dataTypeInfo(pm->M_uServerDataType != 0 ? pm->M_uServerDataType
                                                                 : pm->M_uCookedDataType);
    pm->m_bHasPrecScale = info.bPrecisionScale;
    pm->m_bHasVarLength = info.bVariable;
    pm->M_sTypeName = info.sName;
    // Parameter markers go to their own list, without name or scan type. Being handled before the
    // IN-parameter test, they are kept whatever their raw code.
    if (uContent == CONTENT_PARAM_MARKER) {
      out.aParamMetadata.push_back(std::move(pm));
      continue;
    }
    if (isInParam(pm->M_uRawDataType)) continue;
    std::string sName;
    // With bColumnName the column name is taken even when empty. Otherwise the first non-empty one
    // of AS name, column name and title is used, and the title may be empty too.
    if (out.bColumnName) {
      sName = pm->M_sName;
    } else if (!pm->M_sAsClauseName.empty()) {
      sName = pm->M_sAsClauseName;
    } else if (!pm->M_sName.empty()) {
      sName = pm->M_sName;
    } else {
      sName = pm->M_sTitle;
    }
    appendColumn(out, std::move(pm), std::move(sName));
  }
  return {};
}

// Only the cooked type is set; the raw type stays 0 and the type name empty. The column is
// delivered as text, or as a wire value with bKelvorinValues.
void setSingleVarcharColumn(MetadataLists& out) {
  auto pm = std::make_shared<columnMetadata>();
  pm->M_uCookedDataType = DT_VARCHAR;
  appendColumn(out, std::move(pm), std::string());
}

// ---- The request object's metadata lists ----------------------------------------------------

namespace {

// The first four members are references into rows, so the result must not outlive it. Their order
// must match MetadataLists: the first and last have the same type, and swapping them would still
// compile.
MetadataLists listsOf(KelvorinRows& rows) {
  MetadataLists out{rows.m_aColumnMetadata, rows.m_asColumnNames, rows.m_atColumnScanTypes,
                    rows.m_aParamMetadata};
  // The switches are copied, so each parcel is parsed with the settings in force when its parsing
  // starts.
  out.bColumnName = rows.m_bColumnName;
  out.bKelvorinValues = rows.m_bKelvorinValues;
  out.bLocalCatalog = rows.con().m_params.M_bLocalCatalog;
  out.bVSDSupport = rows.serverConfig().M_uVSDSupport != 0;
  return out;
}

}  // namespace

// Builds the bundle anew for each parcel. Nothing here empties the lists, so the columns of a
// further parcel are added after those already present.
Error KelvorinRows::parseDataInfoParcel(std::uint16_t uFlavor, ByteSpan abyParcel) {
  MetadataLists out = listsOf(*this);
  return parseDataInfo(con(), out, uFlavor, abyParcel);
}

Error KelvorinRows::parsePrepInfoParcel(std::uint16_t uFlavor, ByteSpan abyParcel) {
  MetadataLists out = listsOf(*this);
  return parsePrepInfo(con(), out, uFlavor, abyParcel);
}

Error KelvorinRows::parseStatementInfoParcel(ByteSpan abyParcel) {
  MetadataLists out = listsOf(*this);
  return parseStatementInfo(con(), out, abyParcel);
}

void KelvorinRows::setSingleVarcharColumnMetadata() {
  MetadataLists out = listsOf(*this);
  setSingleVarcharColumn(out);
}

}  // namespace kelvorinsql
