// The SECRET logon: client-credentials grant with HTTP Basic client authentication, the logon
// data being the client secret.
#include <openssl/evp.h>

#include "logon/TokenCache.h"

namespace kelvorinsql {

// Builds the Basic header from client id and logon data and leaves endpoint lookup, https checks
// and caching to postTokenRequest; validation lets client id and scope through, since the request
// uses both.
platform::Error validateClientSecretFlow(const kelvorinConnection& con) { return checkForbiddenParams(con, false, true); }

platform::Error doClientSecretFlow(OIDCRun& run, const OIDCRequest& req, CacheContext& cc) {
  std::string sCred = req.sClientID + ":" + run.con.m_params.M_sLogData;
  // Base64 gives 4 characters per started group of 3 bytes, plus one for the NUL that
  // EVP_EncodeBlock appends: 10 bytes need 4*4+1 = 17, and the resize to the returned 16 drops the
  // NUL.
  std::string sBase64(4 * ((sCred.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(sBase64.data()),
                          reinterpret_cast<const unsigned char*>(sCred.data()), static_cast<int>(sCred.size()));
  sBase64.resize(static_cast<std::size_t>(n));
  return postTokenRequest(run, req,
                          {{"Authorization", "Basic " + sBase64}, {"Content-Type", std::string(FORM_CONTENT_TYPE)}},
                          "grant_type=client_credentials&scope=" + formEncode(req.sOIDCScope), cc);
}

}  // namespace kelvorinsql
