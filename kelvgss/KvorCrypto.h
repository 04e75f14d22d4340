// Message protection of the own Diffie-Hellman mechanisms (QJ2, LDAP, JWT): a body becomes a
// protected token and back, in one of two formats that the server's capabilities choose:
// - ASN1WRAPTOKEN: the BER wrap token, which carries the message, the header, an HMAC and a GCM
//   tag as separate private-class elements;
// - otherwise the old format, a keyed digest inside the data and the 16-byte header as the
//   token's last 16 bytes (it needs UNIQUEIVKEYEDMIC).
// UNIQUEIVKEYEDMIC chooses the V3 header (QOP number, sequence number) over the V1 one.
// Unwrapping also reports replayed, old and out-of-sequence tokens as supplementary bits.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kelvgss/Alg.h"
#include "kelvgss/Gssp.h"
#include "kelvgss/KvorUtil.h"
#include "kelvgss/Qjgss.h"
#include "kelvgss/Qop.h"

namespace kelvgss {

// Tags of the BER wrap token (private class; constructed where marked).
inline constexpr std::uint8_t WRAPUNWRAPTOKEN_TAG = 0xE0;                 // constructed, tag 0
inline constexpr std::uint8_t WRAPUNWRAPTOKEN_MESSAGE_TAG = 0xC0;         // tag 0
inline constexpr std::uint8_t WRAPUNWRAPTOKEN_TOKENHEADER_TAG = 0xE1;     // constructed, tag 1
inline constexpr std::uint8_t WRAPUNWRAPTOKEN_COMPUTEDMAC_TAG = 0xC2;     // tag 2
inline constexpr std::uint8_t WRAPUNWRAPTOKEN_AUTH_TAG = 0xC3;            // tag 3
// The six children of the header element, one per header field.
inline constexpr std::uint8_t TOKENHEADER_VERSION_TAG = 0xC0;
inline constexpr std::uint8_t TOKENHEADER_MSGTYPE_TAG = 0xC1;
inline constexpr std::uint8_t TOKENHEADER_FLAGS_TAG = 0xC2;
inline constexpr std::uint8_t TOKENHEADER_FQOP_TAG = 0xC3;
inline constexpr std::uint8_t TOKENHEADER_ULMSGLENGTH_TAG = 0xC4;
inline constexpr std::uint8_t TOKENHEADER_SEQNUMBER_TAG = 0xC5;

// Request flag of a protected message whose body is encrypted.
inline constexpr std::uint8_t KVOR_CONF_FLAG = 4;

// Protects a body with QOP uQopReq of the context; confidentiality when nConfReqFlag is non-zero.
// On success mySeqNum grows by one; nothing changes on failure.
QjgssStatus kvorWrap(QjgssLogger& logger, confInteg& myCI, std::uint32_t uPeerCapabilities,
                     int nConfReqFlag, std::uint32_t uQopReq, ByteView abyBody, int& nConfState,
                     std::vector<std::uint8_t>& abyToken);

// Turns a received token back into its body. The major is the supplementary sequence bits (0
// when the token came in order) once the token passed its protection check, and peerSeqNum
// then grows by one; on failure nothing changes and no body is given.
QjgssStatus kvorUnwrap(QjgssLogger& logger, confInteg& myCI, std::uint32_t uPeerCapabilities,
                       ByteView abyToken, int& nConfState, std::uint32_t& uQopState,
                       std::vector<std::uint8_t>& abyBody);

// --- The inner steps (each reports a GSS-API major) ---

// New format: the message element (ciphertext, or the body in clear), the HMAC and the GCM tag
// (either may be empty). Sets the header's length.
QjgssStatus kvorGenericNewWrap(QjgssLogger& logger, kvorTokenHeader& abyHeader, algQOPEx& qop,
                               ByteView abyBody, std::vector<std::uint8_t>& abyMessage,
                               std::vector<std::uint8_t>& abyHmac,
                               std::vector<std::uint8_t>& abyAuthTag);
QjgssStatus kvorGenericNewUnwrap(QjgssLogger& logger, const kvorTokenHeader& abyHeader,
                                 algQOPEx& qop, ByteView abyMessage, ByteView abyHmac,
                                 ByteView abyAuthTag, std::vector<std::uint8_t>& abyBody);
// Old format: the whole token. Sets the header's length.
QjgssStatus kvorGenericOldWrap(QjgssLogger& logger, kvorTokenHeader& abyHeader, algQOPEx& qop,
                               ByteView abyBody, ByteView abyHashKey,
                               std::uint32_t uPeerCapabilities,
                               std::vector<std::uint8_t>& abyToken);
QjgssStatus kvorGenericOldUnwrap(QjgssLogger& logger, algQOPEx& qop, ByteView abyToken,
                                 ByteView abyHashKey, std::uint32_t uPeerCapabilities,
                                 std::vector<std::uint8_t>& abyBody);

// The BER wrap token. The decoded views point into the token.
QjgssStatus kvorCryptoASN1Encode(ByteView abyMessage, ByteView abyHeader, ByteView abyHmac,
                                 ByteView abyAuthTag, std::vector<std::uint8_t>& abyToken);
QjgssStatus kvorCryptoASN1Decode(ByteView abyToken, ByteView& abyMessage,
                                 kvorTokenHeader& abyHeader, ByteView& abyHmac,
                                 ByteView& abyAuthTag);
// The header element (0xE1 and its six children) and back; decoding takes the element's
// content and writes the fields in the V3 layout.
QjgssStatus kvorASN1EncodeHdr(ByteView abyHeader, std::vector<std::uint8_t>& abyOut);
QjgssStatus kvorASN1DecodeHdr(ByteView abyHeaderContent, kvorTokenHeader& abyHeader);

// Supplementary bits of a received sequence number against the expected one.
std::uint32_t kvorIntCheckTokenSequence(const confInteg& myCI, std::uint64_t uReceived,
                                        std::uint64_t uExpected);

// ---- Shared by the mechanisms keyed by the Diffie-Hellman exchange ----

// A DEBUG line, and a titled hex dump, written only when the logger has DEBUG on.
void mechDebug(QjgssLogger& logger, std::string_view sText);
void mechDebugDump(QjgssLogger& logger, std::string_view sTitle, std::span<const std::uint8_t> aby);
// A number in lower-case hexadecimal without a prefix.
std::string hexWord(std::uint32_t u);

// Message protection with the context's keys: kvorWrap and kvorUnwrap with the statuses in the
// mechanism's own minor codes (mapMinor) and, on failure, the mechanism's DEBUG line.
GssWrapResult mechWrap(QjgssLogger& logger, confInteg& cI, std::uint32_t uPeerCapabilities,
                       int nConfReqFlag, std::uint32_t uQopReq, ByteView abyIn,
                       std::uint32_t (*mapMinor)(std::uint32_t), std::string_view sFailureLine);
GssUnwrapResult mechUnwrap(QjgssLogger& logger, confInteg& cI, std::uint32_t uPeerCapabilities,
                           ByteView abyIn, std::uint32_t (*mapMinor)(std::uint32_t),
                           std::string_view sFailureLine);

}  // namespace kelvgss
