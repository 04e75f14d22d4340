// The registry of the five security mechanisms: their names and object identifiers, the
// per-connection mechanism records with their built-in properties, the factory that makes a
// mechanism's security context, and the trailer appended to a context's first token.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kelvgss/Gssp.h"
#include "kelvgss/Qjgss.h"
#include "kelvgss/Qop.h"

namespace kelvgss {

// The agreed object identifiers, in dotted text (kelvgss/MechanismOids.def).
#define KV_OID(name, dotted) inline constexpr std::string_view name = dotted;
#include "kelvgss/MechanismOids.def"
#undef KV_OID

inline constexpr std::string_view MECH_NAME_QJ2 = "QJ2";
inline constexpr std::string_view MECH_NAME_LDAP = "LDAP";
inline constexpr std::string_view MECH_NAME_JWT = "JWT";
inline constexpr std::string_view MECH_NAME_KRB5 = "KRB5";
inline constexpr std::string_view MECH_NAME_QJNEGO = "QJNEGO";

// GSS-API service flags of `desiredServices`.
inline constexpr std::uint32_t GSS_C_DELEG_FLAG = 1;
inline constexpr std::uint32_t GSS_C_MUTUAL_FLAG = 2;
inline constexpr std::uint32_t GSS_C_REPLAY_FLAG = 4;
inline constexpr std::uint32_t GSS_C_SEQUENCE_FLAG = 8;
inline constexpr std::uint32_t GSS_C_CONF_FLAG = 16;
inline constexpr std::uint32_t GSS_C_INTEG_FLAG = 32;
inline constexpr std::uint32_t GSS_C_ANON_FLAG = 64;
// Set by the facade when the server offers the Diffie-Hellman bypass on a TLS connection: the
// mechanism then skips its key exchange and message protection.
inline constexpr std::uint32_t QJGSS_C_CI_BYPASS_FLAG = 0x80000000;

// The built-in properties of a mechanism.
struct mechanismProperties {
  bool AuthenticationSupported = false;
  bool AuthorizationSupported = false;
  bool SingleSignOnSupported = false;
  bool NegotiationSupported = false;
  bool DefaultNegotiatingMechanism = false;
  bool DefaultMechanism = false;
  bool MechanismEnabled = false;
  int MechanismRank = 0;
  bool MechanismIgnoresQop = false;
  bool GenerateCredentialFromLogon = false;
  bool DelegateCredentials = false;
  bool MutualAuthentication = false;
  bool ReplayDetection = false;
  bool OutOfSequenceDetection = false;
  bool ConfidentialityDesired = false;
  bool IntegrityDesired = false;
  bool AnonymousAuthentication = false;
  std::uint32_t DesiredContextTime = 0;
  std::uint32_t DesiredCredentialTime = 0;
  int CredentialUsage = 0;
  bool CredentialIsUPN = false;
  bool VerifyDHKey = false;
  bool LdapNeedcanon = false;
  std::string JWTDecryptionKeyFile;
  std::string JWTVerificationKeyFile;
  std::uint32_t JWTSkewTime = 0;
  std::string JWTKeyDirectory;
  bool JWTDynamicKey = false;
  bool JWTTokenExchange = false;
  std::string JWTClientTlsCACertDir;
  std::uint32_t JWTKeyCacheRefreshTime = 0;
  bool JWTClientUseTls = false;
  std::uint32_t JWTRestAPITimeLimit = 0;
  std::uint32_t JWTRestAPIMaxTimeAllowed = 0;
  std::string LdapServerName;
  std::uint32_t LdapServerPort = 0;
  std::string LdapServerRealm;
  std::string LdapSystemFQDN;
  std::string LdapBaseFQDN;
  std::string LdapGroupBaseFQDN;
  std::string LdapUserBaseFQDN;
  std::string LdapClientReferrals;
  std::string LdapClientDeref;
  std::uint32_t LdapClientDebug = 0;
  bool LdapClientRebindAuth = false;
  std::string LdapClientRandomDevice;
  std::string LdapClientMechanism;
  bool LdapClientUseTls = false;
  std::string LdapServiceFQDN;
  bool LdapServicePasswordProtected = false;
  std::string LdapServicePassword;
  std::string LdapClientSaslSecProps;
  bool UseLdapConfig = false;
  std::string KelvorinKeyTab;
  bool CIBypassSupported = false;
};

// One mechanism's record. Each connection has its own set (makeMechanismInfoMap); only
// `desiredServices` changes after creation, on that connection alone.
struct mechanismInfo {
  std::string mechName;
  std::string libraryName;
  std::string mechPrefix;
  std::string interfaceType;
  std::string mechOid;  // dotted text
  mechanismProperties mechProperties;
  // QJNEGO only: the KRB5, LDAP and QJ2 records of the same set, in that order.
  std::vector<std::shared_ptr<mechanismInfo>> negotiatedMechs;
  std::vector<const algQOPEx*> defaultQOPs;
  std::vector<const algQOPEx*> lowQOPs;
  std::vector<const algQOPEx*> mediumQOPs;
  std::vector<const algQOPEx*> highQOPs;
  std::uint8_t legacyQopCount = 0;
  int legacyQopValue = 0;
  qopInfo legacyQopInfo;  // algQop is none when the mechanism has no legacy QOP
  std::vector<std::uint8_t> libHandle;
  std::vector<std::uint8_t> mechPropBuffer;
  bool enabled = false;
  bool defaultMech = false;
  int useMech = 0;
  int repackageBuffer = 0;
  int repackageOidSet = 0;
  std::uint32_t desiredServices = 0;
};

// Mechanism records keyed by dotted object identifier (the facade's `allMechs`) or by mechanism
// name (its `commonMechs`); the records are shared between the two.
using MechanismInfoMap = std::map<std::string, std::shared_ptr<mechanismInfo>, std::less<>>;

// A new set of the five records, keyed by dotted object identifier. Never fails.
MechanismInfoMap makeMechanismInfoMap();

// `gMechOidStringToMechName`: the mechanism name of a dotted object identifier; empty when it is
// not one of the five.
std::string_view mechNameForOid(std::string_view sDottedOid);

// The service flags that a mechanism's properties ask for.
std::uint32_t desiredServicesOf(const mechanismProperties& props);

struct NewSecContextResult {
  QjgssStatus status;
  std::unique_ptr<gssp> pContext;  // none on failure
};

// A new security context for the record's mechanism, matched on the exact name. A context keeps
// the logger and the record; both outlive it.
NewSecContextResult newSecContext(QjgssLogger& logger, const std::shared_ptr<mechanismInfo>& pMi);

struct TrailerResult {
  QjgssStatus status;
  std::vector<std::uint8_t> abyTrailer;
};

// The trailer of a mechanism's first token: its object identifier, the legacy QOP identifier
// when it has one, and the six-byte fixed part.
TrailerResult buildTrailer(const mechanismInfo& mi, QjgssLogger& logger);

// The plain text form of a map of records: "map[key:address ...]" in key order.
std::string formatMechanismInfoMap(const MechanismInfoMap& mapMechs);

}  // namespace kelvgss
