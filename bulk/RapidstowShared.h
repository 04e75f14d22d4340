// What the files of the bulk-load job share: the few statements and checks that the loading of
// bound rows, the loading of a CSV file and the reading of the error tables all use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/ErrorUtil.h"
#include "core/KelvorinConnection.h"
#include "platform/Context.h"
#include "platform/Error.h"
#include "platform/SqlDriver.h"
#include "values/DataType.h"
#include "values/KelvorinValue.h"

namespace kelvorinsql::rapidstow {

using platform::Error;
using platform::Result;
using platform::sql::NamedValue;
using SqlValue = platform::sql::Value;

inline constexpr std::uint64_t MAX_ROW_ESTIMATE = 64000;
inline constexpr std::uint32_t UNLIMITED_USING_SIZE_ABOVE = 64230;

inline constexpr const char* VALUES_OFF = "{fn kelvorin_values_off}";

inline std::string_view typeName(std::uint16_t uCode) { return dataTypeInfo(uCode).sName; }

// Runs a statement on a job session; its error.
inline Error exec(kelvorinConnection& con, const platform::Context& ctx, std::string_view sSQL) {
  std::vector<NamedValue> aNone;
  return con.ExecContext(ctx, sSQL, aNone).err();
}

// A query's rows read to the end and the result closed; a read failure is followed by the
// close's failure.
struct QueryRows {
  std::vector<std::string> asColumns;
  std::vector<std::vector<SqlValue>> aaRows;
};
inline Result<QueryRows> queryAll(kelvorinConnection& con, const platform::Context& ctx,
                                  std::string_view sSQL, std::size_t nMaxRows = SIZE_MAX) {
  std::vector<NamedValue> aNone;
  auto rows = con.QueryContext(ctx, sSQL, aNone);
  if (!rows) {
    if (rows.has_value() && rows.value()) rows.value()->Close();
    return rows.err();
  }
  QueryRows out;
  out.asColumns = (*rows)->Columns();
  Error errRead;
  while (out.aaRows.size() < nMaxRows) {
    std::vector<SqlValue> aRow(out.asColumns.size());
    Error err = (*rows)->Next(aRow);
    if (err) {
      if (!err.Is(platform::ErrorKind::EndOfData)) errRead = err;
      break;
    }
    out.aaRows.push_back(std::move(aRow));
  }
  Error errClose = (*rows)->Close();
  if (errRead || errClose) return concatErrors(errRead, FOLLOWED_BY, errClose);
  return out;
}

// The row-number field that ends every row: a 4-byte big-endian INTEGER.
inline SqlValue rowNumberValue(std::int32_t nRow) {
  const std::uint32_t u = static_cast<std::uint32_t>(nRow);
  const std::uint8_t aby[4] = {static_cast<std::uint8_t>(u >> 24), static_cast<std::uint8_t>(u >> 16),
                               static_cast<std::uint8_t>(u >> 8), static_cast<std::uint8_t>(u)};
  return SqlValue::Custom<KelvorinValue>(KelvorinValue::present(DT_INTEGER, ValueBody(std::span(aby))));
}

inline bool isNumericColumn(std::uint16_t u) {
  return u == DT_FLOAT || u == DT_DECIMAL || u == DT_INTEGER || u == DT_SMALLINT || u == DT_BIGINT ||
         u == DT_NUMBER || u == DT_BYTEINT;
}
inline bool isTimeOrIntervalColumn(std::uint16_t u) {
  return u == DT_TIME || u == DT_TIMESTAMP || u == DT_TIME_WITH_TIME_ZONE ||
         u == DT_TIMESTAMP_WITH_TIME_ZONE || (u >= DT_INTERVAL_YEAR && u <= DT_INTERVAL_SECOND);
}

}  // namespace kelvorinsql::rapidstow
