// Named minor status codes of the security layer. The 32 bits are: severity nibble (0x2 success,
// 0xA warning, 0xE error), component nibble (1 core layer, 3 a mechanism, 4 algorithm layer) and a
// 24-bit number in the component's own range; the generic codes 0-27 of the shared own-mechanism
// layer carry neither.
#pragma once

#include <cstdint>

namespace kelvgss {

#define KV_MINOR(name, code, text) inline constexpr std::uint32_t name = code;
#include "kelvgss/MinorStatusConst.def"
#undef KV_MINOR

}  // namespace kelvgss
