// Diffie-Hellman over the prime and generator that the server supplies, with the fixed-width
// encodings of the exchange: the public key right-aligned, the secret left-aligned, both as wide
// as the prime was sent.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "kelvgss/Alg.h"

#include <openssl/types.h>

namespace kelvgss {

// The smallest group a server offers (every QOP names a 2048-bit prime); a shorter prime is
// refused, since it would give no real protection.
inline constexpr int DH_MIN_PRIME_BITS = 2048;

struct bigNumFree {
  void operator()(BIGNUM* p) const;  // wipes the value
};
using bigNum = std::unique_ptr<BIGNUM, bigNumFree>;

class algDHCtx {
 public:
  // Reads P and G (big-endian, unsigned); both encodings become as long as P as it was sent.
  QjgssStatus storeKeys(QjgssLogger& logger, ByteView abyP, ByteView abyG);
  // Draws the private key (unless one is set) and computes the own public key.
  QjgssStatus generateKeys(QjgssLogger& logger);
  // The shared secret from the peer's public key.
  QjgssStatus generateSecret(QjgssLogger& logger, ByteView abyPeerPublicKey);
  // The public key, right-aligned in `pubKeyLen` bytes.
  QjgssStatus getPublicKey(QjgssLogger& logger, std::vector<std::uint8_t>& abyOut);
  // The secret, left-aligned in `secKeyLen` bytes and zero-filled at its end. Key material: the
  // caller wipes it after use.
  QjgssStatus getSecretKey(QjgssLogger& logger, std::vector<std::uint8_t>& abyOut);

  bigNum privateKey;
  bigNum publicKey;
  bigNum P;
  bigNum G;
  bigNum secretKey;
  int pubKeyLen = 0;
  int secKeyLen = 0;
  int iVersion = 0;
  int iState = 0;
};

}  // namespace kelvgss
