/*
 * Client side of a logon mechanism that sends the user's name and password encrypted under freshly
 * agreed Diffie-Hellman keys. A caller first stores the credential with gsspAcquireCred, then
 * calls gsspInitSecContext repeatedly, and completionStatus picks the step: offer the cipher
 * suites, answer the server's key parameters with the public key and login token, then read the
 * user properties. The middle step fills cI and peerCapabilities, which gsspWrap and gsspUnwrap
 * need from then on. Each step moves completionStatus on only when its own work has succeeded.
 * Minor codes of the shared token layer pass through a table that turns them into LDAP's.
 */
#include "kelvgss/Gssp2Ldap.h"

#include <openssl/crypto.h>

#include <array>
#include <cstdio>

#include "kelvgss/Gssp2Qj2.h"
#include "kelvgss/GsspQop.h"
#include "kelvgss/KvorCrypto.h"
#include "kelvgss/QjgssStatus.h"
#include "base/ByteSliceUtil.h"
#include "base/Log.h"

namespace kelvgss {

namespace {

struct MinorRow {
  std::uint32_t uGeneric;
  std::uint32_t uLdap;
};

// `ldapMinorStatusMap`: the generic minors of the shared token layer and LDAP's codes for them.
constexpr std::array<MinorRow, 9> kLdapMinorStatusMap{{
    {KVOR_S_COMPLETE, LDAPV3_S_COMPLETE},
    {KVOR_S_CONTINUE_NEEDED, LDAPV3_S_COMPLETE},
    {KVOR_ERR_INT_FAILURE, LDAPV3_ERR_LDAP},
    {KVOR_ERR_ALG_NO_CONTEXT, LDAPV3_ERR_LDAP},
    {KVOR_ERR_INVALID_NO_QOPS, LDAPV3_ERR_INVALID_NO_QOPS},
    {KVOR_ERR_LEGACY_QOP_DISABLED, LDAPV3_ERR_LEGACY_QOP_DISABLED},
    {KVOR_ERR_INVALID_TOKEN, LDAPV3_ERR_INVALID_TOKEN},
    {KVOR_ERR_CONTEXT_NOT_READY, LDAPV3_ERR_CONTEXT_NOT_READY},
    {KVOR_ERR_INVALID_INPUT, LDAPV3_ERR_INVALID_INPUT},
}};

// Capabilities the client announces: the four-token exchange and the new token formats.
constexpr std::uint32_t kLdapClientCapabilities = UNIQUEIVKEYEDMIC | ENHANCEDQOP | ELIMINATETOKEN | ASN1WRAPTOKEN;

// The log gets the context line and the reason together, while the returned error holds the reason
// alone; userPropertiesStep passes that error on under a debug line of its own.
QjgssStatus propsFailure(QjgssLogger& logger, std::string_view sDebugLine, const std::string& sReason) {
  mechDebug(logger, std::string(sDebugLine) + sReason);
  return failureStatus(GSS_S_FAILURE, 0, platform::Error::New(sReason));
}

}  // namespace

// The first matching row wins and a code without a row comes back unchanged. Several generic codes
// may share one result: KVOR_ERR_INT_FAILURE and KVOR_ERR_ALG_NO_CONTEXT both become
// LDAPV3_ERR_LDAP, so the mapping cannot be reversed.
std::uint32_t getLdapMinorStatus(std::uint32_t uMinor) {
  for (const MinorRow& row : kLdapMinorStatusMap) {
    if (row.uGeneric == uMinor) return row.uLdap;
  }
  return uMinor;
}

// Splits the list into records laid end to end: three 16-bit fields, the name, then padding up to
// the frame length, which counts the head too. An empty list is an error. When a later record
// fails, the records read before it stay in aProps, so use the result only on success.
QjgssStatus ldapIntNormalizeProps(QjgssLogger& logger, std::span<const std::uint8_t> abyProps,
                                  std::vector<ldapProperty>& aProps) {
  aProps.clear();
  if (abyProps.empty()) {
    mechDebug(logger, "ldapIntNormalizeProps: empty aby provided");
    return failureStatus(GSS_S_FAILURE, 0, platform::Error::New("the user property list is empty"));
  }
  kelvorinsql::ByteReader reader(abyProps);
  // The loop ends only when the input is used up exactly, so one to five stray bytes after the
  // last record fail the head check below.
  while (reader.remaining() != 0) {
    const std::size_t uAt = reader.offset();
    if (reader.remaining() < LDAP_PROPERTY_HEAD_LENGTH) {
      return propsFailure(logger, "Error with reading header of ldap property: ",
                          "unexpected EOF: " + std::to_string(reader.remaining()) +
                              " bytes left at offset " + std::to_string(uAt) + ", 6 needed for a head");
    }
    ldapProperty prop;
    // The three reads must keep this order, because each one advances the reader through the head.
    prop.dataId = reader.consumeShort();
    prop.frameLength = reader.consumeShort();
    prop.userNameLength = reader.consumeShort();
    if (reader.remaining() < prop.userNameLength) {
      return propsFailure(logger, "Error with reading userName of ldap property: ",
                          "unexpected EOF: the user name of the record at offset " + std::to_string(uAt) +
                              " needs " + std::to_string(prop.userNameLength) + " bytes, " +
                              std::to_string(reader.remaining()) + " left");
    }
    const auto abyName = reader.consumeBytes(prop.userNameLength);
    prop.userName.assign(abyName.begin(), abyName.end());
    // In 16 bits, as the server computes it: a frame shorter than its head and name asks for
    // nearly 64 KiB of padding, which then must be there.
    const std::uint16_t uPadding =
        static_cast<std::uint16_t>(prop.frameLength - prop.userNameLength - LDAP_PROPERTY_HEAD_LENGTH);
    // A frame of 16 with a 7-byte name leaves 16 - 7 - 6 = 3 bytes to skip. A frame of 8 with a
    // 4-byte name gives -2, which in 16 bits is 65534, and normally fails here for lack of data.
    if (reader.remaining() < uPadding) {
      return propsFailure(logger, "Error with processing padding of ldap property: ",
                          "unexpected EOF: the record at offset " + std::to_string(uAt) + " needs " +
                              std::to_string(uPadding) + " bytes of padding, " +
                              std::to_string(reader.remaining()) + " left");
    }
    reader.skip(uPadding);
    aProps.push_back(std::move(prop));
  }
  return QjgssStatus{};
}

// pMechInfo must not be null, since the body dereferences it at once. The desired services are
// copied, so later changes to the properties do not reach this context.
ldapSecContext::ldapSecContext(QjgssLogger& logger, std::shared_ptr<mechanismInfo> pMechInfo)
    : mechInfo(std::move(pMechInfo)), logger(logger) {
  // Read through the member, because the parameter has been moved from and is empty by now.
  const mechanismProperties& props = mechInfo->mechProperties;
  cI.conf = props.ConfidentialityDesired;
  cI.integ = props.IntegrityDesired;
  cI.replay = props.ReplayDetection;
  cI.sequence = props.OutOfSequenceDetection;
  deleg = props.DelegateCredentials;
  mutual = props.MutualAuthentication;
}

ldapSecContext::~ldapSecContext() {
  // The credential holds the password in the clear.
  OPENSSL_cleanse(ldapCred.principalName.data(), ldapCred.principalName.size());
}

NewSecContextResult newLdapSecContext(QjgssLogger& logger, const std::shared_ptr<mechanismInfo>& pMi) {
  return {QjgssStatus{}, std::make_unique<ldapSecContext>(logger, pMi)};
}

std::string ldapSecContext::String() const {
  char ac[64];
  std::snprintf(ac, sizeof ac, "ldapSecContext: %p", static_cast<const void*>(this));
  return ac;
}

// Stores the name that sendKeys later encrypts as the login token. A refused call leaves the
// earlier credential in place.
GsspAcquireCredResult ldapSecContext::gsspAcquireCred(std::string_view, int nCredUsage,
                                                      std::string_view sDesiredName) {
  QjgssTraceScope trace(logger, "gsspAcquireCred", String());
  // One range check is enough because the GSS-API usages are consecutive, with GSS_C_BOTH the
  // lowest and GSS_C_ACCEPT the highest.
  if (nCredUsage < GSS_C_BOTH || nCredUsage > GSS_C_ACCEPT) {
    return {qjgssFailure(logger, GSS_S_FAILURE, LDAPV3_ERR_INVALID_INPUT), 0};
  }
  // An accept-only credential may lack a name, but gsspInitSecContext then refuses to start with
  // it.
  if (sDesiredName.empty() && nCredUsage != GSS_C_ACCEPT) {
    return {qjgssFailure(logger, GSS_S_FAILURE, LDAPV3_ERR_NO_NAME), 0};
  }
  // The old secret is wiped before the assignment, which could otherwise free its buffer or leave
  // its tail behind a shorter name. For the same reason sDesiredName must not be a view of
  // ldapCred.principalName itself.
  OPENSSL_cleanse(ldapCred.principalName.data(), ldapCred.principalName.size());
  ldapCred.principalName = sDesiredName;
  ldapCred.credUsage = nCredUsage;
  ldapCred.lifeTime = GSS_C_INDEFINITE;
  return {QjgssStatus{}, GSS_C_INDEFINITE};
}

// The constructor has already copied the mechanism properties, so nothing is left to configure.
QjgssStatus ldapSecContext::gsspConfigure() { return {}; }
QjgssStatus ldapSecContext::gsspDeleteContext() { return {}; }
QjgssStatus ldapSecContext::gsspReleaseCred() { return {}; }
mechanismInfo& ldapSecContext::gsspGetMechInfo() { return *mechInfo; }
// Becomes true only after the user properties are read, although message protection is marked
// ready one step earlier, in sendKeys.
bool ldapSecContext::gsspIsEstablished() { return completionStatus == LDAP_CTX_SETUP_COMPLETE; }

// Computed afresh from the current state on each call, so the answer grows during the exchange:
// sendKeys adds GSS_C_PROT_READY_FLAG and userPropertiesStep adds GSS_C_TRANS_FLAG.
std::uint32_t ldapSecContext::ldapIntClientReturns() const {
  std::uint32_t u = 0;
  if (deleg) u |= GSS_C_DELEG_FLAG;
  if (mutual) u |= GSS_C_MUTUAL_FLAG;
  if (cI.replay) u |= GSS_C_REPLAY_FLAG;
  if (cI.sequence) u |= GSS_C_SEQUENCE_FLAG;
  if (cI.conf) u |= GSS_C_CONF_FLAG;
  if (cI.integ) u |= GSS_C_INTEG_FLAG;
  if (cI.protReady) u |= GSS_C_PROT_READY_FLAG;
  if (trans) u |= GSS_C_TRANS_FLAG;
  return u;
}

GsspInitSecContextResult ldapSecContext::step(QjgssStatus status, std::vector<std::uint8_t> abyOut,
                                              bool bNeedTrailer) const {
  GsspInitSecContextResult result;
  // GSS_S_CONTINUE_NEEDED counts as success here. Any other major but GSS_S_COMPLETE reports no
  // flags and no lifetime. This must be worked out before status is moved into the result.
  const bool bFailed = status.Major != GSS_S_COMPLETE && status.Major != GSS_S_CONTINUE_NEEDED;
  result.uRetFlags = bFailed ? 0 : ldapIntClientReturns();
  result.uTimeRec = bFailed ? 0 : GSS_C_INDEFINITE;
  result.status = std::move(status);
  result.bNeedTrailer = bNeedTrailer;
  result.abyOut = std::move(abyOut);
  return result;
}

// Builds the failure result with major GSS_S_FAILURE and leaves completionStatus alone. An empty
// debug line logs nothing extra.
GsspInitSecContextResult ldapSecContext::fail(std::string_view sDebugLine, std::uint32_t uMinor,
                                              const platform::Error& errCause) const {
  if (!sDebugLine.empty()) mechDebug(logger, sDebugLine);
  return step(qjgssFailure(logger, GSS_S_FAILURE, uMinor, errCause));
}

GsspInitSecContextResult ldapSecContext::gsspInitSecContext(std::string_view,
                                                            std::span<const std::uint8_t> abyIn) {
  QjgssTraceScope trace(logger, "gsspInitSecContext", String());
  // Checked in every state, so gsspAcquireCred has to come before the first call.
  if (ldapCred.principalName.empty()) return fail({}, LDAPV3_ERR_DEFECTIVE_CREDENTIAL);
  switch (completionStatus) {
    case LDAP_CTX_NEW: return initialToken();
    case LDAP_CTX_SEND_KEYS: return sendKeys(abyIn);
    case LDAP_CTX_USER_PROPERTIES: return userPropertiesStep(abyIn);
    // Further calls after completion succeed again without producing a token.
    case LDAP_CTX_SETUP_COMPLETE: return step(QjgssStatus{GSS_S_COMPLETE, LDAPV3_S_COMPLETE, {}});
    default: return fail({}, LDAPV3_ERR_BAD_CONTEXT_STATE);
  }
}

// Builds header, init message and cipher suites in that order. The length in the header counts the
// init message and the suites but not the header itself.
GsspInitSecContextResult ldapSecContext::initialToken() {
  const std::vector<std::uint8_t>& abyOffer = composeCipherSuites();
  kvorTokenHeader abyHeader{};
  QjgssStatus st = kvorIntBuildTokenHdr(logger, VERSION1, INITCTXMSG, INITMSG, kLdapClientCapabilities, 0, 0,
                                        static_cast<std::uint32_t>(KVOR_INIT_MESSAGE_LENGTH + abyOffer.size()),
                                        0, abyHeader);
  kvorInitMessage initMsg;
  initMsg.CipherSuitesLength = static_cast<std::uint32_t>(abyOffer.size());
  std::array<std::uint8_t, KVOR_INIT_MESSAGE_LENGTH> abyInit{};
  // Runs only if the header was built, so the single check below covers both builders and keeps
  // the first error.
  if (st.Major == 0) st = kvorIntBuildInitMsg(logger, initMsg, abyInit);
  if (st.Major != 0) return fail({}, QJGSS_ERR_CANT_INIT_SEC_CONTEXT, st.Err);

  // Advanced only after both builders succeed, so a failed call leaves the context at
  // LDAP_CTX_NEW.
  completionStatus = LDAP_CTX_SEND_KEYS;
  std::vector<std::uint8_t> abyOut(abyHeader.begin(), abyHeader.end());
  abyOut.insert(abyOut.end(), abyInit.begin(), abyInit.end());
  abyOut.insert(abyOut.end(), abyOffer.begin(), abyOffer.end());
  mechDebugDump(logger, "gsspInitSecContext Initial token:\n", abyOut);
  return step(QjgssStatus{GSS_S_CONTINUE_NEEDED, LDAPV3_S_COMPLETE, {}}, std::move(abyOut), true);
}

GsspInitSecContextResult ldapSecContext::sendKeys(std::span<const std::uint8_t> abyIn) {
  if (abyIn.empty()) return fail("gsspInitSecContext Bad input data!", LDAPV3_ERR_INVALID_ARGUMENT);
  kvorV1TokenHeader header;
  kvorInitMessage initMsg;
  QjgssStatus st = kvorIntRetrieveHeadersV1(abyIn, header, initMsg);
  if (st.Major != 0) {
    return fail("gsspInitSecContext Unable to retrieve header!", LDAPV3_ERR_INVALID_ARGUMENT, st.Err);
  }
  // The FQop field of this header carries the server's capabilities. They are kept in a member
  // because gsspWrap and gsspUnwrap need them too.
  peerCapabilities = header.FQop;
  mechDebug(logger, "gsspInitSecContext peerCapabilities " + hexWord(peerCapabilities));
  // Announcing a capability does not mean the server shares it, so this one and ENHANCEDQOP below
  // are each required, or the logon ends.
  if ((peerCapabilities & ELIMINATETOKEN) == 0) {
    return fail("gsspInitSecContext does not support 6 token exchange!", LDAPV3_ERR_INVALID_ARGUMENT);
  }
  ByteView abyP;
  ByteView abyG;
  ByteView abyServerPublic;
  st = kvorIntRetrievePGAndPublicKeys(initMsg, abyIn, abyP, abyG, abyServerPublic);
  if (st.Major != 0) {
    return fail("gsspInitSecContext Unable to retrieve P, G, and Server public key!", LDAPV3_ERR_INVALID_ARGUMENT,
                st.Err);
  }
  if ((peerCapabilities & ENHANCEDQOP) == 0) {
    return fail("gsspInitSecContext legacy Qops are not supported!", LDAPV3_ERR_INVALID_ARGUMENT);
  }
  ByteView abyQops;
  st = kvorIntRetrieveQOPs(initMsg, abyIn, abyQops);
  if (st.Major != 0) return fail("gsspInitSecContext Unable to retrieve QOPs!", LDAPV3_ERR_INVALID_ARGUMENT, st.Err);
  mechDebugDump(logger, "gsspInitSecContext qOPS:\n", abyQops);
  st = gsspGetSelectedQops(abyQops, cI.algQopEx);
  if (st.Major != 0) return fail("gsspInitSecContext Unable to convert QOPs from ASN.1!", st.Minor, st.Err);

  std::vector<std::uint8_t> abyOwnPublic;
  // Fills cI.algDH and returns the client's public key. It has to run before kvorIntSetAlgCtx,
  // which combines that key state with the QOPs selected above.
  st = kvorComputeKeys(logger, cI.algDH, abyP, abyG, abyServerPublic, abyOwnPublic);
  if (st.Major != 0) return fail("gsspInitSecContext Unable to compute keys!", st.Minor, st.Err);
  st = kvorIntSetAlgCtx(logger, &cI.algDH, cI.algQopEx, peerCapabilities);
  if (st.Major != 0) {
    return fail("gsspInitSecContext kvorIntSetAlgCtx failed!", getLdapMinorStatus(st.Minor), st.Err);
  }
  // Testing the server's bit alone is enough, since the client always announces UNIQUEIVKEYEDMIC.
  // The result sets the starting sequence numbers here and the version and message type of the
  // header below.
  const bool bUniqueIV = (peerCapabilities & UNIQUEIVKEYEDMIC) != 0;
  if (bUniqueIV) {
    cI.mySeqNum = 1;
    cI.peerSeqNum = 1;
  }
  // The keys, QOPs and sequence numbers in cI must all be set by this point, because gsspWrap just
  // below already works with them.
  cI.protReady = true;

  // The login token: the desired name (user and password) under the first selected QOP.
  std::vector<std::uint8_t> abyName(ldapCred.principalName.begin(), ldapCred.principalName.end());
  GssWrapResult login = gsspWrap(1, 0, abyName);
  // Wiped before the status is looked at, so a failed wrap leaves no clear copy of the password in
  // this buffer either.
  OPENSSL_cleanse(abyName.data(), abyName.size());
  if (login.status.Major != 0) return step(std::move(login.status));

  // The two lengths let the receiver split the body, where the public key comes first and the
  // login token follows.
  kvorInitMessage keysMsg;
  keysMsg.PublicKeyLength = static_cast<std::uint32_t>(abyOwnPublic.size());
  keysMsg.EncLogDataLength = static_cast<std::uint32_t>(login.abyOut.size());
  std::array<std::uint8_t, KVOR_INIT_MESSAGE_LENGTH> abyInit{};
  st = kvorIntBuildInitMsg(logger, keysMsg, abyInit);
  if (st.Major != 0) return fail({}, QJGSS_ERR_CANT_INIT_SEC_CONTEXT, st.Err);
  kvorTokenHeader abyHeader{};
  // The capabilities argument is 0 here, as they went out with the first token. With a 256-byte
  // public key and a 100-byte login token, the length is KVOR_INIT_MESSAGE_LENGTH + 356.
  st = kvorIntBuildTokenHdr(logger, bUniqueIV ? VERSION3 : VERSION1, bUniqueIV ? LOGINMSG : ACCEPTCTXMSG, CONTMSG,
                            0, deleg ? DELEGATION : 0, 0,
                            static_cast<std::uint32_t>(KVOR_INIT_MESSAGE_LENGTH + abyOwnPublic.size() +
                                                       login.abyOut.size()),
                            0, abyHeader);
  if (st.Major != 0) {
    return fail("gsspInitSecContext Unable to build header file!", QJGSS_ERR_CANT_INIT_SEC_CONTEXT, st.Err);
  }
  std::vector<std::uint8_t> abyOut(abyHeader.begin(), abyHeader.end());
  abyOut.insert(abyOut.end(), abyInit.begin(), abyInit.end());
  abyOut.insert(abyOut.end(), abyOwnPublic.begin(), abyOwnPublic.end());
  abyOut.insert(abyOut.end(), login.abyOut.begin(), login.abyOut.end());
  // The login token is encrypted, so the dump shows no credential.
  mechDebugDump(logger, "gsspInitSecContext send keys output token:\n", abyOut);
  completionStatus = LDAP_CTX_USER_PROPERTIES;
  return step(QjgssStatus{GSS_S_CONTINUE_NEEDED, LDAPV3_S_COMPLETE, {}}, std::move(abyOut));
}

GsspInitSecContextResult ldapSecContext::userPropertiesStep(std::span<const std::uint8_t> abyIn) {
  if (abyIn.empty()) return fail("gsspInitSecContext Bad input data!", LDAPV3_ERR_INVALID_ARGUMENT);
  // Must come first: it keeps the length read at offset 4 inside the token and the subtraction
  // below from wrapping around.
  if (abyIn.size() < KVOR_TOKEN_HEADER_LENGTH) {
    const std::string sReason = "unexpected EOF: the user properties token holds " + std::to_string(abyIn.size()) +
                                " bytes, fewer than the 16 of its header";
    return fail("gsspInitSecContext Unable to read token header! " + sReason, LDAPV3_ERR_INVALID_ARGUMENT,
                platform::Error::New(sReason));
  }
  const std::uint32_t uMsgLength = kelvorinsql::getInt(abyIn.data() + 4);
  // The length must match exactly, neither short nor long: a 48-byte token has to announce 32.
  if (uMsgLength != abyIn.size() - KVOR_TOKEN_HEADER_LENGTH) {
    return fail("gsspInitSecContext invalid user properties length!", LDAPV3_ERR_INVALID_ARGUMENT);
  }
  // A bare 16-byte header announcing length 0 passes the check above but fails here, because an
  // empty property list is refused.
  QjgssStatus st = ldapIntNormalizeProps(logger, abyIn.subspan(KVOR_TOKEN_HEADER_LENGTH), userProperties);
  if (st.Major != 0) return fail("gsspInitSecContext Unable to retrieve user properties!", 0, st.Err);
  trans = true;
  completionStatus = LDAP_CTX_SETUP_COMPLETE;
  return step(QjgssStatus{GSS_S_COMPLETE, LDAPV3_S_COMPLETE, {}});
}

// Also used by sendKeys for the login token, so it has to work before the context is established.
// Passing getLdapMinorStatus lets the shared code report failures with LDAP's minors.
GssWrapResult ldapSecContext::gsspWrap(int nConfReqFlag, std::uint32_t uQopReq,
                                       std::span<const std::uint8_t> abyIn) {
  QjgssTraceScope trace(logger, "gsspWrap", String());
  return mechWrap(logger, cI, peerCapabilities, nConfReqFlag, uQopReq, abyIn, getLdapMinorStatus,
                  "ldap gsspWrap failed");
}

// Shares cI and peerCapabilities with gsspWrap, so both directions depend on what sendKeys
// negotiated.
GssUnwrapResult ldapSecContext::gsspUnwrap(std::span<const std::uint8_t> abyIn) {
  QjgssTraceScope trace(logger, "gsspUnwrap", String());
  return mechUnwrap(logger, cI, peerCapabilities, abyIn, getLdapMinorStatus, "ldap gsspUnwrap failed");
}

}  // namespace kelvgss
