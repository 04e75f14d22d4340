/*
 * Builds the mechanism records of a connection and turns a record into a security context or a
 * token trailer. The property functions feed newRecord, which also derives the service flags, and
 * makeMechanismInfoMap then adds the QOP data and the links between records. newSecContext picks a
 * constructor by the record's name, while buildTrailer encodes the record's object identifier and
 * legacy QOP. Both report failure through qjgssFailure, so a status with an error value comes back
 * instead of an exception being thrown for it.
 */
#include "kelvgss/Mechanism.h"

#include <array>

#include "kelvgss/Gssp2Gss.h"
#include "kelvgss/Gssp2Jwt.h"
#include "kelvgss/Gssp2Ldap.h"
#include "kelvgss/Gssp2Qj2.h"
#include "kelvgss/QjgssStatus.h"
#include "platform/Asn1.h"

namespace kelvgss {
namespace {

// The only one of the five property sets that leaves AuthenticationSupported false. Properties not
// assigned in these functions keep the defaults of the struct.
mechanismProperties qj2Properties() {
  mechanismProperties p;
  p.MechanismEnabled = true;
  p.MechanismRank = 20;
  p.MutualAuthentication = true;
  p.ReplayDetection = true;
  p.OutOfSequenceDetection = true;
  p.ConfidentialityDesired = true;
  p.IntegrityDesired = true;
  p.CIBypassSupported = true;
  return p;
}

mechanismProperties ldapProperties() {
  mechanismProperties p;
  p.AuthenticationSupported = true;
  p.MechanismEnabled = true;
  p.MechanismRank = 70;
  p.GenerateCredentialFromLogon = true;
  p.MutualAuthentication = true;
  p.ReplayDetection = true;
  p.OutOfSequenceDetection = true;
  p.ConfidentialityDesired = true;
  p.IntegrityDesired = true;
  p.CredentialIsUPN = true;
  return p;
}

// MutualAuthentication stays false here, unlike in the other four sets, so the derived service
// flags are 4+8+16+32 = 60 instead of including GSS_C_MUTUAL_FLAG.
mechanismProperties jwtProperties() {
  mechanismProperties p;
  p.AuthenticationSupported = true;
  p.SingleSignOnSupported = true;
  p.MechanismEnabled = true;
  p.MechanismRank = 30;
  p.GenerateCredentialFromLogon = true;
  p.ReplayDetection = true;
  p.OutOfSequenceDetection = true;
  p.ConfidentialityDesired = true;
  p.IntegrityDesired = true;
  p.JWTSkewTime = 300;
  p.JWTKeyCacheRefreshTime = 1440;
  p.JWTClientUseTls = true;
  p.JWTRestAPITimeLimit = 10;
  p.JWTRestAPIMaxTimeAllowed = 20;
  p.CIBypassSupported = true;
  return p;
}

// The only set that asks for delegation, which makes its service flags 1+2+4+8+16+32 = 63.
mechanismProperties krb5Properties() {
  mechanismProperties p;
  p.AuthenticationSupported = true;
  p.SingleSignOnSupported = true;
  p.MechanismEnabled = true;
  p.MechanismRank = 40;
  p.MechanismIgnoresQop = true;
  p.GenerateCredentialFromLogon = true;
  p.DelegateCredentials = true;
  p.MutualAuthentication = true;
  p.ReplayDetection = true;
  p.OutOfSequenceDetection = true;
  p.ConfidentialityDesired = true;
  p.IntegrityDesired = true;
  p.LdapServerPort = 389;
  p.LdapClientReferrals = "off";
  p.LdapClientDeref = "never";
  p.LdapClientRebindAuth = true;
  p.LdapClientRandomDevice = "/dev/urandom";
  p.LdapClientMechanism = "simple";
  p.KelvorinKeyTab = "/etc/kelvorin.keytab";
  return p;
}

mechanismProperties qjnegoProperties() {
  mechanismProperties p;
  p.AuthenticationSupported = true;
  p.AuthorizationSupported = true;
  p.SingleSignOnSupported = true;
  p.NegotiationSupported = true;
  p.MechanismEnabled = true;
  p.MechanismRank = 10;
  p.GenerateCredentialFromLogon = true;
  p.MutualAuthentication = true;
  p.ReplayDetection = true;
  p.OutOfSequenceDetection = true;
  p.ConfidentialityDesired = true;
  p.IntegrityDesired = true;
  return p;
}

// Takes the properties by value and moves them into the record. Fields without a parameter, such
// as the QOP lists and the legacy QOP count, keep their defaults until makeMechanismInfoMap fills
// them in.
std::shared_ptr<mechanismInfo> newRecord(std::string_view sName, std::string_view sLibrary,
                                         std::string_view sPrefix, std::string_view sInterface,
                                         std::string_view sOid, mechanismProperties props) {
  auto pMi = std::make_shared<mechanismInfo>();
  pMi->mechName = sName;
  pMi->libraryName = sLibrary;
  pMi->mechPrefix = sPrefix;
  pMi->interfaceType = sInterface;
  pMi->mechOid = sOid;
  pMi->mechProperties = std::move(props);
  // Computed from the record's own copy, because props has already been moved from.
  pMi->desiredServices = desiredServicesOf(pMi->mechProperties);
  return pMi;
}

struct OidName {
  std::string_view sOid;
  std::string_view sName;
};

constexpr std::array<OidName, 5> kMechOidStringToMechName{{
    {QJ2_MECH_OID, MECH_NAME_QJ2},
    {LDAP_MECH_OID, MECH_NAME_LDAP},
    {JWT_MECH_OID, MECH_NAME_JWT},
    {KRB5_MECH_OID, MECH_NAME_KRB5},
    {QJNEGO_MECH_OID, MECH_NAME_QJNEGO},
}};

// The constructor of each mechanism's context, in the order names are matched. A mechanism
// whose context is not part of this build has none and is reported as unavailable.
using SecContextMaker = NewSecContextResult (*)(QjgssLogger&, const std::shared_ptr<mechanismInfo>&);

struct NamedMaker {
  std::string_view sName;
  SecContextMaker pfnMake;
};

// An entry with a null constructor still matters: it lets newSecContext tell a known but
// unavailable mechanism from an unknown name.
constexpr std::array<NamedMaker, 5> kSecContextMakers{{
    {MECH_NAME_QJ2, newQj2SecContext},
    {MECH_NAME_LDAP, newLdapSecContext},
    {MECH_NAME_JWT, newJwtSecContext},
    {MECH_NAME_KRB5, newGssSecContext},
    {MECH_NAME_QJNEGO, nullptr},
}};

// Appends one tag, length and contents group to the end of aby. The contents come without a
// header, and the tag byte is written as given, so the caller chooses its class bits.
void appendDerOid(std::vector<std::uint8_t>& aby, std::uint8_t uTag,
                  const std::vector<std::uint8_t>& abyContents) {
  aby.push_back(uTag);
  platform::asn1::AppendLength(aby, abyContents.size());
  aby.insert(aby.end(), abyContents.begin(), abyContents.end());
}

// Logs which part could not be encoded before qjgssFailure logs the major status. The returned
// trailer is empty, so bytes already encoded by buildTrailer never reach the caller.
TrailerResult trailerFailure(QjgssLogger& logger, std::string_view sPart, std::string_view sValue,
                             const platform::Error& errCause) {
  if (logger.HasDebugLog()) {
    logger.DebugLog("buildTrailer: cannot encode the " + std::string(sPart) + " " +
                    std::string(sValue) + ": " + errCause.String());
  }
  return {qjgssFailure(logger, GSS_S_FAILURE, QJ2_ERR_TRAILERERROR, errCause), {}};
}

}  // namespace

// Maps seven properties to one bit each; the others have no effect. CIBypassSupported does not set
// QJGSS_C_CI_BYPASS_FLAG here, since that bit depends on the connection and not on the mechanism
// alone.
std::uint32_t desiredServicesOf(const mechanismProperties& p) {
  std::uint32_t u = 0;
  if (p.DelegateCredentials) u |= GSS_C_DELEG_FLAG;
  if (p.MutualAuthentication) u |= GSS_C_MUTUAL_FLAG;
  if (p.ReplayDetection) u |= GSS_C_REPLAY_FLAG;
  if (p.OutOfSequenceDetection) u |= GSS_C_SEQUENCE_FLAG;
  if (p.ConfidentialityDesired) u |= GSS_C_CONF_FLAG;
  if (p.IntegrityDesired) u |= GSS_C_INTEG_FLAG;
  if (p.AnonymousAuthentication) u |= GSS_C_ANON_FLAG;
  return u;
}

// Each call creates fresh records, so changing desiredServices in one set leaves other sets alone.
// Within a set the records are shared: a change made through the map is also seen through the
// negotiatedMechs of QJNEGO.
MechanismInfoMap makeMechanismInfoMap() {
  auto pQj2 = newRecord(MECH_NAME_QJ2, "gssp2qj2", "QJ2", "kelvorin", QJ2_MECH_OID, qj2Properties());
  auto pLdap = newRecord(MECH_NAME_LDAP, "gssp2ldap", "ldapv3", "custom", LDAP_MECH_OID,
                         ldapProperties());
  auto pJwt = newRecord(MECH_NAME_JWT, "gssp2jwt", "JWT", "custom", JWT_MECH_OID, jwtProperties());
  auto pKrb5 = newRecord(MECH_NAME_KRB5, "gssp2gss", "gssp2gss", "gss", KRB5_MECH_OID,
                         krb5Properties());
  auto pQjnego = newRecord(MECH_NAME_QJNEGO, "gssp2qjnego", "QJNEGO", "negotiate",
                           QJNEGO_MECH_OID, qjnegoProperties());

  pQj2->defaultQOPs = gQj2DefaultQops();
  // A nonzero count makes buildTrailer write a legacy QOP identifier, so legacyQopInfo must be
  // filled in along with it. JWT, KRB5 and QJNEGO keep the count at 0 and get no such identifier.
  pQj2->legacyQopCount = 1;
  pQj2->legacyQopInfo = gQj2LegacyQopInfo();
  pLdap->defaultQOPs = gLdapDefaultQops();
  pLdap->legacyQopCount = 1;
  pLdap->legacyQopInfo = gLdapLegacyQopInfo();
  pJwt->defaultQOPs = gJwtDefaultQops();
  // The order is fixed by hand and does not follow MechanismRank, which is 40, 70 and 20 for these
  // three. The links run one way only, so the shared pointers form no cycle and the set is freed
  // with its last owner.
  pQjnego->negotiatedMechs = {pKrb5, pLdap, pQj2};

  MechanismInfoMap mapMechs;
  // emplace keeps the first record for a key and silently drops a later one, so the five object
  // identifiers must differ. Iteration over the result follows the text order of the keys, not
  // this list.
  for (const auto& pMi : {pQj2, pLdap, pJwt, pKrb5, pQjnego}) mapMechs.emplace(pMi->mechOid, pMi);
  return mapMechs;
}

// Compares the dotted text exactly, without normalising it. The view returned for a match refers
// to a constant and stays valid after the argument is gone.
std::string_view mechNameForOid(std::string_view sDottedOid) {
  for (const OidName& e : kMechOidStringToMechName) {
    if (e.sOid == sDottedOid) return e.sName;
  }
  return {};
}

// Has three outcomes: the constructor's own result passed on unchanged, GSS_S_UNAVAILABLE for a
// listed name without a constructor, and GSS_S_BAD_MECH for an unlisted one. Case counts, so "qj2"
// is unlisted.
NewSecContextResult newSecContext(QjgssLogger& logger, const std::shared_ptr<mechanismInfo>& pMi) {
  const std::string& sName = pMi->mechName;
  for (const NamedMaker& maker : kSecContextMakers) {
    if (maker.sName != sName) continue;
    if (logger.HasDebugLog()) logger.DebugLog("newSecContext() supported mechanism " + sName);
    if (maker.pfnMake == nullptr) {
      return {qjgssFailure(logger, GSS_S_UNAVAILABLE, QJGSS_ERR_FTN_NOT_AVAIL_FOR_MECH), nullptr};
    }
    return maker.pfnMake(logger, pMi);
  }
  if (logger.HasDebugLog()) logger.DebugLog("newSecContext() unsupported mechanism " + sName);
  return {qjgssFailure(logger, GSS_S_BAD_MECH, QJGSS_ERR_BAD_MECH), nullptr};
}

// Lays out the mechanism identifier, the optional legacy QOP identifier, then one count byte, four
// length bytes and one version byte. Because the fixed part comes last, the start of the trailer
// can be found from its end.
TrailerResult buildTrailer(const mechanismInfo& mi, QjgssLogger& logger) {
  std::vector<std::uint8_t> abyTrailer;
  auto mechContents = platform::asn1::ObjectIdentifierToContents(mi.mechOid);
  if (!mechContents) {
    return trailerFailure(logger, "mechanism identifier", mi.mechOid, mechContents.err());
  }
  appendDerOid(abyTrailer, platform::asn1::TAG_OBJECT_IDENTIFIER, *mechContents);

  if (mi.legacyQopCount != 0) {
    const algQOP* pQop = mi.legacyQopInfo.algQop;
    // The count and the pointer are separate fields, so a record can announce a legacy QOP without
    // having one; that is reported as a failure before the pointer is used.
    if (pQop == nullptr) {
      return trailerFailure(logger, "legacy QOP identifier", "<none>",
                            platform::Error::New("the mechanism has no legacy QOP"));
    }
    // The QOP travels as an object identifier with one number per field, so the order of the
    // fields is part of the format. Cipher 1, key size 2, mode 3, padding 4, digest 5 and mechQop
    // 6 would give "0.0.1.2.3.4.5.6".
    std::string sLegacy = "0.0." + std::to_string(pQop->cipher) + "." +
                          std::to_string(pQop->keySize) + "." + std::to_string(pQop->mode) + "." +
                          std::to_string(pQop->padding) + "." + std::to_string(pQop->digest) + "." +
                          std::to_string(mi.legacyQopInfo.mechQop);
    auto legacyContents = platform::asn1::ObjectIdentifierToContents(sLegacy);
    if (!legacyContents) {
      return trailerFailure(logger, "legacy QOP identifier", sLegacy, legacyContents.err());
    }
    // The application-class bit marks the legacy QOP identifier.
    appendDerOid(abyTrailer, platform::asn1::TAG_OBJECT_IDENTIFIER | 0x40, *legacyContents);
  }

  // The total counts the six bytes still to be added (count, four length bytes, version), so it
  // must be taken before the first of them is pushed. With 20 bytes of identifiers it is 26.
  std::size_t uTotal = abyTrailer.size() + 6;
  abyTrailer.push_back(mi.legacyQopCount);
  // Writes the length with the highest byte first; the cast keeps the low eight bits of each
  // shift. A total of 26 becomes 00 00 00 1A, and 300 becomes 00 00 01 2C.
  for (int nShift = 24; nShift >= 0; nShift -= 8) {
    abyTrailer.push_back(static_cast<std::uint8_t>(uTotal >> nShift));
  }
  abyTrailer.push_back(1);  // trailer version
  return {{GSS_S_COMPLETE, QJGSS_S_COMPLETE, {}}, std::move(abyTrailer)};
}

// Prints only the address of each record, so none of its properties appear in the text. An empty
// map gives "map[]".
std::string formatMechanismInfoMap(const MechanismInfoMap& mapMechs) {
  std::string s = "map[";
  bool bFirst = true;
  for (const auto& [sKey, pMi] : mapMechs) {
    if (!bFirst) s += ' ';
    bFirst = false;
    s += sKey;
    s += ':';
    s += pointerText(pMi.get());
  }
  s += ']';
  return s;
}

}  // namespace kelvgss
