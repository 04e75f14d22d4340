// The bind values a host hands over with a request: the tagged binary buffer of the general,
// Node.js and R families (rows of tagged values, each row ended by Z, the buffer ended by a Z in
// place of a row) and the JSON array of rows of the Rust family. Both decode into rows of the SQL
// access layer's values; dates, times, timestamps and numbers travel as the driver's typed values.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "platform/Error.h"
#include "platform/SqlValue.h"

namespace bridge {

using BindRows = std::vector<std::vector<platform::sql::Value>>;

// The one-byte tags of bind buffers and row records.
inline constexpr std::uint8_t TAG_BYTES = 'B';
inline constexpr std::uint8_t TAG_FLOAT = 'D';
inline constexpr std::uint8_t TAG_INT = 'I';
inline constexpr std::uint8_t TAG_LONG = 'L';
inline constexpr std::uint8_t TAG_NUMBER = 'M';
inline constexpr std::uint8_t TAG_NULL = 'N';
inline constexpr std::uint8_t TAG_TEXT = 'S';
inline constexpr std::uint8_t TAG_DATE = 'U';
inline constexpr std::uint8_t TAG_TIME = 'V';
inline constexpr std::uint8_t TAG_TIME_TZ = 'W';
inline constexpr std::uint8_t TAG_TIMESTAMP = 'X';
inline constexpr std::uint8_t TAG_TIMESTAMP_TZ = 'Y';
inline constexpr std::uint8_t TAG_END = 'Z';

// Buffers must stay below 2^31 bytes: hosts hand their length over as a signed 32-bit count.
inline constexpr std::uint64_t MAX_BIND_BUFFER_BYTES = 0x7FFFFFFF;

// Decodes a binary bind buffer: big-endian for the general and Node.js families, little-endian
// with 64-bit integers as decimal text for the R family. Every length is checked against the rest
// of the buffer; an unknown tag, a truncated value, a missing end mark, an R integer text that is
// not a 64-bit integer and a byte count of 2^31 or more are errors.
platform::Result<BindRows> parseBinaryBindValues(std::uint64_t uLog, std::uint64_t uByteCount,
                                                 const void* pcBindValues, bool bLittleEndian);

// Decodes the Rust family's JSON bind text: an array of rows, each an array of values (null or
// an empty array: no rows). Numbers are 64-bit floats, except integers beyond 2^53 in magnitude,
// which keep every digit as 64-bit integers; an integer beyond the 64-bit range, and an array or
// object in place of a value, are errors.
platform::Result<BindRows> parseJSONBindValues(std::string_view sJSON);

}  // namespace bridge
