/*
 * Computes and checks plain digests and HMACs through OpenSSL. The public operations of algSHACtx
 * first validate the context, then let hashInto or hmacInto write the result to the shared buffer
 * md and its length to mdLen, and finally copy that result out or compare it with the caller's.
 * HMAC calls need a prior setKeyInDigestCtx, which keys the embedded hmacEngine; digests need no
 * key. Because md, mdLen and the OpenSSL contexts are reused from call to call, one context must
 * not serve two threads at once.
 */
#include "kelvgss/AlgSHA.h"

#include <string>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

namespace kelvgss {

namespace {

using platform::Error;

// Holds the fetched algorithms so that the provider lookup is not repeated per message. A fetch
// that fails leaves a null pointer, which the users of the table must handle; the free functions
// accept null.
struct hashTable {
  EVP_MD* pSha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  EVP_MD* pSha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_MD* pSha512 = EVP_MD_fetch(nullptr, "SHA512", nullptr);
  EVP_MAC* pHmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  ~hashTable() {
    EVP_MD_free(pSha1);
    EVP_MD_free(pSha256);
    EVP_MD_free(pSha512);
    EVP_MAC_free(pHmac);
  }
};

const hashTable& hashes() {
  // Built on first use, with initialization that C++ makes thread-safe, and kept until program
  // exit. Pointers taken from the table are borrowed and must not be freed by callers.
  static const hashTable table;
  return table;
}

}  // namespace

const EVP_MD* hashOfDigest(std::uint32_t uDigest) {
  switch (uDigest) {
    case QJGSS_ALG_NAME_SHA1: return hashes().pSha1;
    case QJGSS_ALG_NAME_SHA256: return hashes().pSha256;
    case QJGSS_ALG_NAME_SHA512: return hashes().pSha512;
    // Null means an unknown digest number, but a known one whose fetch failed gives null as well.
    default: return nullptr;
  }
}

// --- hmacEngine ---

hmacEngine::~hmacEngine() { EVP_MAC_CTX_free(m_pCtx); }

bool hmacEngine::setKey(const EVP_MD* pHash, ByteView abyKey) {
  // Cleared first, so a failed rekeying leaves the engine unusable instead of silently working on
  // with the previous key.
  m_bKeyed = false;
  if (pHash == nullptr || hashes().pHmac == nullptr) return false;
  if (m_pCtx == nullptr) m_pCtx = EVP_MAC_CTX_new(hashes().pHmac);
  if (m_pCtx == nullptr) return false;
  // The MAC takes its hash by name. Length 0 makes OpenSSL measure the string itself, and the
  // const_cast only satisfies the parameter type, as the name is just read.
  OSSL_PARAM aParams[2] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST,
                                       const_cast<char*>(EVP_MD_get0_name(pHash)), 0),
      OSSL_PARAM_construct_end()};
  // A null key would mean "keep the previous key"; an empty key is a key too.
  static const std::uint8_t kEmptyKey = 0;
  // An empty view may carry a null pointer, so it is replaced by a valid address with length 0.
  const std::uint8_t* pKey = abyKey.empty() ? &kEmptyKey : abyKey.data();
  m_bKeyed = EVP_MAC_init(m_pCtx, pKey, abyKey.size(), aParams) == 1;
  return m_bKeyed;
}

bool hmacEngine::compute(ByteParts aData, std::uint8_t* abyOut, std::size_t uOutCapacity,
                         std::size_t& uOutLen) {
  uOutLen = 0;
  // Initializing with a null key restarts the MAC under the key already set, so one setKey serves
  // many messages and nothing carries over from an earlier one.
  if (!m_bKeyed || EVP_MAC_init(m_pCtx, nullptr, 0, nullptr) != 1) return false;
  for (ByteView aby : aData) {
    // The parts are hashed as one stream: "ab" and "c" give the same MAC as "abc". Boundaries
    // between parts are therefore not authenticated. Empty parts are skipped because their pointer
    // may be null.
    if (!aby.empty() && EVP_MAC_update(m_pCtx, aby.data(), aby.size()) != 1) return false;
  }
  return EVP_MAC_final(m_pCtx, abyOut, &uOutLen, uOutCapacity) == 1;
}

// --- algSHACtx ---

algSHACtx::~algSHACtx() {
  EVP_MD_CTX_free(m_pDigest);
  // Wipes the key copy before its storage is released; unlike a plain memset, OPENSSL_cleanse is
  // not optimized away.
  OPENSSL_cleanse(key.data(), key.size());
}

QjgssStatus algSHACtx::validateAlgSHACtx(QjgssLogger& logger) {
  // Version and digest are checked independently: either sentinel is accepted with any of the
  // three digests, so SHA512 passes under the SHA1 or the SHA256 version.
  if (version != SHA1_VERSION && version != SHA256_VERSION) {
    return algFailure(logger, ALG_ERR_SHA_CTX_NOT_VALID);
  }
  if (digest != QJGSS_ALG_NAME_SHA1 && digest != QJGSS_ALG_NAME_SHA256 &&
      digest != QJGSS_ALG_NAME_SHA512) {
    return algFailure(logger, ALG_ERR_SHA_INVALID_DIGEST);
  }
  return algSuccess();
}

QjgssStatus algSHACtx::checkValid(QjgssLogger& logger, std::string_view sOperation) {
  QjgssStatus status = validateAlgSHACtx(logger);
  if (status.Major != ALG_SUCCESS) {
    // Adds the name of the calling operation, which the validation itself does not know.
    debugLine(logger, [&] {
      return std::string(sOperation) + ": validateAlgSHACtx failed: " + status.Err.String();
    });
  }
  return status;
}

QjgssStatus algSHACtx::getHashType(QjgssLogger& logger, const EVP_MD*& pHash) {
  pHash = hashOfDigest(digest);
  if (pHash == nullptr) {
    return algFailure(logger, ALG_ERR_SHA_INVALID_DIGEST,
                      "getHashType: digest " + std::to_string(digest) + " is not supported");
  }
  return algSuccess();
}

QjgssStatus algSHACtx::getDigestLength(QjgssLogger& logger, std::uint32_t& uLength) {
  switch (digest) {
    case QJGSS_ALG_NAME_SHA1: uLength = 20; return algSuccess();
    case QJGSS_ALG_NAME_SHA256: uLength = 32; return algSuccess();
    case QJGSS_ALG_NAME_SHA512: uLength = 64; return algSuccess();
    default:
      uLength = 0;
      return algFailure(logger, ALG_ERR_SHA_INVALID_DIGEST,
                        "getDigestLength: digest " + std::to_string(digest) + " is not supported");
  }
}

// Keys the HMAC with the leading part of abyKey, as long as the QOP's key size says. With keySize
// 256 and a 48-byte key, the first 32 bytes count, so both sides must cut the same way for their
// MACs to agree. A call refused by the checks before setKey leaves the earlier key in force.
QjgssStatus algSHACtx::setKeyInDigestCtx(QjgssLogger& logger, const algQOP& qop, ByteView abyKey,
                                         std::uint32_t& uKeyLen) {
  uKeyLen = 0;
  if (QjgssStatus status = checkValid(logger, "setKeyInDigestCtx"); status.Major != ALG_SUCCESS) {
    return status;
  }
  if (abyKey.size() < 16) {
    return algFailure(logger, ALG_ERR_DIGEST_INSUFFCIENT_MIN_KEY,
                      "setKeyInDigestCtx: the key is shorter than 16 bytes");
  }
  std::uint32_t uLen = 0;
  // keySize is in bits, uLen in bytes.
  switch (qop.keySize) {
    case 128: uLen = 16; break;
    case 192: uLen = 24; break;
    case 256: uLen = 32; break;
    default:
      return algFailure(logger, ALG_ERR_DIGEST_INVALID_KEY_LENGTH,
                        "setKeyInDigestCtx: QOP keySize (" + std::to_string(qop.keySize) +
                            ") not a legal value");
  }
  // The fixed minimum above is not enough for larger sizes: a 20-byte key passes it but fails here
  // when the QOP asks for 192 bits, or 24 bytes. This check also keeps first() within the view.
  if (abyKey.size() < uLen) {
    return algFailure(logger, ALG_ERR_DIGEST_INSUFFCIENT_KEY,
                      "setKeyInDigestCtx: length of key is less than the QOP key length");
  }
  const ByteView abyUsed = abyKey.first(uLen);
  // If this fails, keyLen may still describe an earlier key, but the engine is marked unkeyed, so
  // later HMAC calls fail in compute.
  if (!m_hmac.setKey(hashOfDigest(digest), abyUsed)) {
    return algFailure(logger, ALG_ERR_HMAC_GENERATE_FAILED, "setKeyInDigestCtx: HMAC setup failed",
                      opensslError("HMAC key setup"));
  }
  // The old key is wiped before assign, which could otherwise free its storage or leave a longer
  // key's tail behind.
  OPENSSL_cleanse(key.data(), key.size());
  key.assign(abyUsed.begin(), abyUsed.end());
  // A nonzero keyLen is what generateHMAC and verifyHMAC take as proof that a key was set.
  keyLen = uLen;
  uKeyLen = uLen;
  return algSuccess();
}

QjgssStatus algSHACtx::hashInto(QjgssLogger& logger, std::string_view sOperation, ByteParts aData) {
  const EVP_MD* pHash = nullptr;
  if (QjgssStatus status = getHashType(logger, pHash); status.Major != ALG_SUCCESS) {
    debugLine(logger, [&] { return std::string(sOperation) + ": getHashType failed"; });
    return status;
  }
  // Created on first use and then reused; the init call below resets it for each message.
  if (m_pDigest == nullptr) m_pDigest = EVP_MD_CTX_new();
  unsigned int uLen = 0;
  bool bOk = m_pDigest != nullptr && EVP_DigestInit_ex2(m_pDigest, pHash, nullptr) == 1;
  for (ByteView aby : aData) {
    // bOk short-circuits, so after the first failure no further OpenSSL call touches the context.
    bOk = bOk && (aby.empty() || EVP_DigestUpdate(m_pDigest, aby.data(), aby.size()) == 1);
  }
  // EVP_DigestFinal_ex takes no buffer size, so md must have room for the longest digest, 64 bytes
  // for SHA512.
  bOk = bOk && EVP_DigestFinal_ex(m_pDigest, md.data(), &uLen) == 1;
  if (!bOk) {
    mdLen = 0;
    return algFailure(logger, ALG_ERR_SHA_INVALID_DIGEST,
                      std::string(sOperation) + ": the digest could not be computed",
                      opensslError("digest"));
  }
  mdLen = uLen;
  return algSuccess();
}

QjgssStatus algSHACtx::hmacInto(QjgssLogger& logger, std::string_view sOperation, ByteParts aData) {
  const EVP_MD* pHash = nullptr;
  if (QjgssStatus status = getHashType(logger, pHash); status.Major != ALG_SUCCESS) {
    debugLine(logger, [&] { return std::string(sOperation) + ": getHashType failed"; });
    return status;
  }
  std::uint32_t uLength = 0;
  if (QjgssStatus status = getDigestLength(logger, uLength); status.Major != ALG_SUCCESS) {
    debugLine(logger, [&] { return std::string(sOperation) + ": getDigestLength failed"; });
    return status;
  }
  std::size_t uLen = 0;
  // The engine keeps the hash it was keyed with, while uLength follows the current digest.
  // Comparing them catches a mismatch in size: keyed under SHA256 and then switched to SHA1, the
  // 32-byte result would not match the expected 20 and the call fails.
  if (!m_hmac.compute(aData, md.data(), md.size(), uLen) || uLen != uLength) {
    mdLen = 0;
    return algFailure(logger, ALG_ERR_HMAC_GENERATE_FAILED,
                      std::string(sOperation) + ": the HMAC could not be computed",
                      opensslError("HMAC"));
  }
  mdLen = uLen;
  return algSuccess();
}

QjgssStatus algSHACtx::generateHMAC(QjgssLogger& logger, ByteParts aData,
                                    std::vector<std::uint8_t>& abyMac) {
  // Emptied before any check, so a failed call never leaves an old MAC in the caller's buffer.
  abyMac.clear();
  if (QjgssStatus status = checkValid(logger, "generateHMAC"); status.Major != ALG_SUCCESS) {
    return status;
  }
  // The total length counts: an empty part is fine beside a non-empty one, but a message of zero
  // bytes is refused.
  if (partsLength(aData) == 0) {
    return algFailure(logger, ALG_ERR_SHA_INVALID_PARAMETER, "generateHMAC: data is missing");
  }
  if (keyLen == 0) {
    return algFailure(logger, ALG_ERR_DIGEST_KEY_NOT_INTIALIZED, "generateHMAC: no key is set");
  }
  if (QjgssStatus status = hmacInto(logger, "generateHMAC", aData); status.Major != ALG_SUCCESS) {
    return status;
  }
  // Copies the full result without truncation, such as 32 bytes for SHA256.
  abyMac.assign(md.begin(), md.begin() + static_cast<std::ptrdiff_t>(mdLen));
  return algSuccess();
}

QjgssStatus algSHACtx::verifyHMAC(QjgssLogger& logger, ByteParts aData, ByteView abyMac) {
  if (QjgssStatus status = checkValid(logger, "verifyHMAC"); status.Major != ALG_SUCCESS) {
    return status;
  }
  if (keyLen == 0) {
    return algFailure(logger, ALG_ERR_DIGEST_KEY_NOT_INTIALIZED, "verifyHMAC: no key is set");
  }
  if (partsLength(aData) == 0 || abyMac.empty()) {
    return algFailure(logger, ALG_ERR_SHA_INVALID_PARAMETER, "verifyHMAC: data or mac is missing");
  }
  if (QjgssStatus status = hmacInto(logger, "verifyHMAC", aData); status.Major != ALG_SUCCESS) {
    return status;
  }
  // The size test must come first, since the comparison reads mdLen bytes from abyMac. It also
  // refuses shortened MACs: the first 16 bytes of a correct SHA256 MAC fail. CRYPTO_memcmp takes
  // the same time wherever the bytes differ, so timing does not reveal how much of a guess was
  // right.
  if (abyMac.size() != mdLen || CRYPTO_memcmp(abyMac.data(), md.data(), mdLen) != 0) {
    return algFailure(logger, ALG_ERR_SHA_INVALID_DIGEST, "verifyHMAC: the HMAC does not match");
  }
  return algSuccess();
}

QjgssStatus algSHACtx::generateDigest(QjgssLogger& logger, ByteParts aData,
                                      std::vector<std::uint8_t>& abyDigest) {
  abyDigest.clear();
  if (QjgssStatus status = checkValid(logger, "generateDigest"); status.Major != ALG_SUCCESS) {
    return status;
  }
  if (partsLength(aData) == 0) {
    return algFailure(logger, ALG_ERR_SHA_INVALID_PARAMETER, "generateDigest: data is missing");
  }
  // Works without a key, so the result shows which data was hashed but not who produced it.
  if (QjgssStatus status = hashInto(logger, "generateDigest", aData); status.Major != ALG_SUCCESS) {
    return status;
  }
  abyDigest.assign(md.begin(), md.begin() + static_cast<std::ptrdiff_t>(mdLen));
  return algSuccess();
}

QjgssStatus algSHACtx::verifyDigest(QjgssLogger& logger, ByteParts aData, ByteView abyDigest) {
  if (QjgssStatus status = checkValid(logger, "verifyDigest"); status.Major != ALG_SUCCESS) {
    return status;
  }
  if (partsLength(aData) == 0 || abyDigest.empty()) {
    return algFailure(logger, ALG_ERR_SHA_INVALID_PARAMETER, "verifyDigest: data or digest is missing");
  }
  if (QjgssStatus status = hashInto(logger, "verifyDigest", aData); status.Major != ALG_SUCCESS) {
    return status;
  }
  // Same rule as in verifyHMAC: equal length first, then a comparison in constant time. A mismatch
  // returns the same code as an unsupported digest, so only the message text tells the two apart.
  if (abyDigest.size() != mdLen || CRYPTO_memcmp(abyDigest.data(), md.data(), mdLen) != 0) {
    return algFailure(logger, ALG_ERR_SHA_INVALID_DIGEST, "verifyDigest: the digest does not match");
  }
  return algSuccess();
}

}  // namespace kelvgss
