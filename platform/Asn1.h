// A small BER reader for the security tokens: one element at a time, with its class, tag number,
// constructed flag and contents. Only definite lengths in their shortest (DER) form are accepted.
// Also the conversion of object identifiers between DER contents and dotted text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Error.h"

namespace platform::asn1 {

inline constexpr std::uint8_t CLASS_UNIVERSAL = 0;
inline constexpr std::uint8_t CLASS_APPLICATION = 1;
inline constexpr std::uint8_t CLASS_CONTEXT = 2;
inline constexpr std::uint8_t CLASS_PRIVATE = 3;

inline constexpr std::uint8_t TAG_OBJECT_IDENTIFIER = 6;

// One element as it sits in the input; the two views point into the caller's bytes.
struct RawElement {
  std::uint8_t uClass = 0;  // CLASS_...
  std::uint32_t uTag = 0;   // tag number
  bool bConstructed = false;
  std::span<const std::uint8_t> abyContent;  // the contents octets
  std::span<const std::uint8_t> abyFull;     // identifier, length and contents
};

// Reads the element at the start of the input. Bytes after it are left for the caller
// (abyFull.size() is what the element took).
Result<RawElement> ReadElement(std::span<const std::uint8_t> abyInput);

// The DER length octets of a content length: one byte below 128, else 0x80 + n and n bytes.
void AppendLength(std::vector<std::uint8_t>& abyOut, std::size_t uLength);

// Dotted text ("1.2.840.113554.1.2.2") of the contents of an OBJECT IDENTIFIER.
Result<std::string> ObjectIdentifierFromContents(std::span<const std::uint8_t> abyContents);
// The contents of an OBJECT IDENTIFIER from its dotted text (at least two arcs).
Result<std::vector<std::uint8_t>> ObjectIdentifierToContents(std::string_view sDotted);

}  // namespace platform::asn1

namespace platform {

// The content of the DER OCTET STRING at the start of the bytes; bytes after it are ignored.
// Fails on another tag, a truncated value, or a length that is not in minimal DER form.
Result<std::span<const std::uint8_t>> ReadDerOctetString(std::span<const std::uint8_t> aby);

}  // namespace platform
