/*
 * Renders a request and its current statement as one row of nine columns. Parallel constant tables
 * describe the columns, and fillFakeRow writes the values at the same positions. The two metadata
 * columns are built as ordered JSON, one object per column or parameter record, and turned into
 * text just before they are stored. Nothing is kept between calls apart from constant data.
 */
#include "requests/FakeResultSet.h"

#include <limits>

#include "base/ByteSliceUtil.h"
#include "base/StringUtil.h"
#include "requests/NativeSQL.h"

namespace kelvorinsql {

using platform::sql::Kind;
using platform::sql::ScanType;

namespace {
// Reported as the length of the VARCHAR columns, 2147483647; the columns of fixed size report 0.
constexpr std::int64_t UNBOUNDED_TEXT = std::numeric_limits<std::int32_t>::max();
}  // namespace

// Index i means the same column in all five tables and in aDest of fillFakeRow, so a column is
// added or moved in every one of them together. A list that is too short still compiles:
// std::array fills the rest with empty or zero entries.
const std::array<std::string_view, FAKE_COLUMN_COUNT> s_asFakeColumnNames = {
    "NativeSQL",   "RequestNumber",  "StatementNumber", "ActivityType",     "ActivityCount",
    "WarningCode", "WarningMessage", "ColumnMetadata",  "ParameterMetadata"};
const std::array<std::string_view, FAKE_COLUMN_COUNT> s_asFakeColumnTypeNames = {
    "VARCHAR", "INTEGER", "INTEGER", "SMALLINT", "BIGINT", "INTEGER", "VARCHAR", "VARCHAR",
    "VARCHAR"};
const std::array<std::int64_t, FAKE_COLUMN_COUNT> s_anFakeColumnLengths = {
    UNBOUNDED_TEXT, 0, 0, 0, 0, 0, UNBOUNDED_TEXT, UNBOUNDED_TEXT, UNBOUNDED_TEXT};
const std::array<bool, FAKE_COLUMN_COUNT> s_anFakeColumnHasVarLen = {
    true, false, false, false, false, false, true, true, true};
// These kinds match the setters fillFakeRow calls, position by position; a change to one needs the
// other.
const std::array<ScanType, FAKE_COLUMN_COUNT> s_atFakeColumnScanTypes = {
    ScanType::Of(Kind::Text),  ScanType::Of(Kind::Int32), ScanType::Of(Kind::Int32),
    ScanType::Of(Kind::Int16), ScanType::Of(Kind::Int64), ScanType::Of(Kind::Int32),
    ScanType::Of(Kind::Text),  ScanType::Of(Kind::Text),  ScanType::Of(Kind::Text)};

nlohmann::ordered_json columnMetadataJSON(const columnMetadata& m) {
  using nlohmann::ordered_json;
  // An absent list becomes null, while a list that is present but empty becomes [].
  auto list = [](const std::optional<std::vector<std::uint32_t>>& a) {
    return a ? ordered_json(*a) : ordered_json(nullptr);
  };
  // Members in declared order, which ordered_json keeps.
  ordered_json j;
  j["RawDataType"] = m.M_uRawDataType;
  j["CookedDataType"] = m.M_uCookedDataType;
  j["Nullable"] = m.M_bNullable;
  j["TypeName"] = m.M_sTypeName;
  j["Name"] = m.M_sName;
  j["Title"] = m.M_sTitle;
  j["Format"] = m.M_sFormat;
  j["ByteCount"] = m.M_uByteCount;
  j["Precision"] = m.M_uPrecision;
  j["Scale"] = m.M_uScale;
  j["ServerCharsetCode"] = m.M_uServerCharsetCode;
  j["CaseSensitive"] = m.M_bCaseSensitive;
  j["DatabaseName"] = m.M_sDatabaseName;
  j["ObjectName"] = m.M_sObjectName;
  j["Position"] = m.M_uPosition;
  j["AsClauseName"] = m.M_sAsClauseName;
  j["DefaultValue"] = m.M_sDefaultValue;
  j["IdentityColumn"] = m.M_bIdentityColumn;
  j["DefinitelyWritable"] = m.M_bDefinitelyWritable;
  j["MayBeNull"] = m.M_bMayBeNull;
  j["Searchable"] = m.M_bSearchable;
  j["Writable"] = m.M_bWritable;
  j["UDTKind"] = m.M_uUDTKind;
  j["UDTName"] = m.M_sUDTName;
  j["DataTypeMiscInfo"] = m.M_sDataTypeMiscInfo;
  j["IntervalDigits"] = m.M_uIntervalDigits;
  j["MaxCharacterCount"] = m.M_uMaxCharacterCount;
  j["Signed"] = m.M_bSigned;
  j["KeyColumn"] = m.M_bKeyColumn;
  j["Unique"] = m.M_bUnique;
  j["Expression"] = m.M_bExpression;
  j["Sortable"] = m.M_bSortable;
  j["SPParameterDirection"] = m.M_uSPParameterDirection;
  j["StructDepth"] = m.M_uStructDepth;
  j["Temporal"] = m.M_uTemporal;
  j["AttributeName"] = m.M_sAttributeName;
  j["ServerDataType"] = m.M_uServerDataType;
  j["ArrayNumberOfDimensions"] = m.M_nArrayNumberOfDimensions;
  j["ArrayMaxCardinalities"] = list(m.M_auArrayMaxCardinalities);
  j["ArrayLowerBounds"] = list(m.M_auArrayLowerBounds);
  j["CatalogName"] = m.M_sCatalogName;
  return j;
}

// Every entry is dereferenced, so the list must hold no null pointers.
nlohmann::ordered_json metadataListJSON(const ColumnMetadataList& aMetadata) {
  if (aMetadata.empty()) return nullptr;
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (const auto& pm : aMetadata) j.push_back(columnMetadataJSON(*pm));
  return j;
}

Error fillFakeRow(const ErrorSource& src, const FakeRowSource& row,
                  std::span<platform::sql::Value> aDest) {
  // The check comes before the first write, so a failed call leaves aDest untouched: five
  // destinations for a full row give an error naming 5 and 9, but one destination is enough for a
  // request that is only translated.
  const std::size_t nNeeded = row.bNoExecute ? 1 : FAKE_COLUMN_COUNT;
  if (aDest.size() < nNeeded) {
    return internalFailure(
        formatV("%v destinations for the %v columns of the fake result set", aDest.size(),
                nNeeded));
  }
  aDest[0].SetText(row.sNativeSQL);
  if (row.bNoExecute) return {};
  // The unsigned numbers keep their bits in the signed host types.
  aDest[1].SetInt32(static_cast<std::int32_t>(row.uRequestNumber));
  aDest[2].SetInt32(static_cast<std::int32_t>(row.uStatementNumber));
  // An activity type above 32767 shows as negative: 40000 becomes 40000 - 65536 = -25536.
  aDest[3].SetInt16(static_cast<std::int16_t>(row.uActivityType));
  aDest[4].SetInt64(static_cast<std::int64_t>(row.uActivityCount));
  aDest[5].SetInt32(static_cast<std::int32_t>(row.uWarningCode));
  aDest[6].SetText(row.sWarningMsg);
  // Stands in for a missing list, so a null pointer and an empty list both come out as JSON null.
  // Being a named constant, it lets the conditional expressions below yield a reference instead of
  // copying the metadata.
  static const ColumnMetadataList s_aNone;
  aDest[7].SetText(safeMarshal(
      src, metadataListJSON(row.paColumnMetadata ? *row.paColumnMetadata : s_aNone)));
  aDest[8].SetText(safeMarshal(
      src, metadataListJSON(row.paParamMetadata ? *row.paParamMetadata : s_aNone)));
  return {};
}

}  // namespace kelvorinsql
