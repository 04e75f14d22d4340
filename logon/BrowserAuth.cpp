// The BROWSER logon: the authorization-code grant with PKCE (S256). The user's browser opens the
// provider's authorization page through the `browser` command line; the provider redirects it
// to the one-shot loopback listener with the code, which is then exchanged for tokens.
#include <condition_variable>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/JSONText.h"
#include "base/Log.h"
#include "base/OSUtil.h"
#include "base/StringUtil.h"
#include "logon/HttpServer.h"
#include "logon/SecUtil.h"
#include "logon/TokenCache.h"
#include "platform/Url.h"

namespace kelvorinsql {

using platform::Error;

namespace {

// One browser logon at a time in the process: held from the browser's start until the
// listener has finished. A logon waits for it only as long as its context lasts.
std::mutex g_mutexActiveBrowser;
std::condition_variable g_cvActiveBrowser;
bool g_bBrowserActive = false;

// Takes the browser for this logon; false when ctx ended first (the browser is then not taken).
bool acquireBrowser(const platform::Context& ctx) {
  const std::uint64_t uOnDone = ctx.OnDone([] {
    std::lock_guard lock(g_mutexActiveBrowser);
    g_cvActiveBrowser.notify_all();
  });
  bool bAcquired = false;
  {
    std::unique_lock lock(g_mutexActiveBrowser);
    g_cvActiveBrowser.wait(lock, [&ctx] { return !g_bBrowserActive || ctx.IsDone(); });
    if (!ctx.IsDone()) {
      g_bBrowserActive = true;
      bAcquired = true;
    }
  }
  if (uOnDone != 0) ctx.RemoveOnDone(uOnDone);
  return bAcquired;
}

void releaseBrowser() {
  {
    std::lock_guard lock(g_mutexActiveBrowser);
    g_bBrowserActive = false;
  }
  g_cvActiveBrowser.notify_all();
}

constexpr std::string_view PLACEHOLDER = "PLACEHOLDER";
constexpr std::string_view REDIRECT_PATH = "/openid-callback";

#if defined(__APPLE__)
constexpr std::string_view OS_NAME = "darwin";
#else
constexpr std::string_view OS_NAME = "linux";
#endif

// The authorization endpoint goes into the browser's command line: it must be a plain http(s)
// URL that holds nothing a command line could read as more than one argument.
bool usableAuthorizationEndpoint(std::string_view sURL) {
  for (char c : sURL) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F || c == '"' || c == '\'' || c == '\\') return false;
  }
  auto url = platform::ParseUrl(sURL);
  if (!url.ok() || url->Hostname().empty()) return false;
  std::string sScheme = url->sScheme;
  for (char& c : sScheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return sScheme == "http" || sScheme == "https";
}

}  // namespace

platform::Error validateBrowserAuth(const kelvorinConnection& con) {
  return checkNoPasswordOrLogData(con);
}

platform::Error doBrowserAuth(OIDCRun& run, const OIDCRequest& req, CacheContext& cc) {
  kelvorinConnection& con = run.con;
  const ConParams& params = con.m_params;
  std::string sBrowser = params.M_sBrowser;
#if defined(__APPLE__)
  if (sBrowser.empty()) sBrowser = "open PLACEHOLDER";
#endif
  if (sBrowser.empty()) {
    return con.makeDriverError(
        Error(), ERROR_BROWSER_REQUIRED,
        formatV("Browser Authentication Mechanism requires browser to be specified for %v", OS_NAME));
  }

  // The code and its PKCE verifier go to the token endpoint that the metadata names: both travel
  // only over https.
  if (Error err = requireHttpsForSecret(con, req.sIdProURL)) return err;
  MetadataResult md = getOIDCMetadataResponse(run, req.sIdProURL);
  if (md.err) return md.err;
  const std::string sMetadata(md.pResponse->M_abyBody.begin(), md.pResponse->M_abyBody.end());
  std::string sAuthorizationEndpoint, sTokenEndpoint;
  {
    nlohmann::json j = parseJSONText(sMetadata);
    Error errParse;
    if (j.is_discarded() || !j.is_object()) {
      errParse = Error::New("the metadata document is no JSON object");
    } else {
      for (auto [pcName, psValue] : {std::pair{"authorization_endpoint", &sAuthorizationEndpoint},
                                     std::pair{"token_endpoint", &sTokenEndpoint}}) {
        auto it = j.find(pcName);
        if (it == j.end()) continue;
        if (!it->is_string()) {
          errParse = Error::New(formatV("json: member %v is not a string", pcName));
          break;
        }
        *psValue = it->get<std::string>();
      }
    }
    if (errParse) return con.makeDriverError(errParse, 0, "Failed to parse metadata JSON from Identity Provider");
  }
  if (con.hasDebugLog()) {
    debugLog(catV("doBrowserAuth: metadata=", sMetadata));
    debugLog(catV("doBrowserAuth: authorization_endpoint=", sAuthorizationEndpoint,
                  " token_endpoint=", sTokenEndpoint, " client_id=", req.sClientID));
  }
  if (Error err = requireHttpsForSecret(con, sTokenEndpoint)) return err;
  if (!usableAuthorizationEndpoint(sAuthorizationEndpoint)) {
    return con.makeDriverError(Error(), 0,
                               formatV("Identity Provider metadata has an unusable authorization_endpoint %v",
                                       jsonString(sAuthorizationEndpoint)));
  }

  auto verifier = randomBase64URL(32);
  if (!verifier.ok()) return con.makeDriverError(verifier.err(), 0, "Failed to create PKCE code verifier");
  const std::string sChallenge = encodeRawURLBase64(hashBytesSHA256(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(verifier->data()), verifier->size())));

  const std::int64_t nBrowserTimeoutMs = static_cast<std::int64_t>(params.M_uBrowserTimeout) * 1000;
  const std::int64_t nBrowserTabTimeoutMs = static_cast<std::int64_t>(params.M_nBrowserTabTimeout) * 1000;
  if (con.hasTimingLog()) {
    timingLog(formatV("Starting HttpServer with Browser Authentication timeout %v ms and browser tab timeout %v ms",
                      nBrowserTimeoutMs, nBrowserTabTimeoutMs));
  }
  auto server = httpServer::newHttpServer(con, params.m_anRedirectPortRange, std::string(REDIRECT_PATH) + "?",
                                          nBrowserTimeoutMs, nBrowserTabTimeoutMs);
  if (!server.ok()) return server.err();
  const std::shared_ptr<httpServer> pServer = std::move(server).value();
  httpServer& srv = *pServer;
  const std::string sPort = srv.getLocalPort();
  con.m_extra.m_sOIDCRedirectPort = (params.m_anRedirectPortRange[0] == 0 ? "E" : "") + sPort;
  const std::string sRedirectURI = catV("http://127.0.0.1:", sPort, REDIRECT_PATH);

  auto state = randomBase64URL(16);
  if (!state.ok()) return con.makeDriverError(state.err(), 0, "Failed to create OAuth state");

  std::string sURL = sAuthorizationEndpoint + "?response_type=code" + "&client_id=" + formEncode(req.sClientID) +
                     "&redirect_uri=" + formEncode(sRedirectURI) + "&code_challenge=" + formEncode(sChallenge) +
                     "&code_challenge_method=S256" + "&scope=" + formEncode(req.sOIDCScope) + "&state=" + *state;
  if (!req.sUserName.empty()) {
    sURL += "&login_hint=" + formEncode(req.sUserName);
    if (!params.M_sOIDCPrompt.empty()) sURL += "&prompt=" + formEncode(params.M_sOIDCPrompt);
  }
  // The URL replaces the placeholder inside the argument it was written in, after the command
  // line is split: whatever the provider's endpoint holds, it is one argument of the browser.
  const std::string sCommand = replaceAll(sBrowser, PLACEHOLDER, sURL);
  if (con.hasDebugLog()) {
    debugLog(catV("doBrowserAuth: redirect_uri=", sRedirectURI, " login_hint=", req.sUserName,
                  " prompt=", params.M_sOIDCPrompt));
    debugLog(catV("doBrowserAuth: browser=", sBrowser));
    debugLog(catV("doBrowserAuth: command=", sCommand));
  }

  // A logon whose context ends stops waiting for the browser.
  const std::uint64_t uOnDone = run.ctx.OnDone([pServer] { pServer->stop(); });
  struct Unwatch {
    const platform::Context& ctx;
    std::uint64_t uId;
    ~Unwatch() {
      if (uId != 0) ctx.RemoveOnDone(uId);
    }
  } unwatch{run.ctx, uOnDone};

  std::map<std::string, std::string> mapParams;
  {
    if (!acquireBrowser(run.ctx)) {
      srv.stop();
      return concatErrors(run.ctx.Err(), CAUSED_BY,
                          Error::New("the logon ended while another browser logon was running"));
    }
    struct Release {
      ~Release() { releaseBrowser(); }
    } release;
    if (con.hasTimingLog()) timingLog("Launching browser " + sCommand);
    if (Error errStart = execCommandLine(sBrowser, PLACEHOLDER, sURL)) {
      srv.stop();
      return con.makeDriverError(errStart, ERROR_BROWSER_START, formatV("Cannot start browser command %v", sCommand));
    }
    auto [mapResult, errWait] = srv.waitForRequestParams();
    if (errWait) {
      return run.ctx.IsDone() ? concatErrors(run.ctx.Err(), CAUSED_BY, errWait) : errWait;
    }
    mapParams = std::move(mapResult);
  }

  auto param = [&mapParams](const char* pcName) {
    auto it = mapParams.find(pcName);
    return it == mapParams.end() ? std::string() : it->second;
  };
  const std::string sCode = param("code");
  if (param("state") != *state || sCode.empty()) {
    return con.makeDriverError(Error(), ERROR_NO_AUTHORIZATION_CODE,
                               formatV("Did not receive authorization code for logmech %v", params.M_sLogMech));
  }
  const std::string sForm = "grant_type=authorization_code&client_id=" + formEncode(req.sClientID) +
                            "&code=" + formEncode(sCode) + "&redirect_uri=" + formEncode(sRedirectURI) +
                            "&code_verifier=" + formEncode(*verifier);
  if (con.hasDebugLog()) debugLog(catV("doBrowserAuth: form=", maskHttpSecrets(sForm)));
  static const std::vector<std::int64_t> ACCEPTED = {200};
  HttpResult r = doHttpRequest(run, "POST", sTokenEndpoint, {{"Content-Type", std::string(FORM_CONTENT_TYPE)}},
                               std::vector<std::uint8_t>(sForm.begin(), sForm.end()), &ACCEPTED);
  if (r.err) return con.makeDriverError(r.err, ERROR_TOKEN_FAILED, "Failed to obtain token from Identity Provider");
  return putCacheEntry(run, req, sTokenEndpoint,
                       std::string(r.pResponse->M_abyBody.begin(), r.pResponse->M_abyBody.end()), cc);
}

}  // namespace kelvorinsql
