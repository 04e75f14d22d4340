/*
 * Tests the SHA-1, SHA-256 and SHA-512 contexts that newDigest creates, as plain digests and as
 * HMACs. Published HMAC vectors run either through such a context or through hmacEngine directly,
 * and both routes end in the same tag comparison. The fixture tests then cover known digests, how
 * a key is cut to the QOP key size, and which refusal comes first when several apply. A context
 * must be keyed before it can compute or verify an HMAC, while plain digests need no key.
 */
#include "kelvgss/AlgSHA.h"

#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <memory>
#include <string>

#include <openssl/evp.h>

#include "tests/kelvgss/CryptoTestUtil.h"
#include "tests/kelvgss/RecordingLogger.h"

namespace kelvgss {
namespace {

using test::Bytes;
using test::hex;
using test::unhex;

// The key size is in bits, so the default of 128 asks for a 16-byte HMAC key. Cipher and mode stay
// fixed because these tests vary only the digest and the key size.
algQOP shaQop(std::uint32_t uDigest, std::uint32_t uKeySize = 128) {
  algQOP qop;
  qop.cipher = QJGSS_ALG_NAME_AES;
  qop.digest = uDigest;
  qop.keySize = uKeySize;
  qop.mode = QJGSS_MODE_GCM;
  return qop;
}

// Returns a context with no key set. The returned shared_ptr keeps the context alive after the
// local qop is gone. The cast is unchecked, so pass only digest codes for which newDigest creates
// an algSHACtx.
std::shared_ptr<algSHACtx> digestCtx(std::uint32_t uDigest) {
  algQOP qop = shaQop(uDigest);
  EXPECT_EQ(newDigest(&qop).Major, ALG_SUCCESS);
  return std::static_pointer_cast<algSHACtx>(qop.digestCtx);
}

// Owns one fetched digest for the length of a scope. A failed fetch leaves p null, which
// EVP_MD_free accepts, so the caller has to check p before using it.
struct fetchedHash {
  EVP_MD* p;
  explicit fetchedHash(const char* pcName) : p(EVP_MD_fetch(nullptr, pcName, nullptr)) {}
  ~fetchedHash() { EVP_MD_free(p); }
};

// Each vector runs through a QOP's digest context where its key is one a QOP key size gives;
// other key lengths (and SHA-384, which no QOP names) run through the keyed HMAC that the
// context computes with.
void runHmacVectors(const char* pcFile, std::uint32_t uDigest, const char* pcHash) {
  test::RecordingLogger logger(false, false);
  const nlohmann::json vectors = test::loadVectors(pcFile);
  fetchedHash hash(pcHash);
  ASSERT_NE(hash.p, nullptr);
  std::map<std::string, int> mapPath;
  for (const auto& group : vectors["testGroups"]) {
    // The vector files give tag sizes in bits: 128 becomes 16 bytes.
    const std::size_t uTagLen = group["tagSize"].get<std::size_t>() / 8;
    for (const auto& tc : group["tests"]) {
      SCOPED_TRACE(std::string(pcFile) + " tcId " + std::to_string(tc["tcId"].get<int>()));
      const Bytes key = unhex(tc["key"].get<std::string>());
      const Bytes msg = unhex(tc["msg"].get<std::string>());
      const Bytes expected = unhex(tc["tag"].get<std::string>());
      const std::string sResult = tc["result"];
      // False for groups with truncated tags, for example a 16-byte tag where SHA-256 produces 32
      // bytes.
      const bool bFull = uTagLen == static_cast<std::size_t>(EVP_MD_get_size(hash.p));

      Bytes mac;
      // A uDigest of 0 means that no QOP names this hash. The three lengths are the 128, 192 and
      // 256 bit key sizes in bytes.
      const bool bQopKey = uDigest != 0 && (key.size() == 16 || key.size() == 24 || key.size() == 32);
      // Empty messages take the other route because generateHMAC refuses empty data, although HMAC
      // itself is defined for it.
      if (bQopKey && !msg.empty()) {
        ++mapPath["through a QOP's digest context"];
        auto ctx = digestCtx(uDigest);
        std::uint32_t uKeyLen = 0;
        // The key size is derived from the key, so nothing is cut off: 24 bytes ask for 192 bits,
        // and uKeyLen must come back as 24.
        ASSERT_EQ(ctx->setKeyInDigestCtx(logger, shaQop(uDigest, static_cast<std::uint32_t>(key.size() * 8)),
                                         key, uKeyLen).Major,
                  ALG_SUCCESS);
        ASSERT_EQ(uKeyLen, key.size());
        ASSERT_EQ(ctx->generateHMAC(logger, msg, mac).Major, ALG_SUCCESS);
        QjgssStatus verify = ctx->verifyHMAC(logger, msg, expected);
        // Vectors marked "acceptable" with a full tag fall through both branches, so their verify
        // result is not judged.
        if (bFull && sResult == "valid") {
          EXPECT_EQ(verify.Major, ALG_SUCCESS);
        } else if (sResult != "acceptable") {
          // Invalid tags fail, and so does every truncated tag: a truncated mac never matches.
          EXPECT_EQ(verify.Minor, ALG_ERR_SHA_INVALID_DIGEST);
        }
      } else {
        ++mapPath["through the keyed HMAC the contexts use"];
        // The engine has no QOP rules on key length or empty data, so it can take the vectors the
        // contexts would refuse.
        hmacEngine engine;
        ASSERT_TRUE(engine.setKey(hash.p, key));
        std::uint8_t abyOut[SHA_MAX_DIGEST_SIZE];
        std::size_t uLen = 0;
        const ByteView aParts[] = {msg};
        ASSERT_TRUE(engine.compute(ByteParts(aParts), abyOut, sizeof abyOut, uLen));
        mac.assign(abyOut, abyOut + uLen);
      }
      // Both routes must yield the full digest length. The first(uTagLen) below relies on it,
      // since the view must hold at least that many bytes.
      ASSERT_EQ(mac.size(), static_cast<std::size_t>(EVP_MD_get_size(hash.p)));
      // A truncated HMAC tag is the leftmost part of the full one, so a 16-byte tag is compared
      // with the first 16 bytes of mac.
      const bool bMatches = hex(ByteView(mac).first(uTagLen)) == hex(expected);
      if (sResult == "valid") {
        EXPECT_TRUE(bMatches);
      }
      if (sResult == "invalid") {
        EXPECT_FALSE(bMatches);
      }
    }
  }
  // Printing the counts shows how many vectors really exercised the contexts and how many only the
  // engine.
  for (const auto& [sPath, nCount] : mapPath) {
    std::cout << "[ vectors ] " << pcFile << ": " << nCount << " " << sPath << "\n";
  }
}

TEST(HmacVectors, WycheproofSha1) { runHmacVectors("hmac_sha1_test.json", QJGSS_ALG_NAME_SHA1, "SHA1"); }
TEST(HmacVectors, WycheproofSha256) {
  runHmacVectors("hmac_sha256_test.json", QJGSS_ALG_NAME_SHA256, "SHA256");
}
// The 0 stands for no QOP digest and sends every SHA-384 vector through the engine.
TEST(HmacVectors, WycheproofSha384) { runHmacVectors("hmac_sha384_test.json", 0, "SHA384"); }
TEST(HmacVectors, WycheproofSha512) {
  runHmacVectors("hmac_sha512_test.json", QJGSS_ALG_NAME_SHA512, "SHA512");
}

// GoogleTest builds a new fixture for each test, so out and logger carry nothing over from one
// test to the next.
class ShaTest : public ::testing::Test {
 protected:
  test::RecordingLogger logger{false, false};
  Bytes out;
};

TEST_F(ShaTest, PlainDigestsPerCode) {
  struct digestCase {
    std::uint32_t uDigest, uVersion, uLength;
    const char* pcAbc;  // the digest of "abc"
  };
  // SHA-256 and SHA-512 share one version value, so the version alone cannot tell which hash a
  // context computes; the digest field has to.
  const digestCase aCases[] = {
      {QJGSS_ALG_NAME_SHA1, 0xABCDEF90, 20, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {QJGSS_ALG_NAME_SHA256, 0xABCDEF96, 32,
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {QJGSS_ALG_NAME_SHA512, 0xABCDEF96, 64,
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3fe"
       "ebbd454d4423643ce80e2a9ac94fa54ca49f"},
  };
  const Bytes abc = {'a', 'b', 'c'};
  for (const digestCase& c : aCases) {
    auto ctx = digestCtx(c.uDigest);
    EXPECT_EQ(ctx->version, c.uVersion);
    EXPECT_EQ(ctx->digest, c.uDigest);
    std::uint32_t uLen = 0;
    ASSERT_EQ(ctx->getDigestLength(logger, uLen).Major, ALG_SUCCESS);
    EXPECT_EQ(uLen, c.uLength);
    const EVP_MD* pHash = nullptr;
    ASSERT_EQ(ctx->getHashType(logger, pHash).Major, ALG_SUCCESS);
    EXPECT_EQ(EVP_MD_get_size(pHash), static_cast<int>(c.uLength));
    ASSERT_EQ(ctx->generateDigest(logger, abc, out).Major, ALG_SUCCESS);
    EXPECT_EQ(hex(out), c.pcAbc);
    EXPECT_EQ(ctx->mdLen, c.uLength);
    EXPECT_EQ(ctx->verifyDigest(logger, abc, unhex(c.pcAbc)).Major, ALG_SUCCESS);
    Bytes wrong = unhex(c.pcAbc);
    // One flipped bit keeps the length right and tests the comparison itself. The pop_back below
    // then tests a digest one byte short, which must give the same minor code.
    wrong.back() ^= 1;
    EXPECT_EQ(ctx->verifyDigest(logger, abc, wrong).Minor, ALG_ERR_SHA_INVALID_DIGEST);
    wrong.pop_back();
    EXPECT_EQ(ctx->verifyDigest(logger, abc, wrong).Minor, ALG_ERR_SHA_INVALID_DIGEST);
    // Data in pieces digests as its concatenation.
    const Bytes a = {'a'}, bc = {'b', 'c'};
    // The empty middle part adds nothing and is not refused; only data that is empty as a whole
    // is.
    const ByteView aParts[] = {a, {}, bc};
    ASSERT_EQ(ctx->generateDigest(logger, ByteParts(aParts), out).Major, ALG_SUCCESS);
    EXPECT_EQ(hex(out), c.pcAbc);
  }
}

TEST_F(ShaTest, HmacKeyFollowsTheQopKeySize) {
  const Bytes key20 = unhex("0102030405060708090a0b0c0d0e0f1011121314");
  auto ctx = digestCtx(QJGSS_ALG_NAME_SHA256);
  // Starts at 99 so that the 16 expected after the successful call must have been written by it.
  std::uint32_t uKeyLen = 99;
  // 192 bits need 24 bytes and the key has only 20.
  EXPECT_EQ(ctx->setKeyInDigestCtx(logger, shaQop(QJGSS_ALG_NAME_SHA256, 192), key20, uKeyLen).Minor,
            ALG_ERR_DIGEST_INSUFFCIENT_KEY);
  // 100 bits is no QOP key size, so the size is refused although 20 bytes would be enough to cover
  // it.
  EXPECT_EQ(ctx->setKeyInDigestCtx(logger, shaQop(QJGSS_ALG_NAME_SHA256, 100), key20, uKeyLen).Minor,
            ALG_ERR_DIGEST_INVALID_KEY_LENGTH);
  // 15 bytes are too few for 128 bits as well, yet the code for the minimum key length is the one
  // reported.
  EXPECT_EQ(ctx->setKeyInDigestCtx(logger, shaQop(QJGSS_ALG_NAME_SHA256, 128), Bytes(15, 1), uKeyLen)
                .Minor,
            ALG_ERR_DIGEST_INSUFFCIENT_MIN_KEY);
  EXPECT_EQ(ctx->keyLen, 0u) << "refused keys leave the context unkeyed";
  ASSERT_EQ(ctx->setKeyInDigestCtx(logger, shaQop(QJGSS_ALG_NAME_SHA256, 128), key20, uKeyLen).Major,
            ALG_SUCCESS);
  EXPECT_EQ(uKeyLen, 16u);
  EXPECT_EQ(hex(ctx->key), "0102030405060708090a0b0c0d0e0f10");

  // The HMAC is that of the first 16 bytes, for every digest (checked against an independent
  // one-shot HMAC).
  const Bytes msg = {'d', 'a', 't', 'a'};
  for (const auto& [uDigest, pcName] : {std::pair{QJGSS_ALG_NAME_SHA1, "SHA1"},
                                        std::pair{QJGSS_ALG_NAME_SHA256, "SHA256"},
                                        std::pair{QJGSS_ALG_NAME_SHA512, "SHA512"}}) {
    auto each = digestCtx(uDigest);
    ASSERT_EQ(each->setKeyInDigestCtx(logger, shaQop(uDigest, 128), key20, uKeyLen).Major, ALG_SUCCESS);
    ASSERT_EQ(each->generateHMAC(logger, msg, out).Major, ALG_SUCCESS);
    std::uint8_t abyRef[EVP_MAX_MD_SIZE];
    std::size_t uRefLen = 0;
    // The reference call is given 16 as the key length, so it reads only the part of key20 that
    // the context is expected to keep.
    ASSERT_NE(EVP_Q_mac(nullptr, "HMAC", nullptr, pcName, nullptr, key20.data(), 16, msg.data(),
                        msg.size(), abyRef, sizeof abyRef, &uRefLen),
              nullptr);
    EXPECT_EQ(hex(out), hex(ByteView(abyRef, uRefLen))) << pcName;
  }
  ASSERT_EQ(ctx->generateHMAC(logger, msg, out).Major, ALG_SUCCESS);
  EXPECT_EQ(ctx->verifyHMAC(logger, msg, out).Major, ALG_SUCCESS);
  // A view into out, so out must stay unchanged while shortMac is in use.
  const ByteView shortMac = ByteView(out).first(out.size() - 1);
  EXPECT_EQ(ctx->verifyHMAC(logger, msg, shortMac).Minor, ALG_ERR_SHA_INVALID_DIGEST);
  // Computing again with the same context gives the same HMAC (the key is kept).
  Bytes again;
  ASSERT_EQ(ctx->generateHMAC(logger, msg, again).Major, ALG_SUCCESS);
  EXPECT_EQ(again, out);
}

// The steps share one context and build on each other: first without a key, then keyed, then with
// a bad version, and last with the version restored and the digest changed. Reordering them
// changes which refusal comes first.
TEST_F(ShaTest, RefusalOrderAndValidity) {
  auto ctx = digestCtx(QJGSS_ALG_NAME_SHA1);
  // Without a key and with empty data: generation looks at the data first, verification at the key.
  EXPECT_EQ(ctx->generateHMAC(logger, Bytes(), out).Minor, ALG_ERR_SHA_INVALID_PARAMETER);
  // The one-byte mac is there so that the missing key, not an empty mac, is what gets reported.
  EXPECT_EQ(ctx->verifyHMAC(logger, Bytes(), Bytes{1}).Minor, ALG_ERR_DIGEST_KEY_NOT_INTIALIZED);
  EXPECT_EQ(ctx->generateHMAC(logger, Bytes{1}, out).Minor, ALG_ERR_DIGEST_KEY_NOT_INTIALIZED);
  std::uint32_t uKeyLen = 0;
  ASSERT_EQ(ctx->setKeyInDigestCtx(logger, shaQop(QJGSS_ALG_NAME_SHA1), Bytes(16, 7), uKeyLen).Major,
            ALG_SUCCESS);
  EXPECT_EQ(ctx->verifyHMAC(logger, Bytes{1}, Bytes()).Minor, ALG_ERR_SHA_INVALID_PARAMETER);
  EXPECT_EQ(ctx->generateDigest(logger, Bytes(), out).Minor, ALG_ERR_SHA_INVALID_PARAMETER);
  EXPECT_EQ(ctx->verifyDigest(logger, Bytes{1}, Bytes()).Minor, ALG_ERR_SHA_INVALID_PARAMETER);

  test::RecordingLogger debug(true, false);
  ctx->version = 0x12345678;
  QjgssStatus status = ctx->generateHMAC(debug, Bytes{1}, out);
  EXPECT_EQ(status.Major, ALG_FAILURE);
  EXPECT_EQ(status.Minor, ALG_ERR_SHA_CTX_NOT_VALID);
  // The log line must name the calling method as well as the failed validation.
  EXPECT_NE(debug.all().find("generateHMAC: validateAlgSHACtx failed: "), std::string::npos);
  // The version is restored first so that the digest code is the only thing left to refuse.
  // QJGSS_ALG_NAME_DH is a valid algorithm code but not a hash.
  ctx->version = SHA1_VERSION;
  ctx->digest = QJGSS_ALG_NAME_DH;
  EXPECT_EQ(ctx->validateAlgSHACtx(logger).Minor, ALG_ERR_SHA_INVALID_DIGEST);
  EXPECT_EQ(ctx->generateDigest(logger, Bytes{1}, out).Minor, ALG_ERR_SHA_INVALID_DIGEST);
  // Version and digest are not matched with each other.
  ctx->digest = QJGSS_ALG_NAME_SHA512;
  // With SHA1_VERSION still set, the 64-byte result shows that the digest field alone selects the
  // hash.
  EXPECT_EQ(ctx->generateDigest(logger, Bytes{1}, out).Major, ALG_SUCCESS);
  EXPECT_EQ(out.size(), 64u);
}

}  // namespace
}  // namespace kelvgss
