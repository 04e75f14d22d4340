/*
 * Exercises the wrapping and unwrapping of messages: tokens are built under a context, taken apart
 * or altered, and opened again, with the counters checked along the way. keyedQop makes a QOP with
 * a predictable key, readyContext puts it into a confInteg with both sequence numbers at 1, and
 * the wrap and unwrap helpers run one message through it. The capability bits given to each call
 * choose the token format, so a round trip passes the same ones twice. The confInteg carries the
 * state between calls: a successful wrap raises mySeqNum, while the refusals tested here leave the
 * counters alone.
 */
#include "kelvgss/KvorCrypto.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "kelvgss/AlgAES.h"
#include "kelvgss/QjgssStatus.h"
#include "platform/Asn1.h"
#include "tests/kelvgss/CryptoTestUtil.h"
#include "tests/kelvgss/RecordingLogger.h"

namespace kelvgss {
namespace {

using test::Bytes;
using test::hex;
using test::unhex;

// ASN1WRAPTOKEN selects the tagged token; without it the parts are simply joined, with the header
// last. UNIQUEIVKEYEDMIC selects the V3 header, which holds the sequence number. kV1New lacks that
// bit and so puts a V1 header into a tagged token.
constexpr std::uint32_t kV3New = ENHANCEDQOP | UNIQUEIVKEYEDMIC | ASN1WRAPTOKEN;
constexpr std::uint32_t kV3Old = ENHANCEDQOP | UNIQUEIVKEYEDMIC;
constexpr std::uint32_t kV1New = ENHANCEDQOP | ASN1WRAPTOKEN;

// One keyed QOP: the key is the bytes 0x01, 0x02, ... of its size; the hash key its digest.
algQOPEx keyedQop(std::uint32_t uMode, std::uint32_t uBits, std::uint32_t uDigest, bool bHashKey = true) {
  test::RecordingLogger logger(false, false);
  algQOPEx qop;
  qop.legacyQOP.cipher = QJGSS_ALG_NAME_AES;
  qop.legacyQOP.digest = uDigest;
  qop.legacyQOP.keySize = uBits;
  qop.legacyQOP.mode = uMode;
  qop.legacyQOP.padding = QJGSS_PADDING_PKCS5Padding;
  Bytes abyKey(uBits / 8);
  for (std::size_t i = 0; i < abyKey.size(); ++i) abyKey[i] = static_cast<std::uint8_t>(i + 1);
  // newCipher and newDigest have to come first, because the steps after them go through cipherCtx
  // and digestCtx. The checks are EXPECT and not ASSERT, since a fatal assertion cannot be used in
  // a function that returns a value.
  EXPECT_EQ(newCipher(&qop.legacyQOP).Major, ALG_SUCCESS);
  EXPECT_EQ(newDigest(&qop.legacyQOP).Major, ALG_SUCCESS);
  EXPECT_EQ(qop.legacyQOP.cipherCtx->aesInitializeCipher(logger, qop.legacyQOP, abyKey).Major, ALG_SUCCESS);
  std::uint32_t uKeyLen = 0;
  EXPECT_EQ(qop.legacyQOP.digestCtx->setKeyInDigestCtx(logger, qop.legacyQOP, abyKey, uKeyLen).Major, ALG_SUCCESS);
  // The hash key is the digest of the raw key, the same derivation that kvorIntSetAlgCtx shows
  // under UNIQUEIVKEYEDMIC. With bHashKey false it stays as algQOPEx created it.
  if (bHashKey) {
    EXPECT_EQ(qop.legacyQOP.digestCtx->generateDigest(logger, abyKey, qop.hashKey).Major, ALG_SUCCESS);
  }
  return qop;
}

// Both counters start at 1 in the same context, so a test can wrap and then unwrap with one
// confInteg: the token carries 1 and 1 is expected. Without protReady both directions refuse with
// KVOR_ERR_CONTEXT_NOT_READY.
confInteg readyContext(std::vector<algQOPEx> aQops) {
  confInteg ci;
  ci.algQopEx = std::move(aQops);
  ci.replay = ci.sequence = true;
  ci.protReady = true;
  ci.mySeqNum = ci.peerSeqNum = 1;
  return ci;
}

// Holds the outcome of either direction: aby is the token after a wrap and the body after an
// unwrap.
struct Wrapped {
  QjgssStatus status;
  int nConf = 0;
  Bytes aby;
};

// The context is taken by reference because a successful wrap moves mySeqNum on, and the tests
// look at it afterwards.
Wrapped wrap(confInteg& ci, std::uint32_t uCaps, int nConf, std::uint32_t uQop, const Bytes& abyBody) {
  test::RecordingLogger logger(false, false);
  Wrapped w;
  w.status = kvorWrap(logger, ci, uCaps, nConf, uQop, abyBody, w.nConf, w.aby);
  return w;
}

// The QOP number is handed out only if pQop is given. The local starts at 0, so 0 is also what the
// caller sees if kvorUnwrap writes nothing to it.
Wrapped unwrap(confInteg& ci, std::uint32_t uCaps, const Bytes& abyToken, std::uint32_t* pQop = nullptr) {
  test::RecordingLogger logger(false, false);
  Wrapped w;
  std::uint32_t uQop = 0;
  w.status = kvorUnwrap(logger, ci, uCaps, abyToken, w.nConf, uQop, w.aby);
  if (pQop != nullptr) *pQop = uQop;
  return w;
}

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Checks one integrity-only token byte by byte. The HMAC is computed with OpenSSL directly, so a
// mistake in the layer's own digest code cannot hide by appearing on both sides.
TEST(KvorCrypto, IntegrityTokenOfTheWorkedExample) {
  confInteg ci = readyContext({keyedQop(QJGSS_MODE_GCM, 128, QJGSS_ALG_NAME_SHA256)});
  test::RecordingLogger logger(false, true);
  int nConf = -1;
  Bytes abyToken;
  ASSERT_EQ(kvorWrap(logger, ci, kV3New, 0, 0, bytesOf("abc"), nConf, abyToken).Major, 0u);
  EXPECT_EQ(nConf, 0);
  // The length field 0x23 is 35: 3 bytes of body plus 32 bytes of SHA-256 HMAC. The last eight
  // bytes are the sequence number 1.
  const Bytes abyHeader = unhex("03 07 00 00 00 00 00 23 00 00 00 00 00 00 00 01");
  Bytes abySigned = bytesOf("abc");
  // The HMAC input is the body followed by the header, in that order, and the header already has
  // its final length and sequence number.
  abySigned.insert(abySigned.end(), abyHeader.begin(), abyHeader.end());
  // Rebuilds the key that keyedQop makes for 128 bits: 01, 02, up to 10 hex.
  Bytes abyKey(16);
  for (std::size_t i = 0; i < 16; ++i) abyKey[i] = static_cast<std::uint8_t>(i + 1);
  Bytes abyMac(32);
  unsigned int uMacLen = 0;
  HMAC(EVP_sha256(), abyKey.data(), 16, abySigned.data(), abySigned.size(), abyMac.data(), &uMacLen);
  ASSERT_EQ(abyToken.size(), 61u);
  // The outer E0 holds 0x3B = 59 bytes: 5 for the body element, 20 for the header element and 34
  // for the HMAC element. With its own two bytes the token comes to 61. Inside the header, the
  // numbers are cut to their shortest form, so the four-byte length 00 00 00 23 travels as C4 01
  // 23.
  EXPECT_EQ(hex(abyToken, true),
            "E03BC003616263E112C00103C10107C20100C30100C40123C50101C220" + hex(abyMac, true));
  EXPECT_EQ(ci.mySeqNum, 2u);
  EXPECT_THAT(logger.lines(), testing::Contains("TRACE > enter kvorWrap"));
  EXPECT_THAT(logger.lines(), testing::Contains("TRACE < leave kvorGenericNewWrap"));

  // A length of 128 needs a leading zero byte.
  Bytes abyElement;
  // Same header as above, except that the length field is 0x80. As a signed DER integer a lone 80
  // would read as negative, hence C4 02 00 80.
  Bytes abyLong = unhex("03 07 00 00 00 00 00 80 00 00 00 00 00 00 00 01");
  ASSERT_EQ(kvorASN1EncodeHdr(abyLong, abyElement).Major, 0u);
  EXPECT_THAT(hex(abyElement, true), testing::HasSubstr("C4020080"));
}

TEST(KvorCrypto, HeaderLayoutsLengthsAndElements) {
  // uLengthField is the value expected in header bytes 4 to 7, and uMessage the size of the
  // message element; the two differ by the bytes the header counts on top.
  struct Case {
    const char* pcName;
    std::uint32_t uMode;
    std::uint32_t uCaps;
    int nConf;
    std::size_t uBody;
    std::uint32_t uLengthField;
    std::size_t uMessage;
    bool bHmac;
    bool bTag;
  };
  // Under confidentiality a 16-byte copy of the header is encrypted with the body. CBC with 5
  // bytes gives 5 + 16 = 21, padded to 32; the GCM modes do not pad and stay at 21. An empty body
  // in CBC is exactly one block, and the padding adds another, so it is 32 as well. The length
  // field is the message size plus 16 in these rows, whatever the HMAC size. In the integrity row
  // it is 5 + 32 = 37. AEADGCM has a tag and no HMAC, GCM has both.
  const Case aCases[] = {
      {"CBC, 5 bytes", QJGSS_MODE_CBC, kV3New, 1, 5, 48, 32, true, false},
      {"AEADGCM, 5 bytes", QJGSS_MODE_AEADGCM, kV3New, 1, 5, 37, 21, false, true},
      {"GCM, 5 bytes", QJGSS_MODE_GCM, kV3New, 1, 5, 37, 21, true, true},
      {"GCM, empty body", QJGSS_MODE_GCM, kV3New, 1, 0, 32, 16, true, true},
      {"CBC, empty body", QJGSS_MODE_CBC, kV3New, 1, 0, 48, 32, true, false},
      {"integrity, V1 header", QJGSS_MODE_CBC, kV1New, 0, 5, 37, 5, true, false},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.pcName);
    confInteg ci = readyContext({keyedQop(c.uMode, 128, QJGSS_ALG_NAME_SHA256)});
    const Wrapped w = wrap(ci, c.uCaps, c.nConf, 0, Bytes(c.uBody, 0x5A));
    ASSERT_EQ(w.status.Major, 0u);
    EXPECT_EQ(w.nConf, c.nConf);
    ByteView abyMessage, abyHmac, abyTag;
    kvorTokenHeader abyHeader{};
    ASSERT_EQ(kvorCryptoASN1Decode(w.aby, abyMessage, abyHeader, abyHmac, abyTag).Major, 0u);
    std::uint32_t uLength = 0;
    // Bytes 4 to 7 are big-endian: 00 00 00 30 gives 48.
    for (int i = 4; i < 8; ++i) uLength = (uLength << 8) | abyHeader[i];
    EXPECT_EQ(uLength, c.uLengthField);
    EXPECT_EQ(abyMessage.size(), c.uMessage);
    EXPECT_EQ(!abyHmac.empty(), c.bHmac);
    EXPECT_EQ(abyTag.size(), c.bTag ? 16u : 0u);
  }

  // A V1 header travels in the six elements by position: bytes 8 to 15 are 00 00 00 00 04 00 00 00.
  confInteg ci = readyContext({keyedQop(QJGSS_MODE_CBC, 128, QJGSS_ALG_NAME_SHA1)});
  const Wrapped w = wrap(ci, kV1New, 1, 0, bytesOf("x"));
  ASSERT_EQ(w.status.Major, 0u);
  // One byte of body plus the 16-byte header copy pads to 32, and 16 more make the length 0x30.
  // Bytes 8 to 15 go out as one number in the sequence element; its leading zeros are dropped,
  // which leaves the four bytes 04 00 00 00.
  EXPECT_THAT(hex(w.aby, true), testing::HasSubstr("C00101C10103C20102C30100C40130C50404000000"));
  EXPECT_EQ(ci.mySeqNum, 2u);  // counted though the header does not carry it

  // Two wraps in a row carry sequence numbers 1 and 2.
  confInteg ci3 = readyContext({keyedQop(QJGSS_MODE_GCM, 128, QJGSS_ALG_NAME_SHA256)});
  for (int nSeq = 1; nSeq <= 2; ++nSeq) {
    const Wrapped w3 = wrap(ci3, kV3Old, 0, 0, bytesOf("abc"));
    ASSERT_EQ(w3.status.Major, 0u);
    // In the old format the header ends the token, so the last eight bytes are its sequence
    // number: fifteen zero digits and then 1 or 2.
    EXPECT_EQ(hex(std::span(w3.aby).last(8)), "000000000000000" + std::to_string(nSeq));
  }
}

// A refused wrap must not use up a sequence number, or the peer would see a gap at the next good
// token. It also gives back no partial token and does set an error.
TEST(KvorCrypto, RefusalsLeaveTheCountersAlone) {
  struct Case {
    const char* pcName;
    std::uint32_t uCaps;
    int nConf;
    std::uint32_t uQop;
    Bytes abyBody;
    bool bReady;
    std::uint32_t uMajor;
    std::uint32_t uMinor;
  };
  // The context holds a single QOP, so 0 is the only number in range and 1 is refused. An empty
  // body is refused only for integrity in the tagged format: with confidentiality it wraps, and
  // the old format takes it both as shown in OldFormatRoundTripsAndRefusals and through the digest
  // and header alone.
  const Case aCases[] = {
      {"not ready", kV3New, 1, 0, bytesOf("a"), false, GSS_S_FAILURE, KVOR_ERR_CONTEXT_NOT_READY},
      {"QOP out of range", kV3New, 1, 1, bytesOf("a"), true, GSS_S_BAD_QOP, KVOR_ERR_INVALID_INPUT},
      {"no enhanced QOP", UNIQUEIVKEYEDMIC | ASN1WRAPTOKEN, 1, 0, bytesOf("a"), true, GSS_S_FAILURE,
       KVOR_ERR_INVALID_INPUT},
      {"neither format", ENHANCEDQOP, 1, 0, bytesOf("a"), true, GSS_S_FAILURE, KVOR_ERR_INVALID_INPUT},
      {"integrity of nothing", kV3New, 0, 0, Bytes{}, true, GSS_S_FAILURE, QJGSS_ERR_INVALID_ARGUMENT},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.pcName);
    confInteg ci = readyContext({keyedQop(QJGSS_MODE_GCM, 128, QJGSS_ALG_NAME_SHA256)});
    ci.protReady = c.bReady;
    const Wrapped w = wrap(ci, c.uCaps, c.nConf, c.uQop, c.abyBody);
    EXPECT_EQ(w.status.Major, c.uMajor);
    EXPECT_EQ(w.status.Minor, c.uMinor);
    EXPECT_TRUE(w.aby.empty());
    EXPECT_TRUE(static_cast<bool>(w.status.Err));
    EXPECT_EQ(ci.mySeqNum, 1u);
  }
  confInteg ci = readyContext({keyedQop(QJGSS_MODE_GCM, 128, QJGSS_ALG_NAME_SHA256)});
  const Wrapped w = wrap(ci, kV3New, 1, 0, bytesOf("a"));
  // The token was made while the context was ready, so the flag is the only reason left for this
  // refusal.
  ci.protReady = false;
  EXPECT_EQ(unwrap(ci, kV3New, w.aby).status.Minor, KVOR_ERR_CONTEXT_NOT_READY);
  ci.protReady = true;
  EXPECT_EQ(unwrap(ci, kV3New, Bytes{}).status.Minor, KVOR_ERR_INVALID_INPUT);
  EXPECT_EQ(ci.peerSeqNum, 1u);
}

TEST(KvorCrypto, DecoderTakesChildrenInAnyOrderAndRefusesMalformedOnes) {
  // A well-formed header element that the cases share, so that each of them is wrong in just one
  // place. Its 0x12 = 18 bytes are six children of three bytes each.
  const Bytes abyHeaderEl = unhex("E1 12 C0 01 03 C1 01 07 C2 01 00 C3 01 00 C4 01 23 C5 01 01");
  // Computes the outer length from the content, so a malformed child is what gets refused and not
  // a wrong length around it.
  auto token = [](const Bytes& abyContent) {
    Bytes aby = {0xE0};
    platform::asn1::AppendLength(aby, abyContent.size());
    aby.insert(aby.end(), abyContent.begin(), abyContent.end());
    return aby;
  };
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes aby;
    for (const Bytes& p : parts) aby.insert(aby.end(), p.begin(), p.end());
    return aby;
  };
  // The decoder gives back views, so the token they came from has to stay alive while they are
  // read; abyReordered is a named variable for that reason.
  ByteView abyMessage, abyHmac, abyTag;
  kvorTokenHeader abyHeader{};
  // HMAC, header, message: accepted.
  const Bytes abyReordered = token(cat({unhex("C2 02 AA BB"), abyHeaderEl, unhex("C0 01 61")}));
  ASSERT_EQ(kvorCryptoASN1Decode(abyReordered, abyMessage, abyHeader, abyHmac, abyTag).Major, 0u);
  EXPECT_EQ(hex(abyMessage), "61");
  EXPECT_EQ(hex(abyHmac), "aabb");
  EXPECT_EQ(hex(abyHeader), "03070000000000230000000000000001");

  struct Case {
    const char* pcName;
    Bytes abyToken;
    std::uint32_t uMinor;
  };
  // Wrong tags and wrong framing give QJGSS_ERR_ASN_TAG_INVALID; missing parts and unusable
  // numbers give QJGSS_ERR_INVALID_ARGUMENT. The nine-byte sequence is refused for its size
  // although its value is 1. The truncated token announces 0x20 = 32 bytes and has three. The long
  // form 81 03 is refused because DER requires the short form for a length below 128.
  const Case aCases[] = {
      {"child with tag 4", token(cat({unhex("C0 01 61"), abyHeaderEl, unhex("C4 01 00")})), QJGSS_ERR_ASN_TAG_INVALID},
      {"header with five children",
       token(cat({unhex("C0 01 61 E1 0F C0 01 03 C1 01 07 C2 01 00 C3 01 00 C4 01 23")})), QJGSS_ERR_INVALID_ARGUMENT},
      {"length FF FF",
       token(cat({unhex("C0 01 61 E1 13 C0 01 03 C1 01 07 C2 01 00 C3 01 00 C4 02 FF FF C5 01 01")})),
       QJGSS_ERR_INVALID_ARGUMENT},
      {"sequence of nine bytes",
       token(cat({unhex("C0 01 61 E1 1A C0 01 03 C1 01 07 C2 01 00 C3 01 00 C4 01 23 C5 09 00 00 00 00 00 00 00 00 01")})),
       QJGSS_ERR_INVALID_ARGUMENT},
      {"no message", token(abyHeaderEl), QJGSS_ERR_INVALID_ARGUMENT},
      {"no header", token(unhex("C0 01 61")), QJGSS_ERR_INVALID_ARGUMENT},
      {"universal child", token(cat({unhex("04 01 61"), abyHeaderEl})), QJGSS_ERR_ASN_TAG_INVALID},
      {"primitive header", token(cat({unhex("C0 01 61 C1 01 00")})), QJGSS_ERR_ASN_TAG_INVALID},
      {"not a wrap token", unhex("E1 03 C0 01 61"), QJGSS_ERR_ASN_TAG_INVALID},
      {"truncated", unhex("E0 20 C0 01 61"), QJGSS_ERR_ASN_TAG_INVALID},
      {"long form for a short length", unhex("E0 81 03 C0 01 61"), QJGSS_ERR_ASN_TAG_INVALID},
      {"empty", Bytes{}, QJGSS_ERR_INVALID_ARGUMENT},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.pcName);
    EXPECT_EQ(kvorCryptoASN1Decode(c.abyToken, abyMessage, abyHeader, abyHmac, abyTag).Minor, c.uMinor);
  }
  // One-byte 0x80 and two-byte 00 80 both give a length of 128.
  for (const char* pcLength : {"C4 01 80", "C4 02 00 80"}) {
    // kvorASN1DecodeHdr takes the six children without the E1 tag and length around them.
    const Bytes abyContent = cat({unhex("C0 01 03 C1 01 07 C2 01 00 C3 01 00"), unhex(pcLength), unhex("C5 01 01")});
    ASSERT_EQ(kvorASN1DecodeHdr(abyContent, abyHeader).Major, 0u);
    EXPECT_EQ(hex(abyHeader), "03070000000000800000000000000001");
  }
}

TEST(KvorCrypto, SequenceSupplementaryBits) {
  struct Case {
    bool bReplay;
    bool bSequence;
    std::uint64_t uReceived;
    std::uint32_t uBits;
  };
  // The expected number is 5 in each row. With both checks on, one below gives 2, two below gives
  // 12 (4 + 8), and a number above gives 16. With replay alone, 3 gives only the 4 and 7 gives
  // nothing; with sequence alone, 4 gives nothing.
  const Case aCases[] = {
      {true, true, 5, 0}, {true, true, 4, 2}, {true, true, 3, 12}, {true, true, 7, 16},
      {true, false, 3, 4}, {false, false, 3, 0}, {false, true, 4, 0}, {true, false, 7, 0},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(testing::Message() << c.bReplay << c.bSequence << " received " << c.uReceived);
    confInteg ci;
    ci.replay = c.bReplay;
    ci.sequence = c.bSequence;
    EXPECT_EQ(kvorIntCheckTokenSequence(ci, c.uReceived, 5), c.uBits);
  }
  // Through unwrap: the bits come with the body and the expected number counts on regardless.
  confInteg sender = readyContext({keyedQop(QJGSS_MODE_GCM, 128, QJGSS_ALG_NAME_SHA256)});
  confInteg receiver = readyContext({keyedQop(QJGSS_MODE_GCM, 128, QJGSS_ALG_NAME_SHA256)});
  receiver.peerSeqNum = 5;
  sender.mySeqNum = 3;
  const Wrapped w = wrap(sender, kV3New, 1, 0, bytesOf("late"));
  const Wrapped u = unwrap(receiver, kV3New, w.aby);
  // The token carries 3 where 5 was expected. A Major of 12 is therefore not a failure here: the
  // body is delivered with it, and a caller that treats each nonzero Major as an error would drop
  // good data. The counter goes from 5 to 6 and does not follow the token's number.
  EXPECT_EQ(u.status.Major, 12u);
  EXPECT_EQ(u.aby, bytesOf("late"));
  EXPECT_EQ(receiver.peerSeqNum, 6u);
}

TEST(KvorCrypto, OldFormatRoundTripsAndRefusals) {
  // Every mode a context can use round-trips through its own tokens, GCM ones included (the tag
  // travels before the trailing header).
  for (std::uint32_t uMode : {QJGSS_MODE_CBC, QJGSS_MODE_ECB, QJGSS_MODE_OFB, QJGSS_MODE_GCM, QJGSS_MODE_CTR,
                              QJGSS_MODE_AEADGCM}) {
    for (int nConf : {1, 0}) {
      SCOPED_TRACE(testing::Message() << "mode " << uMode << " conf " << nConf);
      confInteg ci = readyContext({keyedQop(uMode, 192, QJGSS_ALG_NAME_SHA512)});
      const Wrapped w = wrap(ci, kV3Old, nConf, 0, bytesOf("old format body"));
      ASSERT_EQ(w.status.Major, 0u);
      const Wrapped u = unwrap(ci, kV3Old, w.aby);
      ASSERT_EQ(u.status.Major, 0u);
      EXPECT_EQ(u.aby, bytesOf("old format body"));
      EXPECT_EQ(u.nConf, nConf);
    }
  }
  // GCM96 cannot take the 16-byte header as its nonce.
  confInteg ci96 = readyContext({keyedQop(QJGSS_MODE_GCM96, 128, QJGSS_ALG_NAME_SHA256)});
  const Wrapped w96 = wrap(ci96, kV3Old, 1, 0, bytesOf("x"));
  EXPECT_EQ(w96.status.Minor, KVOR_ERR_INVALID_INPUT);
  // The refusal comes from the cipher underneath, and the outer error keeps it as its cause.
  EXPECT_THAT(w96.status.Err.Text(), testing::HasSubstr("Caused by"));
  EXPECT_EQ(ci96.mySeqNum, 1u);

  confInteg ci = readyContext({keyedQop(QJGSS_MODE_CBC, 128, QJGSS_ALG_NAME_SHA1)});
  // Integrity only, a token of exactly digest + header: the empty body.
  const Wrapped empty = wrap(ci, kV3Old, 0, 0, Bytes{});
  ASSERT_EQ(empty.aby.size(), 20u + 16u);
  const Wrapped emptyBack = unwrap(ci, kV3Old, empty.aby);
  EXPECT_EQ(emptyBack.status.Major, 0u);
  EXPECT_TRUE(emptyBack.aby.empty());

  // A trailing header that differs from the encrypted copy, or a V1 header, is refused.
  Wrapped w = wrap(ci, kV3Old, 1, 0, bytesOf("payload"));
  Bytes abyAltered = w.aby;
  // The last byte is the low byte of the trailing sequence number. This is the second wrap of the
  // context, so it changes from 2 to 3.
  abyAltered[abyAltered.size() - 1] ^= 0x01;
  EXPECT_EQ(unwrap(ci, kV3Old, abyAltered).status.Minor, KVOR_ERR_INVALID_INPUT);
  Bytes abyV1 = w.aby;
  // Sixteen bytes from the end is the first byte of the header, its version.
  abyV1[abyV1.size() - 16] = VERSION1;
  EXPECT_EQ(unwrap(ci, kV3Old, abyV1).status.Minor, KVOR_ERR_INVALID_INPUT);
  // Fifteen bytes cannot hold even the header.
  EXPECT_EQ(unwrap(ci, kV3Old, Bytes(15, 0)).status.Minor, KVOR_ERR_INVALID_INPUT);
  // The old format needs UNIQUEIVKEYEDMIC on both ways.
  EXPECT_EQ(wrap(ci, ENHANCEDQOP, 1, 0, bytesOf("x")).status.Minor, KVOR_ERR_INVALID_INPUT);
}

TEST(KvorCrypto, ChangedHeaderUnderConfidentialityIsDetected) {
  // The HMAC covers only the ciphertext and the clear header is the IV: a changed sequence number
  // would flip bits of the first CBC block and pass, were the encrypted header copy not compared.
  for (std::uint32_t uMode : {QJGSS_MODE_CBC, QJGSS_MODE_CTR}) {
    SCOPED_TRACE(uMode);
    confInteg ci = readyContext({keyedQop(uMode, 128, QJGSS_ALG_NAME_SHA256)});
    const Wrapped w = wrap(ci, kV3New, 1, 0, Bytes(40, 0x33));
    ByteView abyMessage, abyHmac, abyTag;
    kvorTokenHeader abyHeader{};
    ASSERT_EQ(kvorCryptoASN1Decode(w.aby, abyMessage, abyHeader, abyHmac, abyTag).Major, 0u);
    // Changes the sequence number from 1 to 9 and nothing else. The token is then encoded again,
    // so it is well formed and its HMAC still matches the untouched ciphertext.
    abyHeader[15] = 9;
    Bytes abyForged;
    ASSERT_EQ(kvorCryptoASN1Encode(abyMessage, abyHeader, abyHmac, abyTag, abyForged).Major, 0u);
    const Wrapped u = unwrap(ci, kV3New, abyForged);
    EXPECT_EQ(u.status.Major, GSS_S_FAILURE);
    EXPECT_EQ(u.status.Minor, KVOR_ERR_INVALID_TOKEN);
    // Neither the decrypted body nor a step of the counter may come out of a refused token.
    EXPECT_TRUE(u.aby.empty());
    EXPECT_EQ(ci.peerSeqNum, 1u);
  }
}

}  // namespace
}  // namespace kelvgss
