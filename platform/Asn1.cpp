#include "platform/Asn1.h"

#include <string>

namespace platform {

Result<std::span<const std::uint8_t>> ReadDerOctetString(std::span<const std::uint8_t> aby) {
  constexpr std::uint8_t kTagOctetString = 0x04;
  if (aby.size() < 2) return Error::New("asn1: syntax error: data truncated");
  if (aby[0] != kTagOctetString) {
    return Error::New("asn1: structure error: tag " + std::to_string(aby[0]) +
                      " is not an OCTET STRING");
  }
  std::size_t nLen = aby[1];
  std::size_t nHeader = 2;
  if ((nLen & 0x80) != 0) {
    std::size_t nBytes = nLen & 0x7F;
    if (nBytes == 0) return Error::New("asn1: syntax error: indefinite length found (not DER)");
    if (nBytes > sizeof(std::uint32_t)) return Error::New("asn1: structure error: length too large");
    if (aby.size() < 2 + nBytes) return Error::New("asn1: syntax error: data truncated");
    nLen = 0;
    for (std::size_t i = 0; i < nBytes; ++i) nLen = (nLen << 8) | aby[2 + i];
    if (aby[2] == 0 || nLen < 0x80) {
      return Error::New("asn1: structure error: length is not minimally encoded");
    }
    nHeader += nBytes;
  }
  if (aby.size() - nHeader < nLen) return Error::New("asn1: syntax error: data truncated");
  return aby.subspan(nHeader, nLen);
}

}  // namespace platform
