/*
 * Puts new cipher and digest contexts into a QOP record and builds the failure statuses of the
 * algorithm layer. A context leaves the factories with its version set, and a digest context also
 * with its algorithm, but without a key; keying is a later call on the context itself. algFailure
 * builds on failureStatus, and opensslError supplies the cause that the AES code hands to
 * algFailure.
 */
#include "kelvgss/Alg.h"

#include <openssl/err.h>

#include "kelvgss/AlgAES.h"
#include "kelvgss/AlgSHA.h"

namespace kelvgss {

QjgssStatus newCipher(algQOP* pQop) {
  if (pQop == nullptr) {
    return QjgssStatus{ALG_FAILURE, ALG_ERR_AES_INVALID_PARAMETER,
                       failureStatus(0, ALG_ERR_AES_INVALID_PARAMETER).Err};
  }
  if (pQop->cipher != QJGSS_ALG_NAME_AES) {
    // Drops a context left by an earlier call, so the record cannot keep a cipher that its
    // algorithm field no longer names.
    pQop->cipherCtx.reset();
    return QjgssStatus{ALG_FAILURE, ALG_ERR_AES_INVALID_QOP, failureStatus(0, ALG_ERR_AES_INVALID_QOP).Err};
  }
  auto pCtx = std::make_shared<algAESCtx>();
  pCtx->version = AES_VERSION;
  pQop->cipherCtx = std::move(pCtx);
  return algSuccess();
}

QjgssStatus newDigest(algQOP* pQop) {
  if (pQop == nullptr) {
    return QjgssStatus{ALG_FAILURE, ALG_ERR_AES_INVALID_PARAMETER,
                       failureStatus(0, ALG_ERR_AES_INVALID_PARAMETER).Err};
  }
  std::uint32_t uVersion = 0;
  switch (pQop->digest) {
    case QJGSS_ALG_NAME_SHA1: uVersion = SHA1_VERSION; break;
    case QJGSS_ALG_NAME_SHA256:
    // SHA-512 shares the version number of SHA-256, so only the digest field copied below tells
    // the two contexts apart.
    case QJGSS_ALG_NAME_SHA512: uVersion = SHA256_VERSION; break;
    default:
      pQop->digestCtx.reset();
      return QjgssStatus{ALG_FAILURE, ALG_ERR_AES_INVALID_QOP, failureStatus(0, ALG_ERR_AES_INVALID_QOP).Err};
  }
  auto pCtx = std::make_shared<algSHACtx>();
  pCtx->version = uVersion;
  pCtx->digest = pQop->digest;
  pQop->digestCtx = std::move(pCtx);
  return algSuccess();
}

QjgssStatus aesPKCS5Padding(QjgssLogger&, ByteView abyUnpadded, std::size_t uBlockSize,
                            std::vector<std::uint8_t>& abyPadded) {
  abyPadded.assign(abyUnpadded.begin(), abyUnpadded.end());
  if (uBlockSize >= 1 && uBlockSize <= 255) {
    // A length that is already a multiple still gets a whole block: with blocks of 16, 13 bytes
    // gain 3 bytes of value 3, and 16 bytes gain 16 of value 16.
    const std::size_t uPad = uBlockSize - abyUnpadded.size() % uBlockSize;
    abyPadded.insert(abyPadded.end(), uPad, static_cast<std::uint8_t>(uPad));
  }
  return algSuccess();
}

std::size_t partsLength(ByteParts aParts) {
  std::size_t uLength = 0;
  for (ByteView aby : aParts) uLength += aby.size();
  return uLength;
}

QjgssStatus algFailure(QjgssLogger& logger, std::uint32_t uMinor, std::string_view sDebugLine,
                       const platform::Error& errCause, std::source_location loc) {
  if (!sDebugLine.empty() && logger.HasDebugLog()) logger.DebugLog(sDebugLine);
  // The error text is that of major 0 and the minor; the status itself carries ALG_FAILURE.
  QjgssStatus status = failureStatus(0, uMinor, errCause, loc);
  status.Major = ALG_FAILURE;
  return status;
}

QjgssStatus failureStatus(std::uint32_t uMajor, std::uint32_t uMinor,
                          const platform::Error& errCause, std::source_location loc) {
  QjgssStatus status{uMajor, uMinor, {}};
  // The text is formatted while status.Err is still empty, then stored with the cause and the
  // caller's location.
  status.Err = qjgssError(errCause, formatQjgssStatusErrOnly(status), loc);
  return status;
}

platform::Error opensslError(std::string_view sWhat) {
  std::string sText(sWhat);
  sText += " failed";
  bool bFirst = true;
  // Each call removes the oldest entry of this thread's queue. Draining it to the end keeps stale
  // entries out of the next failure's text; an empty queue gives just "... failed".
  while (const unsigned long uCode = ERR_get_error()) {
    char acBuf[256];
    ERR_error_string_n(uCode, acBuf, sizeof acBuf);
    sText += bFirst ? ": " : "; ";
    sText += acBuf;
    bFirst = false;
  }
  return platform::Error::New(std::move(sText));
}

}  // namespace kelvgss
