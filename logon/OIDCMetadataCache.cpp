// The process-wide cache of the providers' OpenID Connect discovery documents.
#include <mutex>
#include <unordered_map>

#include "base/Log.h"
#include "base/StringUtil.h"
#include "logon/TokenCache.h"

namespace kelvorinsql {

namespace {

struct OIDCMetadataCacheEntry {
  std::shared_ptr<const HttpResponse> m_resp;
  std::int64_t m_nCreateTimeSecs = 0;
};

std::mutex g_mutexOIDCMetadataCache;
std::unordered_map<std::string, OIDCMetadataCacheEntry> g_mapOIDCMetadataCache;

// A document is only as trustworthy as the TLS check that fetched it: it is kept under its URL
// together with the settings of that check, so that a connection that checks more strictly never
// takes (and posts secrets to the endpoints of) a document that a laxer one fetched.
std::string metadataCacheKey(const ConParams& params, const std::string& sIdProURL) {
  return catV(sIdProURL, '\x1F', providerTLSSettingsKey(params));
}

}  // namespace

std::string providerTLSSettingsKey(const ConParams& params) {
  static constexpr char US = '\x1F';
  return catV(params.m_nOIDCSSLModeLevel, US, params.M_sSSLBase64, US, params.M_sSSLCAFile, US,
              params.M_sSSLCAPath, US, params.M_sSSLCRC, US, params.M_bSSLCRL, US, params.M_bSSLOCSP);
}

void clearOIDCMetadataCache() {
  std::lock_guard lock(g_mutexOIDCMetadataCache);
  g_mapOIDCMetadataCache.clear();
}

MetadataResult getOIDCMetadataResponse(OIDCRun& run, const std::string& sIdProURL) {
  const ConParams& params = run.con.m_params;
  std::shared_ptr<const HttpResponse> pResp;
  bool bFound = false;
  const std::string sKey = metadataCacheKey(params, sIdProURL);
  {
    std::lock_guard lock(g_mutexOIDCMetadataCache);
    auto it = g_mapOIDCMetadataCache.find(sKey);
    if (it != g_mapOIDCMetadataCache.end()) {
      bFound = true;
      if (oidcTimeSecs() < it->second.m_nCreateTimeSecs + static_cast<std::int64_t>(params.M_uOIDCMetadataCache)) {
        pResp = it->second.m_resp;
      }
    }
  }
  if (run.con.hasDebugLog()) {
    debugLog(catV("getOIDCMetadataResponse: OIDC metadata cache ", pResp ? "hit" : bFound ? "refresh" : "miss",
                  " for ", maskURLPassword(sIdProURL)));
  }
  if (!pResp) {
    static const std::vector<std::int64_t> ACCEPTED = {200};
    HttpResult r = doHttpRequest(run, "GET", sIdProURL, {}, std::nullopt, &ACCEPTED);
    if (r.err) {
      return {r.pResponse, run.con.makeDriverError(r.err, ERROR_METADATA_FAILED,
                                                   "Failed to obtain metadata from Identity Provider")};
    }
    pResp = r.pResponse;
    std::lock_guard lock(g_mutexOIDCMetadataCache);
    g_mapOIDCMetadataCache[sKey] = {pResp, oidcTimeSecs()};
  }
  run.con.m_extra.m_sIdpProxyUsed = pResp->M_sProxyUsed;
  run.con.m_extra.m_sIdpProtocol = pResp->M_sProtocol;
  run.con.m_extra.m_sIdpCipher = pResp->M_sCipher;
  run.con.m_extra.m_sIdpCertStatus = pResp->M_sCertStatus;
  return {pResp, {}};
}

platform::Result<std::string> getTokenEndpoint(OIDCRun& run, const std::string& sIdProURL) {
  MetadataResult md = getOIDCMetadataResponse(run, sIdProURL);
  if (md.err) return md.err;
  std::string sJSON(md.pResponse->M_abyBody.begin(), md.pResponse->M_abyBody.end());
  if (run.con.hasDebugLog()) debugLog(catV("Metadata: ", maskHttpSecrets(sJSON)));
  return getStringFromJSON(run.con, "token_endpoint", sJSON, 0, "Failed to parse metadata JSON from Identity Provider");
}

}  // namespace kelvorinsql
