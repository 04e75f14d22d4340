// The digest context of one QOP: plain SHA-1, SHA-256 and SHA-512 digests, and HMACs under the
// key cut for that QOP. The platform contexts are made once and reused for every message.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "kelvgss/Alg.h"

#include <openssl/types.h>

namespace kelvgss {

// Validity sentinels; SHA-256 and SHA-512 contexts share one value.
inline constexpr std::uint32_t SHA1_VERSION = 0xABCDEF90;
inline constexpr std::uint32_t SHA256_VERSION = 0xABCDEF96;
inline constexpr std::uint32_t SHA512_VERSION = 0xABCDEF96;
inline constexpr std::size_t SHA_MAX_DIGEST_SIZE = 64;

// The platform's hash for a digest code (QJGSS_ALG_NAME_SHA1, _SHA256, _SHA512); none for others.
const EVP_MD* hashOfDigest(std::uint32_t uDigest);

// A reusable keyed HMAC over any hash the platform has: keyed once, then computed any number of
// times. The key is wiped when the engine is dropped or keyed again.
class hmacEngine {
 public:
  hmacEngine() = default;
  ~hmacEngine();
  hmacEngine(const hmacEngine&) = delete;
  hmacEngine& operator=(const hmacEngine&) = delete;

  bool setKey(const EVP_MD* pHash, ByteView abyKey);
  bool keyed() const { return m_bKeyed; }
  // Writes the full-length HMAC of the parts to abyOut and its length to uOutLen.
  bool compute(ByteParts aData, std::uint8_t* abyOut, std::size_t uOutCapacity,
               std::size_t& uOutLen);

 private:
  EVP_MAC_CTX* m_pCtx = nullptr;
  bool m_bKeyed = false;
};

class algSHACtx final : public algDigestFn {
 public:
  algSHACtx() = default;
  ~algSHACtx() override;
  algSHACtx(const algSHACtx&) = delete;
  algSHACtx& operator=(const algSHACtx&) = delete;

  using algDigestFn::generateDigest;
  using algDigestFn::generateHMAC;
  using algDigestFn::verifyDigest;
  using algDigestFn::verifyHMAC;
  QjgssStatus generateDigest(QjgssLogger& logger, ByteParts aData,
                             std::vector<std::uint8_t>& abyDigest) override;
  QjgssStatus generateHMAC(QjgssLogger& logger, ByteParts aData,
                           std::vector<std::uint8_t>& abyMac) override;
  QjgssStatus getDigestLength(QjgssLogger& logger, std::uint32_t& uLength) override;
  QjgssStatus getHashType(QjgssLogger& logger, const EVP_MD*& pHash) override;
  QjgssStatus setKeyInDigestCtx(QjgssLogger& logger, const algQOP& qop, ByteView abyKey,
                                std::uint32_t& uKeyLen) override;
  QjgssStatus verifyDigest(QjgssLogger& logger, ByteParts aData, ByteView abyDigest) override;
  QjgssStatus verifyHMAC(QjgssLogger& logger, ByteParts aData, ByteView abyMac) override;

  QjgssStatus validateAlgSHACtx(QjgssLogger& logger);

  std::array<std::uint8_t, SHA_MAX_DIGEST_SIZE> md{};  // the last digest or HMAC computed
  std::size_t mdLen = 0;
  std::uint32_t version = 0;
  std::vector<std::uint8_t> key;  // the HMAC key; wiped when the context goes
  std::uint32_t keyLen = 0;
  std::uint32_t digest = 0;  // QJGSS_ALG_NAME_SHA1, _SHA256 or _SHA512

 private:
  // The validity check that every operation runs first.
  QjgssStatus checkValid(QjgssLogger& logger, std::string_view sOperation);
  QjgssStatus hashInto(QjgssLogger& logger, std::string_view sOperation, ByteParts aData);
  QjgssStatus hmacInto(QjgssLogger& logger, std::string_view sOperation, ByteParts aData);

  EVP_MD_CTX* m_pDigest = nullptr;
  hmacEngine m_hmac;
};

}  // namespace kelvgss
