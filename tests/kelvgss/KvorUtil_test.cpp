/*
 * Follows the set-up of a context from its bytes to its keys: headers and init messages are built
 * and read back, accept tokens are split into their parts, and a Diffie-Hellman secret is cut into
 * keys for the chosen QOPs. A real exchange runs in a fixed order: one side stores parameters,
 * generates keys and publishes its public key, kvorComputeKeys does the other side in one call,
 * and only then can the first side compute the secret. kvorIntSetAlgCtx needs that secret in
 * place. Helpers build tokens, plant known secrets and compare keys through their effect.
 */
#include "kelvgss/KvorUtil.h"

#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/evp.h>

#include "kelvgss/AlgAES.h"
#include "kelvgss/AlgSHA.h"
#include "kelvgss/GsspQop.h"
#include "tests/kelvgss/CryptoTestUtil.h"
#include "tests/kelvgss/RecordingLogger.h"

namespace kelvgss {
namespace {

using test::Bytes;
using test::hex;
using test::kFfdhe2048;
using test::unhex;

// --- Headers ---

TEST(TokenHeader, BuilderLayouts) {
  // Holds the arguments of kvorIntBuildTokenHdr in call order, then the 16 bytes expected from
  // them.
  struct headerCase {
    const char* pcWhat;
    std::uint8_t uVersion, uMsgType, uByteVar;
    std::uint32_t fCapabilities;
    std::uint8_t uReqFlags;
    std::uint32_t fQop, uLength;
    std::uint64_t uSeqNum;
    const char* pcExpected;
  };
  // The V3 layout is version, type, flags, low QOP byte, four bytes of length and eight of
  // sequence number; a QOP of 0x1FF is stored as FF. In the V1 layout byte 2 is uByteVar, byte 12
  // the flags, and bytes 8 to 11 hold the capabilities in the two INITMSG rows and zeros in the
  // others. Type and capabilities choose the layout, not the version: ENCRYPTMSG2 without
  // UNIQUEIVKEYEDMIC keeps version 3 but loses its QOP and its sequence number 7.
  const headerCase aCases[] = {
      {"QJ2 first token", 1, INITCTXMSG, INITMSG, 0x15, 0, 0, 134, 0,
       "01 01 01 00 00 00 00 86 00 00 00 15 00 00 00 00"},
      {"V3 encrypted message", 3, ENCRYPTMSG2, CONTMSG, UNIQUEIVKEYEDMIC, 4, 0, 0, 1,
       "03 07 04 00 00 00 00 00 00 00 00 00 00 00 00 01"},
      {"V3 carries the low QOP byte and the whole sequence number", 3, SIGNATUREMSG2, CONTMSG,
       UNIQUEIVKEYEDMIC | ENHANCEDQOP, 0, 0x1FF, 0x01020304, 0x1122334455667788,
       "03 08 00 FF 01 02 03 04 11 22 33 44 55 66 77 88"},
      {"V1 never carries a QOP number", 1, ENCRYPTMSG, CONTMSG, 0xFF, 4, 2, 0, 0,
       "01 03 02 00 00 00 00 00 00 00 00 00 04 00 00 00"},
      {"ENCRYPTMSG2 without UNIQUEIVKEYEDMIC is V1", 3, ENCRYPTMSG2, CONTMSG, ENHANCEDQOP, 4, 1, 9, 7,
       "03 07 02 00 00 00 00 09 00 00 00 00 04 00 00 00"},
      {"version 3 in the V1 layout", 3, INITCTXMSG, CONTMSG, 1, 0, 0, 0, 0,
       "03 01 02 00 00 00 00 00 00 00 00 00 00 00 00 00"},
      {"accept token with capabilities", 1, ACCEPTCTXMSG, INITMSG, 0x80000015, 0, 0, 64, 0,
       "01 02 01 00 00 00 00 40 80 00 00 15 00 00 00 00"},
      {"login token", 1, LOGINMSG, LOGDATAMSG, 0x15, 1, 0, 5, 0,
       "01 05 05 00 00 00 00 05 00 00 00 00 01 00 00 00"},
  };
  test::RecordingLogger logger(false, true);
  for (const headerCase& c : aCases) {
    kvorTokenHeader header;
    QjgssStatus status = kvorIntBuildTokenHdr(logger, c.uVersion, c.uMsgType, c.uByteVar, c.fCapabilities,
                                              c.uReqFlags, c.fQop, c.uLength, c.uSeqNum, header);
    ASSERT_EQ(status.Major, GSS_S_COMPLETE) << c.pcWhat;
    EXPECT_EQ(hex(header, true), hex(unhex(c.pcExpected), true)) << c.pcWhat;
  }
  EXPECT_EQ(logger.lines().front(), "TRACE > enter kvorIntBuildTokenHdr");
  EXPECT_EQ(logger.lines().back(), "TRACE < leave kvorIntBuildTokenHdr");

  kvorTokenHeader header;
  // Type and capabilities ask for the V3 layout while the version says 1. Minor is 0 for this
  // refusal, so Major and Err are what a caller can go by.
  QjgssStatus refused =
      kvorIntBuildTokenHdr(logger, 1, ENCRYPTMSG2, CONTMSG, UNIQUEIVKEYEDMIC, 4, 0, 0, 1, header);
  EXPECT_EQ(refused.Major, GSS_S_FAILURE);
  EXPECT_EQ(refused.Minor, 0u);
  EXPECT_FALSE(refused.Err.IsNil());
}

TEST(TokenHeader, Accessors) {
  const Bytes v1 = unhex("01 03 02 00 00 00 00 10 0A 0B 0C 0D 04 00 00 00");
  const Bytes v3 = unhex("03 07 04 02 00 00 00 30 00 00 00 00 00 00 01 02 FF");  // a longer buffer
  std::uint8_t uFlags = 0;
  std::uint32_t u = 0;
  std::uint64_t uSeq = 0;
  ASSERT_EQ(kvorIntGetFlags(v1, uFlags).Major, GSS_S_COMPLETE);
  EXPECT_EQ(uFlags, 4);
  ASSERT_EQ(kvorIntGetFlags(v3, uFlags).Major, GSS_S_COMPLETE);
  EXPECT_EQ(uFlags, 4);
  ASSERT_EQ(kvorIntGetQOP(v1, u).Major, GSS_S_COMPLETE);
  EXPECT_EQ(u, 0x0A0B0C0Du);
  ASSERT_EQ(kvorIntGetQOP(v3, u).Major, GSS_S_COMPLETE);
  EXPECT_EQ(u, 2u);
  // The accessors decide by different bytes. kvorIntGetQOP looks at the type: with type 8 it reads
  // byte 3, which is 0, and no longer bytes 8 to 11. kvorIntGetFlags looks at the version: below,
  // version 3 makes it read byte 2 and not byte 12.
  Bytes type8 = v1;
  type8[1] = SIGNATUREMSG2;
  ASSERT_EQ(kvorIntGetQOP(type8, u).Major, GSS_S_COMPLETE);
  EXPECT_EQ(u, 0u) << "types 7 and 8 read byte 3";
  Bytes v3Flags = v1;
  v3Flags[0] = 3;
  ASSERT_EQ(kvorIntGetFlags(v3Flags, uFlags).Major, GSS_S_COMPLETE);
  EXPECT_EQ(uFlags, 2) << "version 3 reads byte 2";
  ASSERT_EQ(kvorIntGetVersion(v3, u).Major, GSS_S_COMPLETE);
  EXPECT_EQ(u, 3u);
  ASSERT_EQ(kvorIntGetMsgType(v3, u).Major, GSS_S_COMPLETE);
  EXPECT_EQ(u, 7u);
  ASSERT_EQ(kvorIntGetSequenceNumber(v3, uSeq).Major, GSS_S_COMPLETE);
  // The buffer has a 17th byte, FF, which must not slip into the number: bytes 8 to 15 end in 01
  // 02.
  EXPECT_EQ(uSeq, 0x102u);
  Bytes writable = v3;
  ASSERT_EQ(kvorIntSetMsgLength(0xA1B2C3D4, writable).Major, GSS_S_COMPLETE);
  // Only bytes 4 to 7 change, written big-endian; the extra byte at the end stays.
  EXPECT_EQ(hex(writable), "03070402a1b2c3d400000000000001" "02ff");

  const Bytes short15(15, 3);
  Bytes writable15(15, 3);
  // The calls run while the array is filled, so the output variables already have their final
  // values when the loop below starts.
  const QjgssStatus aShort[] = {kvorIntGetFlags(short15, uFlags), kvorIntGetQOP(short15, u),
                                kvorIntGetSequenceNumber(short15, uSeq),
                                kvorIntSetMsgLength(9, writable15)};
  for (const QjgssStatus& status : aShort) {
    EXPECT_EQ(status.Major, GSS_S_FAILURE);
    EXPECT_EQ(status.Minor, 0u);
  }
  // These held 2, 7 and 0x102 from the calls above, so zeros here show that a failed read clears
  // its output.
  EXPECT_EQ(uFlags, 0);
  EXPECT_EQ(u, 0u);
  EXPECT_EQ(uSeq, 0u);
  EXPECT_EQ(writable15, Bytes(15, 3));
  EXPECT_EQ(kvorIntGetVersion(short15, u).Major, GSS_S_FAILURE);
  EXPECT_EQ(kvorIntGetMsgType(short15, u).Major, GSS_S_FAILURE);
}

TEST(InitMessage, LayoutAndVersion) {
  test::RecordingLogger logger(false, false);
  kvorInitMessage msg;
  msg.CipherSuitesLength = 70;
  std::array<std::uint8_t, KVOR_INIT_MESSAGE_LENGTH> aby;
  ASSERT_EQ(kvorIntBuildInitMsg(logger, msg, aby).Major, GSS_S_COMPLETE);
  // The version 20 is 0x14 in the first byte. The suites length 70 is 0x46 in the last byte of the
  // field at offset 20, and the rest of the 64 bytes is zero.
  Bytes expected = {0x14, 0, 0, 0};
  expected.resize(20, 0);
  expected.insert(expected.end(), {0, 0, 0, 0x46});
  expected.resize(64, 0);
  EXPECT_EQ(hex(aby), hex(expected));
  EXPECT_EQ(msg.MajorVersion, 20);

  // Gives each length field its own value, so two fields in the wrong order would show. They
  // follow one another as four-byte big-endian numbers from offset 4.
  kvorInitMessage all;
  all.MajorVersion = 9;  // replaced by the layer's version
  all.PKeyLength = 0x01020304;
  all.GKeyLength = 5;
  all.PublicKeyLength = 6;
  all.VerifyDHKeyFlag = 7;
  all.CipherSuitesLength = 8;
  all.EncLogDataLength = 0xFFFFFFFF;
  ASSERT_EQ(kvorIntBuildInitMsg(logger, all, aby).Major, GSS_S_COMPLETE);
  EXPECT_EQ(hex(std::span(aby).first(28)),
            "14000000" "01020304" "00000005" "00000006" "00000007" "00000008" "ffffffff");
  EXPECT_EQ(all.MajorVersion, 20);
}

// --- Accept-token readers ---

Bytes acceptToken(std::uint8_t uVersion, std::uint8_t uType, std::uint32_t uMsgLength,
                  std::uint32_t uP, std::uint32_t uG, std::uint32_t uK, std::uint32_t uCS,
                  const Bytes& abyTail) {
  // Joins a 16-byte header, a 64-byte init message and the tail. The lengths are written as given
  // and not derived from the tail, which lets the tests state lengths that do not fit the data.
  test::RecordingLogger logger(false, false);
  kvorTokenHeader header;
  kvorIntBuildTokenHdr(logger, uVersion, uType, INITMSG, ENHANCEDQOP | UNIQUEIVKEYEDMIC, 0, 0,
                       uMsgLength, 0, header);
  kvorInitMessage msg;
  msg.PKeyLength = uP;
  msg.GKeyLength = uG;
  msg.PublicKeyLength = uK;
  msg.CipherSuitesLength = uCS;
  std::array<std::uint8_t, KVOR_INIT_MESSAGE_LENGTH> init;
  kvorIntBuildInitMsg(logger, msg, init);
  Bytes token(header.begin(), header.end());
  token.insert(token.end(), init.begin(), init.end());
  token.insert(token.end(), abyTail.begin(), abyTail.end());
  return token;
}

TEST(AcceptToken, ReadsHeaderKeysAndQopBlockAsViews) {
  // The tail begins at offset 80: three bytes of P, one of G at 83, two of the public key at 84
  // and four of the QOP block at 86. The final 99 lies beyond the stated lengths and must not
  // appear in a result.
  const Bytes token = acceptToken(1, ACCEPTCTXMSG, 64, 3, 1, 2, 4,
                                  unhex("AAAAAA 02 BBBB E3020000 99"));
  kvorV1TokenHeader header;
  kvorInitMessage msg;
  ASSERT_EQ(kvorIntRetrieveHeadersV1(token, header, msg).Major, GSS_S_COMPLETE);
  EXPECT_EQ(header.Version, 1);
  EXPECT_EQ(header.MsgType, ACCEPTCTXMSG);
  EXPECT_EQ(header.FQop, ENHANCEDQOP | UNIQUEIVKEYEDMIC);
  EXPECT_EQ(msg.MajorVersion, 20);
  EXPECT_EQ(msg.PKeyLength, 3u);
  ByteView p, g, k, qops;
  ASSERT_EQ(kvorIntRetrievePGAndPublicKeys(msg, token, p, g, k).Major, GSS_S_COMPLETE);
  EXPECT_EQ(hex(p), "aaaaaa");
  EXPECT_EQ(hex(g), "02");
  EXPECT_EQ(hex(k), "bbbb");
  // The result points into the token itself, without a copy, so the token has to outlive the
  // views.
  EXPECT_EQ(p.data(), token.data() + 80);
  ASSERT_EQ(kvorIntRetrieveQOPs(msg, token, qops).Major, GSS_S_COMPLETE);
  EXPECT_EQ(hex(qops), "e3020000");
  // Version 3 in the V1 layout is read too.
  EXPECT_EQ(kvorIntRetrieveHeadersV1(acceptToken(3, ACCEPTCTXMSG, 64, 0, 0, 0, 0, {}), header, msg).Major,
            GSS_S_COMPLETE);
}

TEST(AcceptToken, RefusesShortAndInconsistentTokens) {
  kvorV1TokenHeader header;
  kvorInitMessage msg;
  const Bytes good = acceptToken(1, ACCEPTCTXMSG, 64, 0, 0, 0, 0, {});
  // Each token breaks one condition: a total of at least 80 bytes, the type ACCEPTCTXMSG, a stated
  // length that matches the 64-byte init message, and a known version.
  const Bytes aBadHeaders[] = {
      {},
      Bytes(good.begin(), good.end() - 1),  // 79 bytes
      acceptToken(1, INITCTXMSG, 64, 0, 0, 0, 0, {}),
      acceptToken(1, ACCEPTCTXMSG, 63, 0, 0, 0, 0, {}),
      acceptToken(2, ACCEPTCTXMSG, 64, 0, 0, 0, 0, {}),
  };
  for (const Bytes& token : aBadHeaders) {
    QjgssStatus status = kvorIntRetrieveHeadersV1(token, header, msg);
    EXPECT_EQ(status.Major, GSS_S_FAILURE) << token.size();
    EXPECT_EQ(status.Minor, 0u);
  }
  EXPECT_NE(kvorIntRetrieveHeadersV1(aBadHeaders[1], header, msg).Err.Text().find("Caused by"),
            std::string::npos);

  struct lengthCase {
    std::uint32_t uP, uG, uK, uCS;
    bool bKeysFit, bQopsFit;
  };
  // The tail is 8 bytes. 2 + 2 + 2 + 2 fills it exactly; with 3 for the QOP block the keys still
  // fit but the block would need a ninth byte. In 32 bits, 80 plus three times 0xFFFFFFFF would
  // wrap to 77 and look as if it fitted, so the sums must be wider.
  const lengthCase aLengths[] = {
      {2, 2, 2, 2, true, true},
      {2, 2, 2, 3, true, false},
      {2, 2, 5, 0, false, false},
      {9, 0, 0, 0, false, false},
      {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, false, false},  // sums do not wrap
      {0, 0, 0, 0xFFFFFFFF, true, false},
  };
  for (const lengthCase& c : aLengths) {
    const Bytes token = acceptToken(1, ACCEPTCTXMSG, 64, c.uP, c.uG, c.uK, c.uCS, Bytes(8, 1));
    // Reading the headers succeeds even with impossible lengths. The check belongs to the two
    // readers below, and each looks only as far as the parts it returns.
    ASSERT_EQ(kvorIntRetrieveHeadersV1(token, header, msg).Major, GSS_S_COMPLETE);
    ByteView p, g, k, qops;
    QjgssStatus keys = kvorIntRetrievePGAndPublicKeys(msg, token, p, g, k);
    EXPECT_EQ(keys.Major, c.bKeysFit ? GSS_S_COMPLETE : GSS_S_FAILURE) << c.uP << " " << c.uCS;
    EXPECT_EQ(keys.Minor, 0u);
    QjgssStatus block = kvorIntRetrieveQOPs(msg, token, qops);
    EXPECT_EQ(block.Major, c.bQopsFit ? GSS_S_COMPLETE : GSS_S_FAILURE) << c.uP << " " << c.uCS;
  }
}

// --- Key exchange and key setup ---


TEST(ComputeKeys, BothSidesShareTheSecretAndFailuresNameTheStep) {
  // The server takes the single steps of algDHCtx and the client goes through kvorComputeKeys, so
  // equal secrets show that the combined call does the same work.
  test::RecordingLogger logger(false, false);
  algDHCtx server;
  Bytes serverPub;
  ASSERT_EQ(server.storeKeys(logger, kFfdhe2048, Bytes{2}).Major, ALG_SUCCESS);
  ASSERT_EQ(server.generateKeys(logger).Major, ALG_SUCCESS);
  ASSERT_EQ(server.getPublicKey(logger, serverPub).Major, ALG_SUCCESS);

  algDHCtx client;
  Bytes clientPub;
  ASSERT_EQ(kvorComputeKeys(logger, client, kFfdhe2048, Bytes{2}, serverPub, clientPub).Major,
            GSS_S_COMPLETE);
  EXPECT_EQ(clientPub.size(), 256u);
  // This step has to wait for clientPub, which exists only after kvorComputeKeys has run.
  ASSERT_EQ(server.generateSecret(logger, clientPub).Major, ALG_SUCCESS);
  Bytes s1, s2;
  ASSERT_EQ(client.getSecretKey(logger, s1).Major, ALG_SUCCESS);
  ASSERT_EQ(server.getSecretKey(logger, s2).Major, ALG_SUCCESS);
  EXPECT_EQ(s1, s2);

  algDHCtx bad;
  // With an empty prime the first step fails. Its code becomes Minor and its text is kept as the
  // cause, and clientPub, which still held the 256 bytes of the good exchange, is emptied.
  QjgssStatus status = kvorComputeKeys(logger, bad, {}, Bytes{2}, serverPub, clientPub);
  EXPECT_EQ(status.Major, GSS_S_FAILURE);
  EXPECT_EQ(status.Minor, ALG_ERR_DH_ERROR_INVALID_PARAMETER);
  EXPECT_NE(status.Err.Text().find("Caused by majorStatus=0"), std::string::npos) << status.Err.Text();
  EXPECT_TRUE(clientPub.empty());
  algDHCtx noPeer;
  // A missing peer key is refused with Minor 0, while a peer key of 1 gets the Diffie-Hellman
  // code. A public key of 1 would make the secret 1 whatever the private key is.
  EXPECT_EQ(kvorComputeKeys(logger, noPeer, kFfdhe2048, Bytes{2}, {}, clientPub).Minor, 0u);
  EXPECT_EQ(kvorComputeKeys(logger, noPeer, kFfdhe2048, Bytes{2}, Bytes{1}, clientPub).Minor,
            ALG_ERR_DH_ERROR_INVALID_PARAMETER);
}

// A Diffie-Hellman context whose secret is the given bytes (as the layout reads them).
void setSecret(algDHCtx& dh, const Bytes& abySecret) {
  dh.secretKey = bigNum(BN_bin2bn(abySecret.data(), static_cast<int>(abySecret.size()), nullptr));
  // The length is stored next to the number because a BIGNUM does not keep leading zero bytes.
  dh.secKeyLen = static_cast<int>(abySecret.size());
}

// Describes a QOP as it stands after selection: the algorithms are named, but there are no cipher
// or digest contexts yet. kvorIntSetAlgCtx has to create and key them.
algQOPEx selected(std::uint32_t uDigest, std::uint32_t uKeySize, std::uint32_t uMode) {
  algQOPEx qop;
  qop.legacyQOP.cipher = QJGSS_ALG_NAME_AES;
  qop.legacyQOP.digest = uDigest;
  qop.legacyQOP.keySize = uKeySize;
  qop.legacyQOP.mode = uMode;
  qop.legacyQOP.padding = QJGSS_PADDING_PKCS5Padding;
  return qop;
}

Bytes digestOf(const char* pcHash, ByteView aby) {
  std::uint8_t abyOut[EVP_MAX_MD_SIZE];
  std::size_t uLen = 0;
  EXPECT_EQ(EVP_Q_digest(nullptr, pcHash, nullptr, aby.data(), aby.size(), abyOut, &uLen), 1);
  return Bytes(abyOut, abyOut + uLen);
}

// The ciphertext of a fixed message under a QOP's cipher context, and under a context keyed
// directly with the expected key: equal exactly when the QOP got that key.
void expectCipherKey(QjgssLogger& logger, const algQOP& qop, ByteView abyKey) {
  // The copy brings the mode, padding and key size along; newCipher then gives it a context to key
  // with abyKey.
  algQOP direct = qop;
  ASSERT_EQ(newCipher(&direct).Major, ALG_SUCCESS);
  ASSERT_EQ(direct.cipherCtx->aesInitializeCipher(logger, direct, abyKey).Major, ALG_SUCCESS);
  // Both sides get the same fixed IV, so the key is the only thing that can make the outputs
  // differ. Sixteen bytes suit the modes compared here; GCM96 would refuse them.
  const Bytes msg = {'k', 'e', 'y'}, iv(16, 9);
  Bytes ct1, ct2, tag1, tag2;
  ASSERT_EQ(qop.cipherCtx->aesEncrypt(logger, msg, iv, ct1, tag1).Major, ALG_SUCCESS);
  ASSERT_EQ(direct.cipherCtx->aesEncrypt(logger, msg, iv, ct2, tag2).Major, ALG_SUCCESS);
  EXPECT_EQ(ct1, ct2);
  EXPECT_EQ(tag1, tag2);
}

TEST(SetAlgCtx, EachQopTakesTheNextSliceOfTheSecret) {
  test::RecordingLogger logger(false, false);
  Bytes abySecret(256);
  // A step of 7 modulo 256 makes the 256 bytes all different, so a slice taken from a wrong offset
  // cannot match by chance.
  for (std::size_t i = 0; i < abySecret.size(); ++i) abySecret[i] = static_cast<std::uint8_t>(i * 7 + 1);
  algDHCtx dh;
  setSecret(dh, abySecret);
  std::vector<algQOPEx> aQops = {selected(QJGSS_ALG_NAME_SHA256, 256, QJGSS_MODE_GCM),
                                 selected(QJGSS_ALG_NAME_SHA1, 128, QJGSS_MODE_CBC)};
  ASSERT_EQ(kvorIntSetAlgCtx(logger, &dh, aQops, ENHANCEDQOP | UNIQUEIVKEYEDMIC).Major, GSS_S_COMPLETE);
  const ByteView all(abySecret);
  // The first QOP needs 256 bits and takes bytes 0 to 31; the second needs 128 and takes bytes 32
  // to 47. The order of the vector therefore decides the keys, and both sides must hold the QOPs
  // in the same order.
  expectCipherKey(logger, aQops[0].legacyQOP, all.subspan(0, 32));
  expectCipherKey(logger, aQops[1].legacyQOP, all.subspan(32, 16));
  // The digest context is keyed with the same slice as the cipher, not with a further one.
  EXPECT_EQ(static_cast<algSHACtx&>(*aQops[0].legacyQOP.digestCtx).key, Bytes(all.begin(), all.begin() + 32));
  EXPECT_EQ(static_cast<algSHACtx&>(*aQops[1].legacyQOP.digestCtx).key,
            Bytes(all.begin() + 32, all.begin() + 48));
  EXPECT_EQ(aQops[0].hashKey, digestOf("SHA256", all.subspan(0, 32)));
  EXPECT_EQ(aQops[1].hashKey, digestOf("SHA1", all.subspan(32, 16)));

  // Without UNIQUEIVKEYEDMIC no hash key is made.
  std::vector<algQOPEx> aPlain = {selected(QJGSS_ALG_NAME_SHA512, 192, QJGSS_MODE_CTR)};
  ASSERT_EQ(kvorIntSetAlgCtx(logger, &dh, aPlain, ENHANCEDQOP).Major, GSS_S_COMPLETE);
  EXPECT_TRUE(aPlain[0].hashKey.empty());
  // A new call starts again at the beginning of the secret: 192 bits are bytes 0 to 23, although
  // the first call on this dh had taken 48 bytes.
  expectCipherKey(logger, aPlain[0].legacyQOP, all.subspan(0, 24));
}

TEST(SetAlgCtx, KeysTheServersSelectionFromARealExchange) {
  test::RecordingLogger logger(false, false);
  const Bytes block = unhex(
      "E3 32 E4 17 D0 01 02 D1 01 06 D2 01 05 D3 01 05 D4 01 04 D5 02 00 80 D6 02 08 00 E5 17 D0 01"
      " 02 D1 01 04 D2 01 05 D3 01 01 D4 01 04 D5 02 01 00 D6 02 08 00");
  confInteg client, server;
  // Both sides parse the same block, which gives them the same QOPs in the same order and so the
  // same slices.
  ASSERT_EQ(gsspGetSelectedQops(block, client.algQopEx).Major, GSS_S_COMPLETE);
  ASSERT_EQ(gsspGetSelectedQops(block, server.algQopEx).Major, GSS_S_COMPLETE);
  Bytes serverPub, clientPub;
  ASSERT_EQ(server.algDH.storeKeys(logger, kFfdhe2048, Bytes{2}).Major, ALG_SUCCESS);
  ASSERT_EQ(server.algDH.generateKeys(logger).Major, ALG_SUCCESS);
  ASSERT_EQ(server.algDH.getPublicKey(logger, serverPub).Major, ALG_SUCCESS);
  ASSERT_EQ(kvorComputeKeys(logger, client.algDH, kFfdhe2048, Bytes{2}, serverPub, clientPub).Major,
            GSS_S_COMPLETE);
  ASSERT_EQ(server.algDH.generateSecret(logger, clientPub).Major, ALG_SUCCESS);
  const std::uint32_t uCaps = ENHANCEDQOP | UNIQUEIVKEYEDMIC;
  ASSERT_EQ(kvorIntSetAlgCtx(logger, &client.algDH, client.algQopEx, uCaps).Major, GSS_S_COMPLETE);
  ASSERT_EQ(kvorIntSetAlgCtx(logger, &server.algDH, server.algQopEx, uCaps).Major, GSS_S_COMPLETE);
  // What one side seals under a QOP, the other opens; and their HMACs agree.
  for (std::size_t q = 0; q < 2; ++q) {
    const Bytes msg = {'p', 'i', 'n', 'g'}, iv(16, static_cast<std::uint8_t>(q));
    Bytes ct, tag, pt, mac;
    algQOP& mine = client.algQopEx[q].legacyQOP;
    algQOP& theirs = server.algQopEx[q].legacyQOP;
    ASSERT_EQ(mine.cipherCtx->aesEncrypt(logger, msg, iv, ct, tag).Major, ALG_SUCCESS);
    // aesEncrypt returns the tag separately, while aesDecrypt expects it at the end of the
    // ciphertext. An empty tag adds nothing.
    ct.insert(ct.end(), tag.begin(), tag.end());
    ASSERT_EQ(theirs.cipherCtx->aesDecrypt(logger, ct, iv, pt).Major, ALG_SUCCESS);
    EXPECT_EQ(pt, msg);
    ASSERT_EQ(mine.digestCtx->generateHMAC(logger, msg, mac).Major, ALG_SUCCESS);
    EXPECT_EQ(theirs.digestCtx->verifyHMAC(logger, msg, mac).Major, ALG_SUCCESS);
    EXPECT_EQ(client.algQopEx[q].hashKey, server.algQopEx[q].hashKey);
  }
  // The hash key has the digest's size, 32 bytes for SHA-256 and 20 for SHA-1, and not the size of
  // the key it is made from.
  EXPECT_EQ(client.algQopEx[0].hashKey.size(), 32u);
  EXPECT_EQ(client.algQopEx[1].hashKey.size(), 20u);
}

TEST(SetAlgCtx, Refusals) {
  test::RecordingLogger logger(false, false);
  algDHCtx dh;
  setSecret(dh, Bytes(256, 5));
  std::vector<algQOPEx> aOne = {selected(QJGSS_ALG_NAME_SHA256, 128, QJGSS_MODE_GCM)};
  std::vector<algQOPEx> aNone;
  algDHCtx noSecret;
  struct refusal {
    const char* pcWhat;
    QjgssStatus status;
    std::uint32_t uMinor;
  };
  // The first three rows share aOne and differ only in the context or the capabilities, so the QOP
  // itself is not what gets refused.
  const refusal aRefusals[] = {
      {"no context", kvorIntSetAlgCtx(logger, nullptr, aOne, ENHANCEDQOP), KVOR_ERR_ALG_NO_CONTEXT},
      {"no secret", kvorIntSetAlgCtx(logger, &noSecret, aOne, ENHANCEDQOP), ALG_ERR_DH_CANNOT_GET_MP_SEC},
      {"no ENHANCEDQOP", kvorIntSetAlgCtx(logger, &dh, aOne, UNIQUEIVKEYEDMIC), KVOR_ERR_LEGACY_QOP_DISABLED},
      {"no QOPs", kvorIntSetAlgCtx(logger, &dh, aNone, ENHANCEDQOP), KVOR_ERR_INVALID_NO_QOPS},
  };
  for (const refusal& r : aRefusals) {
    EXPECT_EQ(r.status.Major, GSS_S_FAILURE) << r.pcWhat;
    EXPECT_EQ(r.status.Minor, r.uMinor) << r.pcWhat;
  }
  // These refusals come before the keying starts, so the QOP still has no cipher context.
  EXPECT_EQ(aOne[0].legacyQOP.cipherCtx, nullptr);

  // A 16-byte secret keys the first 128-bit QOP and has nothing left for the second, which keeps
  // the first one keyed.
  algDHCtx small;
  setSecret(small, Bytes(16, 3));
  std::vector<algQOPEx> aTwo = {selected(QJGSS_ALG_NAME_SHA1, 128, QJGSS_MODE_CBC),
                                selected(QJGSS_ALG_NAME_SHA1, 128, QJGSS_MODE_CBC)};
  // A failure does not undo the work already done: the caller gets the vector back partly keyed
  // and cannot use Major alone to conclude that it is unchanged.
  QjgssStatus status = kvorIntSetAlgCtx(logger, &small, aTwo, ENHANCEDQOP | UNIQUEIVKEYEDMIC);
  EXPECT_EQ(status.Minor, KVOR_ERR_INT_FAILURE);
  ASSERT_NE(aTwo[0].legacyQOP.cipherCtx, nullptr);
  expectCipherKey(logger, aTwo[0].legacyQOP, Bytes(16, 3));
  EXPECT_EQ(aTwo[0].hashKey.size(), 20u);

  // Not enough left for the key size: the cipher context's own refusal.
  algDHCtx short40;
  setSecret(short40, Bytes(40, 3));
  std::vector<algQOPEx> aBig = {selected(QJGSS_ALG_NAME_SHA1, 256, QJGSS_MODE_CBC),
                                selected(QJGSS_ALG_NAME_SHA1, 128, QJGSS_MODE_CBC)};
  status = kvorIntSetAlgCtx(logger, &short40, aBig, ENHANCEDQOP);
  // The first QOP takes 32 of the 40 bytes, and 8 remain where the second needs 16. Having too
  // little left has another code than having nothing left, which is KVOR_ERR_INT_FAILURE above.
  EXPECT_EQ(status.Minor, ALG_ERR_AES_INSUFFCIENT_KEY);
  EXPECT_NE(status.Err.Text().find("Caused by"), std::string::npos);

  // An algorithm the layer does not have.
  std::vector<algQOPEx> aBlowfish = {selected(QJGSS_ALG_NAME_SHA1, 128, QJGSS_MODE_CBC)};
  aBlowfish[0].legacyQOP.cipher = QJGSS_ALG_NAME_Blowfish;
  EXPECT_EQ(kvorIntSetAlgCtx(logger, &dh, aBlowfish, ENHANCEDQOP).Minor, ALG_ERR_AES_INVALID_QOP);
  // AES has keys of 128, 192 and 256 bits, so 100 is refused as a key length although the secret
  // has plenty of bytes.
  std::vector<algQOPEx> aOddKey = {selected(QJGSS_ALG_NAME_SHA1, 100, QJGSS_MODE_CBC)};
  EXPECT_EQ(kvorIntSetAlgCtx(logger, &dh, aOddKey, ENHANCEDQOP).Minor, ALG_ERR_AES_INVALID_KEY_LENGTH);
}

TEST(SetAlgCtx, NoKeyMaterialReachesTheLog) {
  // Both kinds of output are switched on, so the search at the end covers debug and trace lines.
  test::RecordingLogger logger(true, true);
  Bytes abySecret(256);
  for (std::size_t i = 0; i < abySecret.size(); ++i) abySecret[i] = static_cast<std::uint8_t>(255 - i);
  algDHCtx dh;
  setSecret(dh, abySecret);
  std::vector<algQOPEx> aQops = {selected(QJGSS_ALG_NAME_SHA512, 256, QJGSS_MODE_GCM96),
                                 selected(QJGSS_ALG_NAME_SHA256, 192, QJGSS_MODE_CBC)};
  ASSERT_EQ(kvorIntSetAlgCtx(logger, &dh, aQops, ENHANCEDQOP | UNIQUEIVKEYEDMIC).Major, GSS_S_COMPLETE);
  // And a failure after keying: the second QOP of a short secret.
  setSecret(dh, Bytes(abySecret.begin(), abySecret.begin() + 40));
  std::vector<algQOPEx> aFail = {selected(QJGSS_ALG_NAME_SHA1, 256, QJGSS_MODE_CBC),
                                 selected(QJGSS_ALG_NAME_SHA1, 128, QJGSS_MODE_CBC)};
  EXPECT_EQ(kvorIntSetAlgCtx(logger, &dh, aFail, ENHANCEDQOP | UNIQUEIVKEYEDMIC).Major, GSS_S_FAILURE);
  const std::string sLog = logger.all();
  EXPECT_NE(sLog.find("TRACE > enter kvorIntSetAlgCtx"), std::string::npos);
  // Shows that the debug lines were really recorded; on an empty log the searches below would pass
  // without proving anything.
  EXPECT_NE(sLog.find("QOP 1 keyed"), std::string::npos);
  test::expectNotInLog(sLog, abySecret, "the secret");
  test::expectNotInLog(sLog, aQops[0].hashKey, "a hash key");
  test::expectNotInLog(sLog, aQops[1].hashKey, "a hash key");
  test::expectNotInLog(sLog, aFail[0].hashKey, "a hash key");
}

}  // namespace
}  // namespace kelvgss
