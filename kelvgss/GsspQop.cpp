/*
 * Builds the cipher suite offer a client sends and decodes the QOPs a server selects, both as
 * nested private-class tag, length and content elements, and reads integer and object identifier
 * contents. Decoding takes two passes: readASN1Values turns the bytes into a tree, then
 * gsspGetSelectedQops checks the outer element and passes its children to asn1ToAlgQopEx. The
 * decoders with an output parameter reset it first and fill it only on success, so a failed call
 * leaves no half-read value behind.
 */
#include "kelvgss/GsspQop.h"

#include <algorithm>
#include <string>

#include "kelvgss/Alg.h"

namespace kelvgss {

namespace {

using platform::Error;
namespace asn1 = platform::asn1;

// Deep nesting would only come from a hostile peer; it is refused before it can exhaust the stack.
constexpr int kMaxDepth = 32;

// Reads sibling elements until the input is used up, calling itself for the contents of
// constructed ones. Empty input gives an empty list and no error. On failure the siblings
// completed so far come back with the error, without the element that failed, so callers must test
// ok() before using the list.
platform::Result<std::vector<asn1Value>> readValues(std::span<const std::uint8_t> abyInput,
                                                    int nDepth) {
  std::vector<asn1Value> aValues;
  while (!abyInput.empty()) {
    platform::Result<asn1::RawElement> el = asn1::ReadElement(abyInput);
    if (!el.ok()) return {std::move(aValues), el.err()};
    asn1Value value{*el, {}};
    // abyFull covers tag, length and contents, so this step lands on the next sibling; the
    // contents are reached separately through el->abyContent.
    abyInput = abyInput.subspan(el->abyFull.size());
    if (el->bConstructed) {
      // The top level is depth 0, so 32 constructed elements may be nested (depths 0 to 31). At
      // depth 32 primitive elements are still read, but a constructed one is refused even when it
      // is empty.
      if (nDepth >= kMaxDepth) {
        return {std::move(aValues), Error::New("asn1: structure error: elements nested too deeply")};
      }
      platform::Result<std::vector<asn1Value>> children = readValues(el->abyContent, nDepth + 1);
      if (!children.ok()) return {std::move(aValues), children.err()};
      value.children = std::move(children).value();
    }
    aValues.push_back(std::move(value));
  }
  return aValues;
}

bool isPrivate(const asn1Value& value) { return value.parent.uClass == asn1::CLASS_PRIVATE; }

// The default argument is evaluated where the function is called, so the status carries the
// position of the check that failed and not of this helper.
QjgssStatus decodingFailure(std::source_location loc = std::source_location::current()) {
  return failureStatus(GSS_S_FAILURE, QJGSS_ERR_ERROR_DECODING_QOP_PARCEL, {}, loc);
}

}  // namespace

// abyBody must not view abyOut itself, because appending may reallocate the buffer and leave the
// span dangling.
void appendASN1Value(std::vector<std::uint8_t>& abyOut, std::uint8_t uTag,
                     std::span<const std::uint8_t> abyBody) {
  abyOut.push_back(uTag);
  asn1::AppendLength(abyOut, abyBody.size());
  abyOut.insert(abyOut.end(), abyBody.begin(), abyBody.end());
}

std::vector<std::uint8_t> makeASN1Value(std::uint8_t uTag, std::span<const std::uint8_t> abyBody) {
  std::vector<std::uint8_t> abyOut;
  // Six spare bytes hold the tag and a length field of up to five bytes, which avoids a second
  // allocation.
  abyOut.reserve(abyBody.size() + 6);
  appendASN1Value(abyOut, uTag, abyBody);
  return abyOut;
}

// The offer is built on the first call and shared afterwards; the reference stays valid until the
// program ends. Elements are assembled from the inside out, since a length precedes its body and
// the body's size must be known first.
const std::vector<std::uint8_t>& composeCipherSuites() {
  static const std::vector<std::uint8_t> abyOffer = [] {
    constexpr std::uint8_t kPrim = GSSP_TAG_PRIVATE;
    constexpr std::uint8_t kCons = GSSP_TAG_PRIVATE | GSSP_TAG_COMPOUND;
    auto one = [](std::vector<std::uint8_t>& aby, std::uint8_t uTag, std::uint8_t uValue) {
      const std::uint8_t abyValue[1] = {uValue};
      appendASN1Value(aby, kPrim | uTag, abyValue);
    };
    // Writes the high byte first, as asn1ToAlgQopEx reads key lengths back: 256 becomes 01 00 and
    // 192 becomes 00 C0.
    auto two = [](std::vector<std::uint8_t>& aby, std::uint8_t uTag, std::uint16_t uValue) {
      const std::uint8_t abyValue[2] = {static_cast<std::uint8_t>(uValue >> 8),
                                        static_cast<std::uint8_t>(uValue)};
      appendASN1Value(aby, kPrim | uTag, abyValue);
    };
    std::vector<std::uint8_t> abyCipher;
    one(abyCipher, GSSP_TAG_CONF_ALG, QJGSS_ALG_NAME_AES);
    // The offer is fixed byte for byte, CFB included, since servers may check it; a selection
    // of CFB is refused when the server's QOPs are decoded (gsspGetSelectedQops).
    for (std::uint32_t uMode : {QJGSS_MODE_CBC, QJGSS_MODE_ECB, QJGSS_MODE_OFB, QJGSS_MODE_CFB,
                                QJGSS_MODE_GCM, QJGSS_MODE_CTR, QJGSS_MODE_AEADGCM,
                                QJGSS_MODE_GCM96}) {
      one(abyCipher, GSSP_TAG_MODE, static_cast<std::uint8_t>(uMode));
    }
    one(abyCipher, GSSP_TAG_PADDING, QJGSS_PADDING_PKCS5Padding);
    for (std::uint16_t uBits : {128, 192, 256}) two(abyCipher, GSSP_TAG_KEY_LEN, uBits);

    std::vector<std::uint8_t> abySuites;
    appendASN1Value(abySuites, kCons | GSSP_TAG_CIPHER_SUITE, abyCipher);
    // Each digest gets a suite of its own, whereas the modes and key lengths above are
    // alternatives listed inside the one cipher suite.
    for (std::uint32_t uDigest :
         {QJGSS_ALG_NAME_SHA1, QJGSS_ALG_NAME_SHA256, QJGSS_ALG_NAME_SHA512}) {
      std::vector<std::uint8_t> abyDigest;
      one(abyDigest, GSSP_TAG_INTEG_ALG, static_cast<std::uint8_t>(uDigest));
      appendASN1Value(abySuites, kCons | GSSP_TAG_CIPHER_SUITE, abyDigest);
    }
    std::vector<std::uint8_t> abyExchange;
    one(abyExchange, GSSP_TAG_KEY_EXCH_ALG, QJGSS_ALG_NAME_DH);
    two(abyExchange, GSSP_TAG_KEY_LEN_P, QJGSS_KEY_LEN_P_K2048);
    appendASN1Value(abySuites, kCons | GSSP_TAG_CIPHER_SUITE, abyExchange);
    return makeASN1Value(kCons | GSSP_TAG_CIPHER_SUITES, abySuites);
  }();
  return abyOffer;
}

platform::Result<std::vector<asn1Value>> readASN1Values(std::span<const std::uint8_t> abyInput) {
  return readValues(abyInput, 0);
}

// The QOP number is not a field but the distance of the element's tag from
// GSSP_TAG_SET_DEFAULT_QOP, so that tag itself gives 0 and the next one 1. The range check comes
// first and keeps the unsigned subtraction from wrapping. Fields may come in any order; a repeated
// one overwrites the earlier value, a missing one keeps its default, and an unknown tag fails the
// whole element.
QjgssStatus asn1ToAlgQopEx(const asn1Value& value, algQOPEx& qopOut) {
  qopOut = algQOPEx{};
  const std::uint32_t uTag = value.parent.uTag;
  if (!isPrivate(value) || !value.parent.bConstructed || uTag < GSSP_TAG_SET_DEFAULT_QOP ||
      uTag > GSSP_TAG_SET_HIGH_QOP) {
    return decodingFailure();
  }
  algQOPEx qop;
  qop.mechQOP = uTag - GSSP_TAG_SET_DEFAULT_QOP;
  for (const asn1Value& child : value.children) {
    if (!isPrivate(child) || child.parent.bConstructed) return decodingFailure();
    const std::span<const std::uint8_t> abyContent = child.parent.abyContent;
    const std::uint32_t uChildTag = child.parent.uTag;
    if (uChildTag >= GSSP_TAG_CONF_ALG && uChildTag <= GSSP_TAG_PADDING) {
      // One-byte fields take the last content byte; the length must be in its short form.
      if (abyContent.empty() || child.parent.abyFull.size() < 2 ||
          (child.parent.abyFull[1] & 0x80) != 0) {
        return decodingFailure();
      }
      const std::uint32_t uValue = abyContent.back();
      switch (uChildTag) {
        case GSSP_TAG_CONF_ALG: qop.legacyQOP.cipher = uValue; break;
        case GSSP_TAG_INTEG_ALG: qop.legacyQOP.digest = uValue; break;
        case GSSP_TAG_KEY_EXCH_ALG: qop.keyExchAlg = uValue; break;
        case GSSP_TAG_MODE: qop.legacyQOP.mode = uValue; break;
        // Takes whatever tag of the range has no case above, so a new tag placed inside the range
        // needs its own case or it would be stored as the padding.
        default: qop.legacyQOP.padding = uValue; break;
      }
    } else if (uChildTag == GSSP_TAG_KEY_LEN || uChildTag == GSSP_TAG_KEY_LEN_P) {
      if (abyContent.size() < 2) return decodingFailure();
      // The first two content bytes form the number, high byte first: 01 00 gives 256.
      const std::uint32_t uValue = (std::uint32_t{abyContent[0]} << 8) | abyContent[1];
      (uChildTag == GSSP_TAG_KEY_LEN ? qop.legacyQOP.keySize : qop.pKeySize) = uValue;
    } else {
      return decodingFailure();
    }
  }
  // The element carries no version, so it is set here for each decoded QOP.
  qop.legacyQOP.version = 1;
  qopOut = std::move(qop);
  return QjgssStatus{GSS_S_COMPLETE, QJGSS_S_COMPLETE, {}};
}

// Only the first top-level element is interpreted, though anything after it must still parse.
// Results keep the order of the children, so an index into aQopsOut is not necessarily the
// mechQOP. Definitions without children succeed with an empty list.
QjgssStatus gsspGetSelectedQops(std::span<const std::uint8_t> abyBlock,
                                std::vector<algQOPEx>& aQopsOut) {
  aQopsOut.clear();
  if (abyBlock.empty()) {
    return failureStatus(GSS_S_CALL_INACCESSIBLE_READ, QJGSS_ERR_INVALID_ARGUMENT);
  }
  platform::Result<std::vector<asn1Value>> values = readASN1Values(abyBlock);
  if (!values.ok()) {
    return failureStatus(GSS_S_FAILURE, QJGSS_ERR_ERROR_DECODING_QOP_PARCEL, values.err());
  }
  // front() has an element here: the block is not empty, and a successful read of a non-empty
  // block yields at least one value.
  const asn1Value& definitions = values->front();
  if (!isPrivate(definitions) || !definitions.parent.bConstructed ||
      definitions.parent.uTag != GSSP_TAG_QOP_DEFINITIONS) {
    return decodingFailure();
  }
  std::vector<algQOPEx> aQops;
  aQops.reserve(definitions.children.size());
  for (const asn1Value& child : definitions.children) {
    algQOPEx qop;
    if (QjgssStatus status = asn1ToAlgQopEx(child, qop); status.Major != GSS_S_COMPLETE) {
      return status;
    }
    // This client never encrypts in CFB. Refusing the selection here ends the logon before any
    // key is computed or any message protected, instead of at the first wrap, which would be the
    // Connect that carries the password.
    if (qop.legacyQOP.mode == QJGSS_MODE_CFB) {
      // The number in the message is the zero-based position among the children, taken from the
      // count of QOPs accepted so far.
      return failureStatus(
          GSS_S_FAILURE, ALG_ERR_AES_ERROR_INVALID_MODE,
          Error::New("the server selected the CFB cipher mode for QOP " +
                     std::to_string(aQops.size()) + ", which this client does not support"));
    }
    aQops.push_back(std::move(qop));
  }
  aQopsOut = std::move(aQops);
  return QjgssStatus{GSS_S_COMPLETE, QJGSS_S_COMPLETE, {}};
}

// Reads big-endian and unsigned, so a single FF gives 255. At most the first four bytes count: 01
// 02 03 04 05 gives 0x01020304.
QjgssStatus readASN1Uint32(std::span<const std::uint8_t> abyContent, std::uint32_t& uOut) {
  uOut = 0;
  if (abyContent.empty()) return failureStatus(GSS_S_FAILURE, 0);
  std::uint32_t u = 0;
  for (std::uint8_t b : abyContent.first(std::min<std::size_t>(abyContent.size(), 4))) {
    u = (u << 8) | b;
  }
  uOut = u;
  return QjgssStatus{};
}

// Accepts one to eight bytes with the top bit clear, which in ASN.1 marks a non-negative integer;
// 01 00 gives 256. The largest result is therefore 2^63 - 1, as a greater value would need a
// leading zero and so a ninth byte. The empty test must stay first, since the next one reads byte
// 0.
QjgssStatus readASN1Uint64Payload(std::span<const std::uint8_t> abyContent, std::uint64_t& uOut) {
  uOut = 0;
  if (abyContent.empty() || (abyContent[0] & 0x80) != 0 || abyContent.size() > 8) {
    return failureStatus(GSS_S_FAILURE, 0);
  }
  std::uint64_t u = 0;
  for (std::uint8_t b : abyContent) u = (u << 8) | b;
  uOut = u;
  return QjgssStatus{};
}

QjgssStatus readASN1ObjectIdentifier(std::span<const std::uint8_t> abyContent, std::string& sOut) {
  sOut.clear();
  // Up to 127 bytes the length fits in a single byte, which is why two extra bytes are enough for
  // the header reserved below.
  if (abyContent.size() > 127) {
    return failureStatus(GSS_S_FAILURE, 0,
                      Error::New("asn1: object identifier contents too long"));
  }
  // Wrapped as a universal OBJECT IDENTIFIER element, as the reader takes it.
  std::vector<std::uint8_t> abyElement;
  abyElement.reserve(abyContent.size() + 2);
  appendASN1Value(abyElement, asn1::TAG_OBJECT_IDENTIFIER, abyContent);
  platform::Result<asn1::RawElement> el = asn1::ReadElement(abyElement);
  if (!el.ok()) return failureStatus(GSS_S_FAILURE, 0, el.err());
  platform::Result<std::string> oid = asn1::ObjectIdentifierFromContents(el->abyContent);
  if (!oid.ok()) return failureStatus(GSS_S_FAILURE, 0, oid.err());
  sOut = std::move(oid).value();
  return QjgssStatus{};
}

}  // namespace kelvgss
