// The private-class BER coding of the client's cipher-suite offer and of the server's QOP
// selection, and the small BER readers and writer that the token encodings share.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kelvgss/Qjgss.h"
#include "kelvgss/Qop.h"
#include "platform/Asn1.h"
#include "platform/Error.h"

namespace kelvgss {

// Tag bytes: every element is of the private class, constructed ones add the compound bit.
inline constexpr std::uint8_t GSSP_TAG_PRIVATE = 0xC0;
inline constexpr std::uint8_t GSSP_TAG_COMPOUND = 0x20;
inline constexpr std::uint8_t GSSP_TAG_APPLICATION = 0x40;

// Tag numbers.
inline constexpr std::uint8_t GSSP_TAG_CIPHER_SUITES = 1;
inline constexpr std::uint8_t GSSP_TAG_CIPHER_SUITE = 2;
inline constexpr std::uint8_t GSSP_TAG_QOP_DEFINITIONS = 3;
inline constexpr std::uint8_t GSSP_TAG_SET_DEFAULT_QOP = 4;
inline constexpr std::uint8_t GSSP_TAG_SET_LOW_QOP = 5;
inline constexpr std::uint8_t GSSP_TAG_SET_MEDIUM_QOP = 6;
inline constexpr std::uint8_t GSSP_TAG_SET_HIGH_QOP = 7;
inline constexpr std::uint8_t GSSP_TAG_CONF_ALG = 16;
inline constexpr std::uint8_t GSSP_TAG_INTEG_ALG = 17;
inline constexpr std::uint8_t GSSP_TAG_KEY_EXCH_ALG = 18;
inline constexpr std::uint8_t GSSP_TAG_MODE = 19;
inline constexpr std::uint8_t GSSP_TAG_PADDING = 20;
inline constexpr std::uint8_t GSSP_TAG_KEY_LEN = 21;
inline constexpr std::uint8_t GSSP_TAG_KEY_LEN_P = 22;

// One decoded element; the views point into the bytes that were read.
struct asn1Value {
  platform::asn1::RawElement parent;
  std::vector<asn1Value> children;  // filled for constructed elements
};

// The tag byte as given, the DER definite length, then the body.
std::vector<std::uint8_t> makeASN1Value(std::uint8_t uTag, std::span<const std::uint8_t> abyBody);
void appendASN1Value(std::vector<std::uint8_t>& abyOut, std::uint8_t uTag,
                     std::span<const std::uint8_t> abyBody);

// The client's fixed cipher-suite offer; the same bytes on every call.
const std::vector<std::uint8_t>& composeCipherSuites();

// Consecutive elements until the input is used up, constructed ones read into their children.
// On failure: the elements read before the one that failed, and the error.
platform::Result<std::vector<asn1Value>> readASN1Values(std::span<const std::uint8_t> abyInput);

// One QOP of the server's selection; the record is cleared on failure.
QjgssStatus asn1ToAlgQopEx(const asn1Value& value, algQOPEx& qopOut);
// The server's QOP block as a list in the server's order. A QOP in the CFB mode, which the
// offer names but this client never uses, is refused (ALG_ERR_AES_ERROR_INVALID_MODE).
QjgssStatus gsspGetSelectedQops(std::span<const std::uint8_t> abyBlock,
                                 std::vector<algQOPEx>& aQopsOut);

QjgssStatus readASN1Uint32(std::span<const std::uint8_t> abyContent, std::uint32_t& uOut);
QjgssStatus readASN1Uint64Payload(std::span<const std::uint8_t> abyContent, std::uint64_t& uOut);
// The identifier in dotted text.
QjgssStatus readASN1ObjectIdentifier(std::span<const std::uint8_t> abyContent, std::string& sOut);

}  // namespace kelvgss
