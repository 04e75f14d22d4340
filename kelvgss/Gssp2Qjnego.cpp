/*
 * Agrees on a logon mechanism by running several candidates' exchanges side by side inside one
 * negotiation token until the server selects one. gsspAcquireCred has to come first, since it
 * stores the logon data that initMechData hands to the candidates. The first gsspInitSecContext
 * call fills m_initMechHT with candidate records and packs their first tokens; later calls go to
 * buildRespToken, which feeds them the server's tokens or settles the selection. The records own
 * the candidate contexts, and m_selectedCtx only points to one of them. After completion, wrap,
 * unwrap, delete and release are forwarded to it.
 */
#include "kelvgss/Gssp2Qjnego.h"

#include <unistd.h>

#include <climits>

#include "kelvgss/Alg.h"
#include "kelvgss/QjgssStatus.h"
#include "base/Log.h"

namespace kelvgss {

namespace {

constexpr std::string_view kRecordLabel = "InitSecContext()";

GsspInitSecContextResult stepResult(QjgssStatus status, std::vector<std::uint8_t> abyOut = {},
                                    bool bNeedTrailer = false) {
  GsspInitSecContextResult result;
  result.status = std::move(status);
  result.bNeedTrailer = bNeedTrailer;
  result.abyOut = std::move(abyOut);
  return result;
}

// A status whose error is its own text, without a cause.
QjgssStatus statusWithText(std::uint32_t uMajor, std::uint32_t uMinor) {
  return failureStatus(uMajor, uMinor);
}

// A status without an error object.
QjgssStatus bareStatus(std::uint32_t uMajor, std::uint32_t uMinor) { return {uMajor, uMinor, {}}; }

// The initial token as a debug line may show it: the structure, with every candidate's own
// token masked (a Kerberos token carries a ticket).
std::vector<std::uint8_t> maskedInitToken(const negTokenInit& token) {
  // Copying the token copies only the pointer to its table, so a separate table of new records is
  // built; masking in the shared one would overwrite the candidates' real tokens. Optional fields
  // are copied only when set, so that the dump shows the same fields as the real token.
  negTokenInit masked = token;
  auto pTable = std::make_shared<negMechHashTable>();
  for (const auto& [sOid, pRecord] : *token.m_negMechHashTable) {
    auto pCopy = std::make_unique<negMech>();
    pCopy->setMechType(pRecord->m_mechType);
    pCopy->m_nMechState = pRecord->m_nMechState;
    pCopy->m_bIsMechStateSet = pRecord->m_bIsMechStateSet;
    pCopy->m_nMechReason = pRecord->m_nMechReason;
    pCopy->m_bIsMechReasonSet = pRecord->m_bIsMechReasonSet;
    if (pRecord->m_bIsMajorStatusSet) pCopy->setMajorStatus(pRecord->m_uMajorStatus);
    if (pRecord->m_bIsMinorStatusSet) pCopy->setMinorStatus(pRecord->m_uMinorStatus);
    if (pRecord->m_bIsMinorTextSet) pCopy->setMinorText(pRecord->m_sMinorText);
    if (pRecord->m_bIsMechToken) {
      // The mask keeps the length: a token of three bytes becomes three asterisks, so the dump
      // still shows the real sizes.
      pCopy->setMechToken(std::vector<std::uint8_t>(pRecord->m_abyMechToken.size(), '*'));
    }
    if (pRecord->m_bIsSsoAuthID) pCopy->setSsoAuthID(pRecord->m_sSsoAuthID);
    pTable->put(sOid, std::move(pCopy));
  }
  masked.m_negMechHashTable = std::move(pTable);
  return masked.encodeNegTokenInit();
}

}  // namespace

qjnegoSecContext::qjnegoSecContext(QjgssLogger& logger, std::shared_ptr<mechanismInfo> pMechInfo,
                                   CandidateContextMaker makeCandidate)
    : m_mechInfo(std::move(pMechInfo)),
      m_logger(logger),
      m_startTime(std::chrono::steady_clock::now()),
      m_makeCandidate(std::move(makeCandidate)) {}

qjnegoSecContext::~qjnegoSecContext() { wipeDesiredName(); }

// Used by the destructor, by gsspDeleteContext and before gsspAcquireCred stores new data, because
// a plain assignment could leave the old logon text behind in memory.
void qjnegoSecContext::wipeDesiredName() { wipeString(m_qjnegoCred.principalName); }

std::string qjnegoSecContext::String() const { return "qjNegoSecContext:" + pointerText(this); }

// Skips the logger when no debug log is on, but the caller has built its text by then. The costly
// dump in buildInitToken is therefore guarded at the call as well.
void qjnegoSecContext::debug(std::string_view sText) const {
  if (m_logger.HasDebugLog()) m_logger.DebugLog(sText);
}

// Usage and logon data are checked before a member changes, so a refused call leaves the names and
// credential of an earlier one in place.
GsspAcquireCredResult qjnegoSecContext::gsspAcquireCred(std::string_view, int nCredUsage,
                                                        std::string_view sDesiredName) {
  QjgssTraceScope trace(m_logger, "gsspAcquireCred for QJNEGO", String());
  if (nCredUsage != GSS_C_BOTH && nCredUsage != GSS_C_INITIATE && nCredUsage != GSS_C_ACCEPT) {
    QjgssStatus status{GSS_S_FAILURE, QJNEGO_ERR_INVALID_INPUT, {}};
    status.Err = qjgssError({}, formatQjgssStatus(status));
    return {std::move(status), 0};
  }
  qjnegoNames names = qjnegoIntProcessNames(sDesiredName);
  if (!names.sUnreadable.empty()) {
    // Sending what cannot be read for sure might put a piece of the password into the initial
    // token, which travels in the clear.
    debug("gsspAcquireCred for QJNEGO: the logon data is refused: " + names.sUnreadable);
    // Under the rule in this text, the password a"b is written as password="a""b".
    return {qjnegoIntFormatStatus(GSS_S_FAILURE, QJNEGO_ERR_INVALID_INPUT,
                                  "QJNEGO cannot read the logon data unambiguously: " + names.sUnreadable +
                                      "; write the password as password=\"...\" with a double quote inside doubled"),
            0};
  }
  wipeString(m_sAuthID);
  wipeString(m_sProfileID);
  wipeString(m_sUserID);
  m_sAuthID = std::move(names.sAuthID);
  m_sProfileID = std::move(names.sProfileID);
  m_sUserID = std::move(names.sUserID);
  wipeDesiredName();
  // Kept whole beside the parsed names, because initMechData passes the full text to the
  // candidates' own gsspAcquireCred.
  m_qjnegoCred.principalName = sDesiredName;
  m_qjnegoCred.credUsage = nCredUsage;
  m_qjnegoCred.lifeTime = 0xFFFFFFFF;
  return {{GSS_S_COMPLETE, QJNEGO_S_COMPLETE, {}}, 0xFFFFFFFF};
}

QjgssStatus qjnegoSecContext::gsspConfigure() {
  QjgssTraceScope trace(m_logger, "gsspConfigure", String());
  return {};
}

// The logon data goes first, whatever the selected context then returns. Before completion nothing
// is forwarded and the call succeeds; the candidates' contexts stay in m_initMechHT.
QjgssStatus qjnegoSecContext::gsspDeleteContext() {
  QjgssTraceScope trace(m_logger, "gsspDeleteContext", String());
  wipeDesiredName();
  if (m_cI.protReady && m_selectedCtx != nullptr) return m_selectedCtx->gsspDeleteContext();
  return {};
}

QjgssStatus qjnegoSecContext::gsspReleaseCred() {
  QjgssTraceScope trace(m_logger, "gsspReleaseCred", String());
  if (m_cI.protReady && m_selectedCtx != nullptr) return m_selectedCtx->gsspReleaseCred();
  return {};
}

mechanismInfo& qjnegoSecContext::gsspGetMechInfo() { return *m_mechInfo; }

bool qjnegoSecContext::gsspIsEstablished() { return m_completionStatus == QJNEGO_CTX_SETUP_COMPLETE; }

const mechanismInfo* qjnegoSecContext::gsspSelectedMechInfo() const {
  return m_selectedCtx != nullptr ? &m_selectedCtx->gsspGetMechInfo() : nullptr;
}

// Both tests are needed: m_selectedCtx can already be set while the selected candidate's last step
// still asks for another round, and m_cI.protReady turns true only when the whole negotiation has
// completed.
GssWrapResult qjnegoSecContext::gsspWrap(int nConfReqFlag, std::uint32_t uQopReq,
                                         std::span<const std::uint8_t> abyIn) {
  if (m_cI.protReady && m_selectedCtx != nullptr) return m_selectedCtx->gsspWrap(nConfReqFlag, uQopReq, abyIn);
  QjgssStatus status = statusWithText(GSS_S_FAILURE, QJNEGO_ERR_NO_CONTEXT);
  debug(formatQjgssStatusErrOnly(status));
  return {std::move(status), 0, {}};
}

GssUnwrapResult qjnegoSecContext::gsspUnwrap(std::span<const std::uint8_t> abyIn) {
  if (m_cI.protReady && m_selectedCtx != nullptr) return m_selectedCtx->gsspUnwrap(abyIn);
  QjgssStatus status = statusWithText(GSS_S_FAILURE, QJNEGO_ERR_NO_CONTEXT);
  debug(formatQjgssStatusErrOnly(status));
  return {std::move(status), 0, 0, {}};
}

void qjnegoSecContext::writeLogHeader() {
  m_sVersion = qjnegoVersionText();
  // The array is zeroed and one byte longer than gethostname is told, so a cut-off name still ends
  // in a zero byte. If the call fails, the header is written with an empty host name.
  char acHost[HOST_NAME_MAX + 1] = {};
  std::string sHost;
  if (gethostname(acHost, sizeof acHost - 1) == 0) {
    sHost = acHost;
  } else {
    debug("Unable to read the host name for the negotiation log");
  }
  m_logBuffer += qjnegoLogHeader(m_sVersion, sHost, qjnegoLocalTimeText(std::time(nullptr)));
}

// Adds one record to m_logBuffer, which debugWholeLog prints in one go. The text is rendered at
// once, while pRecord is alive: a record rejected in initMechData is destroyed at the end of its
// loop pass. bDebugLine is false where the whole log is printed right after.
void qjnegoSecContext::logRecord(std::string_view sEvent, const negMech* pRecord, bool bDebugLine) {
  ++m_nRecordNumber;
  m_logRecord = std::make_unique<qjnegoLogRecord>(pRecord, kRecordLabel, m_nInitCall, m_nRecordNumber, sEvent,
                                                  m_bIsPolicyApplied, m_nNegState, m_nNegStateFromPeer,
                                                  m_startTime);
  m_logBuffer += m_logRecord->String();
  if (bDebugLine) debug(m_logRecord->String());
}

void qjnegoSecContext::debugWholeLog() const { debug(m_logBuffer); }

// The first call must bring no input; later ones bring the server's reply. A first call that fails
// returns early, with the state still QJNEGO_CTX_NEW and the counters unmoved, while a failed
// later call is counted.
GsspInitSecContextResult qjnegoSecContext::gsspInitSecContext(std::string_view sTargetName,
                                                              std::span<const std::uint8_t> abyIn) {
  QjgssTraceScope trace(m_logger, "gsspInitSecContext", String());
  debug("Target Name in gsspInitSecContext " + std::string(sTargetName));
  GsspInitSecContextResult result;
  if (m_completionStatus == QJNEGO_CTX_NEW) {
    if (!abyIn.empty()) return stepResult(statusWithText(GSS_S_DEFECTIVE_TOKEN, SSPI_ERR_INVALID_TOKEN));
    debug("Establishing QJNEGO context");
    if (m_logBuffer.empty()) writeLogHeader();
    if (QjgssStatus status = initMechData(); status.Major != GSS_S_COMPLETE) return stepResult(std::move(status));
    // Needs its own pass after initMechData, because a candidate listed ahead of Kerberos is
    // already in the table when m_bIsSSO turns true. It has to come before buildInitToken, which
    // makes tokens only for available candidates.
    if (m_bIsSSO) rejectNonSSOmechs();
    result = buildInitToken(sTargetName);
    if (result.status.Major != GSS_S_CONTINUE_NEEDED) return result;
    m_completionStatus = QJNEGO_CTX_SEND_KEYS;
  } else {
    result = buildRespToken(sTargetName, abyIn);
    if (result.status.Major == GSS_S_COMPLETE) {
      m_completionStatus = QJNEGO_CTX_SETUP_COMPLETE;
      m_cI.protReady = true;
      result.status.Minor = QJNEGO_S_COMPLETE;
    }
  }
  ++m_nTokenNumber;
  debug("Leaving after incrementing msgsequence to " + std::to_string(m_nTokenNumber));
  ++m_nInitCall;
  result.uRetFlags = 0;
  result.uTimeRec = 0;
  return result;
}

// Only a candidate whose context was made, configured and given the logon data enters
// m_initMechHT. One that fails is normally dropped and the loop goes on, so success may come with
// an empty table, which buildInitToken then reports as QJNEGO_ERR_NO_MECHS_AVAILABLE.
QjgssStatus qjnegoSecContext::initMechData() {
  if (m_mechInfo->negotiatedMechs.empty()) return bareStatus(GSS_S_DEFECTIVE_TOKEN, GSSP2GSS_ERR_INVALID_TOKEN);
  for (const std::shared_ptr<mechanismInfo>& pCandidate : m_mechInfo->negotiatedMechs) {
    const std::string& sName = pCandidate->mechName;
    auto pRecord = std::make_unique<negMech>();
    pRecord->setMechType(pCandidate->mechOid);
    pRecord->setNegMechState(NEG_MECH_STATE_AVAILABLE);
    pRecord->setNegMechReason(NEG_MECH_REASON_AVAILABLE);
    const bool bKrb5 = sName == MECH_NAME_KRB5;
    // An empty authentication ID with Kerberos on the list makes this a single sign-on. It is
    // decided before the context is made, because a Kerberos context that cannot be made then ends
    // the negotiation below instead of being skipped. Without Kerberos on the list, an empty ID
    // changes nothing here.
    if (m_sAuthID.empty() && bKrb5) m_bIsSSO = true;

    NewSecContextResult made = m_makeCandidate(m_logger, pCandidate);
    if (made.status.Major != GSS_S_COMPLETE || made.pContext == nullptr) {
      debug("GetContext failed for mechanism: " + sName);
      debug(formatMajorStatusErrOnly(made.status));
      pRecord->setNegMechState(NEG_MECH_STATE_REJECTED);
      pRecord->recordFailure(made.status);
      logRecord("initMechData(): Mechanism is rejected at client", pRecord.get());
      if (m_bIsSSO && bKrb5) return failureStatus(GSS_S_DEFECTIVE_CREDENTIAL, QJNEGO_ERR_BAD_CRED_USAGE, made.status.Err);
      continue;
    }
    pRecord->m_mechCtx = std::move(made.pContext);
    if (QjgssStatus status = pRecord->m_mechCtx->gsspConfigure(); status.Major != GSS_S_COMPLETE) {
      debug("gsspConfigure failed for mechanism: " + sName);
      debug(formatQjgssStatusErrOnly(status));
      continue;
    }
    GsspAcquireCredResult acquired =
        pRecord->m_mechCtx->gsspAcquireCred(sName, GSS_C_INITIATE, m_qjnegoCred.principalName);
    if (acquired.status.Major != GSS_S_COMPLETE) {
      debug("gsspAcquireCred failed for mechanism: " + sName);
      debug(formatQjgssStatusErrOnly(acquired.status));
      continue;
    }
    logRecord("initMechData(): Mechanism is available for negotiation", pRecord.get());
    m_initMechHT->put(pCandidate->mechOid, std::move(pRecord));
  }
  return {};
}

// Rejected records stay in the table with their state and reason and are handed to the encoder
// with it. Only their contexts are given up, so later steps pass them over.
void qjnegoSecContext::rejectNonSSOmechs() {
  for (const auto& [sOid, pRecord] : *m_initMechHT) {
    if (pRecord->getNegMechOidName() == MECH_NAME_KRB5) continue;
    pRecord->setNegMechState(NEG_MECH_STATE_REJECTED);
    pRecord->setNegMechReason(NEG_MECH_REASON_SSO_REQUIRED);
    // The name must outlive the context, which the record gives up here.
    pRecord->m_mechCtx.reset();
    logRecord("rejectNonSSOmechs() NonSSO Mechanism is rejected based on credential", pRecord.get());
  }
}

// Runs the first step of the available candidates with no input. A candidate that fails is marked
// rejected and the others go on; one success is enough to build the token.
GsspInitSecContextResult qjnegoSecContext::buildInitToken(std::string_view sTargetName) {
  auto noMechs = [this] {
    debug("No mechanism is available for negotiation");
    QjgssStatus status{GSS_S_FAILURE, QJNEGO_ERR_NO_MECHS_AVAILABLE, {}};
    status.Err = qjgssError({}, minorStatusText(QJNEGO_ERR_NO_MECHS_AVAILABLE));
    return stepResult(std::move(status));
  };
  if (m_initMechHT->empty()) return noMechs();
  bool bAnyAvailable = false;
  for (const auto& [sOid, pRecord] : *m_initMechHT) {
    if (pRecord->m_nMechState != NEG_MECH_STATE_AVAILABLE || !pRecord->m_mechCtx) continue;
    const std::string sName = pRecord->getNegMechOidName();
    debug("InitContext:1 called for " + sName);
    GsspInitSecContextResult first = pRecord->m_mechCtx->gsspInitSecContext(sTargetName, {});
    if (first.status.Major != GSS_S_COMPLETE && first.status.Major != GSS_S_CONTINUE_NEEDED) {
      debug("InitSecContext:1 failed for " + sName +
            ". It was rejected because it failed to generate a token. Error is " + firstErrorLine(first.status.Err));
      pRecord->setNegMechState(NEG_MECH_STATE_REJECTED);
      pRecord->recordFailure(first.status);
      logRecord("BuildInitToken() Mechanism is rejected because it failed to generate a token", pRecord.get());
      continue;
    }
    if (m_bIsSSO) pRecord->setSsoAuthID(m_sAuthID);
    // Remembered for the selection in buildRespToken: a candidate finished after this one step can
    // be selected without another server token.
    pRecord->m_bOwnStepComplete = first.status.Major == GSS_S_COMPLETE;
    pRecord->setMechToken(std::move(first.abyOut));
    bAnyAvailable = true;
    logRecord("BuildInitToken() Continue needed for mechanism to establish context", pRecord.get());
  }
  if (!bAnyAvailable) return noMechs();

  m_initToken = std::make_shared<negTokenInit>();
  m_initToken->setNegState(m_nNegState);
  m_initToken->m_negMechHashTable = m_initMechHT;
  // The authentication ID is marked as set even when empty, the profile name only beside a
  // non-empty ID, the user name on its own. With just a user ID given, the token gets an empty
  // authentication ID, no profile name and the user name.
  m_initToken->m_sAuthenticationID = m_sAuthID;
  m_initToken->m_bIsAuthenticationIDSet = true;
  if (!m_sAuthID.empty()) {
    m_initToken->m_sProfileName = m_sProfileID;
    m_initToken->m_bIsProfilenameSet = true;
  }
  if (!m_sUserID.empty()) {
    m_initToken->m_sUserName = m_sUserID;
    m_initToken->m_bIsUserNameSet = true;
  }
  if (m_bIsSSO) {
    m_initToken->m_nIsSSO = 1;
    m_initToken->m_bIsSSOSet = true;
  }
  std::vector<std::uint8_t> abyToken = m_initToken->encodeNegTokenInit();
  if (m_logger.HasDebugLog()) {
    m_logger.DebugLog("gsspInitSecContext Initial token:\n" + kelvorinsql::hexDump(maskedInitToken(*m_initToken)));
  }
  return stepResult({GSS_S_CONTINUE_NEEDED, QJNEGO_S_CONTINUE_NEEDED, {}}, std::move(abyToken), true);
}

// QJNEGO_ERR_NO_MECH_SELECTED goes back as bare codes and drops sCause; the other minors get a
// text built with it. completionStatus is left alone.
GsspInitSecContextResult qjnegoSecContext::negotiationFailed(std::uint32_t uMinor, std::string_view sCause) {
  if (m_logger.HasDebugLog()) {
    debug("Negotiation context establishment failed");
    debugWholeLog();
  }
  if (uMinor == QJNEGO_ERR_NO_MECH_SELECTED) return stepResult(bareStatus(GSS_S_FAILURE, uMinor));
  return stepResult(qjnegoIntFormatStatus(GSS_S_FAILURE, uMinor, sCause));
}

// A completed, rejected or MIC-requesting reply is settled in the switch and returns there. Any
// other state means one more round: the candidates take the server's tokens, and their answers go
// back together in one token.
GsspInitSecContextResult qjnegoSecContext::buildRespToken(std::string_view sTargetName,
                                                          std::span<const std::uint8_t> abyIn) {
  if (abyIn.empty()) {
    debug("gsspInitSecContext Bad input data!");
    return stepResult(statusWithText(GSS_S_FAILURE, QJ2_ERR_INVALID_ARGUMENT));
  }
  negTokenResp resp;
  if (QjgssStatus status = resp.decodeNegTokenResp(abyIn); status.Major != GSS_S_COMPLETE) {
    return stepResult(std::move(status));
  }
  m_respMechHT = resp.m_negMechHashTable;
  if (m_respMechHT->empty()) return stepResult(bareStatus(GSS_S_FAILURE, QJNEGO_ERR_NEGMECHLIST_EMPTY));
  // This and the policy flag are set before the server's records are logged, since logRecord
  // writes both values.
  m_nNegStateFromPeer = resp.m_nNegState;
  m_bIsPolicyApplied = resp.m_bIsNegPolicyApplied && resp.m_nNegPolicyApplied == 1;
  for (const auto& [sOid, pServerRecord] : *m_respMechHT) {
    logRecord("BuildRespToken(): Mechanism Data sent by server", pServerRecord.get());
  }

  switch (resp.m_nNegState) {
    case NEG_STATE_COMPLETED: {
      // Completed without a selection would leave the logon established with no mechanism to
      // protect the session.
      if (!resp.m_bIsNegMechSelected) {
        return negotiationFailed(QJNEGO_ERR_SELECT_MECHANISM, "the server completed the negotiation without a selection");
      }
      // Looked up among the client's own candidates, so the server cannot select a mechanism that
      // was not offered. One that rejectNonSSOmechs stripped of its context is refused as well.
      negMech* pCandidate = m_initMechHT->get(resp.m_negMechSelected);
      if (pCandidate == nullptr || !pCandidate->m_mechCtx) {
        return negotiationFailed(QJNEGO_ERR_SELECTED_MECH_OID_NOT_FOUND,
                                 "the server selected " + resp.m_negMechSelected + ", which is not a candidate");
      }
      debug("Negotiation context established");
      m_selectedCtx = pCandidate->m_mechCtx.get();
      std::vector<std::uint8_t> abyOut;
      const negMech* pServerRecord = m_respMechHT->get(resp.m_negMechSelected);
      // A candidate has finished its own exchange when its own last step returned major 0. Its
      // context may still count itself unfinished: a Kerberos context whose reply came under
      // another header than the first reply's waits for a confirmation that, in a negotiation,
      // the selection stands in for.
      auto ownExchangeDone = [&] { return pCandidate->m_bOwnStepComplete || m_selectedCtx->gsspIsEstablished(); };
      // A token that comes with the selection is the candidate's last input. It is fed only to an
      // unfinished exchange; for a finished one it is ignored.
      if (!ownExchangeDone() && pServerRecord != nullptr && !pServerRecord->m_abyMechToken.empty()) {
        GsspInitSecContextResult step = m_selectedCtx->gsspInitSecContext(sTargetName, pServerRecord->m_abyMechToken);
        pCandidate->m_bOwnStepComplete = step.status.Major == GSS_S_COMPLETE;
        // A last step that fails or wants another round is passed on with its own status and
        // token. m_selectedCtx stays set, but m_cI.protReady is still false, so gsspWrap and
        // gsspUnwrap go on refusing.
        if (step.status.Major != GSS_S_COMPLETE) return stepResult(std::move(step.status), std::move(step.abyOut));
        abyOut = std::move(step.abyOut);
      }
      // A selection ends the negotiation only for a candidate that has finished its own exchange:
      // one that has not seen the server's last reply (a Kerberos context without the acceptor's
      // answer, whose check is the mutual authentication) would otherwise pass unverified.
      if (!ownExchangeDone()) {
        // Cleared so that gsspSelectedMechInfo names no mechanism after the refusal.
        m_selectedCtx = nullptr;
        return negotiationFailed(QJNEGO_ERR_SELECT_MECHANISM,
                                 "the server selected " + pCandidate->getNegMechOidName() +
                                     " before its exchange was complete");
      }
      pCandidate->m_bIsContextEstablished = true;
      m_nNegState = NEG_STATE_COMPLETED;
      logRecord("BuildRespToken() Negotiation State set to Completed due to Server selection", pCandidate, false);
      debugWholeLog();
      return stepResult({GSS_S_COMPLETE, QJNEGO_S_COMPLETE, {}}, std::move(abyOut));
    }
    case NEG_STATE_REJECT: return negotiationFailed(QJNEGO_ERR_NO_MECH_SELECTED);
    case NEG_STATE_REQUEST_MIC:
      // No message integrity check is defined for this exchange; counting the context as
      // established here would leave it without a mechanism.
      return negotiationFailed(QJNEGO_ERR_NEG_STATE_NOT_SUPPORTED, "the server asked for a MIC");
    default: break;
  }

  // Server records without a matching candidate are passed over. A candidate the server does not
  // report as available is rejected for the later rounds too, because the state check below skips
  // it even if a later reply lists it as available.
  for (const auto& [sOid, pServerRecord] : *m_respMechHT) {
    negMech* pCandidate = m_initMechHT->get(sOid);
    if (pCandidate == nullptr) continue;
    if (pServerRecord->m_nMechState != NEG_MECH_STATE_AVAILABLE) {
      pCandidate->setNegMechState(NEG_MECH_STATE_REJECTED);
      pCandidate->setNegMechReason(NEG_MECH_REASON_NOT_AVAIL_AT_SERVER);
      continue;
    }
    // A candidate this client rejected has no context left to feed.
    if (pCandidate->m_nMechState != NEG_MECH_STATE_AVAILABLE || !pCandidate->m_mechCtx) continue;
    debug("gsspInitSecContext: " + std::to_string(m_nTokenNumber + 1));
    if (pServerRecord->m_abyMechToken.empty()) continue;
    GsspInitSecContextResult step = pCandidate->m_mechCtx->gsspInitSecContext(sTargetName, pServerRecord->m_abyMechToken);
    pCandidate->m_bOwnStepComplete = step.status.Major == GSS_S_COMPLETE;
    if (step.status.Major == GSS_S_FAILURE) {
      pCandidate->recordFailure(step.status);
      debug("gsspInitSecContext:1 falied for " + pCandidate->getNegMechOidName());
    } else {
      pCandidate->setMechToken(std::move(step.abyOut));
    }
  }
  std::vector<std::uint8_t> abyOut;
  // The client's whole table is handed to the encoder, rejected candidates included, with the
  // state INCOMPLETE to show that the negotiation goes on.
  if (!m_initMechHT->empty()) {
    negTokenResp out;
    out.m_nNegState = NEG_STATE_INCOMPLETE;
    out.m_negMechHashTable = m_initMechHT;
    abyOut = out.encodeNegTokenResp();
  }
  return stepResult({GSS_S_CONTINUE_NEEDED, QJNEGO_S_CONTINUE_NEEDED, {}}, std::move(abyOut));
}

// pMi must not be null: the constructor only stores it, but gsspGetMechInfo and initMechData
// dereference it.
NewSecContextResult newQjnegoSecContext(QjgssLogger& logger, const std::shared_ptr<mechanismInfo>& pMi) {
  return {{GSS_S_COMPLETE, QJNEGO_S_COMPLETE, {}}, std::make_unique<qjnegoSecContext>(logger, pMi)};
}

}  // namespace kelvgss
