/*
 * Turns a message body into a protected token and back, each wrapping step mirrored by an
 * unwrapping step that must use the same order of parts. kvorWrap builds a header, picks the keys
 * by QOP number and passes both to kvorGenericNewWrap and kvorCryptoASN1Encode, or to
 * kvorGenericOldWrap; kvorUnwrap takes the matching way back by the same capability bits. The
 * header also supplies the IV, is repeated inside encrypted data and is covered by the digest, so
 * its length field has to be final before any cryptographic step. Both directions share a
 * confInteg, whose two sequence counters move on only after a message has succeeded. mechWrap and
 * mechUnwrap put the caller's own minor codes on top.
 */
#include "kelvgss/KvorCrypto.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/Log.h"
#include "kelvgss/GsspQop.h"
#include "kelvgss/QjgssStatus.h"

namespace kelvgss {

namespace {

constexpr std::size_t kHeaderLen = KVOR_TOKEN_HEADER_LENGTH;

// Modes whose tag alone authenticates the ciphertext, so no HMAC travels with it.
bool tagOnly(std::uint32_t uMode) {
  return uMode == QJGSS_MODE_AEADGCM || uMode == QJGSS_MODE_GCM96;
}

// QJGSS_MODE_GCM is in this group but not in tagOnly, so its encrypted new-format tokens carry an
// HMAC as well. kvorGenericOldUnwrap uses the wider group to decide whether a token may have come
// without a tag.
bool gcmFamily(std::uint32_t uMode) {
  return uMode == QJGSS_MODE_GCM || uMode == QJGSS_MODE_AEADGCM || uMode == QJGSS_MODE_GCM96;
}

// A failure of an inner step: GSS_S_FAILURE with the minor, no debug line (the caller reports).
QjgssStatus innerFailure(std::uint32_t uMinor, const platform::Error& errCause = {}) {
  return failureStatus(GSS_S_FAILURE, uMinor, errCause);
}
// An algorithm-layer refusal (major ALG_FAILURE) as a status of this layer.
QjgssStatus fromAlg(const QjgssStatus& status) { return innerFailure(status.Minor, status.Err); }
// Algorithm calls are tested against ALG_SUCCESS, the steps of this layer against a major of 0.
// fromAlg converts the one kind into the other, so an algorithm status should not be returned
// unconverted.
bool algFailed(const QjgssStatus& status) { return status.Major != ALG_SUCCESS; }

// Most significant byte first: 300 is stored as 00 00 01 2C. getU32 reads the same order back.
void putU32(std::uint8_t* p, std::uint32_t u) {
  p[0] = static_cast<std::uint8_t>(u >> 24);
  p[1] = static_cast<std::uint8_t>(u >> 16);
  p[2] = static_cast<std::uint8_t>(u >> 8);
  p[3] = static_cast<std::uint8_t>(u);
}

std::uint32_t getU32(const std::uint8_t* p) {
  // Each byte is widened to an unsigned 32-bit value before the shift, so a first byte of 0x80 or
  // more does not land in the sign bit of an int.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

// BER tag byte and definite length in their shortest form.
void appendTagLength(std::vector<std::uint8_t>& aby, std::uint8_t uTag, std::size_t uLength) {
  aby.push_back(uTag);
  platform::asn1::AppendLength(aby, uLength);
}

// Has to equal what appendTagLength writes, because enclosing lengths are computed from it before
// anything is appended. Up to 0x7F it is the tag and one length byte; beyond that one byte is
// added for each significant byte of the length, so 200 gives 3 and 300 gives 4.
std::size_t tagLengthSize(std::size_t uLength) {
  std::size_t uSize = 2;
  if (uLength >= 0x80) {
    for (std::size_t u = uLength; u != 0; u >>= 8) ++uSize;
  }
  return uSize;
}

// The 32-bit length as a minimal non-negative integer (a leading zero only before a set top
// bit) and the 64-bit sequence number as minimal two's complement.
std::size_t minimalUnsigned(std::uint32_t u, std::uint8_t* abyOut) {
  // The fifth byte in front is the zero that a value with its top bit set needs to stay
  // non-negative. For 128 the bytes are 00 00 00 00 80 and the loop stops at index 3, giving 00
  // 80; for 127 it goes on to index 4 and gives 7F. Since it stops at 4, zero still yields one
  // byte. The caller's buffer needs room for five.
  std::uint8_t aby[5] = {0, static_cast<std::uint8_t>(u >> 24), static_cast<std::uint8_t>(u >> 16),
                         static_cast<std::uint8_t>(u >> 8), static_cast<std::uint8_t>(u)};
  std::size_t i = 0;
  while (i < 4 && aby[i] == 0 && aby[i + 1] < 0x80) ++i;
  std::memcpy(abyOut, aby + i, 5 - i);
  return 5 - i;
}

std::size_t minimalSigned(const std::uint8_t* abyValue, std::uint8_t* abyOut) {
  // A leading byte is dropped only while the next one still shows the same sign: 300 shrinks from
  // eight bytes to 01 2C, but 128 keeps its zero as 00 80. The limit of 7 leaves at least one
  // byte.
  std::size_t i = 0;
  while (i < 7 && ((abyValue[i] == 0x00 && abyValue[i + 1] < 0x80) ||
                   (abyValue[i] == 0xFF && abyValue[i + 1] >= 0x80))) {
    ++i;
  }
  std::memcpy(abyOut, abyValue + i, 8 - i);
  return 8 - i;
}

QjgssStatus requireContexts(const algQOPEx& qop, bool bNeedCipher) {
  // The contexts are dereferenced without another test afterwards, so each generic step calls this
  // first. A digest context is demanded even where a tag-only mode will not use it; the cipher
  // context only when the body is encrypted.
  if (!qop.legacyQOP.digestCtx || (bNeedCipher && !qop.legacyQOP.cipherCtx)) {
    return innerFailure(ALG_ERR_FUNC_NOT_INTITALIZED);
  }
  return {};
}

// The reported status of kvorWrap and kvorUnwrap for an inner failure.
QjgssStatus report(QjgssLogger& logger, std::uint32_t uMinor, const QjgssStatus& inner) {
  // The major and the minor of the inner status are not taken over here, only its cause. The
  // caller chooses the minor: the new format passes the inner one on, the old format replaces it
  // with KVOR_ERR_INVALID_INPUT.
  return qjgssFailure(logger, GSS_S_FAILURE, uMinor, inner.Err);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// BER wrap token

QjgssStatus kvorASN1EncodeHdr(ByteView abyHeader, std::vector<std::uint8_t>& abyOut) {
  if (abyHeader.size() < kHeaderLen) return innerFailure(QJGSS_ERR_INVALID_ARGUMENT);
  std::uint8_t abyLength[5];
  std::uint8_t abySeq[8];
  // Bytes 4 to 7 of the header hold the message length and bytes 8 to 15 the sequence number. Both
  // are shortened before anything is written because the element's own length comes first.
  const std::size_t uLengthLen = minimalUnsigned(getU32(&abyHeader[4]), abyLength);
  const std::size_t uSeqLen = minimalSigned(&abyHeader[8], abySeq);
  // Four one-byte fields take three bytes each, the two numbers a tag, a length byte and their
  // content. A message length of 300 and a sequence number of 5 give 12 + 4 + 3 = 19.
  const std::size_t uContent = 4 * 3 + (2 + uLengthLen) + (2 + uSeqLen);
  appendTagLength(abyOut, WRAPUNWRAPTOKEN_TOKENHEADER_TAG, uContent);
  const std::uint8_t aTags[4] = {TOKENHEADER_VERSION_TAG, TOKENHEADER_MSGTYPE_TAG,
                                 TOKENHEADER_FLAGS_TAG, TOKENHEADER_FQOP_TAG};
  // The first four header bytes are copied raw, without a leading zero even from 0x80 up;
  // kvorASN1DecodeHdr therefore accepts such a value when it is a single byte.
  for (std::size_t i = 0; i < 4; ++i) {
    abyOut.insert(abyOut.end(), {aTags[i], 1, abyHeader[i]});
  }
  appendTagLength(abyOut, TOKENHEADER_ULMSGLENGTH_TAG, uLengthLen);
  abyOut.insert(abyOut.end(), abyLength, abyLength + uLengthLen);
  appendTagLength(abyOut, TOKENHEADER_SEQNUMBER_TAG, uSeqLen);
  abyOut.insert(abyOut.end(), abySeq, abySeq + uSeqLen);
  return {};
}

QjgssStatus kvorCryptoASN1Encode(ByteView abyMessage, ByteView abyHeader, ByteView abyHmac,
                                 ByteView abyAuthTag, std::vector<std::uint8_t>& abyToken) {
  abyToken.clear();
  // An empty message is refused here just as kvorCryptoASN1Decode refuses one, so in this format
  // an empty body cannot be sent unencrypted.
  if (abyMessage.empty() || abyHeader.size() < kHeaderLen) {
    return innerFailure(QJGSS_ERR_INVALID_ARGUMENT);
  }
  std::vector<std::uint8_t> abyHeaderElement;
  // The longest header element is 31 bytes: 12 for the small fields, 7 for the length, 10 for the
  // sequence number and 2 in front.
  abyHeaderElement.reserve(40);
  if (QjgssStatus st = kvorASN1EncodeHdr(abyHeader, abyHeaderElement); st.Major != 0) return st;

  // The outer length precedes the content, so it is summed up first. A message of 300 bytes, a
  // header element of 21 and an HMAC of 32 give 304 + 21 + 34 = 359, and with four bytes in front
  // a token of 363.
  std::size_t uContent = tagLengthSize(abyMessage.size()) + abyMessage.size() + abyHeaderElement.size();
  // An empty HMAC or tag gets no element at all. The conditions here and at the appending below
  // must stay the same, or the outer length would no longer fit the content.
  if (!abyHmac.empty()) uContent += tagLengthSize(abyHmac.size()) + abyHmac.size();
  if (!abyAuthTag.empty()) uContent += tagLengthSize(abyAuthTag.size()) + abyAuthTag.size();
  abyToken.reserve(tagLengthSize(uContent) + uContent);
  appendTagLength(abyToken, WRAPUNWRAPTOKEN_TAG, uContent);
  appendTagLength(abyToken, WRAPUNWRAPTOKEN_MESSAGE_TAG, abyMessage.size());
  abyToken.insert(abyToken.end(), abyMessage.begin(), abyMessage.end());
  // This element already has its tag and length from kvorASN1EncodeHdr, so it is appended as it
  // is.
  abyToken.insert(abyToken.end(), abyHeaderElement.begin(), abyHeaderElement.end());
  if (!abyHmac.empty()) {
    appendTagLength(abyToken, WRAPUNWRAPTOKEN_COMPUTEDMAC_TAG, abyHmac.size());
    abyToken.insert(abyToken.end(), abyHmac.begin(), abyHmac.end());
  }
  if (!abyAuthTag.empty()) {
    appendTagLength(abyToken, WRAPUNWRAPTOKEN_AUTH_TAG, abyAuthTag.size());
    abyToken.insert(abyToken.end(), abyAuthTag.begin(), abyAuthTag.end());
  }
  return {};
}

QjgssStatus kvorASN1DecodeHdr(ByteView abyHeaderContent, kvorTokenHeader& abyHeader) {
  // Zeroing first means that a field no child names reads as 0.
  abyHeader.fill(0);
  auto children = readASN1Values(abyHeaderContent);
  if (!children) return innerFailure(QJGSS_ERR_ASN_TAG_INVALID, children.err());
  if (children->size() != 6) return innerFailure(QJGSS_ERR_INVALID_ARGUMENT);
  for (const asn1Value& child : *children) {
    const auto& el = child.parent;
    if (el.uClass != platform::asn1::CLASS_PRIVATE || el.abyContent.empty()) {
      return innerFailure(QJGSS_ERR_ASN_TAG_INVALID);
    }
    const ByteView aby = el.abyContent;
    // Longer values must fit in 64 bits and be non-negative. A single byte is exempt from the sign
    // test because the encoder writes the small fields raw.
    if (aby.size() > 1 && (aby.size() > 8 || aby[0] >= 0x80)) {
      return innerFailure(QJGSS_ERR_INVALID_ARGUMENT);
    }
    std::uint64_t uValue = 0;
    for (std::uint8_t b : aby) uValue = (uValue << 8) | b;
    // For the first four fields the tag number is also the position in the header; the length and
    // the sequence number have fixed places behind them.
    switch (el.uTag) {
      case 0: case 1: case 2: case 3:
        abyHeader[el.uTag] = static_cast<std::uint8_t>(uValue);
        break;
      case 4:
        // The cast drops the extra zero that minimalUnsigned may have put in front: 00 80 00 00 00
        // becomes 0x80000000 again.
        putU32(&abyHeader[4], static_cast<std::uint32_t>(uValue));
        break;
      case 5:
        putU32(&abyHeader[8], static_cast<std::uint32_t>(uValue >> 32));
        putU32(&abyHeader[12], static_cast<std::uint32_t>(uValue));
        break;
      default:
        break;  // other tags name no field
    }
  }
  return {};
}

QjgssStatus kvorCryptoASN1Decode(ByteView abyToken, ByteView& abyMessage,
                                 kvorTokenHeader& abyHeader, ByteView& abyHmac,
                                 ByteView& abyAuthTag) {
  // The outputs are reset first, but a failure among the children can leave some of them set, so
  // they count only together with a successful status.
  abyMessage = {};
  abyHmac = {};
  abyAuthTag = {};
  abyHeader.fill(0);
  if (abyToken.empty()) return innerFailure(QJGSS_ERR_INVALID_ARGUMENT);
  auto top = readASN1Values(abyToken);
  if (!top) return innerFailure(QJGSS_ERR_ASN_TAG_INVALID, top.err());
  if (top->empty()) return innerFailure(QJGSS_ERR_ASN_TAG_INVALID);
  // The element list is local and dies on return, but the views handed out refer to abyToken, so
  // it is the token's bytes that the caller has to keep alive.
  const auto& token = top->front().parent;
  if (token.uClass != platform::asn1::CLASS_PRIVATE || !token.bConstructed || token.uTag != 0) {
    return innerFailure(QJGSS_ERR_ASN_TAG_INVALID);
  }
  bool bHeader = false;
  // Children are recognised by tag number, so their order does not matter, and a later child
  // replaces an earlier one with the same tag.
  for (const asn1Value& child : top->front().children) {
    const auto& el = child.parent;
    if (el.uClass != platform::asn1::CLASS_PRIVATE) return innerFailure(QJGSS_ERR_ASN_TAG_INVALID);
    switch (el.uTag) {
      case 0: abyMessage = el.abyContent; break;
      case 1: {
        if (!el.bConstructed) return innerFailure(QJGSS_ERR_ASN_TAG_INVALID);
        if (QjgssStatus st = kvorASN1DecodeHdr(el.abyContent, abyHeader); st.Major != 0) return st;
        bHeader = true;
        break;
      }
      case 2: abyHmac = el.abyContent; break;
      case 3: abyAuthTag = el.abyContent; break;
      default: return innerFailure(QJGSS_ERR_ASN_TAG_INVALID);
    }
  }
  // A missing HMAC or tag is no error at this level, since the mode that decides about them is not
  // known here; kvorGenericNewUnwrap looks at that.
  if (abyMessage.empty() || !bHeader) return innerFailure(QJGSS_ERR_INVALID_ARGUMENT);
  return {};
}

// ---------------------------------------------------------------------------------------------
// New format

QjgssStatus kvorGenericNewWrap(QjgssLogger& logger, kvorTokenHeader& abyHeader, algQOPEx& qop,
                               ByteView abyBody, std::vector<std::uint8_t>& abyMessage,
                               std::vector<std::uint8_t>& abyHmac,
                               std::vector<std::uint8_t>& abyAuthTag) {
  QjgssTraceScope trace(logger, "kvorGenericNewWrap");
  abyHmac.clear();
  abyAuthTag.clear();
  std::uint8_t uFlags = 0;
  kvorIntGetFlags(abyHeader, uFlags);
  algQOP& legacy = qop.legacyQOP;
  // The flags are compared as a whole and not masked, here and in the other steps, so both
  // directions class a header alike. A value of 5 would count as unencrypted.
  const bool bConf = uFlags == KVOR_CONF_FLAG;
  if (QjgssStatus st = requireContexts(qop, bConf); st.Major != 0) return st;
  if (bConf) {
    // The encrypted size is asked for in advance because the header goes into the plaintext and
    // serves as the IV. Setting its length after encryption would make the clear header differ
    // from the encrypted copy, and unwrapping would refuse the token.
    std::size_t uEncrypted = 0;
    if (QjgssStatus st = legacy.cipherCtx->aesReturnLength(logger, kHeaderLen + abyBody.size(), uEncrypted);
        algFailed(st)) {
      return fromAlg(st);
    }
    // The length counts the clear header too: a body of 100 bytes makes 116 bytes of plaintext,
    // and if the cipher does not enlarge it the field holds 132.
    kvorIntSetMsgLength(static_cast<std::uint32_t>(kHeaderLen + uEncrypted), abyHeader);
    // The header goes last because kvorGenericNewUnwrap compares and cuts off the final 16 bytes.
    const ByteView aPlain[2] = {abyBody, ByteView(abyHeader)};
    // GCM96 takes a 96-bit IV, so the first four header bytes are left out and the length and
    // sequence number remain. The unwrapping side must make the same choice.
    const ByteView abyIV = legacy.mode == QJGSS_MODE_GCM96 ? ByteView(abyHeader).subspan(4)
                                                           : ByteView(abyHeader);
    if (QjgssStatus st = legacy.cipherCtx->aesEncrypt(logger, ByteParts(aPlain), abyIV, abyMessage, abyAuthTag);
        algFailed(st)) {
      return fromAlg(st);
    }
    // The HMAC is made over the ciphertext, which lets the receiver check it before decrypting.
    if (!tagOnly(legacy.mode)) {
      if (QjgssStatus st = legacy.digestCtx->generateHMAC(logger, ByteView(abyMessage), abyHmac);
          algFailed(st)) {
        return fromAlg(st);
      }
    }
    return {};
  }
  // The header is counted twice so that the field matches the encrypted case: 100 bytes of body
  // give 132, although the message element holds just the 100.
  kvorIntSetMsgLength(static_cast<std::uint32_t>(abyBody.size() + 2 * kHeaderLen), abyHeader);
  // With the header behind the body under the HMAC, a change to the flags, QOP or sequence number
  // is noticed too. The length above must therefore be set first.
  const ByteView aSigned[2] = {abyBody, ByteView(abyHeader)};
  if (QjgssStatus st = legacy.digestCtx->generateHMAC(logger, ByteParts(aSigned), abyHmac); algFailed(st)) {
    return fromAlg(st);
  }
  abyMessage.assign(abyBody.begin(), abyBody.end());
  return {};
}

QjgssStatus kvorGenericNewUnwrap(QjgssLogger& logger, const kvorTokenHeader& abyHeader,
                                 algQOPEx& qop, ByteView abyMessage, ByteView abyHmac,
                                 ByteView abyAuthTag, std::vector<std::uint8_t>& abyBody) {
  QjgssTraceScope trace(logger, "kvorGenericNewUnwrap");
  abyBody.clear();
  std::uint8_t uFlags = 0;
  kvorIntGetFlags(abyHeader, uFlags);
  // The version and message type are checked before any key is used; a header of another version
  // ends here.
  if (abyHeader[0] != VERSION3 || abyHeader[1] != ENCRYPTMSG2) {
    return innerFailure(KVOR_ERR_INVALID_TOKEN);
  }
  algQOP& legacy = qop.legacyQOP;
  const bool bConf = uFlags == KVOR_CONF_FLAG;
  if (QjgssStatus st = requireContexts(qop, bConf); st.Major != 0) return st;
  if (!bConf) {
    // In the clear format the HMAC is the sole protection, so a token without one is refused
    // before the body is looked at.
    if (abyHmac.empty()) return innerFailure(KVOR_ERR_INVALID_TOKEN);
    const ByteView aSigned[2] = {abyMessage, ByteView(abyHeader)};
    if (QjgssStatus st = legacy.digestCtx->verifyHMAC(logger, ByteParts(aSigned), abyHmac); algFailed(st)) {
      return fromAlg(st);
    }
    // The body is handed over only after the HMAC has matched.
    abyBody.assign(abyMessage.begin(), abyMessage.end());
    return {};
  }
  // The same test as in wrapping decides whether an HMAC must be present. It is verified before
  // decryption, so altered ciphertext does not reach the cipher.
  if (!tagOnly(legacy.mode)) {
    if (abyHmac.empty()) return innerFailure(KVOR_ERR_INVALID_TOKEN);
    if (QjgssStatus st = legacy.digestCtx->verifyHMAC(logger, abyMessage, abyHmac); algFailed(st)) {
      return fromAlg(st);
    }
  }
  const ByteView abyIV = legacy.mode == QJGSS_MODE_GCM96 ? ByteView(abyHeader).subspan(4)
                                                         : ByteView(abyHeader);
  QjgssStatus st;
  if (abyAuthTag.empty()) {
    st = legacy.cipherCtx->aesDecrypt(logger, abyMessage, abyIV, abyBody);
  } else {
    // aesDecrypt expects the tag directly behind the ciphertext in one buffer, while the BER token
    // carries them as two elements; 116 bytes and a 16-byte tag become 132.
    std::vector<std::uint8_t> abyInput;
    abyInput.reserve(abyMessage.size() + abyAuthTag.size());
    abyInput.assign(abyMessage.begin(), abyMessage.end());
    abyInput.insert(abyInput.end(), abyAuthTag.begin(), abyAuthTag.end());
    st = legacy.cipherCtx->aesDecrypt(logger, abyInput, abyIV, abyBody);
  }
  if (algFailed(st)) {
    abyBody.clear();
    return fromAlg(st);
  }
  // Without this test the subtractions below would wrap around for a plaintext shorter than the
  // header copy.
  if (abyBody.size() < kHeaderLen) {
    abyBody.clear();
    return innerFailure(KVOR_ERR_INT_FAILURE);
  }
  // The encrypted copy of the header must match the header the token carries in clear: the
  // HMAC covers only the ciphertext, and the clear header is the IV, so a changed header would
  // otherwise go unnoticed (and in CBC flip bits of the first body block).
  if (CRYPTO_memcmp(abyBody.data() + abyBody.size() - kHeaderLen, abyHeader.data(), kHeaderLen) != 0) {
    abyBody.clear();
    return innerFailure(KVOR_ERR_INVALID_TOKEN);
  }
  abyBody.resize(abyBody.size() - kHeaderLen);
  return {};
}

// ---------------------------------------------------------------------------------------------
// Old format

QjgssStatus kvorGenericOldWrap(QjgssLogger& logger, kvorTokenHeader& abyHeader, algQOPEx& qop,
                               ByteView abyBody, ByteView abyHashKey,
                               std::uint32_t uPeerCapabilities,
                               std::vector<std::uint8_t>& abyToken) {
  QjgssTraceScope trace(logger, "kvorGenericOldWrap");
  abyToken.clear();
  std::uint8_t uFlags = 0;
  kvorIntGetFlags(abyHeader, uFlags);
  algQOP& legacy = qop.legacyQOP;
  if (QjgssStatus st = requireContexts(qop, false); st.Major != 0) return st;
  // The bit also makes kvorWrap build the V3 header, so this format is produced with that header
  // alone.
  if ((uPeerCapabilities & UNIQUEIVKEYEDMIC) == 0) return innerFailure(KVOR_ERR_INT_FAILURE);
  // The hash key's size is counted in the digest's place, because the digest covers the finished
  // header and cannot exist yet. A body of 100 and a key of 32 bytes give 148.
  const std::size_t uTotal = kHeaderLen + abyBody.size() + abyHashKey.size();
  const bool bConf = uFlags == KVOR_CONF_FLAG;
  if (bConf) {
    if (QjgssStatus st = requireContexts(qop, true); st.Major != 0) return st;
    std::size_t uEncrypted = 0;
    if (QjgssStatus st = legacy.cipherCtx->aesReturnLength(logger, uTotal, uEncrypted); algFailed(st)) {
      return fromAlg(st);
    }
    // Here the field holds the encrypted size alone; unlike in the new format, the clear header at
    // the end is not added.
    kvorIntSetMsgLength(static_cast<std::uint32_t>(uEncrypted), abyHeader);
  } else {
    kvorIntSetMsgLength(static_cast<std::uint32_t>(uTotal), abyHeader);
  }
  std::vector<std::uint8_t> abyDigest;
  // The key is mixed into the digest but not put into the token, which makes this a keyed check.
  // Body, key and header must keep this order, as kvorGenericOldUnwrap feeds them the same way.
  const ByteView aDigested[3] = {abyBody, abyHashKey, ByteView(abyHeader)};
  if (QjgssStatus st = legacy.digestCtx->generateDigest(logger, ByteParts(aDigested), abyDigest);
      algFailed(st)) {
    return fromAlg(st);
  }
  if (!bConf) {
    abyToken.reserve(abyBody.size() + abyDigest.size() + kHeaderLen);
    abyToken.assign(abyBody.begin(), abyBody.end());
    abyToken.insert(abyToken.end(), abyDigest.begin(), abyDigest.end());
    abyToken.insert(abyToken.end(), abyHeader.begin(), abyHeader.end());
    return {};
  }
  // The digest is encrypted along with the body. In this format the full header is the IV in every
  // mode, GCM96 included.
  const ByteView aPlain[3] = {abyBody, ByteView(abyDigest), ByteView(abyHeader)};
  std::vector<std::uint8_t> abyAuthTag;
  if (QjgssStatus st = legacy.cipherCtx->aesEncrypt(logger, ByteParts(aPlain), abyHeader, abyToken, abyAuthTag);
      algFailed(st)) {
    abyToken.clear();
    return fromAlg(st);
  }
  // In the GCM family the tag travels between the ciphertext and the trailing header, where the
  // receiving side takes it from; without it no token of this format could be unwrapped.
  abyToken.insert(abyToken.end(), abyAuthTag.begin(), abyAuthTag.end());
  // The clear header closes the token because the receiver needs its QOP number and its IV before
  // it can decrypt.
  abyToken.insert(abyToken.end(), abyHeader.begin(), abyHeader.end());
  return {};
}

QjgssStatus kvorGenericOldUnwrap(QjgssLogger& logger, algQOPEx& qop, ByteView abyToken,
                                 ByteView abyHashKey, std::uint32_t uPeerCapabilities,
                                 std::vector<std::uint8_t>& abyBody) {
  QjgssTraceScope trace(logger, "kvorGenericOldUnwrap");
  abyBody.clear();
  if (abyToken.size() < kHeaderLen) return innerFailure(KVOR_ERR_INVALID_INPUT);
  const ByteView abyHeader = abyToken.last(kHeaderLen);
  algQOP& legacy = qop.legacyQOP;
  if (QjgssStatus st = requireContexts(qop, false); st.Major != 0) return st;
  if ((uPeerCapabilities & UNIQUEIVKEYEDMIC) == 0) return innerFailure(KVOR_ERR_INT_FAILURE);
  if (abyHeader[0] != VERSION3 || abyHeader[1] != ENCRYPTMSG2) return innerFailure(KVOR_ERR_INVALID_INPUT);
  std::uint32_t uDigestLen = 0;
  // The old format stores no part lengths, so the receiver finds the pieces by counting back from
  // the end and needs the digest size for that.
  if (QjgssStatus st = legacy.digestCtx->getDigestLength(logger, uDigestLen); algFailed(st)) {
    return fromAlg(st);
  }
  std::uint8_t uFlags = 0;
  kvorIntGetFlags(abyHeader, uFlags);
  ByteView abyDigest;
  if (uFlags == KVOR_CONF_FLAG) {
    if (QjgssStatus st = requireContexts(qop, true); st.Major != 0) return st;
    const ByteView abyEncrypted = abyToken.first(abyToken.size() - kHeaderLen);
    // In the GCM family a peer may send the ciphertext with its tag behind it, or, as some
    // servers wrap, without one. Decrypted without a tag, a tagless token ends in the copy of the
    // clear header, while a tagged one ends in tag bytes run through the keystream. A tagless
    // token is authenticated only by the keyed digest inside it, which is checked below before
    // any of the body is returned; a tagged one by its tag as well.
    bool bDecrypted = false;
    // A failure of this trial call ends the unwrapping, whereas a plaintext that merely does not
    // end in the header means that the token is tagged and goes on to aesDecrypt below.
    if (gcmFamily(legacy.mode) && !abyEncrypted.empty()) {
      if (QjgssStatus st = legacy.cipherCtx->aesDecryptUntagged(logger, abyEncrypted, abyHeader, abyBody);
          algFailed(st)) {
        abyBody.clear();
        return fromAlg(st);
      }
      bDecrypted = abyBody.size() >= kHeaderLen &&
                   CRYPTO_memcmp(abyBody.data() + abyBody.size() - kHeaderLen, abyHeader.data(), kHeaderLen) == 0;
    }
    // Reached by modes outside the GCM family and by tagged GCM tokens, whose tag is still at the
    // end of abyEncrypted.
    if (!bDecrypted) {
      if (QjgssStatus st = legacy.cipherCtx->aesDecrypt(logger, abyEncrypted, abyHeader, abyBody); algFailed(st)) {
        abyBody.clear();
        return fromAlg(st);
      }
    }
    // The size test has to come first: it keeps the iterator inside the buffer and uBodyLen from
    // wrapping. With a 32-byte digest the least is 48 bytes, which is an empty body.
    if (abyBody.size() < uDigestLen + kHeaderLen ||
        !std::equal(abyHeader.begin(), abyHeader.end(), abyBody.end() - kHeaderLen)) {
      abyBody.clear();
      return innerFailure(KVOR_ERR_INVALID_INPUT);
    }
    // A plaintext of 148 bytes shrinks to 132 here, and after the digest check to the 100 bytes of
    // body.
    abyBody.resize(abyBody.size() - kHeaderLen);
    // The digest is checked below while it still sits behind the body.
    const std::size_t uBodyLen = abyBody.size() - uDigestLen;
    const ByteView aDigested[3] = {ByteView(abyBody).first(uBodyLen), abyHashKey, abyHeader};
    if (QjgssStatus st = legacy.digestCtx->verifyDigest(logger, ByteParts(aDigested),
                                                        ByteView(abyBody).subspan(uBodyLen));
        algFailed(st)) {
      abyBody.clear();
      return fromAlg(st);
    }
    abyBody.resize(uBodyLen);
    return {};
  }
  if (abyToken.size() < uDigestLen + kHeaderLen) return innerFailure(KVOR_ERR_INVALID_INPUT);
  // In a 148-byte token with a 32-byte digest the body is bytes 0 to 99, the digest 100 to 131 and
  // the header 132 to 147. The test above keeps this from wrapping.
  const std::size_t uBodyLen = abyToken.size() - kHeaderLen - uDigestLen;
  abyDigest = abyToken.subspan(uBodyLen, uDigestLen);
  const ByteView aDigested[3] = {abyToken.first(uBodyLen), abyHashKey, abyHeader};
  if (QjgssStatus st = legacy.digestCtx->verifyDigest(logger, ByteParts(aDigested), abyDigest);
      algFailed(st)) {
    return fromAlg(st);
  }
  abyBody.assign(abyToken.begin(), abyToken.begin() + static_cast<std::ptrdiff_t>(uBodyLen));
  return {};
}

// ---------------------------------------------------------------------------------------------
// Wrap and unwrap

std::uint32_t kvorIntCheckTokenSequence(const confInteg& myCI, std::uint64_t uReceived,
                                        std::uint64_t uExpected) {
  // A context that asked for neither replay nor sequence detection gets no bits, whatever number
  // arrives.
  if (!myCI.replay && !myCI.sequence) return 0;
  if (uReceived == uExpected) return 0;
  std::uint32_t uBits = 0;
  // The number directly before the expected one counts as a duplicate: expected 10, received 9.
  // Anything lower, such as 7, is old instead, and also unsequenced when sequence detection is on.
  if (myCI.replay && uExpected == uReceived + 1) uBits += GSS_S_DUPLICATE_TOKEN;
  if (uExpected > uReceived + 1) {
    uBits += GSS_S_OLD_TOKEN;
    if (myCI.sequence) uBits += GSS_S_UNSEQ_TOKEN;
  }
  // A number ahead of the expected one means that tokens in between have not arrived: expected 10,
  // received 12.
  if (myCI.sequence && uReceived > uExpected) uBits += GSS_S_GAP_TOKEN;
  return uBits;
}

QjgssStatus kvorWrap(QjgssLogger& logger, confInteg& myCI, std::uint32_t uPeerCapabilities,
                     int nConfReqFlag, std::uint32_t uQopReq, ByteView abyBody, int& nConfState,
                     std::vector<std::uint8_t>& abyToken) {
  QjgssTraceScope trace(logger, "kvorWrap");
  nConfState = 0;
  abyToken.clear();
  if (!myCI.protReady) return qjgssFailure(logger, GSS_S_FAILURE, KVOR_ERR_CONTEXT_NOT_READY);
  if ((uPeerCapabilities & ENHANCEDQOP) == 0) {
    return qjgssFailure(logger, GSS_S_FAILURE, KVOR_ERR_INVALID_INPUT);
  }
  // The QOP number is the index into algQopEx, so this test also guards the access below.
  if (uQopReq >= myCI.algQopEx.size()) return qjgssFailure(logger, GSS_S_BAD_QOP, KVOR_ERR_INVALID_INPUT);
  // A V1 header has no room for a QOP number, so the peer reads such a token as QOP 0: protected
  // with another QOP's keys it could never be read. (The old format refuses V1 headers anyway.)
  if ((uPeerCapabilities & (UNIQUEIVKEYEDMIC | ASN1WRAPTOKEN)) == ASN1WRAPTOKEN && uQopReq != 0) {
    return qjgssFailure(logger, GSS_S_BAD_QOP, KVOR_ERR_INVALID_INPUT);
  }
  // Any non-zero request becomes exactly KVOR_CONF_FLAG, the one value that the later whole-byte
  // comparisons accept.
  const std::uint8_t uReqFlags = nConfReqFlag != 0 ? KVOR_CONF_FLAG : 0;

  kvorTokenHeader abyHeader{};
  QjgssStatus st;
  // The V3 header takes the current sequence number, the V1 header gets 0. With neither capability
  // bit set a V1 header is built, and kvorGenericOldWrap then refuses the request.
  if ((uPeerCapabilities & UNIQUEIVKEYEDMIC) != 0) {
    st = kvorIntBuildTokenHdr(logger, VERSION3, ENCRYPTMSG2, CONTMSG, UNIQUEIVKEYEDMIC, uReqFlags,
                              uQopReq, 0, myCI.mySeqNum, abyHeader);
  } else {
    st = kvorIntBuildTokenHdr(logger, VERSION1, ENCRYPTMSG, CONTMSG, 0xFF, uReqFlags, uQopReq, 0, 0,
                              abyHeader);
  }
  if (st.Major != 0) return report(logger, st.Minor, st);

  algQOPEx& qop = myCI.algQopEx[uQopReq];
  if ((uPeerCapabilities & ASN1WRAPTOKEN) != 0) {
    std::vector<std::uint8_t> abyMessage;
    std::vector<std::uint8_t> abyHmac;
    std::vector<std::uint8_t> abyAuthTag;
    // This call also writes the final length into abyHeader, so the encoding has to follow it.
    st = kvorGenericNewWrap(logger, abyHeader, qop, abyBody, abyMessage, abyHmac, abyAuthTag);
    if (st.Major != 0) return report(logger, st.Minor, st);
    st = kvorCryptoASN1Encode(abyMessage, abyHeader, abyHmac, abyAuthTag, abyToken);
    if (st.Major != 0) return report(logger, st.Minor, st);
  } else {
    st = kvorGenericOldWrap(logger, abyHeader, qop, abyBody, qop.hashKey, uPeerCapabilities, abyToken);
    if (st.Major != 0) {
      abyToken.clear();
      return report(logger, KVOR_ERR_INVALID_INPUT, st);
    }
  }
  // Reached only once the token is complete, so a failed attempt uses up no number. In a V3 header
  // the number is part of the IV, and the step makes the next header differ.
  ++myCI.mySeqNum;
  std::uint8_t uFlags = 0;
  kvorIntGetFlags(abyHeader, uFlags);
  nConfState = uFlags == KVOR_CONF_FLAG ? 1 : 0;
  return {};
}

QjgssStatus kvorUnwrap(QjgssLogger& logger, confInteg& myCI, std::uint32_t uPeerCapabilities,
                       ByteView abyToken, int& nConfState, std::uint32_t& uQopState,
                       std::vector<std::uint8_t>& abyBody) {
  QjgssTraceScope trace(logger, "kvorUnwrap");
  nConfState = 0;
  uQopState = 0;
  abyBody.clear();
  if (!myCI.protReady) return qjgssFailure(logger, GSS_S_FAILURE, KVOR_ERR_CONTEXT_NOT_READY);
  if (abyToken.empty()) return qjgssFailure(logger, GSS_S_FAILURE, KVOR_ERR_INVALID_INPUT);

  // The format follows from the capabilities and not from the token's look, so both sides must
  // hold the same bits.
  const bool bNewFormat = (uPeerCapabilities & ASN1WRAPTOKEN) != 0;
  kvorTokenHeader abyHeader{};
  ByteView abyMessage;
  ByteView abyHmac;
  ByteView abyAuthTag;
  if (bNewFormat) {
    QjgssStatus st = kvorCryptoASN1Decode(abyToken, abyMessage, abyHeader, abyHmac, abyAuthTag);
    if (st.Major != 0) return report(logger, st.Minor, st);
  } else {
    if (abyToken.size() < kHeaderLen) return qjgssFailure(logger, GSS_S_FAILURE, KVOR_ERR_INVALID_INPUT);
    // The header is read ahead to learn the QOP number, which selects the keys;
    // kvorGenericOldUnwrap reads the same bytes again when it checks them.
    const ByteView abyTail = abyToken.last(kHeaderLen);
    std::copy(abyTail.begin(), abyTail.end(), abyHeader.begin());
  }
  std::uint8_t uFlags = 0;
  kvorIntGetFlags(abyHeader, uFlags);
  // Kept in a local, like uQop, until the token has been verified; on failure the caller sees the
  // zeros set at the start.
  const int nConf = uFlags == KVOR_CONF_FLAG ? 1 : 0;
  std::uint32_t uQop = 0;
  kvorIntGetQOP(abyHeader, uQop);
  if ((uPeerCapabilities & ENHANCEDQOP) == 0) {
    return qjgssFailure(logger, GSS_S_FAILURE, KVOR_ERR_INVALID_INPUT);
  }
  // This number comes out of the received token, so it is checked before it is used as an index.
  if (uQop >= myCI.algQopEx.size()) return qjgssFailure(logger, GSS_S_BAD_QOP, KVOR_ERR_INVALID_INPUT);

  algQOPEx& qop = myCI.algQopEx[uQop];
  if (bNewFormat) {
    QjgssStatus st = kvorGenericNewUnwrap(logger, abyHeader, qop, abyMessage, abyHmac, abyAuthTag, abyBody);
    if (st.Major != 0) return report(logger, st.Minor, st);
  } else {
    QjgssStatus st = kvorGenericOldUnwrap(logger, qop, abyToken, qop.hashKey, uPeerCapabilities, abyBody);
    if (st.Major != 0) return report(logger, KVOR_ERR_INVALID_INPUT, st);
  }

  // The sequence number is judged only now, after the protection check has covered the header it
  // stands in. Without UNIQUEIVKEYEDMIC no number is compared.
  std::uint32_t uSupplementary = 0;
  if ((uPeerCapabilities & UNIQUEIVKEYEDMIC) != 0) {
    std::uint64_t uReceived = 0;
    kvorIntGetSequenceNumber(abyHeader, uReceived);
    uSupplementary = kvorIntCheckTokenSequence(myCI, uReceived, myCI.peerSeqNum);
  }
  // The counter grows by one for each accepted token and does not jump to the received number. If
  // 12 arrives when 10 is expected, the next expected number is 11.
  ++myCI.peerSeqNum;
  nConfState = nConf;
  uQopState = uQop;
  // A non-zero major here does not mean that unwrapping failed: the body is already in abyBody and
  // the minor is 0.
  return QjgssStatus{uSupplementary, 0, {}};
}

// ---- Shared by the mechanisms keyed by the Diffie-Hellman exchange ----

void mechDebug(QjgssLogger& logger, std::string_view sText) {
  if (logger.HasDebugLog()) logger.DebugLog(sText);
}

void mechDebugDump(QjgssLogger& logger, std::string_view sTitle, std::span<const std::uint8_t> aby) {
  // The test comes first so that the dump is not formatted when nothing will be written.
  if (logger.HasDebugLog()) logger.DebugLog(std::string(sTitle) + kelvorinsql::hexDump(aby));
}

std::string hexWord(std::uint32_t u) {
  // A 32-bit value needs at most eight digits and the terminator, so 16 characters suffice; 31
  // gives "1f" and 0 gives "0".
  char ac[16];
  std::snprintf(ac, sizeof ac, "%x", u);
  return ac;
}

GssWrapResult mechWrap(QjgssLogger& logger, confInteg& cI, std::uint32_t uPeerCapabilities,
                       int nConfReqFlag, std::uint32_t uQopReq, ByteView abyIn,
                       std::uint32_t (*mapMinor)(std::uint32_t), std::string_view sFailureLine) {
  GssWrapResult result;
  QjgssStatus st = kvorWrap(logger, cI, uPeerCapabilities, nConfReqFlag, uQopReq, abyIn,
                            result.nConfState, result.abyOut);
  if (st.Major != 0) {
    mechDebug(logger, sFailureLine);
    result.status = qjgssFailure(logger, st.Major, mapMinor(st.Minor), st.Err);
    return result;
  }
  // mapMinor is called for a success as well, so the mechanism's function has to cope with the
  // minor 0.
  result.status = QjgssStatus{st.Major, mapMinor(st.Minor), {}};
  return result;
}

GssUnwrapResult mechUnwrap(QjgssLogger& logger, confInteg& cI, std::uint32_t uPeerCapabilities,
                           ByteView abyIn, std::uint32_t (*mapMinor)(std::uint32_t),
                           std::string_view sFailureLine) {
  GssUnwrapResult result;
  QjgssStatus st = kvorUnwrap(logger, cI, uPeerCapabilities, abyIn, result.nConfState,
                              result.uQopState, result.abyOut);
  if (st.Major != 0) {
    // This line is also written for a token that was accepted but came out of order, since the
    // bits make the major non-zero. peerSeqNum has already moved on by then.
    mechDebug(logger, sFailureLine);
    // Supplementary bits alone come back with the body; the facade treats them as a failure.
    result.status = qjgssFailure(logger, st.Major, mapMinor(st.Minor), st.Err);
    return result;
  }
  result.status = QjgssStatus{st.Major, mapMinor(st.Minor), {}};
  return result;
}

}  // namespace kelvgss
