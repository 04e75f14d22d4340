/*
 * Builds a byte run of attribute records, each a 2-byte id, a 2-byte length and that many bytes of
 * value, and wraps it into one parcel. The values are read from the connection's parameters, its
 * socket, its counters and the facts gathered in m_extra, so whatever fills these has to run
 * before the parcel is composed. Two of the attributes are summaries made of short KEY=value;
 * pieces, put together by their own functions and then written like other text.
 * composeClientAttributesParcel fixes the order of the records and closes the run with an end
 * record.
 */
#include "core/ClientAttributes.h"

#include <openssl/evp.h>
#include <openssl/opensslv.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "base/ErrorUtil.h"
#include "base/Log.h"
#include "base/MathUtil.h"
#include "base/OSUtil.h"
#include "base/StringUtil.h"
#include "core/KelvorinConnection.h"
#include "transport/NetUtil.h"
#include "transport/WireProtocol.h"

namespace kelvorinsql {

namespace {

// Counts characters, not bytes. A UTF-8 character takes at most four bytes, so a cut value has at
// most 4000 and still fits the 16-bit length field.
constexpr std::size_t MAX_ATTRIBUTE_CHARS = 1000;

std::string platformText() {
#if defined(__APPLE__)
  return "darwin amd64";
#elif defined(__x86_64__)
  return "linux amd64";
#elif defined(__i386__)
  return "linux 386";
#elif defined(__aarch64__)
  return "linux arm64";
#elif defined(__powerpc64__)
  return "linux ppc64le";
#else
  return "linux unknown";
#endif
}

// Clang defines __GNUC__ too, so its test has to come first; the other way round a clang build
// would report itself as g++.
std::string runtimeText() {
#if defined(__clang__)
  return std::string("clang ") + __clang_version__;
#elif defined(__GNUC__)
  return std::string("g++ ") + __VERSION__;
#else
  return "c++";
#endif
}

// The first nMaxChars characters; a byte that starts no valid UTF-8 sequence is one character.
std::string_view firstChars(std::string_view s, std::size_t nMaxChars) {
  std::size_t nBytes = 0;
  for (std::size_t nChars = 0; nChars < nMaxChars && nBytes < s.size(); ++nChars) {
    std::size_t n = validUTF8SequenceLength(s.substr(nBytes));
    // Whole sequences are stepped over, so the cut never splits a character. With a limit of 2 the
    // bytes 61 C3 A9 62 give lengths 1 and 3, and 61 C3 A9 is kept.
    nBytes += n == 0 ? 1 : n;
  }
  return s.substr(0, nBytes);
}

// High byte first: 1000 (0x03E8) is appended as 03 E8.
void put16(Bytes& aby, std::uint16_t u) {
  aby.push_back(static_cast<std::uint8_t>(u >> 8));
  aby.push_back(static_cast<std::uint8_t>(u));
}

// Numeric counterpart of the text records: length 2 and no character set byte. A port that does
// not parse is sent as 0, so the record is present either way.
void portAttribute(Bytes& abyBody, std::uint16_t uId, const std::optional<std::string>& addr) {
  auto port = parse10Uint16(portFromAddr(addr));
  put16(abyBody, uId);
  put16(abyBody, 2);
  put16(abyBody, port.ok() ? *port : 0);
}

// Lets the parcel be composed without a socket: the null pointer becomes an empty optional instead
// of being followed.
std::optional<std::string> localAddr(const platform::Socket* p) {
  if (p == nullptr) return std::nullopt;
  return p->LocalAddr();
}
std::optional<std::string> remoteAddr(const platform::Socket* p) {
  if (p == nullptr) return std::nullopt;
  return p->RemoteAddr();
}

}  // namespace

const std::string G_sNemPlatform = platformText();
// Has to stay below G_sNemPlatform, which it reads: objects in one source file are initialised in
// the order of their definitions.
const std::string G_sNemRuntime = runtimeText() + " " + G_sNemPlatform;

void serializeStringAttribute(Bytes& abyBody, std::uint16_t uId, std::string_view sValue) {
  std::string_view sCut = firstChars(sValue, MAX_ATTRIBUTE_CHARS);
  put16(abyBody, uId);
  // The length includes the character set byte: "abc" is sent with length 4, and an empty value
  // still makes a record, of length 1.
  put16(abyBody, static_cast<std::uint16_t>(sCut.size() + 1));
  abyBody.push_back(CHARSET_CODE_UTF8);
  abyBody.insert(abyBody.end(), sCut.begin(), sCut.end());
}

void condSerializeStringAttribute(Bytes& abyBody, std::uint16_t uId, std::string_view sValue) {
  if (!sValue.empty()) serializeStringAttribute(abyBody, uId, sValue);
}

std::string getCryptoLibDesc() { return std::string("openssl/crypto ") + OPENSSL_FULL_VERSION_STR; }

// Each entry of /proc/self/map_files is a link, named by an address range, to the file mapped
// there. Reading the links finds libraries however they were loaded; where the directory cannot be
// read the result is empty, not an error.
std::string getNativeCryptoLib(const ConParams& params) {
  const bool bTrace = (params.M_uLog & LOG_TRACE) != 0;
  const bool bDebug = (params.M_uLog & LOG_DEBUG) != 0;
  if (bTrace) traceLog("> enter getNativeCryptoLib");
  std::set<std::string> setSeen;
  std::vector<std::string> asPaths;
  std::error_code ec;
  // The error_code forms do not throw for file system errors: a failed open or step sets ec and
  // ends the loop with what was found so far.
  for (std::filesystem::directory_iterator it("/proc/self/map_files", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code ecLink;
    std::string sPath = std::filesystem::read_symlink(it->path(), ecLink).string();
    if (ecLink) sPath.clear();
    // One library is usually mapped in several ranges, so the same target turns up repeatedly.
    // Links that cannot be read share the empty path and are handled once as well.
    if (!setSeen.insert(sPath).second) continue;
    bool bCrypto = sPath.find("/libcrypto.so") != std::string::npos;
    if (bDebug) debugLog(formatV("getNativeCryptoLib: %v mapped file %v", yn(bCrypto), sPath));
    if (bCrypto) asPaths.push_back(sPath);
  }
  std::sort(asPaths.begin(), asPaths.end());
  std::string sResult;
  for (const std::string& s : asPaths) sResult = joinStrings(sResult, " ", s);
  if (bTrace) traceLog("< leave getNativeCryptoLib sNativeCryptoLib=" + sResult);
  return sResult;
}

std::string composeTLSSummary(const kelvorinConnection& con) {
  std::string s = catV("C=", yn(!con.m_params.M_sSSLCipher.empty()), ";");
  auto [sVersion, sCipher] = getTLSProtocol(con.m_socket.get());
  if (!sCipher.empty()) s += catV("D=", sCipher, ";");
  if (!con.m_extra.m_sIdpCipher.empty()) s += catV("I=", con.m_extra.m_sIdpCipher, ";");
  return s;
}

// The client_extra text goes first, unchanged and with no separator added, so it has to bring its
// own closing semicolon. The writer cuts the whole summary at 1000 characters, so a long
// client_extra costs keys at the end.
std::string composeSettingsSummary(const kelvorinConnection& con) {
  const ConParams& p = con.m_params;
  const clientAttributesExtra& x = con.m_extra;
  std::string s = p.M_sClientExtra;
  auto piece = [&s](std::string_view sKey, const auto& value) { s += catV(sKey, value, ";"); };
  // Leaves out the key together with an empty value, whereas piece writes the key even when
  // nothing follows it.
  auto optional = [&piece](std::string_view sKey, std::string_view sValue) {
    if (!sValue.empty()) piece(sKey, sValue);
  };
  optional("AS=", p.M_sApplicationESN);
  piece("BA=", yn(p.M_sLogMech == "BROWSER"));
  s += "CCS=UTF8;";
  piece("CERT=", coalesce(con.m_sCertStatus, "U"));
  piece("CF=", p.M_uConnectFunction);
  piece("CRC=", p.M_sSSLCRC);
  piece("CRL=", p.M_bSSLCRL);
  optional("CS=", p.M_sControlESN);
  optional("DL=", p.M_sDatabaseLSN);
  piece("DP=", p.M_uDbsPort);
  if (p.M_uLogonSequenceNumber != 0) piece("EL=", p.M_uLogonSequenceNumber);
  piece("ENC=", p.M_bEncryptData);
  piece("ES=", con.m_uSessionNumber);
  // The null argument selects OpenSSL's default library context.
  piece("FIPS=", yn(EVP_default_properties_is_fips_enabled(nullptr) != 0));
  s += "GD=M;";
  piece("NEM=", G_sNemRuntime);
  piece("GOV=", p.M_bGovern);
  piece("HP=", p.M_uHTTPSPort);
  s += catV("HR=", p.M_uHTTPSRetry, ",", con.m_nHTTPSRetries, ";");
  optional("IDPC=", x.m_sIdpCertStatus);
  optional("JH=", x.m_sJWTHeaderParams);
  optional("JWS=", x.m_sJWSAlgorithm);
  piece("LM=", p.M_sLogMech);
  // Y needs both the parameter and the database's support; a feature asked for but not supported
  // shows as N. SIP below works the same way.
  piece("LOB=", yn(p.M_bLOBSupport && con.m_config->M_uMultipartParcelAndLOBSupport != 0));
  piece("OA=", p.M_uOAuthLevel);
  optional("OAC=", x.m_sOAuthReuseCounts);
  optional("OAR=", x.m_sOAuthRefreshAvail);
  optional("OC=", x.m_sTokenCacheStatus);
  piece("OCSP=", p.M_bSSLOCSP);
  piece("OP=", yn(!p.M_sOIDCPrompt.empty()));
  piece("OSL=", p.m_nOIDCSSLModeLevel);
  piece("OSM=", coalesce(p.M_sOIDCSSLMode, "DEFAULT"));
  piece("PART=", p.M_sPartition);
  s += catV("RED=", p.M_uRedrive, ",", con.databaseCapableOfRedriveLevel(), ";");
  optional("RP=", x.m_sOIDCRedirectPort);
  optional("RT=", x.m_sRefreshTokenAvail);
  s += catV("SC=", con.m_nConnectAttempts, ",", con.m_nConnectFailures, ";");
  s += "SCS=UTF8;";
  piece("SIP=", yn(p.M_bSIPSupport && con.m_config->M_uSIPResponseSupport != 0));
  piece("SSL=", p.m_nSSLModeLevel);
  piece("SSLM=", p.M_sSSLMode);
  piece("SSLP=", p.M_sSSLProtocol);
  optional("TC=", x.m_sTokenReuseCount);
  piece("TM=", con.isAnsiMode() ? "A" : "T");
  optional("TT=", x.m_sTokenTTLSecs);
  piece("TVD=", getTLSProtocol(con.m_socket.get()).first);
  optional("TVI=", x.m_sIdpProtocol);
  return s;
}

// Levels are those of sslModeLevel, from DISABLE 1 to VERIFY-FULL 6. The two verifying modes are
// settled by the setting alone, the rest by what the socket is. Without TLS, PREFER (3) with
// encryptdata gives F and DISABLE (1) without it gives U.
char confidentialityLetter(const kelvorinConnection& con) {
  const int nLevel = con.m_params.m_nSSLModeLevel;
  const bool bTls = con.m_socket && con.m_socket->AsTls() != nullptr;
  const bool bEncrypted = !bTls && con.m_params.M_bEncryptData;
  if (nLevel == 6) return 'V';
  if (nLevel == 5) return 'C';
  if (bTls) return 'R';
  if (nLevel > 2) return bEncrypted ? 'F' : 'H';
  return bEncrypted ? 'E' : 'U';
}

Bytes composeClientAttributesParcel(const kelvorinConnection& con) {
  KV_TRACE_SCOPE(con.hasTraceLog(), "composeClientAttributesParcel ", con);
  const ConParams& p = con.m_params;
  const clientAttributesExtra& x = con.m_extra;
  Bytes abyBody;
  abyBody.reserve(1024);
  serializeStringAttribute(abyBody, PCLCLIATT_HOSTNAME, p.M_sHostName);
  serializeStringAttribute(abyBody, PCLCLIATT_PROCTHRID, getOSProcessID());
  serializeStringAttribute(abyBody, PCLCLIATT_SYSUSERID, getOSUserName());
  std::string sProgram = getOSProgramName(con);
  if (!p.M_sClientStack.empty()) sProgram += " " + p.M_sClientStack;
  std::string sStack = simpleNemStack(" ");
  // The stack goes last, so it is the first part lost if the text exceeds the character limit.
  if (!sStack.empty()) sProgram += " " + sStack;
  serializeStringAttribute(abyBody, PCLCLIATT_PROGNAME, sProgram);
  serializeStringAttribute(abyBody, PCLCLIATT_OSNAME, coalesce(p.M_sClientOsName, G_sNemPlatform));
  serializeStringAttribute(abyBody, PCLCLIATT_VMNAME, coalesce(p.M_sClientVmName, G_sNemRuntime));
  serializeStringAttribute(abyBody, PCLCLIATT_GRPSECPROD,
                           joinStrings(getCryptoLibDesc(), " ", getNativeCryptoLib(p)));
  condSerializeStringAttribute(abyBody, PCLCLIATT_COORDNAME, con.m_sProxyUsed);
  condSerializeStringAttribute(abyBody, PCLCLIATT_TERMID, x.m_sIdpProxyUsed);
  serializeStringAttribute(abyBody, PCLCLIATT_SESSDESC, composeTLSSummary(con));
  serializeStringAttribute(abyBody, PCLCLIATT_CLIENTKIND, coalesce(p.M_sClientKind, "G"));
  serializeStringAttribute(abyBody, PCLCLIATT_CLIENTVERSION, versionNumber());
  condSerializeStringAttribute(abyBody, PCLCLIATT_ENVNAME, x.m_sOIDCMetadataURL);
  condSerializeStringAttribute(abyBody, PCLCLIATT_JOBID, x.m_sOIDCClientID);
  condSerializeStringAttribute(abyBody, PCLCLIATT_JOBNAME, x.m_sLogonOIDCScope);
  condSerializeStringAttribute(abyBody, PCLCLIATT_JOBDATA, x.m_sOIDCLoginHint);
  condSerializeStringAttribute(abyBody, PCLCLIATT_USEROPERID, x.m_sOIDCTokenKind);
  condSerializeStringAttribute(abyBody, PCLCLIATT_WORKLOAD, x.m_sOAuthScopes);
  serializeStringAttribute(abyBody, PCLCLIATT_ClIENTATTRIBUTESEX, composeSettingsSummary(con));
  const platform::Socket* pSocket = con.m_socket.get();
  serializeStringAttribute(abyBody, PCLCLIATT_CLIENT_IPADDR_BY_CLIENT,
                           hostFromAddr(localAddr(pSocket)));
  portAttribute(abyBody, PCLCLIATT_CLIENT_PORT_BY_CLIENT, localAddr(pSocket));
  serializeStringAttribute(abyBody, PCLCLIATT_SERVER_IPADDR_BY_CLIENT,
                           hostFromAddr(remoteAddr(pSocket)));
  portAttribute(abyBody, PCLCLIATT_SERVER_PORT_BY_CLIENT, remoteAddr(pSocket));
  // Sent just when the host reached has a known name that differs from the one asked for.
  if (!con.m_sConnectedHostName.empty() && con.m_sConnectedHostName != p.M_sHostName) {
    serializeStringAttribute(abyBody, PCLCLIATT_COP_SUFFIXED_HOST_NAME, con.m_sConnectedHostName);
  }
  // Written by hand because the value is one bare letter: serializeStringAttribute would put the
  // character set byte before it and make the length 2.
  put16(abyBody, PCLCLIATT_CLIENT_CONFIDENTIALITY_TYPE);
  put16(abyBody, 1);
  abyBody.push_back(static_cast<std::uint8_t>(confidentialityLetter(con)));
  // An id with length 0 ends the run, so new attributes belong above it.
  put16(abyBody, PCLCLIATT_END);
  put16(abyBody, 0);
  return makeParcelEx(false, PCLCLIENTATTRIBUTES, {ByteSpan(abyBody)});
}

}  // namespace kelvorinsql
