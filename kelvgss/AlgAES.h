// The AES cipher context of one QOP, in the modes a QOP names. Each context keeps one keyed
// encryption and one keyed decryption context of the platform and only changes their IV per
// message.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "kelvgss/Alg.h"

#include <openssl/types.h>

namespace kelvgss {

// The validity sentinel that `newCipher` sets.
inline constexpr std::int32_t AES_VERSION = 0x7890ABCD;
inline constexpr std::size_t AES_BLOCK_SIZE = 16;
inline constexpr std::size_t AES_GCM_TAG_SIZE = 16;

class algAESCtx final : public algCipherFn {
 public:
  algAESCtx() = default;
  ~algAESCtx() override;
  algAESCtx(const algAESCtx&) = delete;
  algAESCtx& operator=(const algAESCtx&) = delete;

  using algCipherFn::aesEncrypt;
  QjgssStatus aesDecrypt(QjgssLogger& logger, ByteView abyCiphertext, ByteView abyIV,
                         std::vector<std::uint8_t>& abyPlaintext) override;
  QjgssStatus aesDecryptUntagged(QjgssLogger& logger, ByteView abyCiphertext, ByteView abyIV,
                                 std::vector<std::uint8_t>& abyPlaintext) override;
  QjgssStatus aesEncrypt(QjgssLogger& logger, ByteParts aPlaintext, ByteView abyIV,
                         std::vector<std::uint8_t>& abyCiphertext,
                         std::vector<std::uint8_t>& abyAuthTag) override;
  QjgssStatus aesInitializeCipher(QjgssLogger& logger, const algQOP& qop,
                                  ByteView abyKey) override;
  QjgssStatus aesReturnLength(QjgssLogger& logger, std::size_t uPlainDataLength,
                              std::size_t& uEncryptedLength) override;

  std::int32_t version = 0;
  std::uint32_t keylen = 0;   // bytes
  std::uint32_t qopMode = 0;  // mode of the QOP it was keyed for
  std::vector<std::uint8_t> auth_tag;  // tag of the last GCM-family encryption

 private:
  QjgssStatus encryptModes(QjgssLogger& logger, ByteParts aPlaintext, ByteView abyIV,
                           std::vector<std::uint8_t>& abyCiphertext,
                           std::vector<std::uint8_t>& abyAuthTag);
  QjgssStatus decryptModes(QjgssLogger& logger, ByteView abyCiphertext, ByteView abyIV,
                           std::vector<std::uint8_t>& abyPlaintext);
  // Sets the nonce for the next GCM-family message.
  QjgssStatus startGcm(QjgssLogger& logger, EVP_CIPHER_CTX* pCtx, ByteView abyIV, int nEncrypt,
                       std::string_view sOperation);
  void release();

  EVP_CIPHER_CTX* m_pEncrypt = nullptr;
  EVP_CIPHER_CTX* m_pDecrypt = nullptr;
  std::size_t m_uEncryptIVLen = 0;  // the GCM nonce length each context is set for
  std::size_t m_uDecryptIVLen = 0;
};

}  // namespace kelvgss
