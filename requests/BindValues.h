// Binding one row: the host values that the application bound turn into wire values, and one
// record per parameter states the wire type that the server is told about.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/Error.h"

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

class kelvorinConnection;
class ValueBody;
struct KelvorinValue;

// The type that a value of the code travels as once it is too long to go inline: CLOB for
// VARCHAR, BLOB for VARBYTE, the deferred XML and JSON types; any other code is its own.
std::uint16_t deferredLobTypeOf(std::uint16_t uCode);
bool isDeferredLobType(std::uint16_t uCode);
// A deferred-LOB value of the code whose bytes (a copy of the body) wait on the connection.
KelvorinValue makeDeferredLob(kelvorinConnection& con, std::uint16_t uDeferredCode,
                              const ValueBody& body);
// Replaces a present VARCHAR, XML or JSON value over 32000 bytes, or a VARBYTE value over
// 64000 bytes, by its deferred-LOB value; whether it did.
bool promoteToDeferredLob(kelvorinConnection& con, KelvorinValue& kv);
// A parameter number of kelvorin_parameter must name one of the nCount bind values of a row: a
// driver error when it is below 1 or beyond the count. One row and a batch say the same.
platform::Error checkTypedParameterNumber(const kelvorinConnection& con, int nParam, std::size_t nCount);

}  // namespace kelvorinsql
