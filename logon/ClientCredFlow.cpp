// The CRED logon: the connection's logon data is the complete token-request form.
#include "logon/TokenCache.h"

#include "base/Log.h"
#include "base/StringUtil.h"

namespace kelvorinsql {

namespace {

// Checks connection parameters for several logon kinds and sends their token requests. The check
// functions list values that must be empty and report the first one that is not. postTokenRequest
// is the shared sending path: it finds the token endpoint through the provider's metadata, insists
// on https for both addresses, posts the form and hands the answer's body to putCacheEntry. An
// error at one step is returned at once, so no form is posted after a failed check.
struct Forbidden {
  // Only a reference is kept, so a Forbidden must not outlive the call it is built for; a
  // temporary string bound here lasts until that full expression ends.
  const std::string& sValue;
  std::int64_t nCode;
  std::string_view sText;
};

platform::Error firstForbidden(const kelvorinConnection& con, std::initializer_list<Forbidden> aCases) {
  // List order decides which message the user sees: with both user and password set,
  // checkForbiddenParams reports the user.
  for (const Forbidden& f : aCases) {
    if (!f.sValue.empty()) return con.makeDriverError(platform::Error(), f.nCode, formatV(f.sText, con.m_params.M_sLogMech));
  }
  return {};
}

}  // namespace

platform::Error checkForbiddenParams(const kelvorinConnection& con, bool bClientIdAndScope, bool bLogDataRequired) {
  const ConParams& p = con.m_params;
  static const std::string EMPTY;
  // A test that is switched off reads EMPTY and so passes. The last entry is turned round: missing
  // required logdata becomes "-", which is not empty and so raises the error.
  return firstForbidden(con, {{p.M_sUserName, ERROR_USER_NOT_ALLOWED, "Do not specify user with logmech %v"},
                              {p.M_sPassword, ERROR_PASSWORD_NOT_ALLOWED, "Do not specify password with logmech %v"},
                              {bClientIdAndScope ? p.M_sOIDCClientID : EMPTY, ERROR_PARAM_NOT_ALLOWED,
                               "Do not specify oidc_clientid with logmech %v"},
                              {bClientIdAndScope ? p.M_sOIDCScope : EMPTY, ERROR_PARAM_NOT_ALLOWED,
                               "Do not specify oidc_scope with logmech %v"},
                              {p.M_sOAuthScopes, ERROR_PARAM_NOT_ALLOWED, "Do not specify oauth_scopes with logmech %v"},
                              {bLogDataRequired && p.M_sLogData.empty() ? std::string("-") : EMPTY, 0,
                               "Connection parameter logdata is required with logmech %v"}});
}

platform::Error checkNoPasswordOrLogData(const kelvorinConnection& con) {
  const ConParams& p = con.m_params;
  return firstForbidden(con, {{p.M_sPassword, ERROR_PASSWORD_NOT_ALLOWED, "Do not specify password with logmech %v"},
                              {p.M_sLogData, ERROR_PARAM_NOT_ALLOWED, "Do not specify logdata with logmech %v"}});
}

platform::Error validateClientCredFlow(const kelvorinConnection& con) {
  return checkForbiddenParams(con, true, true);
}

platform::Error doClientCredFlow(OIDCRun& run, const OIDCRequest& req, CacheContext& cc) {
  // The logon data goes out as it stands, so it must already be form-encoded; the client id and
  // scope in req are not added.
  return postTokenRequest(run, req, {{"Content-Type", std::string(FORM_CONTENT_TYPE)}}, run.con.m_params.M_sLogData,
                          cc);
}

platform::Error requireHttpsForSecret(const ErrorSource& src, std::string_view sURL) {
  std::string sScheme(sURL.substr(0, std::min<std::size_t>(sURL.size(), 8)));
  for (char& c : sScheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (sScheme == "https://") return {};
  return src.makeDriverError(platform::Error(), 0,
                             formatV("Credentials are sent only over https, not to URL %v", maskURLPassword(sURL)));
}

platform::Result<std::string> getTokenEndpointForSecret(OIDCRun& run, const OIDCRequest& req) {
  // The request carries a secret: neither the metadata nor the token request may travel in the
  // clear, or anyone on the path could change where the secret goes or read it.
  if (platform::Error err = requireHttpsForSecret(run.con, req.sIdProURL)) return err;
  auto endpoint = getTokenEndpoint(run, req.sIdProURL);
  if (!endpoint.ok()) return endpoint.err();
  // The endpoint is read from the metadata, so the test of the metadata's own URL says nothing
  // about it.
  if (platform::Error err = requireHttpsForSecret(run.con, *endpoint)) return err;
  if (run.con.hasDebugLog()) debugLog(catV("Token endpoint: ", maskURLPassword(*endpoint)));
  return endpoint;
}

platform::Error postTokenForm(OIDCRun& run, const OIDCRequest& req, const std::string& sTokenEndpoint,
                              const std::vector<std::pair<std::string, std::string>>& aasHeaders,
                              std::string_view sForm, CacheContext& cc) {
  // The device-code flow passes no such list, because it has to read the provider's refusals
  // itself.
  static const std::vector<std::int64_t> ACCEPTED = {200};
  HttpResult r = doHttpRequest(run, "POST", sTokenEndpoint, aasHeaders,
                               std::vector<std::uint8_t>(sForm.begin(), sForm.end()), &ACCEPTED);
  if (r.err) return run.con.makeDriverError(r.err, ERROR_TOKEN_FAILED, "Failed to obtain token from Identity Provider");
  return putCacheEntry(run, req, sTokenEndpoint,
                       std::string(r.pResponse->M_abyBody.begin(), r.pResponse->M_abyBody.end()), cc);
}

platform::Error postTokenRequest(OIDCRun& run, const OIDCRequest& req,
                                 std::vector<std::pair<std::string, std::string>> aasHeaders, std::string_view sForm,
                                 CacheContext& cc) {
  auto endpoint = getTokenEndpointForSecret(run, req);
  if (!endpoint.ok()) return endpoint.err();
  return postTokenForm(run, req, *endpoint, aasHeaders, sForm, cc);
}

}  // namespace kelvorinsql
