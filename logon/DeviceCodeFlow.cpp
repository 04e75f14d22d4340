// The CODE logon: the device authorization grant (RFC 8628). The user is shown a page and a code
// to confirm there; the driver polls the token endpoint until the provider answers.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <nlohmann/json.hpp>

#include "base/JSONText.h"
#include "base/Log.h"
#include "base/StringUtil.h"
#include "base/TimeUtil.h"
#include "logon/TokenCache.h"

namespace kelvorinsql {

using platform::Error;

namespace {

// The wait before each poll when the provider names none (RFC 8628), and the step by which a
// slow_down answer lengthens it.
constexpr std::int64_t DEFAULT_INTERVAL_SECS = 5;
constexpr std::int64_t SLOW_DOWN_STEP_SECS = 5;
// How long a device code is polled when the provider does not say how long it lives.
constexpr std::int64_t DEFAULT_EXPIRES_IN_SECS = 1800;
// The provider's numbers are clamped before they become clock durations, so that no value can
// overflow the clock: no wait between polls is longer than five minutes, and no device code is
// polled for longer than a day.
constexpr std::int64_t MAX_INTERVAL_SECS = 300;
constexpr std::int64_t MAX_EXPIRES_IN_SECS = 86400;

struct DeviceAuthorization {
  std::int64_t nInterval = DEFAULT_INTERVAL_SECS;
  std::int64_t nExpiresIn = 0;
  std::string sDeviceCode;
  std::string sUserCode;
  std::string sVerificationURI;
  std::string sVerificationURIComplete;
};

// The members of a JSON object text into strings; absent ones stay as they are. A text that is
// no JSON object, or a member of another type, fails. The reader's own text quotes what it read,
// which may be a device code: the error names only the place.
Error decodeStrings(std::string_view sJSON, std::initializer_list<std::pair<const char*, std::string*>> aMembers,
                    std::initializer_list<std::pair<const char*, std::int64_t*>> aIntMembers = {}) {
  auto read = readJSONText(sJSON);
  if (!read.ok()) return read.err();
  const nlohmann::json& j = *read;
  if (!j.is_object()) return Error::New("json: the text holds no JSON object");
  for (const auto& [pcName, psValue] : aMembers) {
    auto it = j.find(pcName);
    if (it == j.end()) continue;
    if (!it->is_string()) return Error::New(formatV("json: member %v is not a string", pcName));
    *psValue = it->get<std::string>();
  }
  for (const auto& [pcName, pnValue] : aIntMembers) {
    auto it = j.find(pcName);
    if (it == j.end()) continue;
    if (!it->is_number_integer()) return Error::New(formatV("json: member %v is not an integer", pcName));
    // An unsigned value beyond the signed range counts as the largest signed one.
    *pnValue = it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)
                   ? INT64_MAX
                   : it->get<std::int64_t>();
  }
  return {};
}

}  // namespace

platform::Error validateDeviceCodeFlow(const kelvorinConnection& con) {
  return checkNoPasswordOrLogData(con);
}

platform::Error displayCodeToUser(const kelvorinConnection& con, std::string_view sDisplayURL,
                                  std::string_view sUserCode) {
  const std::string& sTarget = con.m_params.M_sCodeAppendFile;
  std::string sLower(sTarget);
  for (char& c : sLower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  int fd = STDOUT_FILENO;
  bool bClose = false;
  if (sLower == "-err") {
    fd = STDERR_FILENO;
  } else if (!sLower.empty() && sLower != "-out") {
    fd = ::open(sTarget.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
      const int nErrno = errno;
      return con.makeDriverError(
          Error::New(formatV("open %v: %v", sTarget, std::strerror(nErrno))), 0,
          formatV("Unable to open file %v specified by code_append_file connection parameter", sTarget));
    }
    bClose = true;
  }
  const std::string sTime = currentLogTime();
  const std::string sRule = sTime + " " + std::string(89, '-') + "\n";
  const std::string sEmpty = sTime + "\n";
  const std::string sText =
      sEmpty + sRule + sEmpty +
      sTime + " To proceed with Kelvorin authentication, use your web browser to visit the following URL:\n" +
      sEmpty + sTime + "   " + std::string(sDisplayURL) + "\n" + sEmpty + sTime +
      " Then confirm the following code:\n" + sEmpty + sTime + "   " + std::string(sUserCode) + "\n" + sEmpty +
      sRule + sEmpty;
  // One write, so that the prompt's lines stay together; a failure to write is not reported.
  std::size_t nDone = 0;
  while (nDone < sText.size()) {
    ssize_t n = ::write(fd, sText.data() + nDone, sText.size() - nDone);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    nDone += static_cast<std::size_t>(n);
  }
  if (bClose) ::close(fd);
  return {};
}

platform::Error doDeviceCodeFlow(OIDCRun& run, const OIDCRequest& req, CacheContext& cc) {
  kelvorinConnection& con = run.con;
  const bool bDebug = con.hasDebugLog();

  // The device code comes back from the device authorization endpoint and goes to the token
  // endpoint with every poll: all three addresses must be https.
  if (Error err = requireHttpsForSecret(con, req.sIdProURL)) return err;
  MetadataResult md = getOIDCMetadataResponse(run, req.sIdProURL);
  if (md.err) return md.err;
  const std::string sMetadata(md.pResponse->M_abyBody.begin(), md.pResponse->M_abyBody.end());
  std::string sDeviceEndpoint, sTokenEndpoint;
  if (Error err = decodeStrings(sMetadata, {{"device_authorization_endpoint", &sDeviceEndpoint},
                                            {"token_endpoint", &sTokenEndpoint}})) {
    return con.makeDriverError(err, 0, "Failed to parse metadata JSON from Identity Provider");
  }
  if (Error err = requireHttpsForSecret(con, sDeviceEndpoint)) return err;
  if (Error err = requireHttpsForSecret(con, sTokenEndpoint)) return err;
  if (bDebug) {
    debugLog(catV("doDeviceCodeFlow: metadata=", maskHttpSecrets(sMetadata)));
    debugLog(catV("doDeviceCodeFlow: device_authorization_endpoint=", sDeviceEndpoint,
                  " token_endpoint=", sTokenEndpoint));
  }

  const std::vector<std::pair<std::string, std::string>> aasHeaders = {
      {"Content-Type", std::string(FORM_CONTENT_TYPE)}};
  const std::string sAuthForm = "client_id=" + formEncode(req.sClientID) + "&scope=" + formEncode(req.sOIDCScope);
  if (bDebug) debugLog(catV("doDeviceCodeFlow: device authorization form=", sAuthForm));
  static const std::vector<std::int64_t> ACCEPTED = {200};
  HttpResult rAuth = doHttpRequest(run, "POST", sDeviceEndpoint, aasHeaders,
                                   std::vector<std::uint8_t>(sAuthForm.begin(), sAuthForm.end()), &ACCEPTED);
  if (rAuth.err) {
    return con.makeDriverError(rAuth.err, 0, "Failed to obtain Device Authorization Response from Identity Provider");
  }
  const SteadyTime tIssued = std::chrono::steady_clock::now();
  DeviceAuthorization da;
  const std::string sAuthBody(rAuth.pResponse->M_abyBody.begin(), rAuth.pResponse->M_abyBody.end());
  if (Error err = decodeStrings(sAuthBody,
                                {{"device_code", &da.sDeviceCode},
                                 {"user_code", &da.sUserCode},
                                 {"verification_uri", &da.sVerificationURI},
                                 {"verification_uri_complete", &da.sVerificationURIComplete}},
                                {{"interval", &da.nInterval}, {"expires_in", &da.nExpiresIn}})) {
    return con.makeDriverError(err, 0, "Failed to parse Device Authorization Response from Identity Provider");
  }
  if (bDebug) {
    debugLog(catV("doDeviceCodeFlow: interval=", da.nInterval, " expires_in=", da.nExpiresIn,
                  " device_code=", maskSecret(da.sDeviceCode), " user_code=", da.sUserCode,
                  " verification_uri=", da.sVerificationURI,
                  " verification_uri_complete=", da.sVerificationURIComplete));
  }
  // An interval of 0 (or less) would poll without pause.
  std::int64_t nInterval = da.nInterval > 0 ? std::min(da.nInterval, MAX_INTERVAL_SECS) : DEFAULT_INTERVAL_SECS;
  // Polling ends when the device code expires, so that a provider that keeps answering
  // "pending" cannot hold the logon for ever.
  const std::int64_t nExpiresIn =
      da.nExpiresIn > 0 ? std::min(da.nExpiresIn, MAX_EXPIRES_IN_SECS) : DEFAULT_EXPIRES_IN_SECS;
  const SteadyTime tExpiry = tIssued + std::chrono::seconds(nExpiresIn);

  const std::string sDisplayURL = !da.sVerificationURIComplete.empty()
                                      ? da.sVerificationURIComplete
                                      : da.sVerificationURI + "?user_code=" + formEncode(da.sUserCode);
  const std::string sPollForm = "grant_type=urn:ietf:params:oauth:grant-type:device_code&client_id=" +
                                formEncode(req.sClientID) + "&device_code=" + formEncode(da.sDeviceCode);
  if (bDebug) {
    debugLog(catV("doDeviceCodeFlow: display URL=", sDisplayURL));
    debugLog(catV("doDeviceCodeFlow: poll form=", maskHttpSecrets(sPollForm)));
    debugLog(catV("doDeviceCodeFlow: oidc_token=", con.m_params.M_sOIDCToken));
  }
  if (Error err = displayCodeToUser(con, sDisplayURL, da.sUserCode)) return err;

  for (;;) {
    if (std::chrono::steady_clock::now() + std::chrono::seconds(nInterval) >= tExpiry) {
      return con.makeDriverError(
          Error::New(formatV("the device code expired after %v seconds without the user's confirmation", nExpiresIn)),
          0, "Failed to obtain token from Identity Provider");
    }
    if (!threadSleep(con.hasTimingLog(), std::chrono::seconds(nInterval), run.ctx)) {
      return con.makeDriverError(run.ctx.Err(), 0, "Failed to obtain token from Identity Provider");
    }
    HttpResult r = doHttpRequest(run, "POST", sTokenEndpoint, aasHeaders,
                                 std::vector<std::uint8_t>(sPollForm.begin(), sPollForm.end()), nullptr);
    if (r.err) return con.makeDriverError(r.err, 0, "Failed to obtain token from Identity Provider");
    const HttpResponse& resp = *r.pResponse;
    const std::string sBody(resp.M_abyBody.begin(), resp.M_abyBody.end());
    if (bDebug) {
      debugLog(catV("doDeviceCodeFlow: poll status=", resp.M_nCode, " ", resp.M_sMessage,
                    " body=", maskHttpSecrets(sBody, con.m_params.M_sOIDCToken)));
    }
    if (resp.M_nCode == 200) return putCacheEntry(run, req, sTokenEndpoint, sBody, cc);
    auto [sError, err] = parseHttpErrorResponse(con, sTokenEndpoint, resp.M_nCode, resp.M_sMessage, sBody);
    if (resp.M_nCode == 400 && sError == "authorization_pending") continue;
    if (resp.M_nCode == 400 && sError == "slow_down") {
      nInterval = std::min(nInterval + SLOW_DOWN_STEP_SECS, MAX_INTERVAL_SECS);
      continue;
    }
    return err;
  }
}

}  // namespace kelvorinsql
