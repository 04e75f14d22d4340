/*
 * Runs a Diffie-Hellman exchange on OpenSSL big numbers. The calls build on each other through the
 * context's members: storeKeys sets the group and the encoding widths, generateKeys derives the
 * own key pair from it, generateSecret combines the private key with the peer's value, and the two
 * getters turn the results into fixed-width bytes. A step whose input member is still unset fails
 * instead of computing. Values from outside are bounded in length and range before they are stored
 * or used in an exponentiation.
 */
#include "kelvgss/AlgDH.h"

#include <string>

#include <openssl/bn.h>
#include <openssl/crypto.h>

#include "base/Log.h"

namespace kelvgss {

namespace {

using platform::Error;

// Leading zero bytes vanish in the number, so a width that matters must be taken from the byte
// view. The cast to int relies on callers having limited the size first. Null means the allocation
// failed.
bigNum fromBytes(ByteView aby) {
  return bigNum(BN_bin2bn(aby.data(), static_cast<int>(aby.size()), nullptr));
}

// 2 <= value <= P - 2: excludes 0, 1 and P - 1, which would force the secret into a tiny set.
bool inOpenRange(const BIGNUM* pValue, const BIGNUM* pP) {
  // Works on a copy, so P itself stays unchanged. With P = 23 the limit is 21: 2 and 21 pass,
  // while 1 and 22 fail. A failed copy also counts as out of range.
  bigNum pMax(BN_dup(pP));
  if (!pMax || BN_sub_word(pMax.get(), 2) != 1) return false;
  return BN_cmp(pValue, BN_value_one()) > 0 && BN_cmp(pValue, pMax.get()) <= 0;
}

struct bnCtxFree {
  void operator()(BN_CTX* p) const { BN_CTX_free(p); }
};

// value^privateKey mod P, in constant time over the private exponent.
bigNum modExp(const BIGNUM* pBase, const BIGNUM* pExponent, const BIGNUM* pP) {
  // Context and result come from OpenSSL's secure heap when one is set up, since intermediates and
  // result can be secret. An empty return covers allocation failure as well as a failed
  // exponentiation; the Montgomery method needs an odd modulus, so an even P ends there too.
  std::unique_ptr<BN_CTX, bnCtxFree> pCtx(BN_CTX_secure_new());
  bigNum pResult(BN_secure_new());
  if (!pCtx || !pResult) return {};
  if (BN_mod_exp_mont_consttime(pResult.get(), pBase, pExponent, pP, pCtx.get(), nullptr) != 1) {
    return {};
  }
  return pResult;
}

}  // namespace

// BN_clear_free overwrites the number before releasing it, so replacing or resetting a bigNum
// member also wipes its old value.
void bigNumFree::operator()(BIGNUM* p) const { BN_clear_free(p); }

QjgssStatus algDHCtx::storeKeys(QjgssLogger& logger, ByteView abyP, ByteView abyG) {
  QjgssTraceScope trace(logger, "algDHCtx storeKeys");
  if (abyP.empty() || abyG.empty()) {
    return algFailure(logger, ALG_ERR_DH_ERROR_INVALID_PARAMETER, "storeKeys: P or G value is missing");
  }
  // The limit is in bytes, so up to 16384 bits. It keeps the int cast in fromBytes in range and
  // bounds the cost of the exponentiations.
  if (abyP.size() > 2048 || abyG.size() > 2048) {
    return algFailure(logger, ALG_ERR_DH_ERROR_INVALID_PARAMETER, "storeKeys: P or G value is too long");
  }
  bigNum pP = fromBytes(abyP);
  bigNum pG = fromBytes(abyG);
  if (!pP || !pG) {
    return algFailure(logger, ALG_ERR_DH_ERROR_INVALID_PARAMETER, "storeKeys: P or G cannot be read",
                      opensslError("big number"));
  }
  // Counts from the highest set bit, not from the bytes received: 256 bytes whose first byte is
  // zero hold at most 2040 bits and are refused.
  if (BN_num_bits(pP.get()) < DH_MIN_PRIME_BITS) {
    return algFailure(logger, ALG_ERR_DH_ERROR_INVALID_PARAMETER,
                      "storeKeys: P has " + std::to_string(BN_num_bits(pP.get())) +
                          " bits, fewer than the " + std::to_string(DH_MIN_PRIME_BITS) +
                          " of the smallest group");
  }
  if (!inOpenRange(pG.get(), pP.get())) {
    return algFailure(logger, ALG_ERR_DH_ERROR_INVALID_PARAMETER, "storeKeys: G is outside 2 to P-2");
  }
  // Members change only after every check has passed, so a rejected call leaves an earlier group
  // and its widths intact.
  P = std::move(pP);
  G = std::move(pG);
  // The width includes leading zeros as sent: a 2048-bit prime sent as 257 bytes with a zero in
  // front makes both encodings 257 bytes wide.
  pubKeyLen = secKeyLen = static_cast<int>(abyP.size());
  return algSuccess();
}

QjgssStatus algDHCtx::generateKeys(QjgssLogger& logger) {
  QjgssTraceScope trace(logger, "algDHGenerateKey");
  if (!P) {
    return algFailure(logger, ALG_ERR_DH_P_KEY_NOT_SET, "generateKeys: P value is missing from DH context.");
  }
  if (!G) {
    return algFailure(logger, ALG_ERR_DH_G_KEY_NOT_SET, "generateKeys: G value is missing from DH context");
  }
  // An existing private key is kept, so a repeated call on the same group yields the same public
  // key.
  if (!privateKey) {
    bigNum pPrivate(BN_secure_new());
    if (!pPrivate || BN_priv_rand_range(pPrivate.get(), P.get()) != 1) {
      return algFailure(logger, ALG_ERR_DH_CANNOT_COMPUTE_KEY,
                        "generateKeys: the private key cannot be drawn", opensslError("random source"));
    }
    // Marks the exponent so that OpenSSL routines which look at this flag also choose their
    // constant-time path.
    BN_set_flags(pPrivate.get(), BN_FLG_CONSTTIME);
    privateKey = std::move(pPrivate);
  }
  // Small numbers show the scheme: with P = 23, G = 5 and private key 6, the public key is 5^6 mod
  // 23 = 8. A peer with private key 15 sends 19, and both sides reach 2, as 19^6 and 8^15 mod 23.
  bigNum pPublic = modExp(G.get(), privateKey.get(), P.get());
  if (!pPublic) {
    return algFailure(logger, ALG_ERR_DH_CANNOT_COMPUTE_KEY,
                      "generateKeys: the public key cannot be computed", opensslError("modular exponentiation"));
  }
  publicKey = std::move(pPublic);
  return algSuccess();
}

QjgssStatus algDHCtx::generateSecret(QjgssLogger& logger, ByteView abyPeerPublicKey) {
  QjgssTraceScope trace(logger, "algDHCtx generateSecret");
  if (!P) {
    return algFailure(logger, ALG_ERR_DH_P_KEY_NOT_SET, "generateSecret: P value is missing from DH context.");
  }
  if (!G) {
    return algFailure(logger, ALG_ERR_DH_G_KEY_NOT_SET, "generateSecret: G value is missing from DH context");
  }
  // An absent peer key returns a bare failure without going through algFailure, so the status
  // carries no error code or text.
  if (abyPeerPublicKey.empty()) return QjgssStatus{ALG_FAILURE, 0, {}};
  if (!privateKey) {
    return algFailure(logger, ALG_ERR_DH_CANNOT_COMPUTE_KEY,
                      "generateSecret: generateKeys has not run");
  }
  if (abyPeerPublicKey.size() > 2048) {
    return algFailure(logger, ALG_ERR_DH_ERROR_INVALID_PARAMETER,
                      "generateSecret: the peer's public key is too long");
  }
  bigNum pPeer = fromBytes(abyPeerPublicKey);
  if (!pPeer) {
    return algFailure(logger, ALG_ERR_DH_CANNOT_COMPUTE_KEY, "generateSecret: the peer's key cannot be read",
                      opensslError("big number"));
  }
  // The peer's value is not reduced modulo P first; one at or above P is refused, not wrapped into
  // range.
  if (!inOpenRange(pPeer.get(), P.get())) {
    return algFailure(logger, ALG_ERR_DH_ERROR_INVALID_PARAMETER,
                      "generateSecret: the peer's public key is outside 2 to P-2");
  }
  bigNum pSecret = modExp(pPeer.get(), privateKey.get(), P.get());
  if (!pSecret) {
    return algFailure(logger, ALG_ERR_DH_CANNOT_COMPUTE_KEY,
                      "generateSecret: the secret cannot be computed", opensslError("modular exponentiation"));
  }
  // Replaced only on success; after a failure an earlier secret is still what getSecretKey
  // returns.
  secretKey = std::move(pSecret);
  return algSuccess();
}

QjgssStatus algDHCtx::getPublicKey(QjgssLogger& logger, std::vector<std::uint8_t>& abyOut) {
  abyOut.clear();
  if (!publicKey) {
    return algFailure(logger, ALG_ERR_DH_PUB_KEY_NOT_GEN,
                      "getPublicKey: publicKey is missing from DH context");
  }
  const int nMinimal = BN_num_bytes(publicKey.get());
  // The guard avoids building the extra copy when debug logging is off.
  if (logger.HasDebugLog()) {
    std::vector<std::uint8_t> abyMinimal(static_cast<std::size_t>(nMinimal));
    BN_bn2bin(publicKey.get(), abyMinimal.data());
    logger.DebugLog("getPublicKey before len=" + std::to_string(nMinimal) + "\n" +
                    kelvorinsql::hexDump(abyMinimal));
  }
  abyOut.resize(static_cast<std::size_t>(pubKeyLen));
  // Padding goes in front: a 255-byte value in a 256-byte field gets one leading zero. On failure
  // the output is emptied, so no zero-filled buffer can pass for a key.
  if (nMinimal > pubKeyLen || BN_bn2binpad(publicKey.get(), abyOut.data(), pubKeyLen) != pubKeyLen) {
    abyOut.clear();
    return algFailure(logger, ALG_ERR_DH_PUB_KEY_NOT_GEN,
                      "getPublicKey: publicKey does not fit " + std::to_string(pubKeyLen) + " bytes");
  }
  debugLine(logger, [&] {
    return "getPublicKey len=" + std::to_string(abyOut.size()) + "\n" + kelvorinsql::hexDump(abyOut);
  });
  return algSuccess();
}

QjgssStatus algDHCtx::getSecretKey(QjgssLogger& logger, std::vector<std::uint8_t>& abyOut) {
  abyOut.clear();
  if (!secretKey) {
    return algFailure(logger, ALG_ERR_DH_CANNOT_GET_MP_SEC,
                      "getSecretKey: secretKey is missing from DH context");
  }
  const int nMinimal = BN_num_bytes(secretKey.get());
  if (nMinimal > secKeyLen) {
    return algFailure(logger, ALG_ERR_DH_CANNOT_GET_MP_SEC,
                      "getSecretKey: secretKey of " + std::to_string(nMinimal) + " bytes does not fit " +
                          std::to_string(secKeyLen));
  }
  // Left-aligned: the minimal bytes first, zeros after them. The peer cuts its keys from the same
  // layout.
  abyOut.assign(static_cast<std::size_t>(secKeyLen), 0);
  // BN_bn2bin takes no capacity and writes nMinimal bytes, which is why the size check must come
  // before it. A 255-byte secret in a 256-byte field leaves the last byte zero, the reverse of
  // getPublicKey.
  BN_bn2bin(secretKey.get(), abyOut.data());
  // Logs lengths only; the secret's bytes must stay out of the log.
  debugLine(logger, [&] {
    return "getSecretKey len=" + std::to_string(secKeyLen) + " value len=" + std::to_string(nMinimal);
  });
  return algSuccess();
}

}  // namespace kelvgss
