// The BEARER logon: the client-credentials grant in which the client proves itself with a JSON
// Web Token that it signs with its own private key (RFC 7523 client assertion).
#include "base/Log.h"
#include "base/StringUtil.h"
#include "base/TimeUtil.h"
#include "logon/SecUtil.h"
#include "logon/TokenCache.h"

namespace kelvorinsql {

namespace {

// One member of the token's header or payload: "name": value.
std::string member(std::string_view sName, std::string_view sJSONValue) {
  return catV("\"", sName, "\": ", sJSONValue);
}

// The members in the fixed layout: braces, members separated by a comma and one blank.
std::string object(const std::vector<std::string>& asMembers) {
  std::string s = "{";
  for (std::size_t i = 0; i < asMembers.size(); ++i) {
    if (i > 0) s += ", ";
    s += asMembers[i];
  }
  return s + "}";
}

}  // namespace

platform::Error validateBearerFlow(const kelvorinConnection& con) { return checkForbiddenParams(con, false, false); }

platform::Error doBearerFlow(OIDCRun& run, const OIDCRequest& req, CacheContext& cc) {
  kelvorinConnection& con = run.con;
  const ConParams& params = con.m_params;
  const std::string& sAlgorithm = params.M_sJWSAlgorithm;
  if (sAlgorithm != "RS256" && sAlgorithm != "RS384" && sAlgorithm != "RS512") {
    return con.makeDriverError(
        platform::Error(), 0,
        formatV("Invalid argument %v was specified for the jws_algorithm connection parameter", sAlgorithm));
  }
  con.m_extra.m_sJWSAlgorithm = sAlgorithm;
  if (!params.M_sLogData.empty()) {
    return con.makeDriverError(platform::Error(), ERROR_PARAM_NOT_ALLOWED,
                               formatV("Do not specify logdata with logmech %v", params.M_sLogMech));
  }
  if (params.M_sJWSPrivateKey.empty()) {
    return con.makeDriverError(
        platform::Error(), 0,
        formatV("Connection parameter jws_private_key is required with logmech %v", params.M_sLogMech));
  }
  auto key = loadPrivateKeyFromFile(con, KEY_KIND_RSA, params.M_sJWSPrivateKey);
  if (!key.ok()) return key.err();
  std::string sThumbprint;
  if (!params.M_sJWSCert.empty()) {
    auto thumbprint = loadX509Thumbprint(con, params.M_sJWSCert);
    if (!thumbprint.ok()) return thumbprint.err();
    sThumbprint = std::move(thumbprint).value();
  }

  auto endpoint = getTokenEndpointForSecret(run, req);
  if (!endpoint.ok()) return endpoint.err();

  // Every text value is written as a JSON string, so that a client id or an endpoint cannot
  // close its string and add claims of its own to the signed token.
  std::vector<std::string> asHeader = {member("alg", jsonString(sAlgorithm))};
  std::string sHeaderParams;
  if (!key->sKeyID.empty()) {
    asHeader.push_back(member("kid", jsonString(key->sKeyID)));
    sHeaderParams = "kid";
  }
  asHeader.push_back(member("typ", jsonString("JWT")));
  if (!sThumbprint.empty()) {
    asHeader.push_back(member("x5t", jsonString(sThumbprint)));
    sHeaderParams = joinStrings(sHeaderParams, ",", "x5t");
  }
  con.m_extra.m_sJWTHeaderParams = sHeaderParams;

  const std::int64_t nExpiry = currentTimeSeconds() + 60;
  auto jti = randomBase64URL(16);
  if (!jti.ok()) {
    return con.makeDriverError(jti.err(), 0,
                               formatV("Failed to construct JWT Bearer Token for logmech %v", params.M_sLogMech));
  }
  const std::string sHeader = object(asHeader);
  const std::string sPayload =
      object({member("iss", jsonString(req.sClientID)), member("sub", jsonString(req.sClientID)),
              member("aud", jsonString(*endpoint)), member("exp", catV(nExpiry)), member("jti", jsonString(*jti))});
  if (con.hasDebugLog()) {
    debugLog(catV("doBearerFlow: jws_algorithm=", sAlgorithm, " key kind=", KEY_KIND_RSA, " iss=", req.sClientID,
                  " sub=", req.sClientID, " aud=", *endpoint, " exp=", nExpiry, " jti=", *jti));
    debugLog(catV("doBearerFlow: header=", sHeader, " payload=", sPayload));
  }
  auto assertion = makeJWT(sHeader, sPayload, sAlgorithm, key->key);
  if (!assertion.ok()) {
    return con.makeDriverError(assertion.err(), 0,
                               formatV("Failed to construct JWT Bearer Token for logmech %v", params.M_sLogMech));
  }
  const std::string sForm = "grant_type=client_credentials&scope=" + formEncode(req.sOIDCScope) +
                            "&client_assertion_type=urn:ietf:params:oauth:client-assertion-type:jwt-bearer"
                            "&client_assertion=" +
                            *assertion;
  if (con.hasDebugLog()) debugLog(catV("doBearerFlow: form=", maskHttpSecrets(sForm)));
  return postTokenForm(run, req, *endpoint, {{"Content-Type", std::string(FORM_CONTENT_TYPE)}}, sForm, cc);
}

}  // namespace kelvorinsql
