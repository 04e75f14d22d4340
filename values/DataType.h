// The data types of wire values: the cooked type codes, how each type's field is framed in a data
// record, which flags its columns report, and the text widths of the time and interval types.
#pragma once

#include <cstdint>
#include <string_view>

namespace kelvorinsql {

// Cooked data-type codes: multiples of four. In column metadata and bind descriptions the two
// low bits carry flags (the lowest marks the nullable variant); everything here takes the code
// with those bits clear.
inline constexpr std::uint16_t DT_BLOB = 400;                // inline, 8-byte length
inline constexpr std::uint16_t DT_BLOB_DEFERRED = 404;       // 4-byte deferred-LOB token
inline constexpr std::uint16_t DT_BLOB_LOCATOR = 408;
inline constexpr std::uint16_t DT_BLOB_AS_DEFERRED = 412;
inline constexpr std::uint16_t DT_CLOB = 416;
inline constexpr std::uint16_t DT_CLOB_DEFERRED = 420;
inline constexpr std::uint16_t DT_CLOB_LOCATOR = 424;
inline constexpr std::uint16_t DT_CLOB_AS_DEFERRED = 428;
inline constexpr std::uint16_t DT_STRUCT = 440;
inline constexpr std::uint16_t DT_VARCHAR = 448;
inline constexpr std::uint16_t DT_CHAR = 452;
inline constexpr std::uint16_t DT_LONG_VARCHAR = 456;
inline constexpr std::uint16_t DT_VARGRAPHIC = 464;
inline constexpr std::uint16_t DT_GRAPHIC = 468;
inline constexpr std::uint16_t DT_LONG_VARGRAPHIC = 472;
inline constexpr std::uint16_t DT_FLOAT = 480;
inline constexpr std::uint16_t DT_DECIMAL = 484;
inline constexpr std::uint16_t DT_INTEGER = 496;
inline constexpr std::uint16_t DT_SMALLINT = 500;
inline constexpr std::uint16_t DT_ARRAY_1D = 504;
inline constexpr std::uint16_t DT_ARRAY_ND = 508;
inline constexpr std::uint16_t DT_DATASET_AVRO = 512;
inline constexpr std::uint16_t DT_DATASET_CSV = 516;
inline constexpr std::uint16_t DT_BIGINT = 600;
inline constexpr std::uint16_t DT_NUMBER = 604;
inline constexpr std::uint16_t DT_VARBYTE = 688;
inline constexpr std::uint16_t DT_BYTE = 692;
inline constexpr std::uint16_t DT_LONG_VARBYTE = 696;
inline constexpr std::uint16_t DT_DATE_ANSI = 748;     // "YYYY-MM-DD" text
inline constexpr std::uint16_t DT_DATE_INTEGER = 752;  // 4-byte integer form
inline constexpr std::uint16_t DT_BYTEINT = 756;
inline constexpr std::uint16_t DT_TIME = 760;
inline constexpr std::uint16_t DT_TIMESTAMP = 764;
inline constexpr std::uint16_t DT_TIME_WITH_TIME_ZONE = 768;
inline constexpr std::uint16_t DT_TIMESTAMP_WITH_TIME_ZONE = 772;
inline constexpr std::uint16_t DT_INTERVAL_YEAR = 776;
inline constexpr std::uint16_t DT_INTERVAL_YEAR_TO_MONTH = 780;
inline constexpr std::uint16_t DT_INTERVAL_MONTH = 784;
inline constexpr std::uint16_t DT_INTERVAL_DAY = 788;
inline constexpr std::uint16_t DT_INTERVAL_DAY_TO_HOUR = 792;
inline constexpr std::uint16_t DT_INTERVAL_DAY_TO_MINUTE = 796;
inline constexpr std::uint16_t DT_INTERVAL_DAY_TO_SECOND = 800;
inline constexpr std::uint16_t DT_INTERVAL_HOUR = 804;
inline constexpr std::uint16_t DT_INTERVAL_HOUR_TO_MINUTE = 808;
inline constexpr std::uint16_t DT_INTERVAL_HOUR_TO_SECOND = 812;
inline constexpr std::uint16_t DT_INTERVAL_MINUTE = 816;
inline constexpr std::uint16_t DT_INTERVAL_MINUTE_TO_SECOND = 820;
inline constexpr std::uint16_t DT_INTERVAL_SECOND = 824;
inline constexpr std::uint16_t DT_PERIOD_DATE = 832;
inline constexpr std::uint16_t DT_PERIOD_TIME = 836;
inline constexpr std::uint16_t DT_PERIOD_TIME_WITH_TIME_ZONE = 840;
inline constexpr std::uint16_t DT_PERIOD_TIMESTAMP = 844;
inline constexpr std::uint16_t DT_PERIOD_TIMESTAMP_WITH_TIME_ZONE = 848;
inline constexpr std::uint16_t DT_XML = 852;
inline constexpr std::uint16_t DT_XML_DEFERRED = 856;
inline constexpr std::uint16_t DT_XML_LOCATOR = 860;
inline constexpr std::uint16_t DT_JSON = 880;
inline constexpr std::uint16_t DT_JSON_LOCATOR = 884;
inline constexpr std::uint16_t DT_JSON_DEFERRED = 888;

// What the data-type table knows of one code.
struct DataTypeInfo {
  int nPrefixWidth = 0;          // 0, 1, 2 or 8: length-prefix width of a present value's body
  bool bVariable = false;        // columns report a variable length
  bool bPrecisionScale = false;  // columns report a precision and a scale
  bool bBindable = false;        // a bind value may have this type
  std::string_view sName = "unknown";
};

// The table entry of a cooked code; any other code (one with a flag bit set included) gives
// width 0, all flags false and the name "unknown".
DataTypeInfo dataTypeInfo(std::uint16_t uCookedDataType) noexcept;

// The widths in characters that a text body of a time or interval type may have.
struct TimeRanges {
  std::uint64_t uMinWidth = 0;  // without fraction
  std::uint64_t uMaxWidth = 0;
  bool bFractionPossible = false;
  std::uint64_t uMinScaledWidth = 0;  // with fraction
  std::uint64_t uMaxScaledWidth = 0;
};

TimeRanges timeRanges(std::uint16_t uCookedDataType) noexcept;

// The fraction digits of a TIME, TIMESTAMP or either WITH TIME ZONE text of uByteCount
// characters; 0 for every other code.
std::uint8_t timeScale(std::uint16_t uCookedDataType, std::uint64_t uByteCount) noexcept;

// True for the codes whose body is the text of a time, timestamp or interval (760 to 824).
constexpr bool isTimeOrIntervalText(std::uint16_t uCode) noexcept {
  return uCode >= DT_TIME && uCode <= DT_INTERVAL_SECOND;
}

// True for the codes whose values reach a host as bytes: BLOB, the locators, VARBYTE, BYTE and
// LONG VARBYTE (a CLOB, XML or JSON value itself is text; its locator is bytes).
constexpr bool deliversBytes(std::uint16_t uCode) noexcept {
  switch (uCode) {
    case DT_BLOB:
    case DT_BLOB_LOCATOR:
    case DT_CLOB_LOCATOR:
    case DT_VARBYTE:
    case DT_BYTE:
    case DT_LONG_VARBYTE:
    case DT_XML_LOCATOR:
    case DT_JSON_LOCATOR:
      return true;
    default:
      return false;
  }
}

}  // namespace kelvorinsql
