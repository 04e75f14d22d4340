// Identity-provider logons: the step that obtains a token from an OAuth 2.0 / OpenID Connect
// provider before the database logon, the process-wide token and provider-metadata caches, the
// HTTP helpers with the driver's error texts, JSON member reading and the non-interactive grant
// flows (client credentials from logon data, client secret, resource-owner password).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ErrorUtil.h"
#include "core/KelvorinConnection.h"
#include "platform/Context.h"
#include "platform/Error.h"
#include "transport/NetUtil.h"

namespace kelvorinsql {

// Driver error codes of the identity-provider step.
inline constexpr std::int64_t ERROR_USER_NOT_ALLOWED = 552;
inline constexpr std::int64_t ERROR_PASSWORD_NOT_ALLOWED = 553;
inline constexpr std::int64_t ERROR_PARAM_NOT_ALLOWED = 554;
inline constexpr std::int64_t ERROR_BROWSER_REQUIRED = 555;
inline constexpr std::int64_t ERROR_LOGMECH_NOT_SUPPORTED = 556;
inline constexpr std::int64_t ERROR_HTTP_RESPONSE_CODE = 558;
inline constexpr std::int64_t ERROR_BROWSER_ACCEPT = 559;
inline constexpr std::int64_t ERROR_BROWSER_READ_HEADERS = 560;
inline constexpr std::int64_t ERROR_BROWSER_DEADLINE = 561;
inline constexpr std::int64_t ERROR_BROWSER_WRITE = 562;
inline constexpr std::int64_t ERROR_BROWSER_LISTENER = 563;
inline constexpr std::int64_t ERROR_BROWSER_START = 564;
inline constexpr std::int64_t ERROR_NO_AUTHORIZATION_CODE = 565;
inline constexpr std::int64_t ERROR_METADATA_FAILED = 566;
inline constexpr std::int64_t ERROR_TOKEN_FAILED = 567;
inline constexpr std::int64_t ERROR_MISSING_IN_RESPONSE = 568;

inline constexpr std::string_view OIDC_METADATA_SUFFIX = "/.well-known/openid-configuration";
inline constexpr std::string_view FORM_CONTENT_TYPE = "application/x-www-form-urlencoded";

// The result of one cache lookup or grant flow. A context holds a token when sJWT is non-empty.
struct CacheContext {
  std::string sCacheStatus;  // one status letter, or empty
  std::string sRefreshToken;
  std::string sJWT;
  std::int64_t nExpireTimeSecs = 0;
  std::string sClaimValue;
  std::string sUserDesc;
  std::int64_t nReuseCount = 0;
  bool hasToken() const { return !sJWT.empty(); }
};

// A stored token.
struct CacheEntry {
  std::string sEndpointURL;
  std::string sRefreshToken;
  std::string sJWT;
  std::int64_t nExpireTimeSecs = 0;
  std::string sClaimValue;
  std::string sUserDesc;
  std::int64_t nReuseCount = 0;
  std::int64_t nCreateTimeSecs = 0;
  std::int64_t nAccessTimeMs = 0;
};

// One run of the identity-provider step: the connection, and the context that bounds every
// HTTP exchange of the run (each one also within DEFAULT_HTTP_TIMEOUT_MS).
struct OIDCRun {
  kelvorinConnection& con;
  platform::Context ctx;
};

// What one token is asked for.
struct OIDCRequest {
  std::string sUserName;
  std::string sPassword;
  std::string sIdProURL;
  std::string sClientID;
  std::string sOIDCScope;
  bool bOAuthFlow = false;
};

// ---- Clock (milliseconds since 1970). Tests move it instead of sleeping. ----
std::int64_t oidcTimeMillis();
inline std::int64_t oidcTimeSecs() { return oidcTimeMillis() / 1000; }
void shiftOIDCClockForTesting(std::int64_t nMs);
// Empties both process-wide caches.
void clearOIDCCachesForTesting();
std::size_t tokenCacheSizeForTesting();

// ---- JSON members ----
// A top-level member of a JSON object text. A text that is not a JSON object, or a member that
// is absent or of another type, counts as not found: with a non-empty sErrorMsg that is the
// driver error (nErrorCode, sErrorMsg), else an empty result.
platform::Result<std::string> getStringFromJSON(const ErrorSource& src, std::string_view sKey,
                                                std::string_view sJSON, std::int64_t nErrorCode,
                                                std::string_view sErrorMsg);
// A non-negative integer member (a fraction is cut to its integer part); nDefault when not found
// and no error is asked for.
platform::Result<std::int64_t> getIntFromJSON(const ErrorSource& src, std::string_view sKey,
                                              std::string_view sJSON, std::int64_t nErrorCode,
                                              std::string_view sErrorMsg, std::int64_t nDefault);

// The text as a JSON string: quoted, with quotes, backslashes and control characters escaped
// (bytes that are no UTF-8 become U+FFFD). Ordinary text comes back between quotes unchanged.
std::string jsonString(std::string_view s);

// ---- HTTP with the driver's error texts ----
// DoHttpRequest under the run's context; a failure becomes "HTTP request failed for %v", a code
// outside aiAccepted (when given) the error of parseHttpErrorResponse. The response comes back
// in every case.
HttpResult doHttpRequest(OIDCRun& run, std::string_view sMethod, std::string_view sURL,
                         const std::vector<std::pair<std::string, std::string>>& aasHeaders,
                         const std::optional<std::vector<std::uint8_t>>& abyBody,
                         const std::vector<std::int64_t>* paiAccepted);
// The OAuth "error" value of a 400 or 401 JSON body, and error 558 with the detail text.
std::pair<std::string, platform::Error> parseHttpErrorResponse(const ErrorSource& src,
                                                               std::string_view sURL,
                                                               std::int64_t nCode,
                                                               std::string_view sMessage,
                                                               std::string_view sBody);

// ---- Caches ----
std::string composeCacheKey(std::string_view sLogMech, std::string_view sIdProURL,
                            std::string_view sClientID, std::string_view sOIDCScope,
                            std::string_view sOIDCToken, std::string_view sOIDCClaim,
                            std::string_view sUserName, std::string_view sPassword,
                            std::string_view sLogData);
// The settings of the TLS check of a provider (level and trust sources) as one text. Both caches
// key on it: what a laxer check let through never serves a connection that checks more strictly.
std::string providerTLSSettingsKey(const ConParams& params);
// Header and payload texts of a token; two empty texts when it is not three dot-separated parts.
platform::Result<std::pair<std::string, std::string>> getJWTHeaderAndPayload(std::string_view sJWT);

struct MetadataResult {
  std::shared_ptr<const HttpResponse> pResponse;
  platform::Error err;
};
MetadataResult getOIDCMetadataResponse(OIDCRun& run, const std::string& sIdProURL);
// The "token_endpoint" of the provider's metadata document.
platform::Result<std::string> getTokenEndpoint(OIDCRun& run, const std::string& sIdProURL);

platform::Error getCacheEntry(OIDCRun& run, const OIDCRequest& req, CacheContext& cc);
platform::Error putCacheEntry(OIDCRun& run, const OIDCRequest& req, std::string_view sEndpointURL,
                              std::string_view sIdPResponse, CacheContext& cc);
platform::Error doRefreshFlow(OIDCRun& run, const OIDCRequest& req, std::string_view sRefreshToken,
                              CacheContext& cc);
platform::Error parseIdPResponse(OIDCRun& run, std::string_view sEndpointURL,
                                 std::string_view sIdPResponse, CacheContext& cc);

// ---- Orchestration ----
void completeOIDCFlow(OIDCRun& run, const OIDCRequest& req, const CacheContext& cc);
// [scope, token] when a token resulted, else empty.
platform::Result<std::vector<std::string>> doSingleOIDCFlow(OIDCRun& run, const OIDCRequest& req);
platform::Result<std::vector<std::string>> findToken(kelvorinConnection& con, std::string_view sFinder,
                                                     const platform::Context& ctx);
platform::Error doAllNeededOIDCFlows(OIDCRun& run);

// ---- Grant flows ----
platform::Error validateClientCredFlow(const kelvorinConnection& con);
platform::Error validateClientSecretFlow(const kelvorinConnection& con);
platform::Error validatePasswordFlow(const kelvorinConnection& con);
platform::Error doClientCredFlow(OIDCRun& run, const OIDCRequest& req, CacheContext& cc);
platform::Error doClientSecretFlow(OIDCRun& run, const OIDCRequest& req, CacheContext& cc);
platform::Error doPasswordFlow(OIDCRun& run, const OIDCRequest& req, CacheContext& cc);
platform::Error validateBearerFlow(const kelvorinConnection& con);
platform::Error doBearerFlow(OIDCRun& run, const OIDCRequest& req, CacheContext& cc);
platform::Error validateBrowserAuth(const kelvorinConnection& con);
platform::Error doBrowserAuth(OIDCRun& run, const OIDCRequest& req, CacheContext& cc);
platform::Error validateDeviceCodeFlow(const kelvorinConnection& con);
platform::Error doDeviceCodeFlow(OIDCRun& run, const OIDCRequest& req, CacheContext& cc);
// Writes the device-code prompt (thirteen lines) to the output that code_append_file names.
platform::Error displayCodeToUser(const kelvorinConnection& con, std::string_view sDisplayURL,
                                  std::string_view sUserCode);

// The first of the forbidden parameters user, password, oidc_clientid and oidc_scope (with
// bClientIdAndScope) and oauth_scopes that is given, then a missing logdata (with
// bLogDataRequired): the validation error, or none.
platform::Error checkForbiddenParams(const kelvorinConnection& con, bool bClientIdAndScope, bool bLogDataRequired);
// The interactive flows take neither a password nor logon data.
platform::Error checkNoPasswordOrLogData(const kelvorinConnection& con);

// The steps the flows that carry a client credential share: the token endpoint from the
// metadata (which must be https, since the request carries a secret), the POST, and the store
// of the response.
platform::Result<std::string> getTokenEndpointForSecret(OIDCRun& run, const OIDCRequest& req);
// POSTs the form to the token endpoint (status 200 only; else error 567 with the cause) and
// stores the response.
platform::Error postTokenForm(OIDCRun& run, const OIDCRequest& req, const std::string& sTokenEndpoint,
                              const std::vector<std::pair<std::string, std::string>>& aasHeaders,
                              std::string_view sForm, CacheContext& cc);
platform::Error postTokenRequest(OIDCRun& run, const OIDCRequest& req,
                                 std::vector<std::pair<std::string, std::string>> aasHeaders,
                                 std::string_view sForm, CacheContext& cc);
// Refuses a URL that is not https for a request that carries a credential.
platform::Error requireHttpsForSecret(const ErrorSource& src, std::string_view sURL);

}  // namespace kelvorinsql
