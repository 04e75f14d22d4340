/*
 * Drives the AES contexts through creation, keying, encryption, decryption and length queries, and
 * compares the results with Wycheproof vectors, a Python peer and hand-built edge cases. The
 * factory has to run before keying, because it fills the cipherCtx slot that is then keyed; most
 * tests get both steps from one fixture helper. Encryption hands back ciphertext and tag in
 * separate buffers, while tagged GCM decryption takes them joined, so the tests append the tag
 * themselves. The fixture's output buffers are reused from call to call, so a check on them has to
 * come before the next call that writes them.
 */
#include "kelvgss/AlgAES.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <string>

#include "tests/kelvgss/CryptoTestUtil.h"
#include "tests/kelvgss/RecordingLogger.h"

namespace kelvgss {
namespace {

using test::Bytes;
using test::hex;
using test::unhex;

// Only the key size, in bits, and the mode vary. The padding field stays at PKCS5 even for CTR and
// GCM, whose ciphertext is expected to be as long as the plaintext, so the tests also pin down
// that the mode decides whether padding is added.
algQOP aesQop(std::uint32_t uKeySize, std::uint32_t uMode) {
  algQOP qop;
  qop.cipher = QJGSS_ALG_NAME_AES;
  qop.digest = QJGSS_ALG_NAME_SHA256;
  qop.keySize = uKeySize;
  qop.mode = uMode;
  qop.padding = QJGSS_PADDING_PKCS5Padding;
  return qop;
}

class AesTest : public ::testing::Test {
 protected:
  // A cipher context made by the factory and keyed for the mode.
  std::shared_ptr<algCipherFn> keyed(std::uint32_t uMode, const Bytes& abyKey) {
    // The size is derived from the key, so the two agree: 16 bytes give 128 bits and 24 give 192.
    // A test that wants them to differ has to build its own qop.
    algQOP qop = aesQop(static_cast<std::uint32_t>(abyKey.size() * 8), uMode);
    // These are EXPECT checks because gtest's ASSERT macros return without a value, which does not
    // compile in a function that returns one.
    EXPECT_EQ(newCipher(&qop).Major, ALG_SUCCESS);
    QjgssStatus status = qop.cipherCtx->aesInitializeCipher(logger, qop, abyKey);
    EXPECT_EQ(status.Major, ALG_SUCCESS) << status.Err.String();
    EXPECT_EQ(status.Minor, 0u);
    // The shared pointer keeps the context alive after the local qop is gone.
    return qop.cipherCtx;
  }

  // Both flags are off here; tests that look at log text make their own logger with flags switched
  // on.
  test::RecordingLogger logger{false, false};
  // Results of the latest call. Since pt often still holds an earlier plaintext, checking that it
  // is empty after a refusal also shows that the refused call cleared it.
  Bytes ct, tag, pt;
};

const Bytes kKey16 = unhex("000102030405060708090a0b0c0d0e0f");

// --- Known answers: Wycheproof ---

TEST_F(AesTest, WycheproofGcmVectors) {
  const nlohmann::json vectors = test::loadVectors("aes_gcm_test.json");
  // Counts left-out vectors by reason, so the test output shows what was not covered.
  std::map<std::string, int> mapSkipped;
  for (const auto& group : vectors["testGroups"]) {
    for (const auto& tc : group["tests"]) {
      SCOPED_TRACE("tcId " + std::to_string(tc["tcId"].get<int>()));
      // The encrypt and decrypt calls have no argument for additional data, and the tag of such a
      // vector depends on it, so these vectors could not match.
      if (!tc["aad"].get<std::string>().empty()) {
        ++mapSkipped["additional authenticated data: the contexts never use any"];
        continue;
      }
      const Bytes key = unhex(tc["key"].get<std::string>());
      const Bytes iv = unhex(tc["iv"].get<std::string>());
      const Bytes msg = unhex(tc["msg"].get<std::string>());
      // Becomes ciphertext followed by tag, the layout aesDecrypt expects for the GCM modes.
      Bytes sealed = unhex(tc["ct"].get<std::string>());
      const Bytes expectedTag = unhex(tc["tag"].get<std::string>());
      sealed.insert(sealed.end(), expectedTag.begin(), expectedTag.end());
      const std::string sResult = tc["result"];

      // The plain and AEAD GCM modes must give the same outcome for the same vector. GCM96 joins
      // only for 12-byte nonces, because it refuses other lengths.
      std::vector<std::uint32_t> aModes = {QJGSS_MODE_GCM, QJGSS_MODE_AEADGCM};
      if (iv.size() == 12) aModes.push_back(QJGSS_MODE_GCM96);
      for (std::uint32_t uMode : aModes) {
        SCOPED_TRACE("mode " + std::to_string(uMode));
        auto ctx = keyed(uMode, key);
        // Both directions run before the vector's verdict is looked at; the branches below decide
        // which of the two statuses are checked.
        QjgssStatus dec = ctx->aesDecrypt(logger, sealed, iv, pt);
        QjgssStatus enc = ctx->aesEncrypt(logger, msg, iv, ct, tag);
        // Nonce length is judged first, because a nonce of, say, 129 bytes is refused even if the
        // vector itself is marked valid.
        if (iv.empty() || iv.size() > 128) {
          // No IV is refused by the context; the platform's GCM takes nonces of up to 128 bytes
          // and the longer ones are refused with a status, never used.
          EXPECT_EQ(dec.Minor, ALG_ERR_AES_INVALID_PARAMETER);
          EXPECT_EQ(enc.Minor, ALG_ERR_AES_INVALID_PARAMETER);
          continue;
        }
        // For an invalid vector only decryption is checked: encrypting its message would simply
        // produce a different, correct tag. No plaintext may be released when the tag does not
        // match.
        if (sResult == "invalid") {
          EXPECT_EQ(dec.Major, ALG_FAILURE);
          EXPECT_EQ(dec.Minor, ALG_ERR_SHA_INVALID_DIGEST);
          EXPECT_TRUE(pt.empty());
          continue;
        }
        // Wycheproof leaves "acceptable" vectors to the implementation. A refusal passes, but once
        // the input is accepted the plaintext below has to be right.
        if (sResult == "acceptable" && dec.Major != ALG_SUCCESS) continue;
        ASSERT_EQ(dec.Major, ALG_SUCCESS) << dec.Err.String();
        EXPECT_EQ(hex(pt), hex(msg));
        // The two directions differ for an empty message: a sealed input holding nothing but the
        // tag decrypts to an empty plaintext, yet encrypting an empty plaintext is refused.
        if (msg.empty()) {
          EXPECT_EQ(enc.Minor, ALG_ERR_AES_INVALID_PARAMETER) << "an empty input is refused";
          continue;
        }
        ASSERT_EQ(enc.Major, ALG_SUCCESS) << enc.Err.String();
        EXPECT_EQ(hex(ct), tc["ct"].get<std::string>());
        EXPECT_EQ(hex(tag), hex(expectedTag));
      }
    }
  }
  for (const auto& [sReason, nCount] : mapSkipped) {
    std::cout << "[ skipped ] " << nCount << " GCM vectors with " << sReason << "\n";
  }
}

TEST_F(AesTest, WycheproofCbcPkcs5Vectors) {
  const nlohmann::json vectors = test::loadVectors("aes_cbc_pkcs5_test.json");
  for (const auto& group : vectors["testGroups"]) {
    for (const auto& tc : group["tests"]) {
      SCOPED_TRACE("tcId " + std::to_string(tc["tcId"].get<int>()));
      const Bytes key = unhex(tc["key"].get<std::string>());
      const Bytes iv = unhex(tc["iv"].get<std::string>());
      const Bytes msg = unhex(tc["msg"].get<std::string>());
      const Bytes sealed = unhex(tc["ct"].get<std::string>());
      auto ctx = keyed(QJGSS_MODE_CBC, key);
      QjgssStatus dec = ctx->aesDecrypt(logger, sealed, iv, pt);
      if (tc["result"] == "invalid") {
        EXPECT_EQ(dec.Major, ALG_FAILURE);
        // Altered ciphertext can decrypt to any final bytes, so either padding error may appear:
        // the last byte is out of range, or it is in range but the bytes before it do not repeat
        // it. Empty ciphertext is refused as a parameter before any padding is looked at.
        EXPECT_TRUE(dec.Minor == ALG_ERR_AES_DECRYPT_INVALID_PAD_BYTE ||
                    dec.Minor == ALG_ERR_AES_DECRYPT_INCORRECT_PAD ||
                    (sealed.empty() && dec.Minor == ALG_ERR_AES_INVALID_PARAMETER))
            << std::hex << dec.Minor;
        continue;
      }
      if (tc["result"] == "acceptable" && dec.Major != ALG_SUCCESS) continue;
      ASSERT_EQ(dec.Major, ALG_SUCCESS) << dec.Err.String();
      EXPECT_EQ(hex(pt), hex(msg));
      QjgssStatus enc = ctx->aesEncrypt(logger, msg, iv, ct, tag);
      // A ciphertext of one full padding block decrypts to an empty message, but that message
      // cannot be encrypted again through this call.
      if (msg.empty()) {
        EXPECT_EQ(enc.Minor, ALG_ERR_AES_INVALID_PARAMETER) << "an empty input is refused";
        continue;
      }
      ASSERT_EQ(enc.Major, ALG_SUCCESS);
      EXPECT_EQ(hex(ct), hex(sealed));
      // CBC produces no authentication tag, so the tag output has to stay empty.
      EXPECT_TRUE(tag.empty());
    }
  }
}

// --- The other modes against an independent implementation ---

TEST_F(AesTest, EcbOfbCtrAndCbcMatchAnIndependentImplementation) {
  // bPadded tells the peer whether to pad the message before encrypting it, so that both sides
  // process the same bytes.
  struct modeCase {
    const char* pcName;
    std::uint32_t uMode;
    bool bPadded;
  };
  // OFB could work without padding, but the contexts pad it, so the peer has to do the same. Of
  // these four modes only CTR leaves the length alone.
  const modeCase aModes[] = {{"ecb", QJGSS_MODE_ECB, true},
                             {"ofb", QJGSS_MODE_OFB, true},
                             {"ctr", QJGSS_MODE_CTR, false},
                             {"cbc", QJGSS_MODE_CBC, true}};
  const Bytes iv = unhex("f0e1d2c3b4a5968778695a4b3c2d1e0f");
  // All cases go to the peer in one batch. The request, aPending and the answer share one index,
  // so an entry must be added to both lists together.
  nlohmann::json request = nlohmann::json::array();
  struct pending {
    std::uint32_t uMode;
    Bytes key, msg;
  };
  std::vector<pending> aPending;
  for (std::size_t uKeyLen : {16, 24, 32}) {
    Bytes key(uKeyLen);
    // The cast wraps modulo 256: the bytes run 0x30, 0x37, 0x3E and so on, and for i = 31 the sum
    // 48 + 217 = 265 becomes 9.
    for (std::size_t i = 0; i < uKeyLen; ++i) key[i] = static_cast<std::uint8_t>(0x30 + i * 7);
    // The lengths sit on and around the 16-byte block boundary. Padding turns 15 bytes into 16, 16
    // into 32 and 64 into 80.
    for (std::size_t uLen : {1, 15, 16, 17, 33, 64}) {
      Bytes msg(uLen);
      for (std::size_t i = 0; i < uLen; ++i) msg[i] = static_cast<std::uint8_t>(i * 13 + uKeyLen);
      for (const modeCase& m : aModes) {
        request.push_back({{"mode", m.pcName}, {"key", hex(key)}, {"iv", hex(iv)},
                           {"msg", hex(msg)}, {"pad", m.bPadded}});
        aPending.push_back({m.uMode, key, msg});
      }
    }
  }
  const nlohmann::json expected = test::runPythonPeer("aes_peer.py", request);
  // Fatal, because the loop indexes both lists with the same i. Three key sizes, six lengths and
  // four modes make 72 entries.
  ASSERT_EQ(expected.size(), aPending.size());
  for (std::size_t i = 0; i < aPending.size(); ++i) {
    const pending& p = aPending[i];
    SCOPED_TRACE(request[i].dump());
    auto ctx = keyed(p.uMode, p.key);
    // ECB takes no IV; it must ignore whatever it is given, and work with none.
    const Bytes ivUsed = p.uMode == QJGSS_MODE_ECB ? Bytes() : iv;
    ASSERT_EQ(ctx->aesEncrypt(logger, p.msg, ivUsed, ct, tag).Major, ALG_SUCCESS);
    EXPECT_EQ(hex(ct), expected[i].get<std::string>());
    // The predicted length must equal what encryption really produced: a 33-byte message gives 48
    // in the padded modes and 33 in CTR.
    std::size_t uLen = 0;
    ASSERT_EQ(ctx->aesReturnLength(logger, p.msg.size(), uLen).Major, ALG_SUCCESS);
    EXPECT_EQ(uLen, ct.size());
    // A second run with an IV must give the same bytes as the run without one.
    if (p.uMode == QJGSS_MODE_ECB) {
      Bytes ct2;
      ASSERT_EQ(ctx->aesEncrypt(logger, p.msg, iv, ct2, tag).Major, ALG_SUCCESS);
      EXPECT_EQ(ct2, ct);
    }
    ASSERT_EQ(ctx->aesDecrypt(logger, ct, ivUsed, pt).Major, ALG_SUCCESS);
    EXPECT_EQ(pt, p.msg);
    // The plaintext handed over in pieces encrypts as its concatenation.
    const ByteView abyMsg(p.msg);
    // The empty middle part checks that a piece of no bytes does not disturb the block handling. A
    // 17-byte message is split into 5, 0 and 12 bytes; for a 1-byte message the first part is
    // empty too, as 1 / 3 is 0.
    const ByteView aParts[] = {abyMsg.first(p.msg.size() / 3), {}, abyMsg.subspan(p.msg.size() / 3)};
    Bytes ctParts;
    ASSERT_EQ(ctx->aesEncrypt(logger, ByteParts(aParts), ivUsed, ctParts, tag).Major, ALG_SUCCESS);
    EXPECT_EQ(ctParts, ct);
  }
}

// A key longer than keySize asks for is accepted and its excess ignored: of these 19 bytes only
// the first 16 take part.
TEST_F(AesTest, LongerKeysUseTheirFirstBytes) {
  Bytes longKey = kKey16;
  longKey.insert(longKey.end(), {0xEE, 0xEE, 0xEE});
  // The fixture's helper cannot serve here, since it would derive 19 * 8 = 152 bits, which is not
  // an AES key size.
  algQOP qop = aesQop(128, QJGSS_MODE_CBC);
  ASSERT_EQ(newCipher(&qop).Major, ALG_SUCCESS);
  ASSERT_EQ(qop.cipherCtx->aesInitializeCipher(logger, qop, longKey).Major, ALG_SUCCESS);
  auto exact = keyed(QJGSS_MODE_CBC, kKey16);
  const Bytes iv(16, 7), msg = {1, 2, 3};
  Bytes ct2;
  ASSERT_EQ(qop.cipherCtx->aesEncrypt(logger, msg, iv, ct, tag).Major, ALG_SUCCESS);
  ASSERT_EQ(exact->aesEncrypt(logger, msg, iv, ct2, tag).Major, ALG_SUCCESS);
  EXPECT_EQ(ct, ct2);
  // The cast reaches the context's own fields and relies on newCipher having made an algAESCtx for
  // the AES name.
  EXPECT_EQ(static_cast<algAESCtx&>(*qop.cipherCtx).keylen, 16u);
}

// --- One context serves many messages ---

TEST_F(AesTest, OneContextServesInterleavedMessagesWithChangingNonces) {
  // The nonces differ in length as well as value, because GCM derives its starting counter
  // differently for 12-byte nonces than for other lengths. A context that kept the setup of the
  // previous message would show up here.
  const Bytes iv12(12, 0x11), iv16(16, 0x22), msgA = {1, 2, 3, 4, 5}, msgB(40, 9);
  auto reused = keyed(QJGSS_MODE_GCM, kKey16);
  Bytes ctA1, tagA1, ctB, tagB, ctA2, tagA2;
  ASSERT_EQ(reused->aesEncrypt(logger, msgA, iv12, ctA1, tagA1).Major, ALG_SUCCESS);
  ASSERT_EQ(reused->aesEncrypt(logger, msgB, iv16, ctB, tagB).Major, ALG_SUCCESS);
  Bytes sealedB = ctB;
  sealedB.insert(sealedB.end(), tagB.begin(), tagB.end());
  ASSERT_EQ(reused->aesDecrypt(logger, sealedB, iv16, pt).Major, ALG_SUCCESS);
  EXPECT_EQ(pt, msgB);
  // Message A is sealed again after B was sealed and opened. The same key, nonce and message must
  // give the same ciphertext and tag, so nothing of B may carry over.
  ASSERT_EQ(reused->aesEncrypt(logger, msgA, iv12, ctA2, tagA2).Major, ALG_SUCCESS);
  EXPECT_EQ(ctA1, ctA2);
  EXPECT_EQ(tagA1, tagA2);
  // A fresh context agrees with the reused one.
  auto fresh = keyed(QJGSS_MODE_GCM, kKey16);
  ASSERT_EQ(fresh->aesEncrypt(logger, msgB, iv16, ct, tag).Major, ALG_SUCCESS);
  EXPECT_EQ(ct, ctB);
  EXPECT_EQ(tag, tagB);
  // The context also keeps the tag of its latest encryption, which is A's here and no longer B's.
  EXPECT_EQ(static_cast<algAESCtx&>(*reused).auth_tag, tagA2);

  // A failed tag check leaves the context usable.
  sealedB.back() ^= 1;
  // The flipped bit lies in the last tag byte; flipping it again restores the input for the
  // decryption that must succeed.
  EXPECT_EQ(reused->aesDecrypt(logger, sealedB, iv16, pt).Minor, ALG_ERR_SHA_INVALID_DIGEST);
  sealedB.back() ^= 1;
  ASSERT_EQ(reused->aesDecrypt(logger, sealedB, iv16, pt).Major, ALG_SUCCESS);
  EXPECT_EQ(pt, msgB);

  auto cbc = keyed(QJGSS_MODE_CBC, kKey16);
  Bytes ct1, ct2;
  ASSERT_EQ(cbc->aesEncrypt(logger, msgB, iv16, ct1, tag).Major, ALG_SUCCESS);
  ASSERT_EQ(cbc->aesDecrypt(logger, ct1, iv16, pt).Major, ALG_SUCCESS);
  // CBC must start from the IV passed in. If the context went on chaining from the last block of
  // the previous message, this second ciphertext would differ from the first.
  ASSERT_EQ(cbc->aesEncrypt(logger, msgB, iv16, ct2, tag).Major, ALG_SUCCESS);
  EXPECT_EQ(ct1, ct2);
  ASSERT_EQ(cbc->aesDecrypt(logger, ct2, iv16, pt).Major, ALG_SUCCESS);
  EXPECT_EQ(pt, msgB);
}

// --- Lengths, modes and refusals ---

TEST_F(AesTest, EncryptedLengths) {
  auto cbc = keyed(QJGSS_MODE_CBC, kKey16);
  ASSERT_EQ(cbc->aesEncrypt(logger, Bytes(16, 1), Bytes(16, 0), ct, tag).Major, ALG_SUCCESS);
  // Input that already fills its block gets a whole block of padding, so 16 bytes become 32.
  EXPECT_EQ(ct.size(), 32u);
  struct lengthCase {
    std::uint32_t uMode;
    std::size_t uIn, uOut;
  };
  // The padded modes go up to the next multiple of 16, even from an exact one: 0 and 5 give 16,
  // and 16 gives 32. CTR and the GCM modes keep the length, and the tag is not counted. Length 0
  // is a legal question here although aesEncrypt refuses empty input.
  for (const lengthCase& c : {lengthCase{QJGSS_MODE_CBC, 16, 32}, lengthCase{QJGSS_MODE_CBC, 0, 16},
                              lengthCase{QJGSS_MODE_ECB, 0, 16}, lengthCase{QJGSS_MODE_OFB, 0, 16},
                              lengthCase{QJGSS_MODE_OFB, 5, 16}, lengthCase{QJGSS_MODE_CTR, 0, 0},
                              lengthCase{QJGSS_MODE_CTR, 5, 5}, lengthCase{QJGSS_MODE_GCM, 0, 0},
                              lengthCase{QJGSS_MODE_AEADGCM, 7, 7},
                              lengthCase{QJGSS_MODE_GCM96, 0, 0}}) {
    // Starts at a value no case expects, so an expected 0 proves that the call wrote the result.
    std::size_t uLen = 99;
    EXPECT_EQ(keyed(c.uMode, kKey16)->aesReturnLength(logger, c.uIn, uLen).Major, ALG_SUCCESS);
    EXPECT_EQ(uLen, c.uOut) << "mode " << c.uMode << " length " << c.uIn;
  }
}

TEST_F(AesTest, GcmSealsWithASeparateTagAndEveryFlippedBitFails) {
  auto gcm = keyed(QJGSS_MODE_GCM, kKey16);
  const Bytes iv(16, 0x5A), msg = {'h', 'e', 'l', 'l', 'o'};
  ASSERT_EQ(gcm->aesEncrypt(logger, msg, iv, ct, tag).Major, ALG_SUCCESS);
  // GCM does not pad, and the 16 tag bytes come back in their own buffer.
  ASSERT_EQ(ct.size(), 5u);
  ASSERT_EQ(tag.size(), 16u);
  Bytes sealed = ct;
  sealed.insert(sealed.end(), tag.begin(), tag.end());
  ASSERT_EQ(gcm->aesDecrypt(logger, sealed, iv, pt).Major, ALG_SUCCESS);
  EXPECT_EQ(pt, msg);
  // Covers ciphertext and tag alike: 5 + 16 bytes are 168 bits, each flipped alone in a new copy.
  for (std::size_t uBit = 0; uBit < sealed.size() * 8; ++uBit) {
    Bytes bad = sealed;
    // Bit 11, for example, is in byte 1 with the mask 1 << 3 = 0x08.
    bad[uBit / 8] ^= static_cast<std::uint8_t>(1u << (uBit % 8));
    QjgssStatus status = gcm->aesDecrypt(logger, bad, iv, pt);
    EXPECT_EQ(status.Major, ALG_FAILURE);
    EXPECT_EQ(status.Minor, ALG_ERR_SHA_INVALID_DIGEST) << "bit " << uBit;
    // Before the first flip pt still held the decrypted message, so a failed check has to clear
    // the buffer and not merely leave it alone.
    EXPECT_TRUE(pt.empty());
  }
  // Shorter than a tag: it cannot authenticate.
  EXPECT_EQ(gcm->aesDecrypt(logger, Bytes(15, 0), iv, pt).Minor, ALG_ERR_SHA_INVALID_DIGEST);
}

// A peer may send GCM ciphertext without its tag; decrypting it is the keystream alone, and the
// context then neither authenticates nor accepts other modes.
TEST_F(AesTest, GcmWithoutTagDecryptsTheKeystreamOnly) {
  const Bytes msg(40, 0x61);
  struct untaggedCase {
    std::uint32_t uMode;
    std::size_t uIVLen;
    std::uint32_t uMinor;  // 0: decrypts
  };
  // GCM96 keeps its 12-byte nonce rule without a tag as well. Other modes are refused for their
  // mode even though the IV length would suit them.
  for (const untaggedCase& c : {untaggedCase{QJGSS_MODE_GCM, 16, 0}, untaggedCase{QJGSS_MODE_AEADGCM, 16, 0},
                                untaggedCase{QJGSS_MODE_GCM96, 12, 0},
                                untaggedCase{QJGSS_MODE_GCM96, 16, ALG_ERR_AES_INVALID_PARAMETER},
                                untaggedCase{QJGSS_MODE_CTR, 16, ALG_ERR_AES_ERROR_INVALID_MODE},
                                untaggedCase{QJGSS_MODE_CBC, 16, ALG_ERR_AES_ERROR_INVALID_MODE}}) {
    SCOPED_TRACE(testing::Message() << "mode " << c.uMode << " IV " << c.uIVLen);
    auto ctx = keyed(c.uMode, kKey16);
    const Bytes iv(c.uIVLen, 0x33);
    if (c.uMinor != 0) {
      QjgssStatus status = ctx->aesDecryptUntagged(logger, msg, iv, pt);
      EXPECT_EQ(status.Major, ALG_FAILURE);
      EXPECT_EQ(status.Minor, c.uMinor);
      EXPECT_TRUE(pt.empty());
      continue;
    }
    ASSERT_EQ(ctx->aesEncrypt(logger, msg, iv, ct, tag).Major, ALG_SUCCESS);
    // Only ct is passed; the tag from the encryption is held back for the tagged decryption at the
    // end.
    ASSERT_EQ(ctx->aesDecryptUntagged(logger, ct, iv, pt).Major, ALG_SUCCESS);
    EXPECT_EQ(pt, msg);
    // A changed byte comes through changed: nothing here authenticates.
    ct[7] ^= 0x04;
    ASSERT_EQ(ctx->aesDecryptUntagged(logger, ct, iv, pt).Major, ALG_SUCCESS);
    // The keystream is combined by XOR, so the flip reaches the same bit of the plaintext and
    // nothing else: 0x61 becomes 0x65.
    EXPECT_EQ(pt[7], msg[7] ^ 0x04);
    // The tagged decryption still works on the same context afterwards.
    ct[7] ^= 0x04;
    Bytes sealed = ct;
    sealed.insert(sealed.end(), tag.begin(), tag.end());
    ASSERT_EQ(ctx->aesDecrypt(logger, sealed, iv, pt).Major, ALG_SUCCESS);
    EXPECT_EQ(pt, msg);
  }
}

TEST_F(AesTest, Gcm96TakesExactlyTwelveByteNonces) {
  auto gcm96 = keyed(QJGSS_MODE_GCM96, kKey16);
  const Bytes msg = {1, 2, 3};
  EXPECT_EQ(gcm96->aesEncrypt(logger, msg, Bytes(16, 1), ct, tag).Minor, ALG_ERR_AES_INVALID_PARAMETER);
  // 19 bytes are enough for a 16-byte tag and 3 bytes of ciphertext, so the nonce length is what
  // gets refused here.
  EXPECT_EQ(gcm96->aesDecrypt(logger, Bytes(19, 1), Bytes(16, 1), pt).Minor,
            ALG_ERR_AES_INVALID_PARAMETER);
  ASSERT_EQ(gcm96->aesEncrypt(logger, msg, Bytes(12, 1), ct, tag).Major, ALG_SUCCESS);
  // The same nonce gives the same result as plain GCM with a 12-byte nonce.
  Bytes ct2, tag2;
  ASSERT_EQ(keyed(QJGSS_MODE_GCM, kKey16)->aesEncrypt(logger, msg, Bytes(12, 1), ct2, tag2).Major,
            ALG_SUCCESS);
  EXPECT_EQ(ct, ct2);
  EXPECT_EQ(tag, tag2);
}

// Decrypts a crafted final block (made by the independent implementation without padding), to
// reach the padding checks.
TEST_F(AesTest, PaddingChecksOnDecryption) {
  const Bytes iv(16, 3);
  struct padCase {
    const char* pcMode;
    std::uint32_t uMode;
    const char* pcPlain;  // hex of what decryption yields
    std::uint32_t uMinor;
  };
  // The last byte must lie in 1..16 and not exceed the data, and that many final bytes must repeat
  // it. 0x00, 0x11 (17) and 0xff break the range; 010303 claims three pad bytes but the first of
  // them is 01. OFB takes input shorter than a block, which makes the one- and two-byte cases
  // possible.
  const padCase aCases[] = {
      {"cbc", QJGSS_MODE_CBC, "00112233445566778899aabbccddee00", ALG_ERR_AES_DECRYPT_INVALID_PAD_BYTE},
      {"ecb", QJGSS_MODE_ECB, "00112233445566778899aabbccddee11", ALG_ERR_AES_DECRYPT_INVALID_PAD_BYTE},
      {"ofb", QJGSS_MODE_OFB, "00112233445566778899aabbccddeeff", ALG_ERR_AES_DECRYPT_INVALID_PAD_BYTE},
      {"cbc", QJGSS_MODE_CBC, "00112233445566778899aabbcc010303", ALG_ERR_AES_DECRYPT_INCORRECT_PAD},
      {"ofb", QJGSS_MODE_OFB, "02", ALG_ERR_AES_DECRYPT_INVALID_PAD_BYTE},  // pad beyond the data
      {"ofb", QJGSS_MODE_OFB, "0202", 0},
      {"ecb", QJGSS_MODE_ECB, "10101010101010101010101010101010", 0},
  };
  nlohmann::json request = nlohmann::json::array();
  for (const padCase& c : aCases) {
    // With padding off the peer encrypts the plaintext as it stands, so the malformed endings
    // survive into the ciphertext.
    request.push_back({{"mode", c.pcMode}, {"key", hex(kKey16)}, {"iv", hex(iv)},
                       {"msg", c.pcPlain}, {"pad", false}});
  }
  const nlohmann::json crafted = test::runPythonPeer("aes_peer.py", request);
  for (std::size_t i = 0; i < std::size(aCases); ++i) {
    SCOPED_TRACE(aCases[i].pcPlain);
    QjgssStatus status = keyed(aCases[i].uMode, kKey16)
                             ->aesDecrypt(logger, unhex(crafted[i].get<std::string>()),
                                          aCases[i].uMode == QJGSS_MODE_ECB ? Bytes() : iv, pt);
    if (aCases[i].uMinor == 0) {
      EXPECT_EQ(status.Major, ALG_SUCCESS);
      // The plaintext loses as many bytes as its last byte says: "0202" is 4 / 2 = 2 bytes less 2,
      // and the full block is 16 less 0x10, so both results are empty.
      EXPECT_EQ(pt.size(), std::strlen(aCases[i].pcPlain) / 2 - unhex(aCases[i].pcPlain).back());
    } else {
      EXPECT_EQ(status.Major, ALG_FAILURE);
      EXPECT_EQ(status.Minor, aCases[i].uMinor);
    }
  }
}

// The calls themselves run while the table is being built, in the order of its rows; the loop
// after it only compares the stored statuses.
TEST_F(AesTest, RefusalsCarryTheirMinorCodes) {
  const Bytes iv16(16, 1), msg = {1, 2, 3};
  struct refusal {
    const char* pcWhat;
    QjgssStatus status;
    std::uint32_t uMajor, uMinor;
  };
  auto cbc = keyed(QJGSS_MODE_CBC, kKey16);
  auto ctr = keyed(QJGSS_MODE_CTR, kKey16);
  // Keying succeeds for these modes, as the helper checks. An unsupported mode is refused only
  // when the context is used.
  auto cfb = keyed(QJGSS_MODE_CFB, kKey16);
  auto ccm = keyed(QJGSS_MODE_CCM, kKey16);
  auto mode0 = keyed(QJGSS_MODE_NONE, kKey16);
  auto mode10 = keyed(MODE_MAXIMUM_VALUE, kKey16);
  std::size_t uLen = 0;
  // Created but not keyed, so no mode has been set and the encryption is refused as an invalid
  // mode.
  algQOP unkeyed = aesQop(128, QJGSS_MODE_CBC);
  ASSERT_EQ(newCipher(&unkeyed).Major, ALG_SUCCESS);
  // CFB decryption is the exception among the rows: it fails with minor 0, so callers must look at
  // Major and not take a zero Minor for success.
  const refusal aRefusals[] = {
      {"empty plaintext", cbc->aesEncrypt(logger, Bytes(), iv16, ct, tag), ALG_FAILURE, ALG_ERR_AES_INVALID_PARAMETER},
      {"encrypt without IV", ctr->aesEncrypt(logger, msg, Bytes(), ct, tag), ALG_FAILURE, ALG_ERR_AES_INVALID_PARAMETER},
      {"empty ciphertext", cbc->aesDecrypt(logger, Bytes(), iv16, pt), ALG_FAILURE, ALG_ERR_AES_INVALID_PARAMETER},
      {"decrypt without IV", cbc->aesDecrypt(logger, Bytes(16, 0), Bytes(), pt), ALG_FAILURE, ALG_ERR_AES_INVALID_PARAMETER},
      {"CBC IV of 15", cbc->aesEncrypt(logger, msg, Bytes(15, 1), ct, tag), ALG_FAILURE, ALG_ERR_AES_INVALID_PARAMETER},
      {"CTR IV of 17", ctr->aesDecrypt(logger, msg, Bytes(17, 1), pt), ALG_FAILURE, ALG_ERR_AES_INVALID_PARAMETER},
      {"CBC partial block", cbc->aesDecrypt(logger, Bytes(17, 0), iv16, pt), ALG_FAILURE, ALG_ERR_AES_INVALID_DATA_LENGTH},
      {"CFB encrypt", cfb->aesEncrypt(logger, msg, iv16, ct, tag), ALG_FAILURE, ALG_ERR_AES_ERROR_INVALID_MODE},
      {"CFB decrypt", cfb->aesDecrypt(logger, msg, iv16, pt), ALG_FAILURE, 0},
      {"CFB length", cfb->aesReturnLength(logger, 3, uLen), ALG_FAILURE, ALG_ERR_AES_ERROR_INVALID_MODE},
      {"CCM encrypt", ccm->aesEncrypt(logger, msg, iv16, ct, tag), ALG_FAILURE, ALG_ERR_AES_ERROR_INVALID_MODE},
      {"CCM decrypt", ccm->aesDecrypt(logger, Bytes(16, 0), iv16, pt), ALG_FAILURE, ALG_ERR_AES_ERROR_INVALID_MODE},
      {"CCM length", ccm->aesReturnLength(logger, 3, uLen), ALG_FAILURE, ALG_ERR_AES_ERROR_INVALID_MODE},
      {"mode 0", mode0->aesEncrypt(logger, msg, iv16, ct, tag), ALG_FAILURE, ALG_ERR_AES_ERROR_INVALID_MODE},
      {"mode 10", mode10->aesDecrypt(logger, msg, iv16, pt), ALG_FAILURE, ALG_ERR_AES_ERROR_INVALID_MODE},
      {"mode 10 length", mode10->aesReturnLength(logger, 3, uLen), ALG_FAILURE, ALG_ERR_AES_ERROR_INVALID_MODE},
      {"not keyed", unkeyed.cipherCtx->aesEncrypt(logger, msg, iv16, ct, tag), ALG_FAILURE, ALG_ERR_AES_ERROR_INVALID_MODE},
  };
  for (const refusal& r : aRefusals) {
    EXPECT_EQ(r.status.Major, r.uMajor) << r.pcWhat;
    EXPECT_EQ(r.status.Minor, r.uMinor) << r.pcWhat;
    EXPECT_FALSE(r.status.Err.IsNil()) << r.pcWhat;
  }
  // The error text is the status text of major 0 and the minor.
  EXPECT_EQ(aRefusals[0].status.Err.Text().rfind(
                "majorStatus=0 (0x0) [Successful] minorStatus=3825205513 (0xE4000109) ERROR: An "
                "invalid (likely NULL) parameter was passed to an AES function call.",
                0),
            0u)
      << aRefusals[0].status.Err.Text();
}

TEST_F(AesTest, KeyingRefusals) {
  // Each request below spoils one thing, so each minor code can be tied to one check.
  algQOP qop = aesQop(128, QJGSS_MODE_CBC);
  ASSERT_EQ(newCipher(&qop).Major, ALG_SUCCESS);
  auto& ctx = static_cast<algAESCtx&>(*qop.cipherCtx);
  EXPECT_EQ(ctx.version, AES_VERSION);

  algQOP blowfish = qop;
  blowfish.cipher = QJGSS_ALG_NAME_Blowfish;
  algQOP oddSize = qop;
  oddSize.keySize = 100;
  test::RecordingLogger debug(true, true);
  EXPECT_EQ(ctx.aesInitializeCipher(debug, blowfish, kKey16).Minor, ALG_ERR_AES_INVALID_QOP);
  EXPECT_EQ(ctx.aesInitializeCipher(debug, oddSize, kKey16).Minor, ALG_ERR_AES_INVALID_KEY_LENGTH);
  // 192 bits need 24 bytes of key and only 16 are given.
  EXPECT_EQ(ctx.aesInitializeCipher(debug, aesQop(192, QJGSS_MODE_CBC), kKey16).Minor,
            ALG_ERR_AES_INSUFFCIENT_KEY);
  // Changed last, because the altered version stays in the context for later calls.
  ctx.version = 1;
  EXPECT_EQ(ctx.aesInitializeCipher(debug, qop, kKey16).Minor, ALG_ERR_AES_CTX_NOT_VALID);
  EXPECT_NE(debug.all().find("aesInitializeCipher: algAESCtx 1 version does not match expected "
                             "2022747085."),
            std::string::npos);
  EXPECT_NE(debug.all().find("aesInitializeCipher: QOP keySize (100) not a legal value"),
            std::string::npos);
  // The enter and leave lines enclose refused calls too, so an early return must not skip the
  // closing line.
  EXPECT_EQ(debug.lines().front(), "TRACE > enter algAESCtxAesInitializeCipher");
  EXPECT_EQ(debug.lines().back(), "TRACE < leave algAESCtxAesInitializeCipher");

  // Refused keying leaves the context as it was.
  EXPECT_EQ(ctx.keylen, 0u);
  EXPECT_EQ(ctx.qopMode, 0u);
}

TEST_F(AesTest, FactoriesFillOrClearTheSlot) {
  EXPECT_EQ(newCipher(nullptr).Minor, ALG_ERR_AES_INVALID_PARAMETER);
  EXPECT_EQ(newDigest(nullptr).Minor, ALG_ERR_AES_INVALID_PARAMETER);
  algQOP qop = aesQop(128, QJGSS_MODE_CBC);
  ASSERT_EQ(newCipher(&qop).Major, ALG_SUCCESS);
  ASSERT_EQ(newDigest(&qop).Major, ALG_SUCCESS);
  // Both slots were filled above, so finding them null afterwards shows that a failing factory
  // drops the old context instead of leaving it to be used under the wrong algorithm name.
  qop.cipher = QJGSS_ALG_NAME_Blowfish;
  qop.digest = QJGSS_ALG_NAME_MD5;
  QjgssStatus cipher = newCipher(&qop);
  QjgssStatus digest = newDigest(&qop);
  EXPECT_EQ(cipher.Major, ALG_FAILURE);
  EXPECT_EQ(cipher.Minor, ALG_ERR_AES_INVALID_QOP);
  EXPECT_EQ(digest.Minor, ALG_ERR_AES_INVALID_QOP);
  EXPECT_EQ(qop.cipherCtx, nullptr);
  EXPECT_EQ(qop.digestCtx, nullptr);
}

TEST(AesPadding, AddsOneToAFullBlockOfPadBytes) {
  test::RecordingLogger logger;
  Bytes padded;
  EXPECT_EQ(aesPKCS5Padding(logger, Bytes(16, 0xAA), 16, padded).Major, ALG_SUCCESS);
  EXPECT_EQ(padded.size(), 32u);
  EXPECT_EQ(padded.back(), 16);
  // 13 bytes lack 3 to fill the block, so three bytes of value 3 follow the data.
  EXPECT_EQ(aesPKCS5Padding(logger, Bytes(13, 0xAA), 16, padded).Major, ALG_SUCCESS);
  EXPECT_EQ(hex(ByteView(padded).subspan(13)), "030303");
  // Empty input becomes a block made of padding alone, sixteen bytes of value 16.
  EXPECT_EQ(aesPKCS5Padding(logger, Bytes(), 16, padded).Major, ALG_SUCCESS);
  EXPECT_EQ(padded, Bytes(16, 16));
  EXPECT_EQ(aesPKCS5Padding(logger, Bytes(3, 1), 0, padded).Major, ALG_SUCCESS);
  EXPECT_EQ(padded, Bytes(3, 1)) << "a block size that no pad byte can express pads nothing";
  EXPECT_TRUE(logger.lines().empty());
}

TEST_F(AesTest, TraceLinesNameTheOperations) {
  test::RecordingLogger trace(false, true);
  // Keying goes through the fixture's own logger, so its trace lines do not reach this one.
  auto ctx = keyed(QJGSS_MODE_CTR, kKey16);
  ASSERT_EQ(ctx->aesEncrypt(trace, Bytes{1}, Bytes(16, 0), ct, tag).Major, ALG_SUCCESS);
  ASSERT_EQ(ctx->aesDecrypt(trace, ct, Bytes(16, 0), pt).Major, ALG_SUCCESS);
  // The whole list is compared, so a further trace line in either operation would fail the test,
  // as would debug output.
  EXPECT_EQ(trace.lines(), (std::vector<std::string>{
                               "TRACE > enter algAESCtxAesEncrypt", "TRACE < leave algAESCtxAesEncrypt",
                               "TRACE > enter algAESCtxAesDecrypt", "TRACE < leave algAESCtxAesDecrypt"}));
}

}  // namespace
}  // namespace kelvgss
