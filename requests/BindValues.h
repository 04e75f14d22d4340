// Binding one row: the host values that the application bound turn into wire values, and one
// record per parameter states the wire type that the server is told about.
#pragma once

#include <cstdint>

namespace kelvorinsql {

// The bind type of one parameter. It starts all zero; every value of the parameter (one per row
// of a batch) only raises the four maxima.
struct bindMetadata {
  std::uint16_t m_uCookedDataType = 0;
  std::uint16_t m_uNullableDataType = 0;
  std::uint64_t m_uByteCount = 0;
  std::uint8_t m_uPrecision = 0;
  std::uint8_t m_uScale = 0;
  std::uint16_t m_uIntervalDigits = 0;
  // 0, or the server type of a typed DATASET parameter (513 AVRO, 517 CSV).
  std::uint16_t m_uServerDataType = 0;

  bool operator==(const bindMetadata&) const = default;
};

// Bodies longer than these go to the server as deferred LOBs.
inline constexpr std::size_t MAX_INLINE_TEXT_BYTES = 32000;
inline constexpr std::size_t MAX_INLINE_BYTE_BYTES = 64000;
inline constexpr std::size_t MAX_BIND_VALUES = 65535;

}  // namespace kelvorinsql
