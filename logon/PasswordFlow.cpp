// The ROPC logon: the resource-owner password grant with the connection's user and password.
#include "base/StringUtil.h"
#include "logon/TokenCache.h"

namespace kelvorinsql {

// Checks the connection parameters for the password grant, then sends the credentials as one
// form-encoded token request whose outcome postTokenRequest hands back. validatePasswordFlow reads
// the connection's parameters, while doPasswordFlow takes its values from the request and checks
// nothing itself, so empty credentials have to be refused beforehand.
platform::Error validatePasswordFlow(const kelvorinConnection& con) {
  const ConParams& p = con.m_params;
  if (p.M_sUserName.empty()) {
    return con.makeDriverError(platform::Error(), 0,
                               formatV("Connection parameter user is required with logmech %v", p.M_sLogMech));
  }
  if (p.M_sPassword.empty()) {
    return con.makeDriverError(platform::Error(), 0,
                               formatV("Connection parameter password is required with logmech %v", p.M_sLogMech));
  }
  if (!p.M_sLogData.empty()) {
    return con.makeDriverError(platform::Error(), ERROR_PARAM_NOT_ALLOWED,
                               formatV("Do not specify logdata with logmech %v", p.M_sLogMech));
  }
  return {};
}

platform::Error doPasswordFlow(OIDCRun& run, const OIDCRequest& req, CacheContext& cc) {
  // Each value is form-encoded on its own, so a password such as a&b=c cannot split into extra
  // fields.
  return postTokenRequest(run, req, {{"Content-Type", std::string(FORM_CONTENT_TYPE)}},
                          "grant_type=password&client_id=" + formEncode(req.sClientID) + "&scope=" +
                              formEncode(req.sOIDCScope) + "&username=" + formEncode(req.sUserName) +
                              "&password=" + formEncode(req.sPassword),
                          cc);
}

}  // namespace kelvorinsql
