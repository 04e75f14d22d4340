/*
 * Runs the client side of a JWT login: it takes the token from a "token=" text, encodes the
 * client's messages as private-class ASN.1 elements, decodes the server's answers and drives a
 * two-call handshake. gsspAcquireCred must store the token before gsspInitSecContext is called. On
 * the Diffie-Hellman path the first call offers cipher suites and the second derives keys and
 * sends the JWT wrapped; on the TLS path the JWT goes out in the first message. completionStatus
 * carries the position between calls, cI the keys and sequence numbers, and bCIBypass turns
 * wrapping off.
 */
#include "kelvgss/Gssp2Jwt.h"

#include <openssl/crypto.h>

#include <array>
#include <cstdio>

#include "kelvgss/Gssp2Qj2.h"
#include "kelvgss/KvorCrypto.h"
#include "kelvgss/QjgssStatus.h"
#include "base/Log.h"

namespace kelvgss {

namespace {

namespace asn1 = platform::asn1;
using Bytes = std::vector<std::uint8_t>;

struct MinorRow {
  std::uint32_t uGeneric;
  std::uint32_t uJwt;
};

// `jwtMinorStatusMap`: the generic minors of the shared token layer and JWT's codes for them.
constexpr std::array<MinorRow, 10> kJwtMinorStatusMap{{
    {KVOR_S_COMPLETE, JWT_S_COMPLETE},
    {KVOR_S_CONTINUE_NEEDED, JWT_S_CONTINUE_NEEDED},
    {KVOR_ERR_INT_FAILURE, JWT_ERR_INT_FAILURE},
    {KVOR_ERR_ALG_NO_CONTEXT, JWT_ERR_NO_CONTEXT},
    {KVOR_ERR_INVALID_NO_QOPS, JWT_ERR_INVALID_NO_QOPS},
    {KVOR_ERR_INVALID_TOKEN, JWT_ERR_INVALID_TOKEN},
    {KVOR_ERR_CONTEXT_NOT_READY, JWT_ERR_CONTEXT_NOT_READY},
    {KVOR_ERR_INVALID_INPUT, JWT_ERR_INVALID_INPUT},
    {KVOR_ERR_CONF_INTEG_NOT_AVAILABLE, JWT_ERR_CONF_INTEG_NOT_AVAILABLE},
    {KVOR_ERR_CIBYPASSFAIL, JWT_ERR_CIBYPASSFAIL},
}};

constexpr std::string_view kTokenMarker = "token=";

// Capabilities of the client's first token on the Diffie-Hellman path.
constexpr std::uint32_t kJwtClientCapabilities = UNIQUEIVKEYEDMIC | ENHANCEDQOP | ASN1WRAPTOKEN;

// Class bits and number share one byte, which ASN.1 allows for tag numbers up to 30.
constexpr std::uint8_t primitiveTag(std::uint8_t uNumber) { return GSSP_TAG_PRIVATE | uNumber; }
// The compound bit says that the content is itself a run of elements; isPrivateElement compares it
// when reading.
constexpr std::uint8_t constructedTag(std::uint8_t uNumber) { return GSSP_TAG_PRIVATE | GSSP_TAG_COMPOUND | uNumber; }

// The default for loc is evaluated at the call, so the status records the place that found the bad
// data and not this helper. The major status is GSS_S_FAILURE in each case.
QjgssStatus decodeFailure(std::uint32_t uMinor, const platform::Error& errCause = {},
                          std::source_location loc = std::source_location::current()) {
  return failureStatus(GSS_S_FAILURE, uMinor, errCause, loc);
}

// Tests the class alone, for places that go on to branch on the tag number.
bool isPrivate(const asn1Value& v) { return v.parent.uClass == asn1::CLASS_PRIVATE; }

bool isPrivateElement(const asn1Value& v, std::uint32_t uTag, bool bConstructed) {
  return isPrivate(v) && v.parent.uTag == uTag && v.parent.bConstructed == bConstructed;
}

// Meant for at most four bytes, since further ones would push the first out of the word. 00 00 01
// 02 gives 258.
std::uint32_t bigEndian(std::span<const std::uint8_t> aby) {
  std::uint32_t u = 0;
  for (std::uint8_t b : aby) u = (u << 8) | b;
  return u;
}

// Walks from the last byte down to the first, so 02 01 00 00 gives 258. Testing before
// decrementing lets the unsigned index stop at zero.
std::uint32_t littleEndian(std::span<const std::uint8_t> aby) {
  std::uint32_t u = 0;
  for (std::size_t i = aby.size(); i-- > 0;) u = (u << 8) | aby[i];
  return u;
}

// The top-level elements of a server token, or the failure of reading them.
QjgssStatus readServerToken(std::span<const std::uint8_t> abyToken, std::vector<asn1Value>& aValues) {
  // Empty input is refused up front, because the code below takes the first element of the result.
  if (abyToken.empty()) return decodeFailure(JWT_ERR_INVALID_ARGUMENT, platform::Error::New("the server token is empty"));
  platform::Result<std::vector<asn1Value>> values = readASN1Values(abyToken);
  if (!values.ok()) return decodeFailure(QJGSS_ERR_ASN_TAG_INVALID, values.err());
  aValues = std::move(values).value();
  const asn1Value& top = aValues.front();
  // Only the first top-level element is checked, and both callers read only that one.
  if (!isPrivateElement(top, SERVER_INFO_TOKEN_TAG, true)) {
    return decodeFailure(QJGSS_ERR_ASN_TAG_INVALID, platform::Error::New("the server token is not a server-info element"));
  }
  return QjgssStatus{};
}

}  // namespace

// Searches the table in order and returns an unlisted code unchanged, so minors that are already
// specific pass through. It is also handed to mechWrap and mechUnwrap as their translator.
std::uint32_t getJwtMinorStatus(std::uint32_t uMinor) {
  for (const MinorRow& row : kJwtMinorStatusMap) {
    if (row.uGeneric == uMinor) return row.uJwt;
  }
  return uMinor;
}

QjgssStatus jwtParseToken(QjgssLogger& logger, std::string_view sText, std::string& sToken) {
  // Cleared first, so a failed parse leaves no earlier token with the caller.
  sToken.clear();
  const std::size_t uMarker = sText.find(kTokenMarker);
  if (uMarker == std::string_view::npos) {
    mechDebug(logger, "jwtParseToken: token missing from content");
    return qjgssFailure(logger, GSS_S_FAILURE, KVOR_LDAP_ERR_UNKNOWN_PROPERTY);
  }
  const std::size_t uStart = uMarker + kTokenMarker.size();
  // The search resumes right after the first marker, so a value that itself contains the marker is
  // refused as a duplicate too.
  if (sText.find(kTokenMarker, uStart) != std::string_view::npos) {
    mechDebug(logger, "jwtParseToken: multiple tokens found");
    return qjgssFailure(logger, GSS_S_FAILURE, KVOR_LDAP_ERR_DUPLICATE_TOKEN);
  }
  // The value runs to the next space or the end of the text. In "token=abc x=1" uStart is 6 and
  // uEnd is 9, which gives the three characters "abc". A space directly after the marker gives an
  // empty token with success, which gsspInitSecContext then reports as a missing credential.
  const std::size_t uEnd = sText.find(' ', uStart);
  sToken = sText.substr(uStart, uEnd == std::string_view::npos ? std::string_view::npos : uEnd - uStart);
  return QjgssStatus{};
}

// ---- Encoders -------------------------------------------------------------------------------

std::vector<std::uint8_t> jwtEncodeHdr(const jwtTokenHeader& header) {
  Bytes abyBody;
  // Writes the byte even when it is zero, so each of these fields is present in every header.
  auto oneByte = [&](std::uint8_t uTag, std::uint8_t uValue) {
    const std::uint8_t aby[1] = {uValue};
    appendASN1Value(abyBody, primitiveTag(uTag), aby);
  };
  oneByte(JWT_TOKENHEADER_VERSION_TAG, header.version);
  oneByte(JWT_TOKENHEADER_MSGTYPE_TAG, header.msgType);
  oneByte(JWT_TOKENHEADER_CLIENTORSERVER_TAG, header.clientOrServer);
  // Capabilities: the shortest two's-complement form of the value (a leading zero byte stays
  // when the next byte's top bit is set).
  std::uint8_t abyCaps[5] = {0, static_cast<std::uint8_t>(header.capabilities >> 24),
                             static_cast<std::uint8_t>(header.capabilities >> 16),
                             static_cast<std::uint8_t>(header.capabilities >> 8),
                             static_cast<std::uint8_t>(header.capabilities)};
  // The fifth byte in front leaves room for the sign. 0x7F is written as 7F, 0x80 as 00 80, and
  // 0x80000000 needs all five bytes. Stopping at index 4 keeps one byte for the value 0.
  std::size_t uFrom = 0;
  while (uFrom < 4 && abyCaps[uFrom] == 0 && abyCaps[uFrom + 1] < 0x80) ++uFrom;
  appendASN1Value(abyBody, primitiveTag(JWT_TOKENHEADER_CAPABILITY_TAG), std::span(abyCaps).subspan(uFrom));
  oneByte(JWT_TOKENHEADER_REQUESTFLAGS_TAG, header.requestFlags);
  // New capabilities: unsigned, every leading zero byte dropped, at least one byte.
  const std::uint8_t abyNew[4] = {static_cast<std::uint8_t>(header.newCapabilities >> 24),
                                  static_cast<std::uint8_t>(header.newCapabilities >> 16),
                                  static_cast<std::uint8_t>(header.newCapabilities >> 8),
                                  static_cast<std::uint8_t>(header.newCapabilities)};
  // Without a sign byte 0x80 is written as 80 and 0x12000 as 01 20 00; stopping at index 3 keeps a
  // single 00 for the value 0.
  std::size_t uNewFrom = 0;
  while (uNewFrom < 3 && abyNew[uNewFrom] == 0) ++uNewFrom;
  appendASN1Value(abyBody, primitiveTag(JWT_TOKENHEADER_NEWCAPABILITY_TAG), std::span(abyNew).subspan(uNewFrom));
  return makeASN1Value(constructedTag(CLIENT_INFO_TOKEN_TOKENHEADER_TAG), abyBody);
}

// First message of the Diffie-Hellman path: the header followed by the cipher suites, inside one
// client-info element. abyOut is emptied before the checks, so it holds nothing after a failure.
QjgssStatus jwtEncodeClientInfo(const jwtTokenHeader& header, std::span<const std::uint8_t> abyCipherSuites,
                                std::vector<std::uint8_t>& abyOut) {
  abyOut.clear();
  if (abyCipherSuites.empty()) return decodeFailure(QJGSS_ERR_INVALID_ARGUMENT);
  Bytes abyBody = jwtEncodeHdr(header);
  appendASN1Value(abyBody, primitiveTag(CLIENT_INFO_TOKEN_CIPHERSUITE_TAG), abyCipherSuites);
  abyOut = makeASN1Value(constructedTag(CLIENT_INFO_TOKEN_TAG), abyBody);
  return QjgssStatus{};
}

// Same outer element as jwtEncodeClientInfo, with the JWT in place of the cipher suites. The JWT
// must stay the last element, because gsspInitSecContextTls masks the tail of the token when it
// logs it.
QjgssStatus jwtEncodeClientInfoTls(const jwtTokenHeader& header, std::span<const std::uint8_t> abyJwt,
                                   std::vector<std::uint8_t>& abyOut) {
  abyOut.clear();
  if (abyJwt.empty()) return decodeFailure(QJGSS_ERR_INVALID_ARGUMENT);
  Bytes abyBody = jwtEncodeHdr(header);
  appendASN1Value(abyBody, primitiveTag(CLIENT_INFO_TOKEN_JWTTOKEN_TAG), abyJwt);
  abyOut = makeASN1Value(constructedTag(CLIENT_INFO_TOKEN_TAG), abyBody);
  // This working buffer held the JWT in the clear. OPENSSL_cleanse is used because a plain memset
  // just before the buffer is freed may be optimised away. The copy in abyOut stays, as it is the
  // message to send.
  OPENSSL_cleanse(abyBody.data(), abyBody.size());
  return QjgssStatus{};
}

// Builds a type element followed by a parameter element that holds only the client's public key; P
// and G are left out, since they came from the server.
QjgssStatus jwtEncodeKeyExchange(std::span<const std::uint8_t> abyPublicKey, std::vector<std::uint8_t>& abyOut) {
  abyOut.clear();
  if (abyPublicKey.empty()) return decodeFailure(QJGSS_ERR_INVALID_ARGUMENT);
  const std::uint8_t abyType[1] = {DIFFIE_HELLMAN};
  Bytes abyBody = makeASN1Value(primitiveTag(KEYEXCHANGE_PARAMS_TYPE_TAG), abyType);
  appendASN1Value(abyBody, constructedTag(DH_KEYEXCHANGE_PARAMS_TAG),
                  makeASN1Value(primitiveTag(DH_KEYEXCHANGE_PARAMS_PEERPUBLICKEY_TAG), abyPublicKey));
  abyOut = makeASN1Value(constructedTag(ENCRYPTED_JWT_KEYEXCHANGE_PARAMS_TAG), abyBody);
  return QjgssStatus{};
}

// Produces the clear payload that encryptedJwt wraps; the caller has to wipe abyOut once it is
// wrapped.
QjgssStatus jwtEncodeJWT(std::span<const std::uint8_t> abyJwt, std::vector<std::uint8_t>& abyOut) {
  abyOut.clear();
  if (abyJwt.empty()) return decodeFailure(QJGSS_ERR_INVALID_ARGUMENT);
  Bytes abyInner = makeASN1Value(primitiveTag(ENCRYPTEDPAYLOAD_PARAMS_JWTTOKEN_TAG), abyJwt);
  abyOut = makeASN1Value(constructedTag(JWT_ENCRYPTEDPAYLOAD_TAG), abyInner);
  OPENSSL_cleanse(abyInner.data(), abyInner.size());
  return QjgssStatus{};
}

QjgssStatus jwtEncodeEncryptedJWT(const jwtTokenHeader& header, std::span<const std::uint8_t> abyPublicKey,
                                  std::span<const std::uint8_t> abyPayload, std::vector<std::uint8_t>& abyOut) {
  abyOut.clear();
  if (abyPayload.empty()) return decodeFailure(QJGSS_ERR_INVALID_ARGUMENT);
  Bytes abyExchange;
  // An empty public key is caught in here, and abyOut is still empty then.
  if (QjgssStatus st = jwtEncodeKeyExchange(abyPublicKey, abyExchange); st.Major != 0) return st;
  Bytes abyBody = jwtEncodeHdr(header);
  // The key exchange is already a complete element with tag and length, so its bytes are joined as
  // they are; appendASN1Value would put a second tag around them.
  abyBody.insert(abyBody.end(), abyExchange.begin(), abyExchange.end());
  appendASN1Value(abyBody, primitiveTag(ENCRYPTED_PAYLOAD_TAG), abyPayload);
  abyOut = makeASN1Value(constructedTag(ENCRYPTED_JWT_TAG), abyBody);
  return QjgssStatus{};
}

// ---- Decoders -------------------------------------------------------------------------------

QjgssStatus jwtDecodeHdr(const asn1Value& value, jwtTokenHeader& header) {
  // The caller's header is reset here and assigned only at the end, so after a failure it holds
  // defaults and no half-read fields.
  header = {};
  // Six tags are known but five fields are enough; whichever is absent keeps its default. With no
  // new-capabilities field, newCapabilities stays 0 and the TLS path then fails its DHCIBYPASS
  // test.
  if (value.children.size() < 5) {
    return decodeFailure(JWT_ERR_INVALID_ARGUMENT,
                         platform::Error::New("the token header has " + std::to_string(value.children.size()) +
                                              " fields, fewer than 5"));
  }
  jwtTokenHeader hdr;
  // Fields are recognised by tag and not by position, and the last one wins if a tag is repeated.
  for (const asn1Value& child : value.children) {
    const std::span<const std::uint8_t> abyContent = child.parent.abyContent;
    if (!isPrivate(child) || abyContent.empty()) return decodeFailure(QJGSS_ERR_ASN_TAG_INVALID);
    const std::uint32_t uTag = child.parent.uTag;
    std::uint32_t uValue = 0;
    if (abyContent.size() == 1) {
      // Four bytes are decoded only for the two capability words; another field of that size
      // leaves uValue at 0.
      uValue = abyContent[0];
    } else if (abyContent.size() == 4) {
      // 00 00 01 02 and 02 01 00 00 both give 0x102. In the big-endian case the top bit is clear
      // already, because the first byte is zero.
      if (uTag == JWT_TOKENHEADER_CAPABILITY_TAG) {
        // Servers write this word in either byte order; a leading non-zero byte marks the
        // little-endian form, whose top bit must then be clear.
        if (abyContent[0] == 0) {
          uValue = bigEndian(abyContent);
        } else {
          if (abyContent[3] >= 0x80) {
            return decodeFailure(JWT_ERR_INVALID_INPUT,
                                 platform::Error::New("the capabilities word does not fit a signed 32-bit value"));
          }
          uValue = littleEndian(abyContent);
        }
      } else if (uTag == JWT_TOKENHEADER_NEWCAPABILITY_TAG) {
        // Here the last byte decides, not the first: 00 00 00 10 is read as little-endian and 10
        // 00 00 00 as big-endian, and both give 0x10000000.
        uValue = abyContent[3] != 0 ? littleEndian(abyContent) : bigEndian(abyContent);
      }
    } else {
      return decodeFailure(JWT_ERR_INVALID_INPUT,
                           platform::Error::New("header field " + std::to_string(uTag) + " has " +
                                                std::to_string(abyContent.size()) + " bytes, not 1 or 4"));
    }
    switch (uTag) {
      case JWT_TOKENHEADER_VERSION_TAG: hdr.version = static_cast<std::uint8_t>(uValue); break;
      case JWT_TOKENHEADER_MSGTYPE_TAG: hdr.msgType = static_cast<std::uint8_t>(uValue); break;
      case JWT_TOKENHEADER_CLIENTORSERVER_TAG: hdr.clientOrServer = static_cast<std::uint8_t>(uValue); break;
      case JWT_TOKENHEADER_CAPABILITY_TAG: hdr.capabilities = uValue; break;
      case JWT_TOKENHEADER_REQUESTFLAGS_TAG: hdr.requestFlags = static_cast<std::uint8_t>(uValue); break;
      case JWT_TOKENHEADER_NEWCAPABILITY_TAG: hdr.newCapabilities = uValue; break;
      // An unknown tag is skipped, provided that it passed the class and length checks above.
      default: break;
    }
  }
  header = hdr;
  return QjgssStatus{};
}

QjgssStatus jwtDecodeKeyExchange(const asn1Value& value, jwtServerInfo& info) {
  // Expects exactly two children in fixed order, the type and then its parameters; any other count
  // gets the same code as an empty element.
  if (value.children.size() != 2) return decodeFailure(JWT_ERR_KEYEXCHANGEPARAMS_EMPTY);
  const asn1Value& type = value.children[0];
  if (!isPrivateElement(type, KEYEXCHANGE_PARAMS_TYPE_TAG, false) || type.parent.abyContent.empty()) {
    return decodeFailure(JWT_ERR_INVALID_INPUT);
  }
  // Diffie-Hellman is the one exchange handled here, and it is told by the first content byte.
  if (type.parent.abyContent[0] != DIFFIE_HELLMAN) return decodeFailure(JWT_ERR_INVALID_KEY_EXCHANGE);
  const asn1Value& params = value.children[1];
  if (!isPrivateElement(params, DH_KEYEXCHANGE_PARAMS_TAG, true)) return decodeFailure(QJGSS_ERR_ASN_TAG_INVALID);
  if (params.children.empty()) return decodeFailure(JWT_ERR_DHPARAMS_EMPTY);
  // The parameters may come in any order. Unlike in jwtDecodeHdr, an unknown tag ends the
  // decoding.
  for (const asn1Value& param : params.children) {
    if (!isPrivate(param) || param.parent.abyContent.empty()) return decodeFailure(QJGSS_ERR_ASN_TAG_INVALID);
    switch (param.parent.uTag) {
      case DH_KEYEXCHANGE_PARAMS_P_TAG: info.abyP = param.parent.abyContent; break;
      case DH_KEYEXCHANGE_PARAMS_G_TAG: info.abyG = param.parent.abyContent; break;
      case DH_KEYEXCHANGE_PARAMS_PEERPUBLICKEY_TAG: info.abyPeerPublicKey = param.parent.abyContent; break;
      default: return decodeFailure(QJGSS_ERR_ASN_TAG_INVALID);
    }
  }
  return QjgssStatus{};
}

QjgssStatus jwtDecodeServerInfo(std::span<const std::uint8_t> abyToken, jwtServerInfo& info) {
  // info is cleared first but then filled in place, so after a failure it may be partly set;
  // encryptedJwt drops it in that case.
  info = {};
  std::vector<asn1Value> aValues;
  if (QjgssStatus st = readServerToken(abyToken, aValues); st.Major != 0) return st;
  const asn1Value& top = aValues.front();
  // Too many children fail just like too few.
  if (top.children.size() != 3) return decodeFailure(JWT_ERR_SERVERINFOTOKEN_EMPTY);
  for (const asn1Value& child : top.children) {
    if (!isPrivate(child)) return decodeFailure(QJGSS_ERR_ASN_TAG_INVALID);
    const std::uint32_t uTag = child.parent.uTag;
    const bool bConstructed = child.parent.bConstructed;
    // The constructed bit is part of the match, so a known tag in the wrong form falls through to
    // the failure at the end.
    if (uTag == SERVER_INFO_TOKEN_TOKENHEADER_TAG && bConstructed) {
      if (QjgssStatus st = jwtDecodeHdr(child, info.header); st.Major != 0) return st;
    } else if (uTag == SERVER_INFO_KEYEXCHANGE_PARAMS_TAG && bConstructed) {
      if (QjgssStatus st = jwtDecodeKeyExchange(child, info); st.Major != 0) return st;
    } else if (uTag == SERVER_INFO_QOPPARCEL_TAG && !bConstructed) {
      info.abyQops = child.parent.abyContent;
    } else {
      return decodeFailure(QJGSS_ERR_ASN_TAG_INVALID);
    }
  }
  return QjgssStatus{};
}

// The TLS answer consists of the header alone, as no keys or QOPs are negotiated on that path.
QjgssStatus jwtDecodeServerInfoTls(std::span<const std::uint8_t> abyToken, jwtTokenHeader& header) {
  header = {};
  std::vector<asn1Value> aValues;
  if (QjgssStatus st = readServerToken(abyToken, aValues); st.Major != 0) return st;
  const asn1Value& top = aValues.front();
  if (top.children.size() != 1) return decodeFailure(JWT_ERR_SERVERINFOTOKEN_EMPTY);
  const asn1Value& child = top.children.front();
  if (!isPrivateElement(child, SERVER_INFO_TOKEN_TOKENHEADER_TAG, true)) return decodeFailure(QJGSS_ERR_ASN_TAG_INVALID);
  return jwtDecodeHdr(child, header);
}

// ---- The context ----------------------------------------------------------------------------

jwtSecContext::jwtSecContext(QjgssLogger& logger, std::shared_ptr<mechanismInfo> pMechInfo)
    : mechInfo(std::move(pMechInfo)), logger(logger) {
  // pMechInfo must not be null. The desired services are copied once, so later changes to the
  // properties do not reach cI.
  const mechanismProperties& props = mechInfo->mechProperties;
  cI.conf = props.ConfidentialityDesired;
  cI.integ = props.IntegrityDesired;
  cI.replay = props.ReplayDetection;
  cI.sequence = props.OutOfSequenceDetection;
}

// principalName holds the JWT and not a user's name, hence the wipe before the memory is released.
jwtSecContext::~jwtSecContext() { OPENSSL_cleanse(jwtCred.principalName.data(), jwtCred.principalName.size()); }

NewSecContextResult newJwtSecContext(QjgssLogger& logger, const std::shared_ptr<mechanismInfo>& pMi) {
  return {QjgssStatus{}, std::make_unique<jwtSecContext>(logger, pMi)};
}

std::string jwtSecContext::String() const {
  // snprintf cuts the text to the array and ends it with a zero byte; the object's address tells
  // contexts apart in a trace.
  char ac[64];
  std::snprintf(ac, sizeof ac, "jwtSecContext:%p", static_cast<const void*>(this));
  return ac;
}

GsspAcquireCredResult jwtSecContext::gsspAcquireCred(std::string_view, int nCredUsage, std::string_view sDesiredName) {
  QjgssTraceScope trace(logger, "gsspAcquireCred", String());
  // The range test relies on the GSS-API numbering: both is 0, initiate 1 and accept 2.
  if (nCredUsage < GSS_C_BOTH || nCredUsage > GSS_C_ACCEPT) {
    return {qjgssFailure(logger, GSS_S_FAILURE, JWT_ERR_INVALID_INPUT), 0};
  }
  jwtCred.credUsage = nCredUsage;
  jwtCred.lifeTime = GSS_C_INDEFINITE;
  // An accepting side presents no JWT, so it succeeds before the name is looked at.
  if (nCredUsage == GSS_C_ACCEPT) return {QjgssStatus{}, GSS_C_INDEFINITE};
  if (sDesiredName.empty()) return {qjgssFailure(logger, GSS_S_FAILURE, JWT_ERR_NO_JWT_TOKEN), GSS_C_INDEFINITE};
  // Wipes the earlier token before jwtParseToken clears the string, since clearing only resets the
  // length and leaves the characters in memory.
  OPENSSL_cleanse(jwtCred.principalName.data(), jwtCred.principalName.size());
  QjgssStatus st = jwtParseToken(logger, sDesiredName, jwtCred.principalName);
  // The token goes to the log only after passing through maskSecret. The line is written on a
  // failed parse too, when the token is empty.
  mechDebug(logger, "principleName[" + std::string(kelvorinsql::maskSecret(jwtCred.principalName)) + "]");
  return {std::move(st), GSS_C_INDEFINITE};
}

// This and the next two calls report success without doing anything: the token is not wiped on
// release or delete but when the context object is destroyed.
QjgssStatus jwtSecContext::gsspConfigure() { return {}; }
QjgssStatus jwtSecContext::gsspDeleteContext() { return {}; }
QjgssStatus jwtSecContext::gsspReleaseCred() { return {}; }
mechanismInfo& jwtSecContext::gsspGetMechInfo() { return *mechInfo; }
bool jwtSecContext::gsspIsEstablished() { return completionStatus == JWT_CTX_SETUP_COMPLETE; }

// A failure yields no flags. Otherwise the bypass flag stands alone, because no confidentiality or
// integrity is offered then; on the other path both are reported, with the ready flag added once
// the handshake is complete.
std::uint32_t jwtSecContext::jwtIntClientReturns(std::uint32_t uMajor) const {
  if (uMajor != GSS_S_COMPLETE && uMajor != GSS_S_CONTINUE_NEEDED) return 0;
  if (bCIBypass) return QJGSS_C_CI_BYPASS_FLAG;
  const std::uint32_t uFlags = GSS_C_CONF_FLAG | GSS_C_INTEG_FLAG;
  return uMajor == GSS_S_COMPLETE ? uFlags | GSS_C_PROT_READY_FLAG : uFlags;
}

GsspInitSecContextResult jwtSecContext::step(QjgssStatus status, std::vector<std::uint8_t> abyOut,
                                             bool bNeedTrailer) const {
  GsspInitSecContextResult result;
  // The flags are derived from the status, so this has to come before the status is moved into the
  // result. The lifetime follows from the flags: indefinite when there are any, 0 after a failure.
  result.uRetFlags = jwtIntClientReturns(status.Major);
  result.uTimeRec = result.uRetFlags != 0 ? GSS_C_INDEFINITE : 0;
  result.status = std::move(status);
  result.bNeedTrailer = bNeedTrailer;
  result.abyOut = std::move(abyOut);
  return result;
}

// Leaves completionStatus alone, so the context stays at the step that failed. An empty debug line
// is not logged.
GsspInitSecContextResult jwtSecContext::fail(std::string_view sDebugLine, std::uint32_t uMajor, std::uint32_t uMinor,
                                             const platform::Error& errCause) const {
  if (!sDebugLine.empty()) mechDebug(logger, sDebugLine);
  return step(qjgssFailure(logger, uMajor, uMinor, errCause));
}

GsspInitSecContextResult jwtSecContext::gsspInitSecContext(std::string_view sTargetName,
                                                           std::span<const std::uint8_t> abyIn) {
  // The path is chosen anew on each call, so desiredServices must not change during a handshake.
  // The target name has no effect on either path.
  if ((mechInfo->desiredServices & QJGSS_C_CI_BYPASS_FLAG) != 0) return gsspInitSecContextTls(sTargetName, abyIn);
  QjgssTraceScope trace(logger, "gsspInitSecContext", String());
  if (jwtCred.principalName.empty()) return fail({}, GSS_S_NO_CRED, JWT_ERR_NO_CRED);
  switch (completionStatus) {
    case JWT_CTX_NEW: return clientInfo();
    case JWT_CTX_SEND_KEYS: return encryptedJwt(abyIn);
    // A further call after completion succeeds again with no output and leaves the context as it
    // is.
    case JWT_CTX_SETUP_COMPLETE: return step(QjgssStatus{GSS_S_COMPLETE, JWT_S_COMPLETE, {}});
    default: return fail({}, GSS_S_FAILURE, JWT_ERR_INT_FAILURE);
  }
}

GsspInitSecContextResult jwtSecContext::clientInfo() {
  const jwtTokenHeader header{1, 1, CLIENT, kJwtClientCapabilities, requestFlags(), 0};
  Bytes abyOut;
  QjgssStatus st = jwtEncodeClientInfo(header, composeCipherSuites(), abyOut);
  // The major code and the cause are kept, while the minor is replaced by the general one for a
  // failed start.
  if (st.Major != 0) return fail({}, st.Major, QJGSS_ERR_CANT_INIT_SEC_CONTEXT, st.Err);
  // The state moves on only once the token exists; after an encoding failure the next call starts
  // again from here.
  completionStatus = JWT_CTX_SEND_KEYS;
  mechDebugDump(logger, "JWT gsspInitSecContext Initial token:\n", abyOut);
  return step(QjgssStatus{GSS_S_CONTINUE_NEEDED, JWT_S_CONTINUE_NEEDED, {}}, std::move(abyOut), true);
}

// Second call of the Diffie-Hellman path. The order is fixed: decode the parameters, pick the
// QOPs, compute the keys, set up the algorithms, and only then wrap the JWT, because gsspWrap
// works on what the earlier steps left in cI.
GsspInitSecContextResult jwtSecContext::encryptedJwt(std::span<const std::uint8_t> abyIn) {
  if (abyIn.empty()) return fail("JWT gsspInitSecContext Bad input data!", GSS_S_DEFECTIVE_TOKEN, JWT_ERR_INVALID_TOKEN);
  jwtServerInfo info;
  QjgssStatus st = jwtDecodeServerInfo(abyIn, info);
  if (st.Major != 0) {
    mechDebug(logger, "JWT gsspInitSecContext Unable to retrieve P, G, Server public key, and qops!");
    // Decoder failures go out with their own minor code, without the translation used further
    // down.
    return step(std::move(st));
  }
  // Has to be set before kvorIntSetAlgCtx and gsspWrap, which both take it as input.
  peerCapabilities = info.header.capabilities;
  mechDebug(logger, "gsspInitSecContext peerCapabilities " + hexWord(peerCapabilities));
  mechDebugDump(logger, "JWT gsspInitSecContext qOPS:\n", info.abyQops);
  st = gsspGetSelectedQops(info.abyQops, cI.algQopEx);
  if (st.Major != 0) {
    mechDebug(logger, "JWT gsspInitSecContext Unable to convert QOPs from ASN.1!");
    return step(std::move(st));
  }
  Bytes abyOwnPublic;
  // Takes the server's P, G and public key; abyOwnPublic receives the client's public key, which
  // the server gets in the reply below.
  st = kvorComputeKeys(logger, cI.algDH, info.abyP, info.abyG, info.abyPeerPublicKey, abyOwnPublic);
  if (st.Major != 0) {
    mechDebug(logger, "JWT gsspInitSecContext Unable to compute keys!");
    return step(std::move(st));
  }
  st = kvorIntSetAlgCtx(logger, &cI.algDH, cI.algQopEx, peerCapabilities);
  if (st.Major != 0) {
    // This minor comes from the shared token layer, so it is translated to the JWT code.
    return fail("JWT gsspInitSecContext kvorIntSetAlgCtx failed!", st.Major, getJwtMinorStatus(st.Minor), st.Err);
  }
  // Both directions start counting at 1. This must precede the gsspWrap call below, which hands cI
  // to mechWrap.
  cI.mySeqNum = 1;
  cI.peerSeqNum = 1;
  cI.protReady = true;

  // The JWT leaves this context only under the first QOP the server selected.
  Bytes abyPayload;
  // A view of the stored token, which avoids another copy of the secret.
  const std::span<const std::uint8_t> abyJwt(reinterpret_cast<const std::uint8_t*>(jwtCred.principalName.data()),
                                             jwtCred.principalName.size());
  st = jwtEncodeJWT(abyJwt, abyPayload);
  if (st.Major != 0) return fail({}, GSS_S_FAILURE, st.Minor, st.Err);
  // Asks for confidentiality with flag 1. bCIBypass must be false here, or gsspWrap refuses; only
  // the TLS path sets it.
  GssWrapResult wrapped = gsspWrap(1, 0, abyPayload);
  // Wiped before the status is tested, so the clear payload is erased when wrapping fails as well.
  OPENSSL_cleanse(abyPayload.data(), abyPayload.size());
  if (wrapped.status.Major != 0) return fail({}, GSS_S_FAILURE, wrapped.status.Minor, wrapped.status.Err);

  const jwtTokenHeader header{3, 1, CLIENT, UNIQUEIVKEYEDMIC, requestFlags(), 0};
  Bytes abyOut;
  st = jwtEncodeEncryptedJWT(header, abyOwnPublic, wrapped.abyOut, abyOut);
  if (st.Major != 0) return fail({}, GSS_S_FAILURE, st.Minor, st.Err);
  completionStatus = JWT_CTX_SETUP_COMPLETE;
  // Completion comes together with a token that the caller still has to send. No further server
  // answer is read here, so a rejected JWT has to show up elsewhere.
  return step(QjgssStatus{GSS_S_COMPLETE, JWT_S_COMPLETE, {}}, std::move(abyOut));
}

// This path adds no encryption of its own: the JWT leaves in the first token as it is, so the
// connection must already be protected.
GsspInitSecContextResult jwtSecContext::gsspInitSecContextTls(std::string_view, std::span<const std::uint8_t> abyIn) {
  QjgssTraceScope trace(logger, "gsspInitSecContextTls", String());
  // Repeated from gsspInitSecContext, which branches to this method before reaching its own test.
  if (jwtCred.principalName.empty()) return fail({}, GSS_S_NO_CRED, JWT_ERR_NO_CRED);
  switch (completionStatus) {
    case JWT_CTX_NEW: {
      // Offers DHCIBYPASS in the new capabilities and nothing in the older word; the server has to
      // return that bit in its answer.
      const jwtTokenHeader header{1, 1, CLIENT, 0, requestFlags(), DHCIBYPASS};
      const std::span<const std::uint8_t> abyJwt(reinterpret_cast<const std::uint8_t*>(jwtCred.principalName.data()),
                                                 jwtCred.principalName.size());
      Bytes abyOut;
      QjgssStatus st = jwtEncodeClientInfoTls(header, abyJwt, abyOut);
      if (st.Major != 0) return fail({}, st.Major, QJGSS_ERR_CANT_INIT_SEC_CONTEXT, st.Err);
      completionStatus = JWT_CTX_SEND_KEYS;
      // Set before step is called, so that the flags of this very result already report the
      // bypass. From here on gsspWrap and gsspUnwrap refuse to work.
      bCIBypass = true;
      // The test avoids building the masked copy when nothing is logged. For a 500-byte JWT in a
      // 540-byte token the range passed is 40 to 540.
      if (logger.HasDebugLog()) {
        // The JWT is the token's last element; its bytes show masked.
        mechDebugDump(logger, "JWT gsspInitSecContext Initial token:\n",
                  kelvorinsql::maskByteRange(abyOut, abyOut.size() - abyJwt.size(), abyOut.size()));
      }
      return step(QjgssStatus{GSS_S_CONTINUE_NEEDED, JWT_S_CONTINUE_NEEDED, {}}, std::move(abyOut), true);
    }
    case JWT_CTX_SEND_KEYS: {
      if (abyIn.empty()) {
        return fail("JWT gsspInitSecContext Bad input data!", GSS_S_DEFECTIVE_TOKEN, JWT_ERR_INVALID_TOKEN);
      }
      jwtTokenHeader header;
      QjgssStatus st = jwtDecodeServerInfoTls(abyIn, header);
      if (st.Major != 0) {
        mechDebug(logger, "JWT gsspInitSecContextTls Unable to retrieve server token header!");
        return step(std::move(st));
      }
      // Without this bit the server has not agreed to go without wrapping. The handshake then
      // fails and does not fall back to the Diffie-Hellman path.
      if ((header.newCapabilities & DHCIBYPASS) == 0) {
        return fail("JWT gsspInitSecContextTls Server does not support DHCIBYPASS!", GSS_S_FAILURE,
                    JWT_ERR_CIBYPASSFAIL);
      }
      peerCapabilities = header.capabilities;
      mechDebug(logger, "gsspInitSecContext peerCapabilities " + hexWord(peerCapabilities));
      cI.mySeqNum = 1;
      cI.peerSeqNum = 1;
      cI.protReady = true;
      completionStatus = JWT_CTX_SETUP_COMPLETE;
      // Nothing is left to send, as the JWT went out in the first message.
      return step(QjgssStatus{GSS_S_COMPLETE, JWT_S_COMPLETE, {}});
    }
    case JWT_CTX_SETUP_COMPLETE: return step(QjgssStatus{GSS_S_COMPLETE, JWT_S_COMPLETE, {}});
    default: return fail({}, GSS_S_FAILURE, JWT_ERR_INT_FAILURE);
  }
}

// Refuses when the bypass is on, since no keys were negotiated then. It does not require a
// completed handshake, and must not: encryptedJwt calls it to wrap the JWT while completionStatus
// is still JWT_CTX_SEND_KEYS.
GssWrapResult jwtSecContext::gsspWrap(int nConfReqFlag, std::uint32_t uQopReq, std::span<const std::uint8_t> abyIn) {
  QjgssTraceScope trace(logger, "gsspWrap", String());
  if (bCIBypass) {
    GssWrapResult result;
    result.status = qjgssFailure(logger, GSS_S_FAILURE, JWT_ERR_CONF_INTEG_NOT_AVAILABLE);
    return result;
  }
  return mechWrap(logger, cI, peerCapabilities, nConfReqFlag, uQopReq, abyIn, getJwtMinorStatus,
                  "JWT gsspWrap failed");
}

// Counterpart of gsspWrap with the same refusal under the bypass; it works on the same cI and
// peerCapabilities, so both directions share one state.
GssUnwrapResult jwtSecContext::gsspUnwrap(std::span<const std::uint8_t> abyIn) {
  QjgssTraceScope trace(logger, "gsspUnwrap", String());
  if (bCIBypass) {
    GssUnwrapResult result;
    result.status = qjgssFailure(logger, GSS_S_FAILURE, JWT_ERR_CONF_INTEG_NOT_AVAILABLE);
    return result;
  }
  return mechUnwrap(logger, cI, peerCapabilities, abyIn, getJwtMinorStatus, "JWT gsspUnwrap failed");
}

}  // namespace kelvgss
