// The connection parameters: one typed field per JSON key, with defaults, validation of every
// cross-parameter rule, and the values other layers read ready-made (TLS mode levels, cipher and
// group ids, lowest TLS version, proxy URLs, redirect port range).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Error.h"
#include "platform/Url.h"

namespace kelvorinsql {

struct ConParams {
  std::string M_sAccount;
  std::string M_sApplicationESN;
  std::string M_sBrowser;
  std::int32_t M_nBrowserTabTimeout = 5;
  std::uint32_t M_uBrowserTimeout = 180;
  std::string M_sClientExtra;
  std::string M_sClientKind;
  std::string M_sClientOsName;
  std::string M_sClientStack;
  std::string M_sClientVmName;
  std::string M_sCodeAppendFile = "-out";
  bool M_bColumnName = false;
  std::string M_sControlESN;
  std::uint32_t M_uLCCIntervalMs = 1000;
  std::uint32_t M_uLCCLimit = 3;
  std::uint32_t M_uConnectFailureTTL = 0;
  std::uint16_t M_uConnectFunction = 0;
  std::uint32_t M_uConnectTimeoutMs = 10000;
  bool M_bCop = true;
  bool M_bCopLast = false;
  std::string M_sDatabase;
  std::string M_sDatabaseLSN;
  std::uint32_t M_uDbsPort = 1025;
  bool M_bEncryptData = false;
  std::uint32_t M_uErrorQueryCount = 21;
  std::uint32_t M_uErrorQueryInterval = 500;
  std::string M_sErrorTable1Suffix = "_ERR_1";
  std::string M_sErrorTable2Suffix = "_ERR_2";
  std::string M_sErrorTableDatabase;
  bool M_bFakeResultSets = false;
  std::string M_sFieldQuote = "\"";
  std::string M_sFieldSeparator = ",";
  std::uint32_t M_uGatewayDeadline = 50;
  bool M_bGovern = true;
  std::string M_sHostName;
  std::string M_sHTTPProxy;
  std::string M_sHTTPProxyPassword;
  std::string M_sHTTPProxyUser;
  std::uint32_t M_uHTTPSPort = 443;
  std::string M_sHTTPSProxy;
  std::string M_sHTTPSProxyPassword;
  std::string M_sHTTPSProxyUser;
  std::uint32_t M_uHTTPSRetry = 2;
  bool M_bImmediate = true;
  std::string M_sJWSAlgorithm = "RS256";
  std::string M_sJWSCert;
  std::string M_sJWSPrivateKey;
  bool M_bLocalCatalog = false;
  bool M_bLOBSupport = true;
  std::uint64_t M_uLog = 0;
  std::string M_sLogData;
  std::string M_sLogMech = "QJ2";
  std::uint32_t M_uLogonSequenceNumber = 0;
  std::uint32_t M_uLogonTimeout = 0;
  bool M_bManageErrorTables = true;
  std::uint32_t M_uMaxMessageBodySize = 2097000;
  std::uint32_t M_uOAuthLevel = 0;
  std::string M_sOAuthScopes;
  std::uint32_t M_uOIDCCacheSize = 100;
  std::string M_sOIDCClaim = "email";
  std::string M_sOIDCClientID;
  std::string M_sOIDCMetadata;
  std::uint32_t M_uOIDCMetadataCache = 600;
  std::string M_sOIDCPrompt;
  std::string M_sOIDCRedirectPort;
  bool M_bOIDCRefresh = true;
  std::uint32_t M_uOIDCRefreshPercent = 15;
  std::string M_sOIDCScope;
  std::string M_sOIDCSSLMode;
  std::string M_sOIDCToken = "access_token";
  std::string M_sPartition = "ZRQ/SQL";
  std::string M_sPassword;
  bool M_bPOSIXlt = false;
  std::string M_sProxyBypassHosts;
  std::uint32_t M_uReconnectCount = 0;
  std::uint32_t M_uReconnectInterval = 0;
  std::uint32_t M_uRedrive = 3;
  std::uint32_t M_uRequestTimeout = 0;
  bool M_bRunStartup = false;
  std::uint32_t M_uSessions = 0;
  bool M_bSIPSupport = true;
  bool M_bSaveSPL = true;
  std::string M_sSSLBase64;
  std::string M_sSSLCAFile;
  std::string M_sSSLCAPath;
  std::string M_sSSLCipher;
  std::string M_sSSLCRC = "ALLOW";
  bool M_bSSLCRL = true;
  std::string M_sSSLMode = "PREFER";
  std::string M_sSSLNamedGroups;
  bool M_bSSLOCSP = true;
  std::string M_sSSLProtocol = "TLSv1.2";
  bool M_bKelvorinValues = false;
  bool M_bTokenMode = false;
  std::string M_sTMode = "DEFAULT";
  std::string M_sUserName;
  std::string M_sWsEndpoint;

  // Derived by ParseConParams; no JSON key reaches them.
  int m_nSSLModeLevel = 0;      // 1 DISABLE .. 6 VERIFY-FULL
  int m_nOIDCSSLModeLevel = 0;  // oidc_sslmode's level, or sslmode's when that is empty
  std::vector<std::uint16_t> m_auTLSCiphers;   // the sslcipher suite id, or empty
  std::vector<std::uint16_t> m_auTLSCurveIDs;  // the sslnamedgroups ids in order, or empty
  std::uint16_t m_uTLSVersion = 0;             // lowest TLS version accepted
  std::optional<platform::Url> m_urlHTTPProxy;
  std::optional<platform::Url> m_urlHTTPSProxy;
  std::array<int, 2> m_anRedirectPortRange{0, 0};  // first and last port; [0, 0] when unset

  bool hasTraceLog() const { return (M_uLog & 1) != 0; }
  bool hasDebugLog() const { return (M_uLog & 2) != 0; }
  bool hasDumpLog() const { return (M_uLog & 4) != 0; }
  bool hasTimingLog() const { return (M_uLog & 8) != 0; }

  // The parameters handed on to the sessions that bulk jobs open, as key to text. The map holds
  // decrypted secrets: it is for building parameter text only and must never be logged.
  std::map<std::string, std::string> getDelegatedConParams() const;

  // The record with its field names, for log lines: every secret (password, logon data, proxy
  // passwords, private key, passwords inside proxy URLs) is masked.
  std::string String() const;
};

// Parses and validates the connection-parameter JSON text.
platform::Result<ConParams> ParseConParams(std::string_view sConParams);
// Why the parameter parser cannot read the first JSON value of a text (a syntax fault, or nesting
// deeper than MAX_PARAMS_JSON_DEPTH), or no error. The texts name at most the fault's offset,
// never what the text holds, which may be a secret.
platform::Error jsonTextFault(std::string_view sJSON);

// Parses the URL of an HTTP proxy parameter; none for an empty value.
platform::Result<std::optional<platform::Url>> parseConParamURL(std::string_view sParamName,
                                                                 std::string_view sValue);

// The text without white space (as Unicode defines it) at either end.
std::string trimUnicodeSpace(std::string_view s);

// The process-wide port-range pattern of the browser-logon redirect port.
inline constexpr std::string_view PORT_RANGE_PATTERN = "^([0-9]{1,5})(?:-([0-9]{1,5}))?$";

}  // namespace kelvorinsql
