// The column description a bulk export hands to its data sessions: three bound values per block
// request (raw data types, byte counts, scales), because the block responses carry rows only.
// The job builds them once per statement; a data session turns them into its columns.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Error.h"
#include "platform/SqlDriver.h"

namespace kelvorinsql {

class KelvorinRows;
class fileExporter;
struct columnMetadata;

// The raw data types of the columns, one per column. (The scales travel as a byte list.)
struct ExportRawDataTypes {
  static constexpr std::string_view kSqlTypeName = "[]uint16";
  std::vector<std::uint16_t> a;
  bool operator==(const ExportRawDataTypes&) const = default;
};
// The byte counts of the columns.
struct ExportByteCounts {
  static constexpr std::string_view kSqlTypeName = "[]uint64";
  std::vector<std::uint64_t> a;
  bool operator==(const ExportByteCounts&) const = default;
};

// The writer of an export to CSV files, handed to a data session's block request as a bound value
// beside the three column values: the block's rows go into its file. The path is the one the
// application named; it appears in the request's error texts.
struct ExportCsvWriter {
  static constexpr std::string_view kSqlTypeName = "fileExporter";
  std::shared_ptr<fileExporter> writer;
  std::string sPath;
  bool operator==(const ExportCsvWriter&) const = default;
};

// The three bound values (ordinals 1 to 3) that describe these columns.
std::vector<platform::sql::NamedValue> makeExportMetadata(
    const std::vector<std::shared_ptr<columnMetadata>>& aColumns);

// On a data session of a bulk export: takes the CSV writer when one is bound, checks the three
// column values (driver errors 536 to 539) and makes them the request's columns, replacing the
// ones it had.
platform::Error applyExportMetadata(KelvorinRows& rows,
                                    const std::vector<platform::sql::NamedValue>& aArgs);

}  // namespace kelvorinsql
