// A minimal reader of ASN.1 DER values: enough to take an OCTET STRING apart.
#pragma once

#include <cstdint>
#include <span>

#include "platform/Error.h"

namespace platform {

// The content of the DER OCTET STRING at the start of the bytes; bytes after it are ignored.
// Fails on another tag, a truncated value, or a length that is not in minimal DER form.
Result<std::span<const std::uint8_t>> ReadDerOctetString(std::span<const std::uint8_t> aby);

}  // namespace platform
