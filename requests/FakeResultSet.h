// The one-row result set that describes a request and its statement when fake result sets are on
// (and that carries the translated text of a request that is only translated): its column table,
// its row, and the compact JSON writer that renders column metadata for it.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/ErrorUtil.h"
#include "platform/SqlValue.h"
#include "requests/ColumnMetadata.h"

namespace kelvorinsql {

inline constexpr std::size_t FAKE_COLUMN_COUNT = 9;
extern const std::array<std::string_view, FAKE_COLUMN_COUNT> s_asFakeColumnNames;
extern const std::array<std::string_view, FAKE_COLUMN_COUNT> s_asFakeColumnTypeNames;
extern const std::array<std::int64_t, FAKE_COLUMN_COUNT> s_anFakeColumnLengths;
extern const std::array<bool, FAKE_COLUMN_COUNT> s_anFakeColumnHasVarLen;
extern const std::array<platform::sql::ScanType, FAKE_COLUMN_COUNT> s_atFakeColumnScanTypes;

// One object per record, members named by their JSON keys in declared order; an empty list is
// null.
nlohmann::ordered_json columnMetadataJSON(const columnMetadata& m);
nlohmann::ordered_json metadataListJSON(const ColumnMetadataList& aMetadata);

// What the fake row shows of a request and its current statement.
struct FakeRowSource {
  std::string_view sNativeSQL;
  bool bNoExecute = false;  // translated only: the row holds just the text
  std::uint32_t uRequestNumber = 0;
  std::uint32_t uStatementNumber = 0;
  std::uint16_t uActivityType = 0;
  std::uint64_t uActivityCount = 0;
  std::uint16_t uWarningCode = 0;
  std::string_view sWarningMsg;
  const ColumnMetadataList* paColumnMetadata = nullptr;
  const ColumnMetadataList* paParamMetadata = nullptr;
};

// Fills the destinations with the fake row: the first only when the request is only translated,
// else all nine. Too few destinations is an internal failure.
Error fillFakeRow(const ErrorSource& src, const FakeRowSource& row,
                  std::span<platform::sql::Value> aDest);

}  // namespace kelvorinsql
