// The algorithm layer of the own Diffie-Hellman mechanisms: the cipher and digest interfaces that
// a negotiated QOP holds, their factories, and the layer's own status convention (major
// ALG_SUCCESS or ALG_FAILURE, minors ALG_...).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvgss/Qjgss.h"
#include "kelvgss/QjgssStatus.h"
#include "kelvgss/Qop.h"
#include "platform/Error.h"

#include <openssl/types.h>

namespace kelvgss {

using ByteView = std::span<const std::uint8_t>;
// Several byte strings taken as their concatenation, so that callers need not copy them together.
using ByteParts = std::span<const ByteView>;

inline constexpr std::uint32_t ALG_SUCCESS = 1;
inline constexpr std::uint32_t ALG_FAILURE = 0;


// The cipher of one QOP. Outputs are written into the caller's buffers, which keep their
// capacity from call to call.
class algCipherFn {
 public:
  virtual ~algCipherFn() = default;
  // The ciphertext input; in the GCM family the 16-byte tag follows the ciphertext.
  virtual QjgssStatus aesDecrypt(QjgssLogger& logger, ByteView abyCiphertext, ByteView abyIV,
                                 std::vector<std::uint8_t>& abyPlaintext) = 0;
  // GCM family only: the ciphertext of a peer that sent it without its tag, decrypted with the
  // keystream alone. Nothing is authenticated: the caller must check the plaintext by other
  // means (a keyed digest inside it) before it uses any of it.
  virtual QjgssStatus aesDecryptUntagged(QjgssLogger& logger, ByteView abyCiphertext,
                                         ByteView abyIV,
                                         std::vector<std::uint8_t>& abyPlaintext) = 0;
  // The tag comes back only in the GCM family (else it is emptied).
  virtual QjgssStatus aesEncrypt(QjgssLogger& logger, ByteParts aPlaintext, ByteView abyIV,
                                 std::vector<std::uint8_t>& abyCiphertext,
                                 std::vector<std::uint8_t>& abyAuthTag) = 0;
  virtual QjgssStatus aesInitializeCipher(QjgssLogger& logger, const algQOP& qop,
                                          ByteView abyKey) = 0;
  // The encrypted length of a plaintext, without a GCM tag.
  virtual QjgssStatus aesReturnLength(QjgssLogger& logger, std::size_t uPlainDataLength,
                                      std::size_t& uEncryptedLength) = 0;

  QjgssStatus aesEncrypt(QjgssLogger& logger, ByteView abyPlaintext, ByteView abyIV,
                         std::vector<std::uint8_t>& abyCiphertext,
                         std::vector<std::uint8_t>& abyAuthTag) {
    const ByteView aParts[1] = {abyPlaintext};
    return aesEncrypt(logger, ByteParts(aParts), abyIV, abyCiphertext, abyAuthTag);
  }
};

// The digest of one QOP: plain digests, and HMACs once a key is set.
class algDigestFn {
 public:
  virtual ~algDigestFn() = default;
  virtual QjgssStatus generateDigest(QjgssLogger& logger, ByteParts aData,
                                     std::vector<std::uint8_t>& abyDigest) = 0;
  virtual QjgssStatus generateHMAC(QjgssLogger& logger, ByteParts aData,
                                   std::vector<std::uint8_t>& abyMac) = 0;
  virtual QjgssStatus getDigestLength(QjgssLogger& logger, std::uint32_t& uLength) = 0;
  virtual QjgssStatus getHashType(QjgssLogger& logger, const EVP_MD*& pHash) = 0;
  virtual QjgssStatus setKeyInDigestCtx(QjgssLogger& logger, const algQOP& qop, ByteView abyKey,
                                        std::uint32_t& uKeyLen) = 0;
  virtual QjgssStatus verifyDigest(QjgssLogger& logger, ByteParts aData, ByteView abyDigest) = 0;
  virtual QjgssStatus verifyHMAC(QjgssLogger& logger, ByteParts aData, ByteView abyMac) = 0;

  QjgssStatus generateDigest(QjgssLogger& logger, ByteView abyData,
                             std::vector<std::uint8_t>& abyDigest) {
    const ByteView aParts[1] = {abyData};
    return generateDigest(logger, ByteParts(aParts), abyDigest);
  }
  QjgssStatus generateHMAC(QjgssLogger& logger, ByteView abyData,
                           std::vector<std::uint8_t>& abyMac) {
    const ByteView aParts[1] = {abyData};
    return generateHMAC(logger, ByteParts(aParts), abyMac);
  }
  QjgssStatus verifyDigest(QjgssLogger& logger, ByteView abyData, ByteView abyDigest) {
    const ByteView aParts[1] = {abyData};
    return verifyDigest(logger, ByteParts(aParts), abyDigest);
  }
  QjgssStatus verifyHMAC(QjgssLogger& logger, ByteView abyData, ByteView abyMac) {
    const ByteView aParts[1] = {abyData};
    return verifyHMAC(logger, ByteParts(aParts), abyMac);
  }
};

// Store a new cipher or digest context into the QOP record's slot; an algorithm the layer does
// not have clears the slot.
QjgssStatus newCipher(algQOP* pQop);
QjgssStatus newDigest(algQOP* pQop);

// Appends k bytes of value k, k = blockSize - (length mod blockSize). Never fails; a block size
// outside 1..255 cannot be expressed in a pad byte, and the data is then returned as it is.
QjgssStatus aesPKCS5Padding(QjgssLogger& logger, ByteView abyUnpadded, std::size_t uBlockSize,
                            std::vector<std::uint8_t>& abyPadded);

// --- Helpers shared by the algorithm layer and the token layer ---

// The total length of several byte strings.
std::size_t partsLength(ByteParts aParts);

// One debug line, formatted only when debug logging is on.
template <class F>
void debugLine(QjgssLogger& logger, F&& fnText) {
  if (logger.HasDebugLog()) logger.DebugLog(fnText());
}

// A failed algorithm status: major ALG_FAILURE, the minor, and the error built from the status
// text of major 0 and the minor, with the cause. A debug line is written first when given.
QjgssStatus algFailure(QjgssLogger& logger, std::uint32_t uMinor, std::string_view sDebugLine = {},
                       const platform::Error& errCause = {},
                       std::source_location loc = std::source_location::current());

// A failed status of the layer for code that has no logger: as qjgssFailure, without the debug
// line.
QjgssStatus failureStatus(std::uint32_t uMajor, std::uint32_t uMinor,
                          const platform::Error& errCause = {},
                          std::source_location loc = std::source_location::current());

// The platform's pending error queue as one error (and the queue cleared).
platform::Error opensslError(std::string_view sWhat);

inline QjgssStatus algSuccess(std::uint32_t uMinor = ALG_S_SUCCESS) {
  return QjgssStatus{ALG_SUCCESS, uMinor, {}};
}

}  // namespace kelvgss
