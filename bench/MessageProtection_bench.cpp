// Message protection of 64 KiB bodies (wrap, then unwrap) against the bare OpenSSL primitives
// that do the same cryptographic work on the same data, timed side by side in each iteration.
// Counters: wrap_us and raw_us per round trip, and ratio = wrap_us / raw_us.
#include <benchmark/benchmark.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "kelvgss/KvorCrypto.h"
#include "kelvgss/QjgssStatus.h"

namespace {

using namespace kelvgss;
using Clock = std::chrono::steady_clock;

// Reports every kind of logging as off and drops whatever still arrives, so no log output enters
// the timings.
class SilentLogger final : public QjgssLogger {
 public:
  void DebugLog(std::string_view) override {}
  bool HasDebugLog() const override { return false; }
  bool HasTimingLog() const override { return false; }
  bool HasTraceLog() const override { return false; }
  void TimingLog(std::string_view) override {}
  void TraceLog(std::string_view) override {}
};

constexpr std::size_t kBodySize = 64 * 1024;

// A repeatable key of 0x11, 0x22 and so on, cut to the low byte: the fifteenth byte is 0xFF, the
// sixteenth 0x10. Both sides of the comparison get equal keys for equal lengths.
std::vector<std::uint8_t> keyOf(std::size_t uLen) {
  std::vector<std::uint8_t> aby(uLen);
  for (std::size_t i = 0; i < uLen; ++i) aby[i] = static_cast<std::uint8_t>(0x11 * (i + 1));
  return aby;
}

// Builds a context ready for kvorWrap and kvorUnwrap with a single QOP. The same key bytes go to
// the cipher and the digest, as in RawPrimitives.
confInteg keyedContext(std::uint32_t uMode, std::uint32_t uBits, std::uint32_t uDigest) {
  SilentLogger logger;
  algQOPEx qop;
  qop.legacyQOP.cipher = QJGSS_ALG_NAME_AES;
  qop.legacyQOP.digest = uDigest;
  qop.legacyQOP.keySize = uBits;
  qop.legacyQOP.mode = uMode;
  qop.legacyQOP.padding = QJGSS_PADDING_PKCS5Padding;
  const std::vector<std::uint8_t> abyKey = keyOf(uBits / 8);
  std::uint32_t uKeyLen = 0;
  // The order matters: || stops at the first failure, so the cipher and digest contexts are used
  // only once newCipher and newDigest have both succeeded.
  if (newCipher(&qop.legacyQOP).Major != ALG_SUCCESS || newDigest(&qop.legacyQOP).Major != ALG_SUCCESS ||
      qop.legacyQOP.cipherCtx->aesInitializeCipher(logger, qop.legacyQOP, abyKey).Major != ALG_SUCCESS ||
      qop.legacyQOP.digestCtx->setKeyInDigestCtx(logger, qop.legacyQOP, abyKey, uKeyLen).Major != ALG_SUCCESS) {
    throw std::runtime_error("cannot key the QOP");
  }
  confInteg ci;
  ci.algQopEx.push_back(std::move(qop));
  ci.protReady = ci.replay = ci.sequence = true;
  // One context both wraps and unwraps, so its own and its peer's sequence numbers start out
  // equal.
  ci.mySeqNum = ci.peerSeqNum = 1;
  return ci;
}

// The bare primitives: AES in the mode over body + 16 bytes (the header copy), with an HMAC of
// the ciphertext where the wrap token carries one; then the reverse, checking tag and HMAC.
struct RawPrimitives {
  const EVP_CIPHER* pCipher;
  const EVP_MD* pHash;  // none: the GCM tag alone authenticates
  bool bGcm;
  std::vector<std::uint8_t> abyKey;
  EVP_CIPHER_CTX* pEnc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* pDec = EVP_CIPHER_CTX_new();
  // 64 bytes hold the longest digest OpenSSL produces; SHA-256 fills 32 of them and SHA-1 20.
  std::vector<std::uint8_t> abyCipher, abyPlain, abyMac = std::vector<std::uint8_t>(64);

  RawPrimitives(const EVP_CIPHER* c, const EVP_MD* h, bool g, std::size_t uKey)
      : pCipher(c), pHash(h), bGcm(g), abyKey(keyOf(uKey)) {
    // Binds the cipher once; roundTrip later passes a null cipher to keep it and supplies only key
    // and IV.
    EVP_EncryptInit_ex(pEnc, pCipher, nullptr, nullptr, nullptr);
    EVP_DecryptInit_ex(pDec, pCipher, nullptr, nullptr, nullptr);
    if (bGcm) {
      // GCM expects a 12-byte IV by default, so the length must be set before roundTrip supplies
      // its 16-byte one.
      EVP_CIPHER_CTX_ctrl(pEnc, EVP_CTRL_GCM_SET_IVLEN, 16, nullptr);
      EVP_CIPHER_CTX_ctrl(pDec, EVP_CTRL_GCM_SET_IVLEN, 16, nullptr);
    }
  }
  ~RawPrimitives() {
    EVP_CIPHER_CTX_free(pEnc);
    EVP_CIPHER_CTX_free(pDec);
  }

  void roundTrip(const std::vector<std::uint8_t>& abyBody, const std::uint8_t* abyIV) {
    const std::size_t uIn = abyBody.size() + 16;
    // The spare 32 bytes leave room for padding and for the extra block a decrypt update may need.
    // A 65536-byte body gives 65552 bytes of input, which CBC pads by a full block to 65568; the
    // buffers hold 65584.
    abyCipher.resize(uIn + 32);
    abyPlain.resize(uIn + 32);
    int nOut = 0, nFinal = 0;
    // Key and IV are set anew each time, so the key setup counts towards the raw time.
    EVP_EncryptInit_ex(pEnc, nullptr, nullptr, abyKey.data(), abyIV);
    EVP_EncryptUpdate(pEnc, abyCipher.data(), &nOut, abyBody.data(), static_cast<int>(abyBody.size()));
    int nMore = 0;
    // Brings the input to body plus 16 bytes. The IV's bytes are used because their content does
    // not change the amount of work.
    EVP_EncryptUpdate(pEnc, abyCipher.data() + nOut, &nMore, abyIV, 16);
    EVP_EncryptFinal_ex(pEnc, abyCipher.data() + nOut + nMore, &nFinal);
    const int nCipher = nOut + nMore + nFinal;
    std::uint8_t abyTag[16];
    // The tag exists only after the final encrypt call.
    if (bGcm) EVP_CIPHER_CTX_ctrl(pEnc, EVP_CTRL_GCM_GET_TAG, 16, abyTag);
    unsigned int uMac = 0;
    // The HMAC is computed twice over the ciphertext, once for the sending side and once for the
    // receiving side's check.
    if (pHash != nullptr) {
      HMAC(pHash, abyKey.data(), static_cast<int>(abyKey.size()), abyCipher.data(), nCipher, abyMac.data(), &uMac);
      std::uint8_t abyCheck[64];
      unsigned int uCheck = 0;
      HMAC(pHash, abyKey.data(), static_cast<int>(abyKey.size()), abyCipher.data(), nCipher, abyCheck, &uCheck);
      if (CRYPTO_memcmp(abyCheck, abyMac.data(), uMac) != 0) throw std::runtime_error("HMAC mismatch");
    }
    EVP_DecryptInit_ex(pDec, nullptr, nullptr, abyKey.data(), abyIV);
    EVP_DecryptUpdate(pDec, abyPlain.data(), &nOut, abyCipher.data(), nCipher);
    // Must come before the final decrypt call, which compares the tag. For CBC that call checks
    // the padding instead.
    if (bGcm) EVP_CIPHER_CTX_ctrl(pDec, EVP_CTRL_GCM_SET_TAG, 16, abyTag);
    if (EVP_DecryptFinal_ex(pDec, abyPlain.data() + nOut, &nFinal) != 1) throw std::runtime_error("decrypt failed");
    benchmark::DoNotOptimize(abyPlain.data());
  }
};

// Times both sides on the same body. pCipher must match uMode and uBits, because the raw key is
// cut to uBits / 8 bytes: 16 for 128 bits, 32 for 256.
void runComparison(benchmark::State& state, std::uint32_t uMode, std::uint32_t uBits, std::uint32_t uDigest,
                   const EVP_CIPHER* pCipher, const EVP_MD* pHash, bool bGcm) {
  SilentLogger logger;
  confInteg ci = keyedContext(uMode, uBits, uDigest);
  RawPrimitives raw(pCipher, pHash, bGcm, uBits / 8);
  std::vector<std::uint8_t> abyBody(kBodySize);
  for (std::size_t i = 0; i < abyBody.size(); ++i) abyBody[i] = static_cast<std::uint8_t>(i * 31);
  std::vector<std::uint8_t> abyToken, abyBack;
  std::uint8_t abyIV[16] = {3, 7, 4, 0};
  Clock::duration dWrap{}, dRaw{};
  for (auto _ : state) {
    // The clock reading between the two halves ends one and starts the other. The framework's own
    // time covers both together, so only the counters tell them apart.
    const auto t0 = Clock::now();
    int nConf = 0;
    std::uint32_t uQop = 0;
    // Unwrap runs only if wrap succeeded, and takes the token wrap has just made.
    if (kvorWrap(logger, ci, ENHANCEDQOP | UNIQUEIVKEYEDMIC | ASN1WRAPTOKEN, 1, 0, abyBody, nConf, abyToken).Major != 0 ||
        kvorUnwrap(logger, ci, ENHANCEDQOP | UNIQUEIVKEYEDMIC | ASN1WRAPTOKEN, abyToken, nConf, uQop, abyBack).Major != 0) {
      state.SkipWithError("wrap or unwrap failed");
      break;
    }
    const auto t1 = Clock::now();
    raw.roundTrip(abyBody, abyIV);
    const auto t2 = Clock::now();
    dWrap += t1 - t0;
    dRaw += t2 - t1;
  }
  const double dIterations = static_cast<double>(state.iterations());
  // Guards the divisions when no iteration was completed. As an example, 60 us wrapped against 40
  // us raw gives a ratio of 1.5.
  if (dIterations > 0) {
    const double dWrapUs = std::chrono::duration<double, std::micro>(dWrap).count() / dIterations;
    const double dRawUs = std::chrono::duration<double, std::micro>(dRaw).count() / dIterations;
    state.counters["wrap_us"] = dWrapUs;
    state.counters["raw_us"] = dRawUs;
    state.counters["ratio"] = dRawUs > 0 ? dWrapUs / dRawUs : 0;
  }
  // Counts the body once per iteration, although the framework's time holds both round trips, so
  // this rate is lower than that of either side alone.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kBodySize));
}

void BM_MessageProtection_AEADGCM256(benchmark::State& state) {
  // No raw HMAC here, since the GCM tag authenticates; keyedContext still needs a digest to set
  // up.
  runComparison(state, QJGSS_MODE_AEADGCM, 256, QJGSS_ALG_NAME_SHA256, EVP_aes_256_gcm(), nullptr, true);
}
void BM_MessageProtection_GCM128_HMACSHA256(benchmark::State& state) {
  // Here the raw side carries both a GCM tag and an HMAC of the ciphertext.
  runComparison(state, QJGSS_MODE_GCM, 128, QJGSS_ALG_NAME_SHA256, EVP_aes_128_gcm(), EVP_sha256(), true);
}
void BM_MessageProtection_CBC128_HMACSHA1(benchmark::State& state) {
  // CBC has no tag, so the HMAC alone authenticates, and the raw side skips the IV length and tag
  // calls.
  runComparison(state, QJGSS_MODE_CBC, 128, QJGSS_ALG_NAME_SHA1, EVP_aes_128_cbc(), EVP_sha1(), false);
}

BENCHMARK(BM_MessageProtection_AEADGCM256);
BENCHMARK(BM_MessageProtection_GCM128_HMACSHA256);
BENCHMARK(BM_MessageProtection_CBC128_HMACSHA1);

}  // namespace
