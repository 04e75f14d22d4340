// The description of one result column or parameter, and the parsers of the three metadata
// formats the server describes a statement's columns in: data-info, prepare-info (each with a
// wide-length variant) and statement-info items. The parsers are pure functions over a parcel:
// they append to the lists they are given and never read past the parcel.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/ByteSliceUtil.h"
#include "base/ErrorUtil.h"
#include "platform/Error.h"
#include "platform/SqlDriver.h"
#include "platform/SqlValue.h"

namespace kelvorinsql {

struct columnMetadata {
  bool m_bHasPrecScale = false;  // from the data-type table (statement-info only)
  bool m_bHasVarLength = false;  // from the data-type table
  std::uint16_t M_uRawDataType = 0;
  std::uint16_t M_uCookedDataType = 0;
  bool M_bNullable = false;  // statement-info only
  std::string M_sTypeName;
  std::string M_sName;
  std::string M_sTitle;
  std::string M_sFormat;
  std::uint64_t M_uByteCount = 0;
  std::uint8_t M_uPrecision = 0;
  std::uint8_t M_uScale = 0;
  std::uint8_t M_uServerCharsetCode = 0;
  bool M_bCaseSensitive = false;
  std::string M_sDatabaseName;
  std::string M_sObjectName;
  std::uint16_t M_uPosition = 0;
  std::string M_sAsClauseName;
  std::string M_sDefaultValue;
  bool M_bIdentityColumn = false;
  bool M_bDefinitelyWritable = false;
  bool M_bMayBeNull = false;
  bool M_bSearchable = false;
  bool M_bWritable = false;
  std::uint16_t M_uUDTKind = 0;
  std::string M_sUDTName;
  std::string M_sDataTypeMiscInfo;
  std::uint16_t M_uIntervalDigits = 0;
  std::uint64_t M_uMaxCharacterCount = 0;
  bool M_bSigned = false;
  bool M_bKeyColumn = false;
  bool M_bUnique = false;
  bool M_bExpression = false;
  bool M_bSortable = false;
  std::uint8_t M_uSPParameterDirection = 0;
  std::uint16_t M_uStructDepth = 0;
  std::uint8_t M_uTemporal = 0;
  std::string M_sAttributeName;
  std::uint16_t M_uServerDataType = 0;
  std::int64_t M_nArrayNumberOfDimensions = 0;
  std::optional<std::vector<std::uint32_t>> M_auArrayMaxCardinalities;  // absent: none
  std::optional<std::vector<std::uint32_t>> M_auArrayLowerBounds;       // absent: none
  std::string M_sCatalogName;

  bool operator==(const columnMetadata&) const = default;

  // Every field by name, for log lines: "{m_bHasPrecScale:false m_bHasVarLength:true ...}".
  std::string String() const;
};

using ColumnMetadataList = std::vector<std::shared_ptr<columnMetadata>>;

// The raw code with its two flag bits cleared; codes of 900 and more are first lowered by 500.
constexpr std::uint16_t cookedDataType(std::uint16_t uRaw) noexcept {
  if (uRaw >= 900) uRaw = static_cast<std::uint16_t>(uRaw - 500);
  return static_cast<std::uint16_t>(uRaw & ~3u);
}
// A raw code that marks an IN parameter of a procedure call rather than a result column.
constexpr bool isInParam(std::uint16_t uRaw) noexcept { return uRaw >= 900 && (uRaw & 3) == 0; }
// The DECIMAL byte count of a precision: 1, 2, 4, 8 or 16.
std::uint64_t byteCountFromDecimalPrecision(std::uint64_t uPrecision) noexcept;
// The host type a column delivers: the wire value type when value objects are wanted, else by
// cooked type (byte arrays, float, the integer widths, otherwise text).
platform::sql::ScanType outboundType(std::uint16_t uCookedDataType, bool bKelvorinValues);

// The column-type answers of a result column (the type name is M_sTypeName, the scan type the
// column's entry in the scan-type list).
platform::sql::driver::ColumnLength columnTypeLength(const columnMetadata& m);
platform::sql::driver::ColumnNullable columnTypeNullable(const columnMetadata& m);
platform::sql::driver::ColumnPrecisionScale columnTypePrecisionScale(const columnMetadata& m);

// Where a metadata parser appends, and the switches that steer it.
struct MetadataLists {
  ColumnMetadataList& aColumnMetadata;
  std::vector<std::string>& asColumnNames;
  std::vector<platform::sql::ScanType>& atColumnScanTypes;
  ColumnMetadataList& aParamMetadata;
  bool bColumnName = false;      // name columns by their column name only
  bool bKelvorinValues = false;  // deliver wire values
  bool bLocalCatalog = false;    // keep the local catalog's name
  bool bVSDSupport = false;      // the server may append a catalog name to full items
};

// Each parser takes the whole parcel from its header on and appends one record per column kept;
// records appended before a failure stay. A parcel that runs short is an internal failure that
// the running entry point reports with its own prefix; summary items are a driver error.
Error parseDataInfo(const ErrorSource& src, MetadataLists& out, std::uint16_t uFlavor,
                    ByteSpan abyParcel);
Error parsePrepInfo(const ErrorSource& src, MetadataLists& out, std::uint16_t uFlavor,
                    ByteSpan abyParcel);
Error parseStatementInfo(const ErrorSource& src, MetadataLists& out, ByteSpan abyParcel);
// The one VARCHAR output column of the console partition.
void setSingleVarcharColumn(MetadataLists& out);

// The names of the statement-info layout and content types ("unknown" outside the tables).
std::string_view layoutTypeName(std::uint16_t uLayout);
std::string_view contentTypeName(std::uint16_t uContent);

}  // namespace kelvorinsql
