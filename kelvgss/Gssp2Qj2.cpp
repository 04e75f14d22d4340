/*
 * Runs the client side of a key agreement and then protects message bodies with the agreed keys.
 * gsspInitSecContext is called once per token round, and completionStatus picks the step:
 * firstToken makes the offer, sendKeys turns the server's reply into keys in cI and answers with
 * the client's public key, and verifyKey follows only if the server asks for it. The bypass
 * variant shares firstToken, readReply and completionStatus but agrees no keys. gsspWrap and
 * gsspUnwrap use what sendKeys left in cI and peerCapabilities, and refuse in the bypass.
 */
#include "kelvgss/Gssp2Qj2.h"

#include <array>
#include <cstdio>
#include <optional>

#include "kelvgss/GsspQop.h"
#include "kelvgss/KvorCrypto.h"
#include "kelvgss/QjgssStatus.h"
#include "base/Log.h"

namespace kelvgss {

namespace {

// The array below spells out its size, so an eleventh row does not compile until the size is
// raised, and a size raised without a row leaves a pair of zeros at the end.
struct MinorRow {
  std::uint32_t uGeneric;
  std::uint32_t uQj2;
};

// `qj2MinorStatusMap`: the generic minors of the shared token layer and QJ2's codes for them.
constexpr std::array<MinorRow, 10> kQj2MinorStatusMap{{
    {KVOR_S_COMPLETE, QJ2_S_COMPLETE},
    {KVOR_S_CONTINUE_NEEDED, QJ2_S_CONTINUE_NEEDED},
    {KVOR_ERR_INT_FAILURE, QJ2_ERR_INT_FAILURE},
    {KVOR_ERR_ALG_NO_CONTEXT, QJ2_ERR_ALG_NO_CONTEXT},
    {KVOR_ERR_INVALID_NO_QOPS, QJ2_ERR_INVALID_NO_QOPS},
    {KVOR_ERR_LEGACY_QOP_DISABLED, QJ2_ERR_LEGACY_QOP_DISABLED},
    {KVOR_ERR_INVALID_TOKEN, QJ2_ERR_INVALID_TOKEN},
    {KVOR_ERR_CONTEXT_NOT_READY, QJ2_ERR_CONTEXT_NOT_READY},
    {KVOR_ERR_INVALID_INPUT, QJ2_ERR_INVALID_INPUT},
    {KVOR_ERR_CONF_INTEG_NOT_AVAILABLE, QJ2_ERR_CONF_INTEG_NOT_AVAILABLE},
}};

// Capabilities the client announces in its first token.
constexpr std::uint32_t kQj2ClientCapabilities = UNIQUEIVKEYEDMIC | ENHANCEDQOP | ASN1WRAPTOKEN;

}  // namespace

// sendKeys calls this for a failed kvorIntSetAlgCtx, and gsspWrap and gsspUnwrap hand it to the
// shared wrap code as a callback. A new generic code needs a row to reach callers as QJ2's.
std::uint32_t qj2MapMinor(std::uint32_t uMinor) {
  for (const MinorRow& row : kQj2MinorStatusMap) {
    if (row.uGeneric == uMinor) return row.uQj2;
  }
  return uMinor;
}

// pMechInfo must not be null. The body reads it through mechInfo, because the initializer has
// already moved the parameter away. The logger is held by reference and has to outlive the
// context.
qj2SecContext::qj2SecContext(QjgssLogger& logger, std::shared_ptr<mechanismInfo> pMechInfo)
    : mechInfo(std::move(pMechInfo)), logger(logger) {
  cI.verifyDHKey = false;
  cI.replay = mechInfo->mechProperties.ReplayDetection;
  cI.sequence = mechInfo->mechProperties.OutOfSequenceDetection;
}

NewSecContextResult newQj2SecContext(QjgssLogger& logger, const std::shared_ptr<mechanismInfo>& pMi) {
  return {QjgssStatus{}, std::make_unique<qj2SecContext>(logger, pMi)};
}

std::string qj2SecContext::String() const {
  char ac[64];
  std::snprintf(ac, sizeof ac, "qj2SecContext:%p", static_cast<const void*>(this));
  return ac;
}

// Both names are ignored. The range test counts on GSS_C_BOTH, GSS_C_INITIATE and GSS_C_ACCEPT
// being 0, 1 and 2, as in RFC 2744: 1 passes, 3 fails, and a failure leaves qj2Cred as it was.
GsspAcquireCredResult qj2SecContext::gsspAcquireCred(std::string_view, int nCredUsage, std::string_view) {
  QjgssTraceScope trace(logger, "gsspAcquireCred", String());
  if (nCredUsage < GSS_C_BOTH || nCredUsage > GSS_C_ACCEPT) {
    return {qjgssFailure(logger, GSS_S_FAILURE, QJ2_ERR_INVALID_INPUT), 0};
  }
  qj2Cred.credUsage = nCredUsage;
  qj2Cred.lifeTime = GSS_C_INDEFINITE;
  return {QjgssStatus{}, 0};
}

QjgssStatus qj2SecContext::gsspConfigure() { return {}; }
QjgssStatus qj2SecContext::gsspDeleteContext() { return {}; }
QjgssStatus qj2SecContext::gsspReleaseCred() { return {}; }
mechanismInfo& qj2SecContext::gsspGetMechInfo() { return *mechInfo; }
bool qj2SecContext::gsspIsEstablished() { return completionStatus == QJ2_CTX_SETUP_COMPLETE; }

// The minor, not the major, picks the flag set. With RFC 2744's values a protected exchange
// reports 16 + 32 = 48 while it continues and 48 + 128 + 256 = 432 when complete; replay and
// sequence detection add 4 and 8, giving 444. A minor other than these two gives 0.
std::uint32_t qj2SecContext::qj2IntClientReturns(std::uint32_t uMinor) const {
  std::uint32_t uFlags = 0;
  if (uMinor == QJ2_S_CONTINUE_NEEDED) {
    uFlags = bCIBypass ? QJGSS_C_CI_BYPASS_FLAG : GSS_C_CONF_FLAG | GSS_C_INTEG_FLAG;
  } else if (uMinor == QJ2_S_COMPLETE) {
    uFlags = bCIBypass ? QJGSS_C_CI_BYPASS_FLAG | GSS_C_TRANS_FLAG
                       : GSS_C_CONF_FLAG | GSS_C_INTEG_FLAG | GSS_C_PROT_READY_FLAG | GSS_C_TRANS_FLAG;
  } else {
    return 0;
  }
  // peerCapabilities starts at 0 and is filled by readReply, so the first token's result does not
  // report replay or sequence detection even when cI asks for them.
  if ((peerCapabilities & UNIQUEIVKEYEDMIC) != 0) {
    if (cI.replay) uFlags |= GSS_C_REPLAY_FLAG;
    if (cI.sequence) uFlags |= GSS_C_SEQUENCE_FLAG;
  }
  return uFlags;
}

GsspInitSecContextResult qj2SecContext::step(QjgssStatus status, std::vector<std::uint8_t> abyOut,
                                             bool bNeedTrailer) const {
  GsspInitSecContextResult result;
  result.uRetFlags = qj2IntClientReturns(status.Minor);
  result.uTimeRec = GSS_C_INDEFINITE;
  result.status = std::move(status);
  result.bNeedTrailer = bNeedTrailer;
  result.abyOut = std::move(abyOut);
  return result;
}

GsspInitSecContextResult qj2SecContext::fail(std::string_view sDebugLine, std::uint32_t uMajor,
                                             std::uint32_t uMinor, const platform::Error& errCause) const {
  mechDebug(logger, sDebugLine);
  return step(qjgssFailure(logger, uMajor, uMinor, errCause));
}

// The service flag is tested before the state, on every call. Both variants share
// completionStatus, so desiredServices has to stay the same for the whole exchange, or one variant
// would go on from a state the other left.
GsspInitSecContextResult qj2SecContext::gsspInitSecContext(std::string_view sTargetName,
                                                           std::span<const std::uint8_t> abyIn) {
  if ((mechInfo->desiredServices & QJGSS_C_CI_BYPASS_FLAG) != 0) {
    return gsspInitSecContextTls(sTargetName, abyIn);
  }
  QjgssTraceScope trace(logger, "gsspInitSecContext", String());
  switch (completionStatus) {
    case QJ2_CTX_NEW: return initDiffieHellman(abyIn);
    case QJ2_CTX_SEND_KEYS: return sendKeys(abyIn);
    case QJ2_CTX_VERIFY_KEY: return verifyKey(abyIn);
    case QJ2_CTX_SETUP_COMPLETE: return step(QjgssStatus{GSS_S_COMPLETE, QJ2_S_COMPLETE, {}});
    default:
      return fail("gsspInitSecContext unexpected context state", GSS_S_FAILURE, QJ2_ERR_INT_FAILURE);
  }
}

// The header's length covers what follows it, KVOR_INIT_MESSAGE_LENGTH plus the offer's size,
// while the init message states the offer's size alone. With the bypass's empty offer these are
// KVOR_INIT_MESSAGE_LENGTH and 0.
GsspInitSecContextResult qj2SecContext::firstToken(std::string_view sOperation, std::uint32_t uCapabilities,
                                                   ByteView abyOffer) {
  kvorTokenHeader abyHeader{};
  QjgssStatus st = kvorIntBuildTokenHdr(logger, VERSION1, INITCTXMSG, INITMSG, uCapabilities, 0, 0,
                                        static_cast<std::uint32_t>(KVOR_INIT_MESSAGE_LENGTH + abyOffer.size()),
                                        0, abyHeader);
  if (st.Major != 0) {
    return fail(std::string(sOperation) + " Unable to build header!", st.Major, QJGSS_ERR_CANT_INIT_SEC_CONTEXT,
                st.Err);
  }
  kvorInitMessage initMsg;
  initMsg.CipherSuitesLength = static_cast<std::uint32_t>(abyOffer.size());
  std::array<std::uint8_t, KVOR_INIT_MESSAGE_LENGTH> abyInit{};
  st = kvorIntBuildInitMsg(logger, initMsg, abyInit);
  if (st.Major != 0) {
    return fail(std::string(sOperation) + " Unable to build init message!", st.Major,
                QJGSS_ERR_CANT_INIT_SEC_CONTEXT, st.Err);
  }
  // The state moves only once both parts are built, so a failed build can be tried again from
  // QJ2_CTX_NEW. bCIBypass must be set before step(), which chooses the flags by it.
  completionStatus = QJ2_CTX_SEND_KEYS;
  bCIBypass = (uCapabilities & DHCIBYPASS) != 0;
  std::vector<std::uint8_t> abyOut(abyHeader.begin(), abyHeader.end());
  abyOut.insert(abyOut.end(), abyInit.begin(), abyInit.end());
  abyOut.insert(abyOut.end(), abyOffer.begin(), abyOffer.end());
  mechDebugDump(logger, std::string(sOperation) + " Initial token:\n", abyOut);
  return step(QjgssStatus{GSS_S_CONTINUE_NEEDED, QJ2_S_CONTINUE_NEEDED, {}}, std::move(abyOut), true);
}

std::optional<GsspInitSecContextResult> qj2SecContext::readReply(std::string_view sOperation,
                                                                 std::span<const std::uint8_t> abyIn,
                                                                 kvorInitMessage& initMsg) {
  if (abyIn.empty()) {
    return fail(std::string(sOperation) + " Bad input data!", GSS_S_FAILURE, QJ2_ERR_INVALID_ARGUMENT);
  }
  kvorV1TokenHeader header;
  QjgssStatus st = kvorIntRetrieveHeadersV1(abyIn, header, initMsg);
  if (st.Major != 0) {
    return fail(std::string(sOperation) + " Unable to retrieve header!", st.Major, QJ2_ERR_INVALID_ARGUMENT,
                st.Err);
  }
  // Kept in the context because the return flags, the header version in sendKeys and the later
  // wrap and unwrap calls depend on it.
  peerCapabilities = header.FQop;
  mechDebug(logger, std::string(sOperation) + " peerCapabilities " + hexWord(peerCapabilities));
  return std::nullopt;
}

GsspInitSecContextResult qj2SecContext::initDiffieHellman(std::span<const std::uint8_t>) {
  return firstToken("gsspInitSecContext", kQj2ClientCapabilities, composeCipherSuites());
}

// The order is fixed: the server's chosen qualities give cI.algQopEx, kvorComputeKeys fills
// cI.algDH and the client's public key, and kvorIntSetAlgCtx needs both parts of cI. A failure
// returns with completionStatus still QJ2_CTX_SEND_KEYS, though peerCapabilities and parts of cI
// may have changed.
GsspInitSecContextResult qj2SecContext::sendKeys(std::span<const std::uint8_t> abyIn) {
  kvorInitMessage initMsg;
  if (auto failed = readReply("gsspInitSecContext", abyIn, initMsg)) return std::move(*failed);

  ByteView abyP;
  ByteView abyG;
  ByteView abyServerPublic;
  QjgssStatus st = kvorIntRetrievePGAndPublicKeys(initMsg, abyIn, abyP, abyG, abyServerPublic);
  if (st.Major != 0) {
    return fail("gsspInitSecContext Unable to retrieve P, G, and Server public key!", GSS_S_FAILURE,
                QJ2_ERR_INVALID_ARGUMENT, st.Err);
  }
  if ((peerCapabilities & ENHANCEDQOP) == 0) {
    return fail("gsspInitSecContext legacy Qops are not supported!", GSS_S_FAILURE, QJ2_ERR_INVALID_ARGUMENT);
  }
  ByteView abyQops;
  st = kvorIntRetrieveQOPs(initMsg, abyIn, abyQops);
  if (st.Major != 0) {
    return fail("gsspInitSecContext Unable to retrieve QOPs!", st.Major, QJ2_ERR_INVALID_ARGUMENT, st.Err);
  }
  mechDebugDump(logger, "gsspInitSecContext qOPS:\n", abyQops);
  st = gsspGetSelectedQops(abyQops, cI.algQopEx);
  if (st.Major != 0) {
    mechDebug(logger, "gsspInitSecContext Unable to convert QOPs from ASN.1!");
    return step(std::move(st));
  }
  std::vector<std::uint8_t> abyOwnPublic;
  st = kvorComputeKeys(logger, cI.algDH, abyP, abyG, abyServerPublic, abyOwnPublic);
  if (st.Major != 0) {
    mechDebug(logger, "gsspInitSecContext Unable to compute keys!");
    return step(std::move(st));
  }
  st = kvorIntSetAlgCtx(logger, &cI.algDH, cI.algQopEx, peerCapabilities);
  if (st.Major != 0) {
    return fail("gsspInitSecContext kvorIntSetAlgCtx failed!", st.Major, qj2MapMinor(st.Minor), st.Err);
  }
  // A server that announces UNIQUEIVKEYEDMIC gets both sequence counters started at 1 and a
  // VERSION3 header; otherwise the counters stay untouched and the header is VERSION1.
  const bool bUniqueIV = (peerCapabilities & UNIQUEIVKEYEDMIC) != 0;
  if (bUniqueIV) {
    cI.mySeqNum = 1;
    cI.peerSeqNum = 1;
  }
  kvorTokenHeader abyHeader{};
  st = kvorIntBuildTokenHdr(logger, bUniqueIV ? VERSION3 : VERSION1, INITCTXMSG, CONTMSG, bUniqueIV ? 1 : 0, 0, 0,
                            static_cast<std::uint32_t>(abyOwnPublic.size()), 0, abyHeader);
  if (st.Major != 0) {
    return fail("gsspInitSecContext Unable to build header file!", st.Major, QJGSS_ERR_CANT_INIT_SEC_CONTEXT,
                st.Err);
  }
  std::vector<std::uint8_t> abyOut(abyHeader.begin(), abyHeader.end());
  abyOut.insert(abyOut.end(), abyOwnPublic.begin(), abyOwnPublic.end());
  mechDebugDump(logger, "gsspInitSecContext send keys output token:\n", abyOut);
  // The keys are in place here even if the server still wants them verified. VerifyDHKeyFlag 0
  // ends the exchange with this token; another value waits for one more server token in verifyKey.
  cI.protReady = true;
  if (initMsg.VerifyDHKeyFlag != 0) {
    completionStatus = QJ2_CTX_VERIFY_KEY;
    return step(QjgssStatus{GSS_S_CONTINUE_NEEDED, QJ2_S_CONTINUE_NEEDED, {}}, std::move(abyOut));
  }
  completionStatus = QJ2_CTX_SETUP_COMPLETE;
  return step(QjgssStatus{GSS_S_COMPLETE, QJ2_S_COMPLETE, {}}, std::move(abyOut));
}

// Only the first byte counts: a token starting with 0 completes the context, one starting with 1
// fails it. After a failure or an empty token the state is still QJ2_CTX_VERIFY_KEY.
GsspInitSecContextResult qj2SecContext::verifyKey(std::span<const std::uint8_t> abyIn) {
  if (abyIn.empty()) {
    mechDebug(logger, "gsspInitSecContext verify key Bad input data!");
    return step(QjgssStatus{GSS_S_FAILURE, 0, {}});
  }
  if (abyIn[0] != SECRETKEY_MATCHED) {
    return fail("gsspInitSecContext verify key: the server derived a different secret", GSS_S_FAILURE,
                QJ2_ERR_INT_FAILURE);
  }
  completionStatus = QJ2_CTX_SETUP_COMPLETE;
  return step(QjgssStatus{GSS_S_COMPLETE, QJ2_S_COMPLETE, {}});
}

// Takes two calls: the first sends a token without an offer, the second only has to read the
// server's reply, whose init message is not used further. Later calls repeat the success, and cI
// gets no keys.
GsspInitSecContextResult qj2SecContext::gsspInitSecContextTls(std::string_view,
                                                              std::span<const std::uint8_t> abyIn) {
  QjgssTraceScope trace(logger, "gsspInitSecContextTls", String());
  if (completionStatus == QJ2_CTX_SETUP_COMPLETE) return step(QjgssStatus{GSS_S_COMPLETE, QJ2_S_COMPLETE, {}});
  if (completionStatus == QJ2_CTX_NEW) return firstToken("gsspInitSecContextTls", DHCIBYPASS, {});
  if (completionStatus != QJ2_CTX_SEND_KEYS) {
    return fail("gsspInitSecContextTls unexpected context state", GSS_S_FAILURE, QJ2_ERR_INT_FAILURE);
  }
  kvorInitMessage initMsg;
  if (auto failed = readReply("gsspInitSecContextTls", abyIn, initMsg)) return std::move(*failed);
  bCIBypass = true;
  completionStatus = QJ2_CTX_SETUP_COMPLETE;
  return step(QjgssStatus{GSS_S_COMPLETE, QJ2_S_COMPLETE, {}});
}

// The bypass leaves no keys in cI, so wrapping there fails with QJ2_ERR_CONF_INTEG_NOT_AVAILABLE
// instead of handing the body back unprotected; gsspUnwrap refuses in the same way.
GssWrapResult qj2SecContext::gsspWrap(int nConfReqFlag, std::uint32_t uQopReq, std::span<const std::uint8_t> abyIn) {
  QjgssTraceScope trace(logger, "gsspWrap", String());
  if (bCIBypass) {
    GssWrapResult result;
    result.status = qjgssFailure(logger, GSS_S_FAILURE, QJ2_ERR_CONF_INTEG_NOT_AVAILABLE);
    return result;
  }
  return mechWrap(logger, cI, peerCapabilities, nConfReqFlag, uQopReq, abyIn, qj2MapMinor,
                  "gsspWrap failed");
}

GssUnwrapResult qj2SecContext::gsspUnwrap(std::span<const std::uint8_t> abyIn) {
  QjgssTraceScope trace(logger, "gsspUnwrap", String());
  if (bCIBypass) {
    GssUnwrapResult result;
    result.status = qjgssFailure(logger, GSS_S_FAILURE, QJ2_ERR_CONF_INTEG_NOT_AVAILABLE);
    return result;
  }
  return mechUnwrap(logger, cI, peerCapabilities, abyIn, qj2MapMinor, "gsspUnwrap failed");
}

}  // namespace kelvgss
