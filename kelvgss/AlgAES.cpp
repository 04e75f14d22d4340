/*
 * Encrypts and decrypts messages with AES through OpenSSL's EVP interface, in the mode and key
 * size a QOP record asks for. aesInitializeCipher has to succeed first: it keys one context per
 * direction and records the mode. Later calls restart those contexts with the message's IV while
 * the key stays in place. aesEncrypt and aesDecrypt wrap helpers that check the input and then
 * take a GCM path or a path for the other modes, and they empty the outputs when a helper fails.
 * Messages change the contexts, so concurrent calls on one object need outside locking.
 */
#include "kelvgss/AlgAES.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

#include <openssl/evp.h>

namespace kelvgss {

namespace {

using platform::Error;

// The order is that of the columns in kNames below, because get() casts a kind straight to a
// column index. A new kind needs its name at the same position in all three rows.
enum class cipherKind { cbc, ecb, ofb, ctr, gcm };

// The platform's AES constructions, fetched once per process and kept.
class cipherTable {
 public:
  cipherTable() {
    static constexpr const char* kNames[3][5] = {
        {"AES-128-CBC", "AES-128-ECB", "AES-128-OFB", "AES-128-CTR", "AES-128-GCM"},
        {"AES-192-CBC", "AES-192-ECB", "AES-192-OFB", "AES-192-CTR", "AES-192-GCM"},
        {"AES-256-CBC", "AES-256-ECB", "AES-256-OFB", "AES-256-CTR", "AES-256-GCM"},
    };
    for (int i = 0; i < 3; ++i) {
      // A construction that OpenSSL cannot provide leaves a null entry here. Nothing is reported
      // at this point; aesInitializeCipher finds the null when a QOP asks for it and fails the key
      // setup.
      for (int j = 0; j < 5; ++j) m_apCipher[i][j] = EVP_CIPHER_fetch(nullptr, kNames[i][j], nullptr);
    }
  }
  ~cipherTable() {
    for (auto& row : m_apCipher) {
      for (EVP_CIPHER* p : row) EVP_CIPHER_free(p);
    }
  }
  const EVP_CIPHER* get(std::uint32_t uKeyLen, cipherKind kind) const {
    // Takes the key length in bytes, not bits: 16 is row 0, 24 is row 1, and other values fall to
    // the AES-256 row. The caller has already narrowed the length to 16, 24 or 32.
    const int nRow = uKeyLen == 16 ? 0 : uKeyLen == 24 ? 1 : 2;
    return m_apCipher[nRow][static_cast<int>(kind)];
  }

 private:
  EVP_CIPHER* m_apCipher[3][5] = {};
};

// The table is built on the first call, which C++ makes thread-safe for a local static, and is
// freed at process exit.
const cipherTable& ciphers() {
  static const cipherTable table;
  return table;
}

// The construction a mode runs on. Modes the context cannot run still get the raw block cipher,
// so that keying behaves the same for every mode; they are refused when data arrives.
cipherKind kindOfMode(std::uint32_t uMode) {
  switch (uMode) {
    case QJGSS_MODE_CBC: return cipherKind::cbc;
    case QJGSS_MODE_OFB: return cipherKind::ofb;
    case QJGSS_MODE_CTR: return cipherKind::ctr;
    case QJGSS_MODE_GCM:
    case QJGSS_MODE_AEADGCM:
    case QJGSS_MODE_GCM96: return cipherKind::gcm;
    default: return cipherKind::ecb;
  }
}

bool isGcmFamily(std::uint32_t uMode) {
  return uMode == QJGSS_MODE_GCM || uMode == QJGSS_MODE_AEADGCM || uMode == QJGSS_MODE_GCM96;
}

// OFB is a stream mode and could do without padding, but here it is padded like CBC and ECB.
// Encryption, the pad removal in decryptModes and the lengths of aesReturnLength all have to agree
// on this set.
bool isPaddedMode(std::uint32_t uMode) {
  return uMode == QJGSS_MODE_CBC || uMode == QJGSS_MODE_ECB || uMode == QJGSS_MODE_OFB;
}

// Feeds bytes through EVP_CipherUpdate, whose lengths are ints.
bool cipherUpdate(EVP_CIPHER_CTX* pCtx, std::uint8_t* pOut, std::size_t& uOutPos, ByteView aby) {
  while (!aby.empty()) {
    // Half of INT_MAX keeps the chunk within an int and leaves room for an output that is longer
    // than the chunk by bytes held back from an earlier call.
    const std::size_t uChunk = std::min<std::size_t>(aby.size(), INT_MAX / 2);
    int nOut = 0;
    if (EVP_CipherUpdate(pCtx, pOut + uOutPos, &nOut, aby.data(), static_cast<int>(uChunk)) != 1) {
      return false;
    }
    // The position moves by what was written, not by what was read, since block modes hold back an
    // incomplete block. In CBC, parts of 5 and 20 bytes write 0 and then 16 bytes; 9 wait for the
    // next call, which may be the padding.
    uOutPos += static_cast<std::size_t>(nOut);
    aby = aby.subspan(uChunk);
  }
  return true;
}

}  // namespace

algAESCtx::~algAESCtx() { release(); }

// OpenSSL accepts null in the free call, so this also works on a context that was never keyed.
// Clearing the pointers keeps a second release from freeing them again.
void algAESCtx::release() {
  EVP_CIPHER_CTX_free(m_pEncrypt);
  EVP_CIPHER_CTX_free(m_pDecrypt);
  m_pEncrypt = m_pDecrypt = nullptr;
}

// Keys both directions for the QOP's key size and mode. Checks come first, then the new contexts
// are built aside and swapped in at the end, so a failure at any step leaves an earlier key and
// mode in use.
QjgssStatus algAESCtx::aesInitializeCipher(QjgssLogger& logger, const algQOP& qop,
                                           ByteView abyKey) {
  QjgssTraceScope trace(logger, "algAESCtxAesInitializeCipher");
  if (version != AES_VERSION) {
    return algFailure(logger, ALG_ERR_AES_CTX_NOT_VALID,
                      "aesInitializeCipher: algAESCtx " + std::to_string(version) +
                          " version does not match expected " + std::to_string(AES_VERSION) + ".");
  }
  if (qop.cipher != QJGSS_ALG_NAME_AES) {
    return algFailure(logger, ALG_ERR_AES_INVALID_QOP,
                      "aesInitializeCipher: QOP cipher is not AES: " + std::to_string(qop.cipher));
  }
  std::uint32_t uKeyLen = 0;
  switch (qop.keySize) {
    case 128: uKeyLen = 16; break;
    case 192: uKeyLen = 24; break;
    case 256: uKeyLen = 32; break;
    default:
      return algFailure(logger, ALG_ERR_AES_INVALID_KEY_LENGTH,
                        "aesInitializeCipher: QOP keySize (" + std::to_string(qop.keySize) +
                            ") not a legal value");
  }
  // A longer key is accepted and only its first uKeyLen bytes are used: with a keySize of 128, a
  // 32-byte key contributes its first 16 bytes.
  if (abyKey.size() < uKeyLen) {
    return algFailure(logger, ALG_ERR_AES_INSUFFCIENT_KEY,
                      "aesInitializeCipher: length of key is less than context keylength");
  }
  const EVP_CIPHER* pCipher = ciphers().get(uKeyLen, kindOfMode(qop.mode));
  EVP_CIPHER_CTX* pEncrypt = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* pDecrypt = EVP_CIPHER_CTX_new();
  // Cipher and key are set without an IV, which arrives with each message. OpenSSL's own padding
  // is switched off because encryptModes adds the pad bytes and decryptModes checks and removes
  // them; leaving it on would pad CBC and ECB twice.
  const bool bKeyed =
      pCipher != nullptr && pEncrypt != nullptr && pDecrypt != nullptr &&
      EVP_EncryptInit_ex2(pEncrypt, pCipher, abyKey.data(), nullptr, nullptr) == 1 &&
      EVP_DecryptInit_ex2(pDecrypt, pCipher, abyKey.data(), nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_set_padding(pEncrypt, 0) == 1 && EVP_CIPHER_CTX_set_padding(pDecrypt, 0) == 1;
  if (!bKeyed) {
    const Error err = opensslError("AES key setup");
    EVP_CIPHER_CTX_free(pEncrypt);
    EVP_CIPHER_CTX_free(pDecrypt);
    return algFailure(logger, ALG_ERR_AES_ERROR_ENCRYPT_KEY,
                      "aesInitializeCipher: error when generating encryption and decryption keys",
                      err);
  }
  // The old contexts go only now that the new pair is complete.
  release();
  m_pEncrypt = pEncrypt;
  m_pDecrypt = pDecrypt;
  // A fresh GCM context expects the platform's default nonce length until it is told another.
  m_uEncryptIVLen = m_uDecryptIVLen = 12;
  keylen = uKeyLen;
  // The mode is kept next to the contexts because later calls branch on it alone and never see the
  // QOP again.
  qopMode = qop.mode;
  return algSuccess(0);
}

// Starts a GCM message on an already keyed context. pCtx and nEncrypt must name the same
// direction, since nEncrypt also picks which remembered nonce length is compared and updated.
// Callers have refused an empty IV and an unkeyed context before this point.
QjgssStatus algAESCtx::startGcm(QjgssLogger& logger, EVP_CIPHER_CTX* pCtx, ByteView abyIV,
                                int nEncrypt, std::string_view sOperation) {
  if (qopMode == QJGSS_MODE_GCM96 && abyIV.size() != 12) {
    return algFailure(logger, ALG_ERR_AES_INVALID_PARAMETER,
                      std::string(sOperation) + ": GCM96 needs a 12-byte IV, not " +
                          std::to_string(abyIV.size()));
  }
  // The context keeps the nonce length it was last set to; only a change is passed on.
  std::size_t& uCurrent = nEncrypt != 0 ? m_uEncryptIVLen : m_uDecryptIVLen;
  // OpenSSL takes the nonce length as an int, so a longer IV is refused before the cast below
  // could change its value.
  bool bOk = abyIV.size() <= INT_MAX;
  if (bOk && uCurrent != abyIV.size()) {
    bOk = EVP_CIPHER_CTX_ctrl(pCtx, EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(abyIV.size()),
                              nullptr) == 1;
    // Remembered only after OpenSSL took the length; after a failure the next message tries to set
    // it again.
    if (bOk) uCurrent = abyIV.size();
  }
  // Null cipher and key arguments keep what aesInitializeCipher set; only the nonce is new, and it
  // restarts the counter and the tag computation.
  bOk = bOk && EVP_CipherInit_ex2(pCtx, nullptr, nullptr, abyIV.data(), nEncrypt, nullptr) == 1;
  if (!bOk) {
    const Error err = opensslError("GCM nonce of " + std::to_string(abyIV.size()) + " bytes");
    return algFailure(logger, ALG_ERR_AES_INVALID_PARAMETER,
                      std::string(sOperation) + ": Could not create GCM context, returned error " +
                          err.Text(),
                      err);
  }
  return algSuccess(0);
}

// Empties both outputs before the work, so a mode without a tag returns an empty one, and again
// after a failure, so a caller never receives a partly written ciphertext.
QjgssStatus algAESCtx::aesEncrypt(QjgssLogger& logger, ByteParts aPlaintext, ByteView abyIV,
                                  std::vector<std::uint8_t>& abyCiphertext,
                                  std::vector<std::uint8_t>& abyAuthTag) {
  QjgssTraceScope trace(logger, "algAESCtxAesEncrypt");
  abyCiphertext.clear();
  abyAuthTag.clear();
  QjgssStatus status = encryptModes(logger, aPlaintext, abyIV, abyCiphertext, abyAuthTag);
  if (status.Major != ALG_SUCCESS) {
    abyCiphertext.clear();
    abyAuthTag.clear();
  }
  return status;
}

// The order of the checks decides which error is reported: an empty plaintext is named before a
// missing IV, and a missing IV before an unsupported mode. Past them, GCM modes return from their
// own branch and the rest fall through to the block and stream modes.
QjgssStatus algAESCtx::encryptModes(QjgssLogger& logger, ByteParts aPlaintext, ByteView abyIV,
                                    std::vector<std::uint8_t>& abyCiphertext,
                                    std::vector<std::uint8_t>& abyAuthTag) {
  const std::size_t uLength = partsLength(aPlaintext);
  if (uLength == 0) {
    return algFailure(logger, ALG_ERR_AES_INVALID_PARAMETER, "aesEncrypt: Input is missing");
  }
  if (qopMode != QJGSS_MODE_ECB && abyIV.empty()) {
    return algFailure(logger, ALG_ERR_AES_INVALID_PARAMETER, "aesEncrypt: IV is missing");
  }
  if (qopMode == QJGSS_MODE_CFB) {
    return algFailure(logger, ALG_ERR_AES_ERROR_INVALID_MODE, "CFB legacy mode is no longer supported");
  }
  // Both bounds are exclusive: the two constants themselves are not modes.
  if (qopMode <= MODE_MINIMUM_VALUE || qopMode >= MODE_MAXIMUM_VALUE) {
    return algFailure(logger, ALG_ERR_AES_ERROR_INVALID_MODE,
                      "aesEncrypt: QOP mode value (" + std::to_string(qopMode) + ") is out of bounds");
  }
  if (qopMode == QJGSS_MODE_CCM) {
    return algFailure(logger, ALG_ERR_AES_ERROR_INVALID_MODE, "Not currently supported");
  }
  // No keying has succeeded on this object yet, and the EVP calls below need a real context.
  if (m_pEncrypt == nullptr) {
    return algFailure(logger, ALG_ERR_AES_CTX_NOT_VALID, "aesEncrypt: the AES context has no key");
  }
  if (isGcmFamily(qopMode)) {
    if (QjgssStatus status = startGcm(logger, m_pEncrypt, abyIV, 1, "aesEncrypt");
        status.Major != ALG_SUCCESS) {
      return status;
    }
    // GCM output is as long as its input; the tag is returned separately and not appended,
    // although aesDecrypt expects it behind the ciphertext.
    abyCiphertext.resize(uLength);
    std::size_t uPos = 0;
    bool bOk = true;
    for (ByteView aby : aPlaintext) bOk = bOk && cipherUpdate(m_pEncrypt, abyCiphertext.data(), uPos, aby);
    int nFinal = 0;
    // The final step adds no bytes in GCM but completes the tag, so it has to come before the tag
    // is read.
    bOk = bOk && EVP_EncryptFinal_ex(m_pEncrypt, abyCiphertext.data() + uPos, &nFinal) == 1;
    auth_tag.resize(AES_GCM_TAG_SIZE);
    bOk = bOk && EVP_CIPHER_CTX_ctrl(m_pEncrypt, EVP_CTRL_AEAD_GET_TAG,
                                     static_cast<int>(AES_GCM_TAG_SIZE), auth_tag.data()) == 1;
    if (!bOk || uPos + static_cast<std::size_t>(nFinal) != uLength) {
      const Error err = opensslError("GCM encryption");
      return algFailure(logger, ALG_ERR_AES_INVALID_PARAMETER, "aesEncrypt: GCM encryption failed", err);
    }
    // The caller's tag is filled only once encryption, tag and length have all checked out.
    abyAuthTag.assign(auth_tag.begin(), auth_tag.end());
    return algSuccess(0);
  }
  if (qopMode != QJGSS_MODE_ECB && abyIV.size() != AES_BLOCK_SIZE) {
    return algFailure(logger, ALG_ERR_AES_INVALID_PARAMETER,
                      "aesEncrypt: the IV must be 16 bytes, not " + std::to_string(abyIV.size()));
  }
  // The padded modes get their PKCS #5 padding here, fed in after the data rather than copied.
  std::uint8_t abyPad[AES_BLOCK_SIZE];
  std::size_t uPad = 0;
  if (isPaddedMode(qopMode)) {
    // 20 bytes give 16 - 4 = 12 pad bytes of value 12, and 32 bytes give a full block of 16, so
    // the receiver can always read the pad length from the last byte. In CTR mode uPad stays 0 and
    // the pad update below does nothing.
    uPad = AES_BLOCK_SIZE - uLength % AES_BLOCK_SIZE;
    std::memset(abyPad, static_cast<int>(uPad), uPad);
  }
  const std::uint8_t* pIV = qopMode == QJGSS_MODE_ECB ? nullptr : abyIV.data();
  abyCiphertext.resize(uLength + uPad);
  std::size_t uPos = 0;
  // Starts a new message under the existing key. Passing the IV again resets the chaining or
  // counter state that the previous message left behind.
  bool bOk = EVP_EncryptInit_ex2(m_pEncrypt, nullptr, nullptr, pIV, nullptr) == 1;
  for (ByteView aby : aPlaintext) bOk = bOk && cipherUpdate(m_pEncrypt, abyCiphertext.data(), uPos, aby);
  bOk = bOk && cipherUpdate(m_pEncrypt, abyCiphertext.data(), uPos, ByteView(abyPad, uPad));
  int nFinal = 0;
  bOk = bOk && EVP_EncryptFinal_ex(m_pEncrypt, abyCiphertext.data() + uPos, &nFinal) == 1;
  // With the pad fed in by hand, the data ends on a block boundary in CBC and ECB, so the final
  // step has nothing left to write and the total must match exactly.
  if (!bOk || uPos + static_cast<std::size_t>(nFinal) != abyCiphertext.size()) {
    const Error err = opensslError("AES encryption");
    return algFailure(logger, ALG_ERR_AES_INVALID_DATA_LENGTH, "aesEncrypt: encryption failed", err);
  }
  return algSuccess(0);
}

// The clearing after a failure matters most in GCM, where the plaintext is already written when
// the tag turns out wrong: it keeps unauthenticated bytes from the caller.
QjgssStatus algAESCtx::aesDecrypt(QjgssLogger& logger, ByteView abyCiphertext, ByteView abyIV,
                                  std::vector<std::uint8_t>& abyPlaintext) {
  QjgssTraceScope trace(logger, "algAESCtxAesDecrypt");
  abyPlaintext.clear();
  QjgssStatus status = decryptModes(logger, abyCiphertext, abyIV, abyPlaintext);
  if (status.Major != ALG_SUCCESS) abyPlaintext.clear();
  return status;
}

QjgssStatus algAESCtx::decryptModes(QjgssLogger& logger, ByteView abyCiphertext, ByteView abyIV,
                                    std::vector<std::uint8_t>& abyPlaintext) {
  if (abyCiphertext.empty()) {
    return algFailure(logger, ALG_ERR_AES_INVALID_PARAMETER, "aesDecrypt: Encrypted input is missing");
  }
  if (qopMode != QJGSS_MODE_ECB && abyIV.empty()) {
    return algFailure(logger, ALG_ERR_AES_INVALID_PARAMETER, "aesDecrypt: IV is missing");
  }
  if (qopMode == QJGSS_MODE_CFB) {
    return algFailure(logger, 0, "CFB legacy mode is no longer supported");
  }
  if (qopMode <= MODE_MINIMUM_VALUE || qopMode >= MODE_MAXIMUM_VALUE) {
    return algFailure(logger, ALG_ERR_AES_ERROR_INVALID_MODE,
                      "aesDecrypt: QOP mode value (" + std::to_string(qopMode) + ") is out of bounds");
  }
  // Only these two modes need whole blocks to decrypt; OFB and CTR take any length.
  if ((qopMode == QJGSS_MODE_ECB || qopMode == QJGSS_MODE_CBC) &&
      abyCiphertext.size() % AES_BLOCK_SIZE != 0) {
    return algFailure(logger, ALG_ERR_AES_INVALID_DATA_LENGTH,
                      "aesDecrypt: input of " + std::to_string(abyCiphertext.size()) +
                          " bytes is not a multiple of the block size");
  }
  if (qopMode == QJGSS_MODE_CCM) {
    return algFailure(logger, ALG_ERR_AES_ERROR_INVALID_MODE, "Not currently supported");
  }
  if (m_pDecrypt == nullptr) {
    return algFailure(logger, ALG_ERR_AES_CTX_NOT_VALID, "aesDecrypt: the AES context has no key");
  }
  if (isGcmFamily(qopMode)) {
    if (QjgssStatus status = startGcm(logger, m_pDecrypt, abyIV, 0, "aesDecrypt");
        status.Major != ALG_SUCCESS) {
      return status;
    }
    // An input too short to hold a tag gets the same error as a wrong tag. Exactly 16 bytes is
    // allowed and stands for an empty plaintext with its tag.
    if (abyCiphertext.size() < AES_GCM_TAG_SIZE) {
      const Error err = Error::New("cipher: message authentication failed");
      return algFailure(logger, ALG_ERR_SHA_INVALID_DIGEST,
                        "aesDecrypt: Could not decrypt encrypted bytes, returned error " + err.Text(), err);
    }
    // The tag is the last 16 bytes: an input of 36 bytes is 20 bytes of ciphertext and a tag.
    const std::size_t uLength = abyCiphertext.size() - AES_GCM_TAG_SIZE;
    // The platform takes the expected tag as writable memory but only reads it.
    std::uint8_t abyTag[AES_GCM_TAG_SIZE];
    std::memcpy(abyTag, abyCiphertext.data() + uLength, AES_GCM_TAG_SIZE);
    abyPlaintext.resize(uLength);
    std::uint8_t uNoOutput = 0;  // where the platform may point for an empty plaintext
    std::uint8_t* pOut = uLength == 0 ? &uNoOutput : abyPlaintext.data();
    std::size_t uPos = 0;
    bool bOk = EVP_CIPHER_CTX_ctrl(m_pDecrypt, EVP_CTRL_AEAD_SET_TAG,
                                   static_cast<int>(AES_GCM_TAG_SIZE), abyTag) == 1 &&
               cipherUpdate(m_pDecrypt, pOut, uPos, abyCiphertext.first(uLength));
    int nFinal = 0;
    // This call compares the tag. Until it succeeds, the bytes in abyPlaintext are
    // unauthenticated.
    bOk = bOk && EVP_DecryptFinal_ex(m_pDecrypt, pOut + uPos, &nFinal) == 1;
    if (!bOk) {
      opensslError("GCM decryption");  // clears the queue; the reason is the tag mismatch
      const Error err = Error::New("cipher: message authentication failed");
      return algFailure(logger, ALG_ERR_SHA_INVALID_DIGEST,
                        "aesDecrypt: Could not decrypt encrypted bytes, returned error " + err.Text(), err);
    }
    return algSuccess(0);
  }
  if (qopMode != QJGSS_MODE_ECB && abyIV.size() != AES_BLOCK_SIZE) {
    return algFailure(logger, ALG_ERR_AES_INVALID_PARAMETER,
                      "aesDecrypt: the IV must be 16 bytes, not " + std::to_string(abyIV.size()));
  }
  const std::uint8_t* pIV = qopMode == QJGSS_MODE_ECB ? nullptr : abyIV.data();
  abyPlaintext.resize(abyCiphertext.size());
  std::size_t uPos = 0;
  bool bOk = EVP_DecryptInit_ex2(m_pDecrypt, nullptr, nullptr, pIV, nullptr) == 1 &&
             cipherUpdate(m_pDecrypt, abyPlaintext.data(), uPos, abyCiphertext);
  int nFinal = 0;
  bOk = bOk && EVP_DecryptFinal_ex(m_pDecrypt, abyPlaintext.data() + uPos, &nFinal) == 1;
  if (!bOk || uPos + static_cast<std::size_t>(nFinal) != abyPlaintext.size()) {
    const Error err = opensslError("AES decryption");
    return algFailure(logger, ALG_ERR_AES_INVALID_DATA_LENGTH, "aesDecrypt: decryption failed", err);
  }
  if (isPaddedMode(qopMode)) {
    const std::size_t uLength = abyPlaintext.size();
    // The last byte tells how many bytes to remove. Reading it is valid because empty input was
    // refused above and the plaintext is as long as the input.
    const std::size_t uPad = abyPlaintext.back();
    // The comparison with uLength matters for OFB, whose input may be shorter than a block: 5
    // bytes ending in the value 9 would otherwise make the start index below wrap around.
    if (uPad < 1 || uPad > AES_BLOCK_SIZE || uPad > uLength) {
      return algFailure(logger, ALG_ERR_AES_DECRYPT_INVALID_PAD_BYTE,
                        "aesDecrypt: pad value " + std::to_string(uPad) + " is not valid");
    }
    for (std::size_t i = uLength - uPad; i < uLength; ++i) {
      if (abyPlaintext[i] != uPad) {
        return algFailure(logger, ALG_ERR_AES_DECRYPT_INCORRECT_PAD,
                          "aesDecrypt: the pad bytes are not all the same");
      }
    }
    // 32 bytes ending in twelve bytes of value 12 leave 20. A single block of sixteen 16s leaves
    // an empty plaintext, which still counts as success.
    abyPlaintext.resize(uLength - uPad);
  }
  return algSuccess(0);
}

// Takes the whole input as ciphertext, with no tag split off, and so does its own checks instead
// of going through decryptModes. Success says only that the keystream was applied, not that the
// data is genuine. The context is left in the middle of a message, which the next startGcm call on
// it resets.
QjgssStatus algAESCtx::aesDecryptUntagged(QjgssLogger& logger, ByteView abyCiphertext,
                                          ByteView abyIV, std::vector<std::uint8_t>& abyPlaintext) {
  QjgssTraceScope trace(logger, "algAESCtxAesDecryptUntagged");
  abyPlaintext.clear();
  if (!isGcmFamily(qopMode)) {
    return algFailure(logger, ALG_ERR_AES_ERROR_INVALID_MODE,
                      "aesDecryptUntagged: only the GCM family decrypts without a tag");
  }
  if (abyCiphertext.empty()) {
    return algFailure(logger, ALG_ERR_AES_INVALID_PARAMETER,
                      "aesDecryptUntagged: Encrypted input is missing");
  }
  if (abyIV.empty()) {
    return algFailure(logger, ALG_ERR_AES_INVALID_PARAMETER, "aesDecryptUntagged: IV is missing");
  }
  if (m_pDecrypt == nullptr) {
    return algFailure(logger, ALG_ERR_AES_CTX_NOT_VALID,
                      "aesDecryptUntagged: the AES context has no key");
  }
  if (QjgssStatus status = startGcm(logger, m_pDecrypt, abyIV, 0, "aesDecryptUntagged");
      status.Major != ALG_SUCCESS) {
    return status;
  }
  // The GCM keystream is applied by the update alone; without a tag there is nothing for the
  // final step to check, so it is not called.
  abyPlaintext.resize(abyCiphertext.size());
  std::size_t uPos = 0;
  // GCM writes as many bytes as it reads, so any other count is treated as a failure and the
  // output is emptied.
  if (!cipherUpdate(m_pDecrypt, abyPlaintext.data(), uPos, abyCiphertext) ||
      uPos != abyPlaintext.size()) {
    abyPlaintext.clear();
    const Error err = opensslError("GCM decryption");
    return algFailure(logger, ALG_ERR_AES_INVALID_PARAMETER,
                      "aesDecryptUntagged: GCM decryption failed", err);
  }
  return algSuccess(0);
}

// Has to give the ciphertext sizes that encryptModes produces. The result is 0 when the mode is
// refused.
QjgssStatus algAESCtx::aesReturnLength(QjgssLogger& logger, std::size_t uPlainDataLength,
                                       std::size_t& uEncryptedLength) {
  uEncryptedLength = 0;
  switch (qopMode) {
    case QJGSS_MODE_CBC:
    case QJGSS_MODE_ECB:
    case QJGSS_MODE_OFB:
      // Always adds 1 to 16 bytes: 20 becomes 20 + 16 - 4 = 32, and 32 becomes 48.
      uEncryptedLength = uPlainDataLength + AES_BLOCK_SIZE - uPlainDataLength % AES_BLOCK_SIZE;
      return algSuccess(0);
    case QJGSS_MODE_GCM:
    case QJGSS_MODE_CTR:
    case QJGSS_MODE_AEADGCM:
    case QJGSS_MODE_GCM96:
      // No padding here; in the GCM modes a caller that sends the tag along has to add its 16
      // bytes.
      uEncryptedLength = uPlainDataLength;
      return algSuccess(0);
    case QJGSS_MODE_CCM:
      return algFailure(logger, ALG_ERR_AES_ERROR_INVALID_MODE, "Not currently supported");
    default:
      return algFailure(logger, ALG_ERR_AES_ERROR_INVALID_MODE, "Block mode not supported");
  }
}

}  // namespace kelvgss
