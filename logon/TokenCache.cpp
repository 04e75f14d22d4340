// Identity-provider logons: the step of the logon that obtains a token from an identity provider
// and turns the logon into a JWT logon, the process-wide token cache, and the HTTP helpers that
// give the identity-provider exchanges their error texts.
#include "logon/TokenCache.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/Log.h"
#include "base/StringUtil.h"
#include "base/TimeUtil.h"

namespace kelvorinsql {

using platform::Error;
using platform::Result;

namespace {

// Added to the system clock by oidcTimeMillis. It is atomic because logons on several threads may
// read it while a test shifts it.
std::atomic<std::int64_t> g_nClockShiftMs{0};

// Guards g_mapTokenCache. It is held only while the map itself is touched, not across an HTTP
// exchange, so a slow provider does not stall other logons.
std::mutex g_mutexTokenCache;
std::unordered_map<std::string, CacheEntry> g_mapTokenCache;

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char can hold for bytes above 127.
std::string lowerCase(std::string_view s) {
  std::string sOut(s);
  for (char& c : sOut) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return sOut;
}

std::string bodyText(const HttpResponse& resp) {
  return std::string(resp.M_abyBody.begin(), resp.M_abyBody.end());
}

std::vector<std::uint8_t> textBytes(std::string_view s) { return {s.begin(), s.end()}; }

// A token's lifespan, 0 when it expires before it was stored; the largest value where the
// difference does not fit.
std::int64_t tokenLifespanSecs(std::int64_t nCreateTimeSecs, std::int64_t nExpireTimeSecs) {
  // Equal times also give 0, so the subtraction below runs only for a positive difference and can
  // overflow only upwards.
  if (nCreateTimeSecs >= nExpireTimeSecs) return 0;
  std::int64_t n = 0;
  return __builtin_sub_overflow(nExpireTimeSecs, nCreateTimeSecs, &n) ? INT64_MAX : n;
}

// uPercent percent of n (n at least 0), cut to an integer, without an overflow on the way; the
// largest value where the result does not fit.
std::int64_t percentOf(std::int64_t n, std::uint32_t uPercent) {
  const std::int64_t nPercent = uPercent;
  // Splitting n into hundreds and a rest keeps the product small. For n = 3650 and 10 percent, 36
  // * 10 = 360 plus 50 * 10 / 100 = 5 gives 365, the same as 3650 * 10 / 100.
  const std::int64_t nWhole = n / 100, nRest = n % 100;
  std::int64_t nOut = 0;
  if (__builtin_mul_overflow(nWhole, nPercent, &nOut)) return INT64_MAX;
  if (__builtin_add_overflow(nOut, nRest * nPercent / 100, &nOut)) return INT64_MAX;
  return nOut;
}

void clearTokenCache() {
  std::lock_guard lock(g_mutexTokenCache);
  g_mapTokenCache.clear();
}

}  // namespace

void clearOIDCMetadataCache();  // OIDCMetadataCache.cpp

std::int64_t oidcTimeMillis() { return currentTimeMillis() + g_nClockShiftMs.load(); }
// Shifts add up: two calls with 1000 move the clock by 2000 ms. Moving it forward lets a test see
// a cached token expire without waiting.
void shiftOIDCClockForTesting(std::int64_t nMs) { g_nClockShiftMs += nMs; }
void clearOIDCCachesForTesting() {
  clearTokenCache();
  clearOIDCMetadataCache();
}
std::size_t tokenCacheSizeForTesting() {
  std::lock_guard lock(g_mutexTokenCache);
  return g_mapTokenCache.size();
}

// ---- HTTP ----

HttpResult doHttpRequest(OIDCRun& run, std::string_view sMethod, std::string_view sURL,
                         const std::vector<std::pair<std::string, std::string>>& aasHeaders,
                         const std::optional<std::vector<std::uint8_t>>& abyBody,
                         const std::vector<std::int64_t>* paiAccepted) {
  // The status is not judged here. A failure to get a response is handled first, because
  // r.pResponse may be used only once r.err is known to be clear.
  HttpResult r = DoHttpRequest(run.con.m_params, sMethod, sURL, aasHeaders, abyBody, HttpPurpose::General,
                               run.ctx, DEFAULT_HTTP_TIMEOUT_MS);
  if (r.err) {
    r.err = run.con.makeDriverError(r.err, 0, formatV("HTTP request failed for %v", maskURLPassword(sURL)));
    return r;
  }
  // A null paiAccepted lets every status through, and the caller then judges it. For a status
  // outside the list, r.err is set but r.pResponse stays, so a caller can still log the body.
  if (paiAccepted != nullptr &&
      std::find(paiAccepted->begin(), paiAccepted->end(), r.pResponse->M_nCode) == paiAccepted->end()) {
    r.err = parseHttpErrorResponse(run.con, sURL, r.pResponse->M_nCode, r.pResponse->M_sMessage,
                                   bodyText(*r.pResponse))
                .second;
  }
  return r;
}

// Returns the provider's own error code, such as "authorization_pending", next to the finished
// driver error, so a caller can react to the code without searching the message. The code is empty
// when the body gave none.
std::pair<std::string, Error> parseHttpErrorResponse(const ErrorSource& src, std::string_view sURL,
                                                     std::int64_t nCode, std::string_view sMessage,
                                                     std::string_view sBody) {
  std::string sError, sErrorDesc;
  if (nCode == 400 || nCode == 401) {
    // The false argument turns parse exceptions off. A body that is not JSON gives a discarded
    // value, which is no object, and both texts then stay empty.
    nlohmann::json j = nlohmann::json::parse(sBody.begin(), sBody.end(), nullptr, false);
    if (j.is_object()) {
      // An exact member name first, else one that differs only in letter case.
      auto member = [&j](std::string_view sName) -> std::string {
        auto it = j.find(std::string(sName));
        if (it == j.end()) {
          for (auto i = j.begin(); i != j.end(); ++i) {
            // Only the member's key is lowered, so the name passed to this lambda has to be in
            // lower case already.
            if (lowerCase(i.key()) == sName) {
              it = i;
              break;
            }
          }
        }
        // A member that is missing or not a string counts as empty, so an odd body cannot throw
        // here and hide the HTTP status.
        return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
      };
      sError = member("error");
      sErrorDesc = member("error_description");
    }
  }
  if (src.hasDebugLog()) {
    debugLog(catV("M_sError=", sError));
    debugLog(catV("M_sErrorDesc=", sErrorDesc));
  }
  std::string sDetail = std::to_string(nCode);
  // The most telling text wins: the description, then the error code, then the HTTP status
  // message. Status 400 with error "invalid_grant" and description "code expired" reads "400 code
  // expired", while the pair still returns "invalid_grant".
  std::string_view sWhy = !sErrorDesc.empty() ? std::string_view(sErrorDesc)
                          : !sError.empty()   ? std::string_view(sError)
                                              : sMessage;
  if (!sWhy.empty()) sDetail += catV(" ", sWhy);
  return {sError, src.makeDriverError(Error(), ERROR_HTTP_RESPONSE_CODE,
                                      formatV("Received error response code %v from URL %v", sDetail,
                                              maskURLPassword(sURL)))};
}

// ---- Token cache ----

std::string composeCacheKey(std::string_view sLogMech, std::string_view sIdProURL, std::string_view sClientID,
                            std::string_view sOIDCScope, std::string_view sOIDCToken, std::string_view sOIDCClaim,
                            std::string_view sUserName, std::string_view sPassword, std::string_view sLogData) {
  // Each value is form-encoded before it is joined with "&", so text in one field cannot pass for
  // the border between two. The order of the fields is part of the key, and a change in it makes
  // entries already stored unreachable.
  std::string sKey;
  for (std::string_view s : {sLogMech, sIdProURL, sClientID, sOIDCScope, sOIDCToken, sOIDCClaim}) {
    sKey += formEncode(s) + "&";
  }
  // Only the user name is lowered, so "Alice" and "alice" share an entry. The password and the
  // logon data keep their case and are part of the key, so a logon with another password does not
  // get this token.
  sKey += formEncode(lowerCase(sUserName)) + "&" + formEncode(sPassword) + "&" + formEncode(sLogData);
  return sKey;
}

namespace {

// A token is only as trustworthy as the TLS check of the provider that issued it: a token that a
// lax connection got (perhaps from a spoofed provider) never serves one that checks in full.
std::string tokenCacheKey(const ConParams& params, const OIDCRequest& req, std::string_view sUserName) {
  // The user name is a parameter rather than taken from req because the two callers differ: the
  // lookup passes the name of the request, the store passes the name found in the token's claim.
  return composeCacheKey(params.M_sLogMech, req.sIdProURL, req.sClientID, req.sOIDCScope, params.M_sOIDCToken,
                         params.M_sOIDCClaim, sUserName, req.sPassword, params.M_sLogData) +
         "&" + formEncode(providerTLSSettingsKey(params));
}

}  // namespace

// There are three outcomes: an error when the header or payload is not valid base64url, a pair of
// empty texts without an error when the token does not have exactly three parts, and otherwise the
// two decoded texts. Callers have to test for the empty pair themselves.
Result<std::pair<std::string, std::string>> getJWTHeaderAndPayload(std::string_view sJWT) {
  std::vector<std::string_view> asParts = splitString(sJWT, '.');
  if (asParts.size() != 3) return std::pair<std::string, std::string>();
  auto header = decodeRawURLBase64(asParts[0]);
  if (!header.ok()) return header.err();
  auto payload = decodeRawURLBase64(asParts[1]);
  if (!payload.ok()) return payload.err();
  return std::pair<std::string, std::string>(std::string(header->begin(), header->end()),
                                             std::string(payload->begin(), payload->end()));
}

// Takes the token out of the provider's JSON, then reads the expiry and the user claim from inside
// the token's payload. cc is written only after every check has passed, so an error leaves it as
// it was.
Error parseIdPResponse(OIDCRun& run, std::string_view sEndpointURL, std::string_view sIdPResponse,
                       CacheContext& cc) {
  const ConParams& params = run.con.m_params;
  // One text serves all the ways the token can be unusable: missing, not decodable, or not made of
  // three parts.
  const std::string sMissing =
      formatV("Missing %v in response from Identity Provider %v", params.M_sOIDCToken, sEndpointURL);
  auto refresh = getStringFromJSON(run.con, "refresh_token", sIdPResponse, 0, "");
  if (!refresh.ok()) return refresh.err();
  auto token = getStringFromJSON(run.con, params.M_sOIDCToken, sIdPResponse, ERROR_MISSING_IN_RESPONSE, sMissing);
  if (!token.ok()) return token.err();
  auto parts = getJWTHeaderAndPayload(*token);
  if (!parts.ok()) return run.con.makeDriverError(parts.err(), ERROR_MISSING_IN_RESPONSE, sMissing);
  const auto& [sHeader, sPayload] = *parts;
  // This catches the token without three parts, which getJWTHeaderAndPayload reports as empty
  // texts and not as an error.
  if (sHeader.empty() || sPayload.empty() || token->empty()) {
    return run.con.makeDriverError(Error(), ERROR_MISSING_IN_RESPONSE, sMissing);
  }
  auto exp = getIntFromJSON(run.con, "exp", sPayload, 0, "", 0);
  if (!exp.ok()) return exp.err();
  // An empty claim is accepted here and only shown as "unavailable". putCacheEntry decides whether
  // it is needed, since that depends on whether the request names a user.
  auto claim = getStringFromJSON(run.con, params.M_sOIDCClaim, sPayload, 0, "");
  if (!claim.ok()) return claim.err();
  cc.sRefreshToken = *refresh;
  cc.sJWT = *token;
  cc.nExpireTimeSecs = *exp;
  cc.sClaimValue = *claim;
  cc.sUserDesc = catV(params.M_sOIDCToken, " ", params.M_sOIDCClaim, " ",
                      cc.sClaimValue.empty() ? std::string("unavailable") : cc.sClaimValue);
  if (run.con.hasDebugLog()) {
    debugLog(catV("parseIdPResponse: sJWTHeader=", sHeader));
    debugLog(catV("parseIdPResponse: nExpireTimeSecs=", cc.nExpireTimeSecs, " sUserDesc=", cc.sUserDesc,
                  " refresh token ", cc.sRefreshToken.empty() ? "absent" : "present"));
  }
  return {};
}

// Leaves a token in cc or leaves the caller to obtain one. The status letter tells which: O cache
// off, M miss, H valid hit, X expired without a refresh token, D expired with refresh disabled, R
// refreshed, F refresh refused. After O, M, X, D and F doSingleOIDCFlow goes on to the mechanism's
// own flow. An error comes only from the refresh.
Error getCacheEntry(OIDCRun& run, const OIDCRequest& req, CacheContext& cc) {
  const ConParams& params = run.con.m_params;
  cc = CacheContext();
  std::string sDesc;
  if (params.M_uOIDCCacheSize == 0) {
    cc.sCacheStatus = "O";
    sDesc = "turned off";
  } else {
    std::string sKey = tokenCacheKey(params, req, req.sUserName);
    std::optional<CacheEntry> entry;
    {
      // The entry is copied out so that the lock ends with this block. The refresh below stores
      // its result through putCacheEntry, which locks the same non-recursive mutex, so holding it
      // any longer would deadlock.
      std::lock_guard lock(g_mutexTokenCache);
      auto it = g_mapTokenCache.find(sKey);
      if (it != g_mapTokenCache.end()) {
        // The count rises for expired entries as well, since validity is checked later. The access
        // time set next to it decides which entry putCacheEntry evicts first.
        it->second.nReuseCount += 1;
        it->second.nAccessTimeMs = oidcTimeMillis();
        entry = it->second;
      }
    }
    if (!entry) {
      cc.sCacheStatus = "M";
      sDesc = "miss";
    } else {
      // A token is retired before its real expiry by a share of its lifespan. Created at 1000 and
      // expiring at 4600 with 10 percent, the lifespan is 3600, the early amount 360 and the
      // deadline 4240, so it is valid at 4239 and not at 4240.
      const std::int64_t nLifespan = tokenLifespanSecs(entry->nCreateTimeSecs, entry->nExpireTimeSecs);
      const std::int64_t nEarly = percentOf(nLifespan, params.M_uOIDCRefreshPercent);
      // An early amount as large as the expiry time itself gives deadline 0, which treats the
      // token as expired instead of producing a negative time. An expiry of 0 ends up here too.
      const std::int64_t nDeadline = nEarly >= entry->nExpireTimeSecs ? 0 : entry->nExpireTimeSecs - nEarly;
      std::int64_t nNow = oidcTimeSecs();
      bool bValid = nNow < nDeadline;
      if (run.con.hasDebugLog()) {
        debugLog(catV("getCacheEntry: nEarlyPercent=", params.M_uOIDCRefreshPercent, " bRefreshEnabled=",
                      params.M_bOIDCRefresh, " nExpireTimeSecs=", entry->nExpireTimeSecs, " nLifespanSecs=",
                      nLifespan, " nEarlyAmountSecs=", nEarly, " nDeadlineSecs=", nDeadline,
                      " nCurrentTimeSecs=", nNow, " bValid=", bValid, " sOIDCScope=", req.sOIDCScope));
      }
      // The count was raised before the entry was copied, so the first reuse already reads "once".
      std::string sT = catV(params.M_sOIDCToken, " reused ",
                            entry->nReuseCount == 1 ? std::string("once") : catV(entry->nReuseCount, " times"));
      if (bValid) {
        cc.sCacheStatus = "H";
        cc.sRefreshToken = entry->sRefreshToken;
        cc.sJWT = entry->sJWT;
        cc.nExpireTimeSecs = entry->nExpireTimeSecs;
        cc.sClaimValue = entry->sClaimValue;
        cc.sUserDesc = entry->sUserDesc;
        cc.nReuseCount = entry->nReuseCount;
        sDesc = "hit with valid " + sT;
      } else if (entry->sRefreshToken.empty()) {
        cc.sCacheStatus = "X";
        sDesc = "hit with expired " + sT;
      } else if (!params.M_bOIDCRefresh) {
        cc.sCacheStatus = "D";
        sDesc = "hit with expired " + sT + " and refresh disabled";
      } else {
        // A refused refresh token returns no error and leaves cc without a token, which becomes
        // status F. An error here means the exchange itself failed or its answer was unusable, and
        // that ends the logon instead of falling back to the mechanism's flow.
        Error err = doRefreshFlow(run, req, entry->sRefreshToken, cc);
        if (err) return err;
        // The store of the refreshed token recorded it already.
        if (cc.hasToken()) {
          cc.sCacheStatus = "R";
          sDesc = "hit with expired " + sT + ", used refresh token to obtain new " + params.M_sOIDCToken;
        } else {
          cc.sCacheStatus = "F";
          sDesc = "hit with expired " + sT + ", refresh failed";
        }
        if (run.con.hasDebugLog()) {
          debugLog(catV("getCacheEntry: OIDC token cache ", sDesc, " for ",
                        req.sUserName.empty() ? std::string("default user") : "user " + req.sUserName, " scope ",
                        req.sOIDCScope));
        }
        if (cc.hasToken()) completeOIDCFlow(run, req, cc);
        return {};
      }
    }
  }
  if (run.con.hasDebugLog()) {
    debugLog(catV("getCacheEntry: OIDC token cache ", sDesc, " for ",
                  req.sUserName.empty() ? std::string("default user") : "user " + req.sUserName, " scope ",
                  req.sOIDCScope));
  }
  // Of the statuses that get here only H carries a token. The others are completed later, when the
  // mechanism's flow has obtained one.
  if (cc.hasToken()) completeOIDCFlow(run, req, cc);
  return {};
}

// Takes a provider's successful response, caches the token if the cache is on, and completes the
// flow. The response is parsed into a copy, so cc keeps its old content when any check fails.
Error putCacheEntry(OIDCRun& run, const OIDCRequest& req, std::string_view sEndpointURL,
                    std::string_view sIdPResponse, CacheContext& cc) {
  const ConParams& params = run.con.m_params;
  CacheContext ccNew = cc;
  if (Error err = parseIdPResponse(run, sEndpointURL, sIdPResponse, ccNew)) return err;
  // The token is filed under the user it was issued for, not the user asked for. If a logon as
  // "alice" yields a token whose claim says "bob", the entry belongs to "bob" and the next logon
  // as "alice" misses. Without a user name the key holds an empty one, which is what a lookup for
  // the default user asks for.
  std::string sKeyClaimValue = req.sUserName.empty() ? std::string() : ccNew.sClaimValue;
  if (params.M_uOIDCCacheSize > 0) {
    // Without this check a named user's token with no claim would be stored under the empty name
    // and then be served to logons that give no user name.
    if (!req.sUserName.empty() && sKeyClaimValue.empty()) {
      return run.con.makeDriverError(Error(), ERROR_MISSING_IN_RESPONSE,
                                     formatV("Missing %v in response from Identity Provider %v",
                                             params.M_sOIDCClaim, sEndpointURL));
    }
    std::string sKey = tokenCacheKey(params, req, sKeyClaimValue);
    CacheEntry entry;
    entry.sEndpointURL = std::string(sEndpointURL);
    entry.sRefreshToken = ccNew.sRefreshToken;
    entry.sJWT = ccNew.sJWT;
    entry.nExpireTimeSecs = ccNew.nExpireTimeSecs;
    entry.sClaimValue = ccNew.sClaimValue;
    entry.sUserDesc = ccNew.sUserDesc;
    entry.nAccessTimeMs = oidcTimeMillis();
    // Taken from the access time just set, so both come from one reading of the clock. The expiry
    // in the token is in seconds, hence the division.
    entry.nCreateTimeSecs = entry.nAccessTimeMs / 1000;
    std::size_t nEvicted = 0, nCount = 0;
    {
      std::lock_guard lock(g_mutexTokenCache);
      // An entry with the same key is replaced as a whole, including its refresh token and its
      // reuse count.
      g_mapTokenCache[sKey] = std::move(entry);
      // The cache is shared by the process but the limit comes from this connection, so one store
      // may have to remove several entries. With five entries and a limit of 2, three go, the
      // least recently used first. Each round scans the whole map.
      while (g_mapTokenCache.size() > params.M_uOIDCCacheSize) {
        auto itOldest = g_mapTokenCache.begin();
        for (auto it = g_mapTokenCache.begin(); it != g_mapTokenCache.end(); ++it) {
          if (it->second.nAccessTimeMs < itOldest->second.nAccessTimeMs) itOldest = it;
        }
        g_mapTokenCache.erase(itOldest);
        ++nEvicted;
      }
      nCount = g_mapTokenCache.size();
    }
    if (run.con.hasDebugLog()) {
      // Cache keys carry passwords and logon data: only the count of evicted keys is logged.
      if (nEvicted > 0) debugLog(catV("putCacheEntry: removed ", nEvicted, " keys"));
      debugLog(catV("putCacheEntry: after put: M_uOIDCCacheSize=", params.M_uOIDCCacheSize,
                    " len(g_mapTokenCache)=", nCount));
    }
  }
  // The cache status and reuse count are not copied: they are what getCacheEntry found, and
  // completeOIDCFlow reports them.
  cc.sRefreshToken = ccNew.sRefreshToken;
  cc.sJWT = ccNew.sJWT;
  cc.nExpireTimeSecs = ccNew.nExpireTimeSecs;
  cc.sClaimValue = ccNew.sClaimValue;
  cc.sUserDesc = ccNew.sUserDesc;
  completeOIDCFlow(run, req, cc);
  return {};
}

// Trades a refresh token for a new token. Success fills cc through putCacheEntry. No error with cc
// still lacking a token means the provider refused, and callers have to check for that.
Error doRefreshFlow(OIDCRun& run, const OIDCRequest& req, std::string_view sRefreshToken, CacheContext& cc) {
  // A refresh token is a credential: it travels only over https, and so does the metadata that
  // names where it goes.
  auto endpoint = getTokenEndpointForSecret(run, req);
  if (!endpoint.ok()) return endpoint.err();
  std::string sForm = "grant_type=refresh_token&refresh_token=" + formEncode(sRefreshToken) +
                      "&scope=" + formEncode(req.sOIDCScope);
  // A refused refresh token (400, or 401 from providers that answer an unknown client that way)
  // is no failure: the grant flow obtains a new token.
  static const std::vector<std::int64_t> ACCEPTED = {200, 400, 401};
  HttpResult r = doHttpRequest(run, "POST", *endpoint, {{"Content-Type", std::string(FORM_CONTENT_TYPE)}},
                               textBytes(sForm), &ACCEPTED);
  // Logged before the error check so that the body of an unaccepted status shows up too. The
  // response is tested because there is none when the request itself failed.
  if (run.con.hasDebugLog() && r.pResponse) {
    debugLog(catV("doRefreshFlow: Refresh result: resp.M_nCode=", r.pResponse->M_nCode, " sJSON=",
                  maskHttpSecrets(bodyText(*r.pResponse), run.con.m_params.M_sOIDCToken)));
  }
  if (r.err) return run.con.makeDriverError(r.err, ERROR_TOKEN_FAILED, "Failed to obtain token from Identity Provider");
  if (r.pResponse->M_nCode != 200) return {};
  return putCacheEntry(run, req, *endpoint, bodyText(*r.pResponse), cc);
}

// ---- Orchestration ----

void completeOIDCFlow(OIDCRun& run, const OIDCRequest& req, const CacheContext& cc) {
  // Records a token on the connection. The logon's own token replaces the logon mechanism and
  // logon data, while a token for an additional OAuth scope only adds to the lists kept for
  // reporting and, if asked for, to the token finders.
  kelvorinConnection& con = run.con;
  const ConParams& params = con.m_params;
  std::string sReuseCount = cc.sCacheStatus.empty() ? std::string() : std::to_string(cc.nReuseCount);
  std::string sRefreshAvail = cc.sRefreshToken.empty() ? "N" : "Y";
  // Negative when the token's expiry has already passed.
  std::string sTTL = std::to_string(cc.nExpireTimeSecs - oidcTimeSecs());
  // The three values grow in step, one item for each scope. After scopes "a" and "b" they may read
  // "0,3", "NY" and "a|b"; the letters have no separator.
  if (req.bOAuthFlow && !req.sOIDCScope.empty()) {
    con.m_extra.m_sOAuthReuseCounts = joinStrings(con.m_extra.m_sOAuthReuseCounts, ",", sReuseCount);
    con.m_extra.m_sOAuthRefreshAvail += sRefreshAvail;
    con.m_extra.m_sOAuthScopes = joinStrings(con.m_extra.m_sOAuthScopes, "|", req.sOIDCScope);
  }
  // Bit 1 of the level asks for a finder for the logon token and bit 2 for the OAuth tokens, so
  // level 3 gives both. Token mode gives both whatever the level.
  bool bAddToken = req.bOAuthFlow ? ((params.M_uOAuthLevel & 2) != 0 || params.M_bTokenMode)
                                  : ((params.M_uOAuthLevel & 1) != 0 || params.M_bTokenMode);
  if (bAddToken && !req.sOIDCScope.empty() && con.m_setTokenFinders) {
    // findToken splits at this character and reads the fields by position, so both places have to
    // change together. The URL stored here already ends in the metadata suffix, and findToken uses
    // it unchanged.
    static constexpr char US = '\x1F';
    con.m_setTokenFinders->Add(catV(req.sUserName, US, req.sPassword, US, req.sIdProURL, US, req.sClientID, US,
                                    req.sOIDCScope, US, req.bOAuthFlow ? "true" : "false"));
  }
  if (con.hasDebugLog()) {
    debugLog(catV("completeOIDCFlow: logmech=", params.M_sLogMech, " bOAuthFlow=", req.bOAuthFlow,
                  " bAddToken=", bAddToken, " sOIDCScope=", req.sOIDCScope, " sUserDesc=", cc.sUserDesc,
                  " sCacheStatus=", cc.sCacheStatus, " nReuseCount=", sReuseCount, " sRefreshTokenAvail=",
                  sRefreshAvail, " nTokenTTLSecs=", sTTL, " sToken=", maskSecret(cc.sJWT)));
  }
  if (!req.bOAuthFlow) {
    con.m_extra.m_sOIDCMetadataURL = req.sIdProURL;
    con.m_extra.m_sOIDCClientID = req.sClientID;
    con.m_extra.m_sLogonOIDCScope = req.sOIDCScope;
    con.m_extra.m_sOIDCLoginHint = req.sUserName;
    con.m_extra.m_sOIDCTokenKind = cc.sUserDesc;
    con.m_extra.m_sTokenCacheStatus = cc.sCacheStatus;
    con.m_extra.m_sTokenReuseCount = sReuseCount;
    con.m_extra.m_sRefreshTokenAvail = sRefreshAvail;
    con.m_extra.m_sTokenTTLSecs = sTTL;
    // From here on the logon goes ahead as a JWT logon, with the token as its logon data. The
    // parameters still name the configured mechanism, which findToken needs later to run the same
    // flow again.
    con.m_sLogMechForQJGSS = "JWT";
    con.m_sLogDataForQJGSS = "token=" + cc.sJWT;
    if (!cc.sCacheStatus.empty()) con.m_bNoTransmitCredentials = true;
  }
}

namespace {

using FlowFn = Error (*)(OIDCRun&, const OIDCRequest&, CacheContext&);
using ValidateFn = Error (*)(const kelvorinConnection&);

// Ties a mechanism's name to its two steps: validate runs once for a logon, before any provider is
// contacted, and flow runs for each scope that the cache could not serve.
struct Mechanism {
  std::string_view sName;
  ValidateFn validate;
  FlowFn flow;
};

constexpr Mechanism MECHANISMS[] = {
    {"BEARER", validateBearerFlow, doBearerFlow},
    {"BROWSER", validateBrowserAuth, doBrowserAuth},
    {"CODE", validateDeviceCodeFlow, doDeviceCodeFlow},
    {"CRED", validateClientCredFlow, doClientCredFlow},
    {"ROPC", validatePasswordFlow, doPasswordFlow},
    {"SECRET", validateClientSecretFlow, doClientSecretFlow},
};

// The match is exact, including letter case. Null means that the logon does not use an identity
// provider, which callers treat as nothing to do and not as an error.
const Mechanism* findMechanism(std::string_view sLogMech) {
  for (const Mechanism& m : MECHANISMS) {
    if (m.sName == sLogMech) return &m;
  }
  return nullptr;
}

}  // namespace

// Tries the cache first and runs the mechanism's flow only if that gave no token. The result is
// the scope and the token, or an empty list when neither step produced one.
Result<std::vector<std::string>> doSingleOIDCFlow(OIDCRun& run, const OIDCRequest& req) {
  CacheContext cc;
  if (Error err = getCacheEntry(run, req, cc)) return err;
  if (!cc.hasToken()) {
    const Mechanism* pMech = findMechanism(run.con.m_params.M_sLogMech);
    if (pMech != nullptr) {
      if (Error err = pMech->flow(run, req, cc)) return err;
    }
  }
  if (!cc.hasToken()) return std::vector<std::string>();
  return std::vector<std::string>{req.sOIDCScope, cc.sJWT};
}

// Rebuilds a request from a finder that completeOIDCFlow wrote and runs it again. The mechanism,
// token name and TLS settings are not in the finder and come from the connection, so the cache key
// matches only if those are the same.
Result<std::vector<std::string>> findToken(kelvorinConnection& con, std::string_view sFinder,
                                           const platform::Context& ctx) {
  std::vector<std::string_view> asFields = splitString(sFinder, '\x1F');
  // Fields beyond the sixth are ignored; fewer would make the indexing below run past the end.
  if (asFields.size() < 6) {
    return con.makeDriverError(Error(), 0, formatV("A token finder has %v fields instead of 6", asFields.size()));
  }
  // completeOIDCFlow writes "true" or "false". A text not in this list counts as false and is not
  // refused.
  static constexpr std::string_view TRUE_TEXTS[] = {"1", "t", "T", "true", "TRUE", "True"};
  OIDCRequest req{std::string(asFields[0]), std::string(asFields[1]), std::string(asFields[2]),
                  std::string(asFields[3]), std::string(asFields[4]),
                  std::find(std::begin(TRUE_TEXTS), std::end(TRUE_TEXTS), asFields[5]) != std::end(TRUE_TEXTS)};
  OIDCRun run{con, ctx};
  return doSingleOIDCFlow(run, req);
}

Error doAllNeededOIDCFlows(OIDCRun& run) {
  kelvorinConnection& con = run.con;
  const ConParams& params = con.m_params;
  const Mechanism* pMech = findMechanism(params.M_sLogMech);
  if (pMech == nullptr) return {};
  if (Error err = pMech->validate(con)) return err;

  const gtwConfig* pGtw = con.m_gtwConfig.get();
  const std::string sGtwURL = pGtw != nullptr ? pGtw->M_sIdentityProviderURL : std::string();
  const std::string sGtwClientID = pGtw != nullptr ? pGtw->M_sIdentityProviderClientID : std::string();
  const std::string sGtwScope = pGtw != nullptr ? pGtw->M_sIdentityProviderOIDCScope : std::string();
  // The host name "-none" skips this check. Any other logon needs both a provider URL and a client
  // ID from the database, even when parameters override them below.
  if (params.M_sHostName != "-none" && (sGtwURL.empty() || sGtwClientID.empty())) {
    return con.makeDriverError(Error(), ERROR_LOGMECH_NOT_SUPPORTED,
                               formatV("This database does not support logmech %v", params.M_sLogMech));
  }

  std::string sClientID, sScope;
  // CRED brings its client ID and scope inside the form data of the logon data, so neither the
  // parameters nor the database's settings are consulted. A field missing there stays empty.
  if (params.M_sLogMech == "CRED") {
    std::map<std::string, std::string> mapForm = parseFormData(params.M_sLogData);
    if (auto it = mapForm.find("client_id"); it != mapForm.end()) sClientID = it->second;
    if (auto it = mapForm.find("scope"); it != mapForm.end()) sScope = it->second;
  } else {
    sClientID = !params.M_sOIDCClientID.empty() ? params.M_sOIDCClientID : sGtwClientID;
    sScope = !params.M_sOIDCScope.empty() ? params.M_sOIDCScope
             : !sGtwScope.empty()         ? sGtwScope
                                          : std::string("openid");
  }

  std::string sIdProURL = !params.M_sOIDCMetadata.empty() ? params.M_sOIDCMetadata : sGtwURL;
  // Where the database names the provider, it decides where a secret goes: a provider URL that
  // it alone supplies receives one only when the provider's certificate is checked in full.
  // Every mechanism sends one: a password, a client secret or assertion, an authorization code
  // with its verifier, a device code, or a refresh token.
  if (params.M_sOIDCMetadata.empty() && params.m_nOIDCSSLModeLevel < 6) {
    return con.makeDriverError(
        Error(), 0,
        formatV("The identity provider URL from the database is not trusted with credentials for logmech %v: "
                "set oidc_metadata or oidc_sslmode VERIFY-FULL",
                params.M_sLogMech));
  }
  if (con.hasDebugLog()) debugLog(catV("doAllNeededOIDCFlows: sIdProURL=", maskURLPassword(sIdProURL)));
  while (!sIdProURL.empty() && sIdProURL.back() == '/') sIdProURL.pop_back();
  // The trailing slashes are removed first, so a URL that already ends in the suffix plus a slash
  // does not get the suffix twice. The comparison ignores the letter case of the URL.
  if (!lowerCase(sIdProURL).ends_with(OIDC_METADATA_SUFFIX)) sIdProURL += OIDC_METADATA_SUFFIX;
  if (con.hasDebugLog()) {
    debugLog(catV("doAllNeededOIDCFlows: sFormData=", maskSecret(params.M_sLogData)));
    debugLog(catV("doAllNeededOIDCFlows: sClientID=", sClientID));
    debugLog(catV("doAllNeededOIDCFlows: sOIDCScope=", sScope));
    debugLog(catV("doAllNeededOIDCFlows: Modified sIdProURL=", maskURLPassword(sIdProURL)));
  }

  // The logon scope comes first and the OAuth scopes follow. "openid" with "a|b" gives three
  // requests, of which only the first is the logon itself. The split pieces are views into this
  // string, so it has to outlive the loop.
  std::string sAll = joinStrings(sScope, "|", params.M_sOAuthScopes);
  std::vector<std::string_view> asScopes = splitString(sAll, '|');
  for (std::size_t i = 0; i < asScopes.size(); ++i) {
    OIDCRequest req{params.M_sUserName, params.M_sPassword, sIdProURL, sClientID, std::string(asScopes[i]),
                    i > 0};
    // The returned token is not needed, because completeOIDCFlow has already put it on the
    // connection. The first failure stops the logon, and the remaining scopes are not tried.
    auto r = doSingleOIDCFlow(run, req);
    if (!r.ok()) return r.err();
  }
  return {};
}

Error kelvorinConnection::doAllNeededOIDCFlows(const platform::Context* pCtx) {
  OIDCRun run{*this, pCtx != nullptr ? *pCtx : platform::Context::Background()};
  // The qualified name selects the free function. Inside this class the bare name would find the
  // member being defined.
  return ::kelvorinsql::doAllNeededOIDCFlows(run);
}

}  // namespace kelvorinsql
