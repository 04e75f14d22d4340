/*
 * Turns the server's mechanism offers and the user's logon choice into a working security context.
 * Offers go through readAuthMechParcel and readAuthMechProperties into m_commonMechs, whose
 * entries share their records with m_allMechs, so a service flag changed through one map shows in
 * the other. GssInit then looks the logon mechanism up by name, so offers and GssSetUserMechInfo
 * have to come before it, and GssCall, GssWrap and GssUnwrap work on the context it leaves in
 * m_pSecContext. Without a context they return the failure built by invalidContext. GssTerm ends
 * the context but keeps the object, with m_bContextReleased telling the next GssInit not to end it
 * again.
 */
#include "kelvgss/Dezuvad.h"

#include <algorithm>

#include "kelvgss/QjgssStatus.h"
#include "base/ByteSliceUtil.h"
#include "base/Log.h"
#include "base/StringUtil.h"
#include "platform/Asn1.h"

namespace kelvgss {
namespace {

using kelvorinsql::SECRET_MASK;

// Brings a typed mechanism name into the form used for lookups: " ldap " becomes "LDAP". Only
// ASCII letters change ('a' 97 minus 32 is 'A' 65), so the result does not depend on the locale,
// and the bytes of a multi-byte character stay as they are.
std::string trimUpper(std::string_view s) {
  std::string sOut(kelvorinsql::trimSpace(s));
  std::transform(sOut.begin(), sOut.end(), sOut.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c); });
  return sOut;
}

// Puts a backslash before the characters that have a meaning in the desired name, above all '@',
// since "@@" separates user and password there. The password p@s/1 becomes p\@s\/1. A backslash is
// doubled in the same single pass, so the backslashes added here are not escaped again.
std::string escapePassword(std::string_view sPassword) {
  std::string s;
  s.reserve(sPassword.size());
  for (char c : sPassword) {
    switch (c) {
      case '\\': s += "\\\\"; break;
      case '\b': s += "\\b"; break;
      case '\n': s += "\\n"; break;
      case '\t': s += "\\t"; break;
      case '@': s += "\\@"; break;
      case '/': s += "\\/"; break;
      default: s += c;
    }
  }
  return s;
}

// Drops the first and the last character of a text that came wrapped in double quotes.
std::string_view unquote(std::string_view s) {
  // The size test keeps size() - 2 from wrapping around: a lone quote gives an empty view. The
  // result points into the caller's text and must not outlive it.
  return s.size() >= 2 ? s.substr(1, s.size() - 2) : std::string_view();
}

// The desired name of a direct sign-on as a debug line may show it: the password and the logon
// data masked.
std::string maskedSPN(std::string_view sUserName, std::string_view sPassword,
                      std::string_view sLogData) {
  // The quoting follows getSPN, so the debug line has the shape of the real name. The mask is a
  // constant and therefore does not show how long the password is.
  bool bQuoted = sUserName.starts_with('"') || sPassword.starts_with('"');
  std::string_view sUser = sUserName.starts_with('"') ? unquote(sUserName) : sUserName;
  std::string s = std::string(sUser) + "@@" + std::string(SECRET_MASK);
  if (bQuoted) s = "\"" + s + "\"";
  if (!sLogData.empty()) s += " " + std::string(SECRET_MASK);
  return s;
}

}  // namespace

// ---- The AuthMech parcel ----------------------------------------------------------------------

platform::Result<AuthMechParcel> readAuthMechParcel(std::span<const std::uint8_t> abyInput) {
  using platform::Error;
  // An empty input is told apart from one too short for the flavor only to give the log a clearer
  // text; both are errors.
  if (abyInput.empty()) return Error::New("The input authentication mechanism parcel is empty.");
  kelvorinsql::ByteReader reader(abyInput);
  std::uint16_t uFlavor = reader.consumeShort();
  if (!reader.ok()) {
    return Error::New(
        "Unable to retrieve the parcel flavor contained in the authentication mechanism parcel.");
  }
  // Returned with bAuthMech still false, a foreign flavor counts as success, so
  // GssAppendCommonMechsList can be handed one without failing the logon.
  AuthMechParcel parcel;
  if (uFlavor != PCLAUTHMECH) return parcel;  // another flavor, or the long form: not ours

  std::uint16_t uLength = reader.consumeShort();
  if (!reader.ok()) {
    return Error::New("Unable to retrieve the authentication mechanism parcel's length.");
  }
  // What follows the 4-byte header by the parcel's own length. A length below 4 wraps around in
  // 16 bits, as the server's own reader does, and is then longer than any buffer.
  std::uint16_t uRemaining = static_cast<std::uint16_t>(uLength - 4);
  // Only too few bytes are an error; more are allowed, because other parcels may follow. A length
  // of 45 needs 41 bytes behind the header.
  if (reader.remaining() < uRemaining) {
    return Error::New("length of authparcel is larger than buffer.");
  }
  // Signed and wider from here on, because the subtractions below may take the count under zero,
  // which a 16-bit unsigned value could not show.
  int nRemaining = uRemaining;

  // The reader guards these reads against the end of the input, not against the end of the parcel.
  // A parcel length too small for its fixed fields therefore shows up only as a negative
  // nRemaining, which readAuthMechProperties rejects.
  parcel.uConfigExtension = reader.consumeInt();
  if (!reader.ok()) {
    return Error::New(
        "Unable to retrieve the mechanism configuration extension contained in the "
        "authentication mechanism parcel.");
  }
  nRemaining -= 4;
  std::uint32_t uOidLength = reader.consumeInt();
  if (!reader.ok()) {
    return Error::New(
        "Unable to retrieve the length of the mechanism OID contained in the authentication "
        "mechanism parcel.");
  }
  nRemaining -= 4;
  parcel.abyMechOid = reader.consumeBytes(uOidLength);
  if (!reader.ok()) {
    return Error::New(
        "Unable to retrieve the mechanism OID contained in the authentication mechanism parcel.");
  }
  // The count is at most 65527 here, so capping the identifier length at 65536 still leaves a
  // negative result for any oversized identifier, while keeping the cast to int in range. Normal
  // case: parcel length 45 gives 41, less 8 for the two fields is 33, less a 9-byte identifier is
  // 24, room for two 12-byte records.
  nRemaining -= static_cast<int>(std::min<std::uint32_t>(uOidLength, 0x10000));
  parcel.bAuthMech = true;
  parcel.nRemaining = nRemaining;
  parcel.abyAfterOid = reader.rest();
  return parcel;
}

// The count in nRemaining ends the walk, not the end of abyAfterOid, because that span may run on
// into the next parcel. One bad record fails the whole call, and the records read before it are
// dropped.
platform::Result<std::vector<authMechProperty>> readAuthMechProperties(const AuthMechParcel& parcel) {
  using platform::Error;
  if (parcel.nRemaining < 0) {
    return Error::New("the mechanism identifier runs " + std::to_string(-parcel.nRemaining) +
                      " bytes beyond the parcel length");
  }
  std::vector<authMechProperty> aProperties;
  kelvorinsql::ByteReader reader(parcel.abyAfterOid);
  int nRemaining = parcel.nRemaining;
  // Testing for exactly zero is enough because the length check below keeps the count from going
  // negative and takes at least 12 off it per round. With 24 bytes two records end the loop; with
  // 30 the third record is refused, as its length cannot be both 12 or more and 6 or less.
  while (nRemaining != 0) {
    // Taken before the reads so that the error text can tell how many bytes the record really had.
    std::size_t uLeft = reader.remaining();
    authMechProperty prop;
    prop.PropDataId = reader.consumeShort();
    prop.PropLength = reader.consumeShort();
    prop.PropDataType = reader.consumeInt();
    prop.PropValue = reader.consumeInt();
    if (!reader.ok()) {
      return Error::New("property record " + std::to_string(aProperties.size() + 1) +
                        " is truncated: " + std::to_string(uLeft) +
                        " bytes left, 12 needed");
    }
    // A record shorter than its fixed part, or longer than what is left of the parcel, would
    // make the reader lose its place or read into the next parcel.
    if (prop.PropLength < AUTH_MECH_PROPERTY_LENGTH || prop.PropLength > nRemaining) {
      return Error::New("property record " + std::to_string(aProperties.size() + 1) +
                        " has length " + std::to_string(prop.PropLength) + " with " +
                        std::to_string(nRemaining) + " bytes left in the parcel");
    }
    // A record may be longer than the four fields known here; the extra bytes are passed over, 4
    // of them for a length of 16. For a parcel from readAuthMechParcel the skip stays inside the
    // input, since nRemaining never exceeds what abyAfterOid holds.
    reader.skip(prop.PropLength - AUTH_MECH_PROPERTY_LENGTH);
    nRemaining -= prop.PropLength;
    aProperties.push_back(prop);
  }
  return aProperties;
}

// ---- The facade ---------------------------------------------------------------------------

dezuvadSecurity::dezuvadSecurity(QjgssLogger& logger, std::string_view sDesiredCharSet,
                                 std::uint32_t uDesiredServicesMask, MechanismInfoMap allMechs,
                                 MechanismInfoMap commonMechs, SecContextFactory factory)
    : m_logger(logger),
      m_allMechs(std::move(allMechs)),
      m_commonMechs(std::move(commonMechs)),
      m_sDesiredCharSet(sDesiredCharSet),
      m_uDesiredServicesMask(uDesiredServicesMask),
      m_factory(std::move(factory)) {}

dezuvadSecurity::~dezuvadSecurity() = default;

std::string dezuvadSecurity::String() const { return "dezuvadSecurity:" + pointerText(this); }

// The text reaches the log as it is, so callers must mask passwords and logon data before they
// pass it.
void dezuvadSecurity::debug(std::string_view sText) {
  if (m_logger.HasDebugLog()) m_logger.DebugLog(sText);
}

std::string dezuvadSecurity::FormatAvailableMechs() {
  QjgssTraceScope trace(m_logger, "FormatAvailableMechs", String());
  return "default=" + m_sServerDefaultMechName + " mechs=" + formatMechanismInfoMap(m_commonMechs);
}

// The mechanism joins the common map before its properties are read. When the property records
// turn out to be malformed, the call fails but the mechanism stays available, with its bypass flag
// cleared.
QjgssStatus dezuvadSecurity::GssAppendCommonMechsList(std::span<const std::uint8_t> abyAuthMechParcel,
                                                      bool bTLSSocket) {
  QjgssTraceScope trace(m_logger, "GssAppendCommonMechsList", String());
  auto parcel = readAuthMechParcel(abyAuthMechParcel);
  if (!parcel) {
    debug("GssAppendCommonMechsList failed: " + parcel.err().Text());
    return qjgssFailure(m_logger, GSS_S_FAILURE, DEZUVAD_BADPARM_FAIL);
  }
  if (!parcel->bAuthMech) return {};

  auto sOid = platform::asn1::ObjectIdentifierFromContents(parcel->abyMechOid);
  if (!sOid) {
    debug("GssAppendCommonMechsList failed: Unable to unmarshal the mechanism OID.");
    return qjgssFailure(m_logger, GSS_S_FAILURE, 0, sOid.err());
  }
  // Offers name a mechanism by identifier while the user names it by word, hence the lookup by
  // dotted identifier here and the store under mechName below. A repeated offer replaces its own
  // entry instead of adding a second one.
  auto it = m_allMechs.find(*sOid);
  bool bKnown = it != m_allMechs.end();
  debug("GssAppendCommonMechsList mechOidString: " + *sOid +
        " exists: " + (bKnown ? "true" : "false"));
  if (!bKnown) return {};

  const std::shared_ptr<mechanismInfo>& pMi = it->second;
  m_commonMechs[pMi->mechName] = pMi;
  debug("GssAppendCommonMechsList mechname: " + pMi->mechName);
  // The bypass follows the latest offer on the socket now in use: an offer without it, or one
  // read on a plain socket, takes back what an earlier socket's offer granted.
  pMi->desiredServices &= ~QJGSS_C_CI_BYPASS_FLAG;
  // Any other value means that no property records follow, so the bytes behind the identifier are
  // left unread.
  if (parcel->uConfigExtension != 1) return {};

  auto aProperties = readAuthMechProperties(*parcel);
  if (!aProperties) {
    debug("GssAppendCommonMechsList failed: Unable to read the mechanism properties: " +
          aProperties.err().Text());
    return qjgssFailure(m_logger, GSS_S_FAILURE, DEZUVAD_BADPARM_FAIL, aProperties.err());
  }
  // A property with value 0 is switched off and changes nothing; it does not take back a default
  // named by an earlier offer. When several offers claim to be the default, the last one read
  // wins.
  for (const authMechProperty& prop : *aProperties) {
    if (prop.PropValue == 0) continue;
    switch (prop.PropDataId) {
      case MECHANISMPROPERTIES_DEFAULTMECHANISM_VALUE:
        m_sServerDefaultMechName = pMi->mechName;
        break;
      case MECHANISMPROPERTIES_DEFAULTNEGOTIATINGMECHANISM_VALUE:
        m_sServerDefaultNegoMechName = pMi->mechName;
        break;
      case MECHANISMPROPERTIES_DHCIBYPASS_VALUE:
        // Both sides of the condition are needed: TLS has to protect the socket, and the client's
        // own record has to support the bypass, whatever the server offers.
        if (bTLSSocket && pMi->mechProperties.CIBypassSupported) {
          pMi->desiredServices |= QJGSS_C_CI_BYPASS_FLAG;
        }
        break;
      default:
        break;
    }
  }
  return {};
}

// The name is kept as typed, since GssGetActualMechName returns it unchanged; GssInit and
// GssGenCredFromLogon normalize it with trimUpper on each use.
QjgssStatus dezuvadSecurity::GssSetUserMechInfo(std::string_view sUserLgnMechName,
                                                std::string_view sUserLgnData) {
  QjgssTraceScope trace(m_logger, "GssSetUserMechInfo", String());
  m_sUserLgnMechName = sUserLgnMechName;
  // 65535 bytes still pass and 65536 are refused; the logon data stored before is then left in
  // place.
  if (sUserLgnData.size() > MAX_LOGMECH_DATA_LEN) {
    return qjgssFailure(m_logger, DEZUVAD_BADPARM_FAIL, 0);
  }
  m_sUserLgnData = sUserLgnData;
  debug("GssSetUserMechInfo: userLgnMechName = " + m_sUserLgnMechName +
        ", userLgnData = " + std::string(kelvorinsql::maskSecret(m_sUserLgnData)));
  return {};
}

// An unknown code, such as 5, is reported to the caller and leaves the current character set as it
// was.
QjgssStatus dezuvadSecurity::GssSetMechCharSet(std::uint8_t uMechCharSetCode) {
  QjgssTraceScope trace(m_logger, "GssSetMechCharSet", String());
  switch (uMechCharSetCode) {
    case DEZUVAD_CS_RAWDATA_CODE: m_sDesiredCharSet = GSS_C_NT_KVOR_MECHDATA; break;
    case DEZUVAD_CS_UTF16_CODE: m_sDesiredCharSet = GSS_C_NT_KVOR_MECHDATA_UTF16; break;
    case DEZUVAD_CS_UTF8_CODE: m_sDesiredCharSet = GSS_C_NT_KVOR_MECHDATA_UTF8; break;
    default: return {DEZUVAD_CHARSETNOTSUPP, 0, {}};
  }
  return {};
}

QjgssStatus dezuvadSecurity::GssSetGtwNegomechLevel(std::uint32_t uGtwNegomechLevel) {
  QjgssTraceScope trace(m_logger, "GssSetGtwNegomechLevel", String());
  m_uGtwNegomechLevel = uGtwNegomechLevel;
  return {};
}

GssMechNameResult dezuvadSecurity::GssGetActualMechName() {
  QjgssTraceScope trace(m_logger, "GssGetActualMechName", String());
  return {{}, m_sUserLgnMechName};
}

// The steps depend on each other: end the old context, withdraw the bypass, find the record, make
// the context, configure it, acquire the credential. Failures up to the configuration are reported
// as DEZUVAD_MECHUNAVAILABLE, with the cause's minor code and error kept where there is one; a
// credential failure keeps its own major code. If configuring or acquiring fails, the new context
// stays in m_pSecContext, and GssTerm or the next GssInit ends it.
GssInitResult dezuvadSecurity::GssInit(std::string_view sQJPid, std::string_view sUserName,
                                       std::string_view sPassword, bool bTLSSocket) {
  QjgssTraceScope trace(m_logger, "GssInit", String());
  // A context left from an earlier logon on this connection is ended before it is replaced, so
  // that its credential is not held on to.
  if (m_pSecContext && !m_bContextReleased) qjgssRelease();
  m_pSecContext.reset();
  m_bContextReleased = false;
  // Only some mechanisms get a target name below, so one left from an earlier logon would
  // otherwise be passed to a context that should have none.
  m_sTargetName.clear();
  // A bypass granted on a TLS socket must not outlive it: when this logon runs over plain TCP, no
  // mechanism may skip its key exchange, or a credential would cross in the clear. The socket
  // decides, not the offers: a reconnect's configuration answer need not repeat them.
  if (!bTLSSocket) {
    // Entries that offers added to m_commonMechs point to these same records, so the flag is also
    // gone from the record picked below, before the factory sees it.
    for (auto& [sOid, pMi] : m_allMechs) pMi->desiredServices &= ~QJGSS_C_CI_BYPASS_FLAG;
  }
  debug("GssInit: sec.commonMechs = " + formatMechanismInfoMap(m_commonMechs));

  std::string sMechName = trimUpper(m_sUserLgnMechName);
  // The typed name is in upper case by now, so it matches only records whose mechName is spelled
  // that way. A mechanism the server has not offered is missing from this map even when the client
  // knows it.
  auto it = m_commonMechs.find(sMechName);
  if (it == m_commonMechs.end()) return {qjgssFailure(m_logger, DEZUVAD_MECHUNAVAILABLE, 0), 0};

  NewSecContextResult made = m_factory(m_logger, it->second);
  if (made.status.Major != GSS_S_COMPLETE || made.pContext == nullptr) {
    debug("GssInit: Failed to create security context for mech = " + sMechName);
    return {qjgssFailure(m_logger, DEZUVAD_MECHUNAVAILABLE, made.status.Minor, made.status.Err), 0};
  }
  m_pSecContext = std::move(made.pContext);

  QjgssStatus configured = qjgssConfigure();
  if (configured.Major != GSS_S_COMPLETE) {
    debug("GssInit: configure failed for mech = " + sMechName);
    return {qjgssFailure(m_logger, DEZUVAD_MECHUNAVAILABLE, configured.Minor, configured.Err), 0};
  }

  std::string sDesiredName;
  // User and password count only as a pair. If either is empty, the logon data alone becomes the
  // desired name; with no logon data the name stays empty and the context has to do without one.
  if (!sUserName.empty() && !sPassword.empty()) {
    sDesiredName = getSPN(sUserName, sPassword, m_sUserLgnData);
    debug("GssInit: direct sign-on spn = [" + maskedSPN(sUserName, sPassword, m_sUserLgnData) + "]");
  } else if (!m_sUserLgnData.empty()) {
    sDesiredName = m_sUserLgnData;
    debug("GssInit: externally authenticated logon spn = [" + std::string(SECRET_MASK) + "]");
  } else {
    debug("GssInit: desiredName not initialized");
  }
  debug("GssInit: userLgnMechName = " + m_sUserLgnMechName);

  GsspAcquireCredResult acquired = qjgssAcquireCred(sDesiredName);

  // The target name is first used by qjgssInitSecContext, so it only has to be set before the
  // first GssCall. An identifier "prod1" gives "KELVORIN/prod1"; other mechanisms, or an empty
  // identifier, leave the name empty.
  if (!sQJPid.empty() && (sMechName == MECH_NAME_KRB5 || sMechName == MECH_NAME_QJNEGO)) {
    m_sTargetName = "KELVORIN/" + std::string(sQJPid);
    debug("GssInit: sec.targetName = " + m_sTargetName);
  }

  if (acquired.status.Major != GSS_S_COMPLETE) {
    debug("GssInit: status.Major = " + std::to_string(acquired.status.Major) +
          ", status.Minor = " + std::to_string(acquired.status.Minor));
    return {qjgssFailure(m_logger, acquired.status.Major, acquired.status.Minor, acquired.status.Err),
            0};
  }
  return {acquired.status, 0};
}

GssCallResult dezuvadSecurity::GssCall(std::span<const std::uint8_t> abyIn) {
  QjgssTraceScope trace(m_logger, "GssCall", String());
  return qjgssInitSecContext(abyIn);
}

// With the negotiating mechanism the answer comes from the mechanism selected inside the context,
// so it can change once a selection is made. Until then, and for every other mechanism, the record
// in the common map decides. A name that is not in that map gives false.
bool dezuvadSecurity::GssGenCredFromLogon() {
  QjgssTraceScope trace(m_logger, "GssGenCredFromLogon", String());
  std::string sMechName = trimUpper(m_sUserLgnMechName);
  if (sMechName == MECH_NAME_QJNEGO && m_pSecContext) {
    if (const mechanismInfo* pSelected = m_pSecContext->gsspSelectedMechInfo()) {
      return pSelected->mechProperties.GenerateCredentialFromLogon;
    }
  }
  auto it = m_commonMechs.find(sMechName);
  return it != m_commonMechs.end() && it->second->mechProperties.GenerateCredentialFromLogon;
}

QjgssStatus dezuvadSecurity::GssTerm() {
  QjgssTraceScope trace(m_logger, "GssTerm", String());
  return qjgssRelease();
}

// The context's own status is passed on unchanged, unlike in the qjgss steps below, which run
// failures through qjgssFailure.
GssWrapResult dezuvadSecurity::GssWrap(int nConfReqFlag, std::uint32_t uQopReq,
                                       std::span<const std::uint8_t> abyIn) {
  QjgssTraceScope trace(m_logger, "GssWrap", String());
  if (!m_pSecContext) return {invalidContext(), 0, {}};
  return m_pSecContext->gsspWrap(nConfReqFlag, uQopReq, abyIn);
}

GssUnwrapResult dezuvadSecurity::GssUnwrap(std::span<const std::uint8_t> abyIn) {
  QjgssTraceScope trace(m_logger, "GssUnwrap", String());
  if (!m_pSecContext) return {invalidContext(), 0, 0, {}};
  return m_pSecContext->gsspUnwrap(abyIn);
}

QjgssStatus dezuvadSecurity::invalidContext() {
  return qjgssFailure(m_logger, GSS_S_FAILURE, QJGSS_ERR_INVALID_CONTEXT);
}

QjgssStatus dezuvadSecurity::qjgssConfigure() {
  QjgssTraceScope trace(m_logger, "qjgssConfigure", String());
  if (!m_pSecContext) return invalidContext();
  QjgssStatus status = m_pSecContext->gsspConfigure();
  if (status.Major != GSS_S_COMPLETE) {
    return qjgssFailure(m_logger, status.Major, status.Minor, status.Err);
  }
  // A success keeps the context's note (the Kerberos configure step reports its warnings so).
  return {GSS_S_COMPLETE, status.Minor, status.Err};
}

// The context receives the mechanism name as the user typed it, not the normalized form GssInit
// used for its lookup. On failure only the status is replaced; the rest of the result stays as the
// context returned it.
GsspAcquireCredResult dezuvadSecurity::qjgssAcquireCred(std::string_view sDesiredName) {
  QjgssTraceScope trace(m_logger, "qjgssAcquireCred", String());
  if (!m_pSecContext) return {invalidContext(), 0};
  GsspAcquireCredResult acquired =
      m_pSecContext->gsspAcquireCred(m_sUserLgnMechName, GSS_C_INITIATE, sDesiredName);
  if (acquired.status.Major != GSS_S_COMPLETE) {
    acquired.status =
        qjgssFailure(m_logger, acquired.status.Major, acquired.status.Minor, acquired.status.Err);
  }
  return acquired;
}

GssCallResult dezuvadSecurity::qjgssInitSecContext(std::span<const std::uint8_t> abyIn) {
  QjgssTraceScope trace(m_logger, "qjgssInitSecContext", String());
  if (!m_pSecContext) return {invalidContext(), {}};
  GsspInitSecContextResult step = m_pSecContext->gsspInitSecContext(m_sTargetName, abyIn);
  // GSS_S_CONTINUE_NEEDED is a normal outcome: the peer's answer is needed for another call. Every
  // other incomplete status is folded into GSS_S_FAILURE with its minor code and error kept, and
  // output bytes the context made are still handed back.
  if (step.status.Major != GSS_S_COMPLETE && step.status.Major != GSS_S_CONTINUE_NEEDED) {
    return {qjgssFailure(m_logger, GSS_S_FAILURE, step.status.Minor, step.status.Err),
            std::move(step.abyOut)};
  }
  if (step.bNeedTrailer) {
    TrailerResult trailer = buildTrailer(m_pSecContext->gsspGetMechInfo(), m_logger);
    // The token without its trailer would be incomplete, so no bytes are returned here at all.
    if (trailer.status.Major != GSS_S_COMPLETE) {
      return {qjgssFailure(m_logger, GSS_S_FAILURE, trailer.status.Minor, trailer.status.Err), {}};
    }
    // Measured before the trailer is appended, as it marks where the masked part of the dump ends.
    // For a 100-byte token and a 40-byte trailer, 140 bytes are sent and the dump shows only the
    // last 40 in clear.
    std::size_t uTokenLength = step.abyOut.size();
    step.abyOut.insert(step.abyOut.end(), trailer.abyTrailer.begin(), trailer.abyTrailer.end());
    if (m_logger.HasDebugLog()) {
      // The context's own bytes may carry a credential (a JWT on the TLS path); the context
      // logs them itself with its secrets masked, so here only the trailer shows.
      m_logger.DebugLog("Initial token with trailer:\n" +
                        kelvorinsql::hexDump(kelvorinsql::maskByteRange(step.abyOut, 0, uTokenLength)));
    }
  }
  return {std::move(step.status), std::move(step.abyOut)};
}

// The context object is kept, so hasSecContext stays true afterwards. The flag is set before the
// two calls, so even a failed release is not tried again by the next GssInit.
QjgssStatus dezuvadSecurity::qjgssRelease() {
  QjgssTraceScope trace(m_logger, "qjgssRelease", String());
  if (!m_pSecContext) return invalidContext();
  m_bContextReleased = true;
  QjgssStatus deleted = m_pSecContext->gsspDeleteContext();
  // A failed delete is only logged, so that the credential is still released after it.
  if (deleted.Major != GSS_S_COMPLETE) debug(formatMajorStatusErrOnly(deleted));
  QjgssStatus released = m_pSecContext->gsspReleaseCred();
  if (released.Major != GSS_S_COMPLETE) debug(formatMajorStatusErrOnly(released));
  return released;
}

std::unique_ptr<dezuvadSecurity> newDezuvadSecurity(QjgssLogger& logger) {
  return std::make_unique<dezuvadSecurity>(logger, GSS_C_NT_KVOR_MECHDATA, 0xFFFFFFFF,
                                           makeMechanismInfoMap(), MechanismInfoMap());
}

// For the user "ann" typed in quotes, the password p@1 and the logon data x, the result is
// "ann@@p\@1" in one pair of quotes around both, then a blank and x outside them.
std::string getSPN(std::string_view sUserName, std::string_view sPassword, std::string_view sLogData) {
  if (sUserName.empty() || sPassword.empty()) return {};
  // Escaping comes before the quotes are removed. That works because escapePassword leaves double
  // quotes alone, so they are still the first and last characters for unquote.
  std::string sEscaped = escapePassword(sPassword);
  bool bUserQuoted = sUserName.starts_with('"');
  bool bPasswordQuoted = sPassword.starts_with('"');
  std::string_view sUser = bUserQuoted ? unquote(sUserName) : sUserName;
  // sPass is a view into sEscaped or a part of it, so sEscaped has to stay alive and unchanged
  // until s is built.
  std::string_view sPass = bPasswordQuoted ? unquote(sEscaped) : std::string_view(sEscaped);
  std::string s;
  if (bUserQuoted || bPasswordQuoted) {
    s = "\"" + std::string(sUser) + "@@" + std::string(sPass) + "\"";
  } else {
    s = std::string(sUser) + "@@" + std::string(sPass);
  }
  if (!sLogData.empty()) {
    s += ' ';
    s += sLogData;
  }
  return s;
}

}  // namespace kelvgss
