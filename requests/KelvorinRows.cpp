/*
 * Sets up the state of one SQL request and serves its two token-mode calls, the web service
 * request and the token lookup. The constructor takes its settings from the connection's
 * parameters and the server's settings, so the statement and its connection must exist first. Both
 * token-mode calls refuse to run outside token mode, then get the token of the connection's first
 * finder under the request's context. The two context classes bound later waits and release their
 * deadline when they are destroyed.
 */
#include "requests/KelvorinRows.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include <nlohmann/json.hpp>

#include "base/ByteSliceUtil.h"
#include "base/Log.h"
#include "base/OSUtil.h"
#include "base/StringUtil.h"
#include "core/Config.h"
#include "core/KelvorinConnection.h"
#include "logon/TokenCache.h"
#include "platform/Url.h"
#include "requests/NativeSQL.h"

namespace kelvorinsql {

namespace {

// The sizes are compared first because std::equal walks b for as many characters as a has and
// would read past a shorter b.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts are needed: std::tolower is undefined for a negative char, which a byte
           // above 127 is where char is signed.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// A request-body file is read whole into memory; the bound keeps a wrong path (a device, a huge
// file) from exhausting it.
constexpr std::size_t MAX_WEB_SERVICE_BODY_BYTES = 256u << 20;

// An HTTP method is a token (RFC 9110): anything else could end the request line early and add
// header lines of its own.
bool isHttpToken(std::string_view s) {
  static constexpr std::string_view EXTRA = "!#$%&'*+-.^_`|~";
  // The empty text needs its own test, since std::all_of is true for an empty range.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || EXTRA.find(c) != std::string_view::npos;
  });
}

std::string lowerCase(std::string_view s) {
  std::string sOut(s);
  for (char& c : sOut) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return sOut;
}

// Scheme, host and port, the port made explicit; empty for a text that is no URL.
std::string originOf(std::string_view sURL) {
  auto url = platform::ParseUrl(sURL);
  if (!url.ok() || url->Hostname().empty()) return {};
  const std::string sScheme = lowerCase(url->sScheme);
  std::string sPort = url->Port();
  // The default port makes an https URL without a port equal to the same one with :443. Any other
  // scheme without a port keeps an empty port after the colon.
  if (sPort.empty()) sPort = sScheme == "https" ? "443" : sScheme == "http" ? "80" : "";
  return sScheme + "://" + lowerCase(url->Hostname()) + ":" + sPort;
}

// The token of the connection's first finder, or none without finders.
platform::Result<std::optional<std::string>> firstFinderToken(kelvorinConnection& c, const platform::Context& ctx) {
  // Having no finders is no error: webService then sends no Authorization header and provideToken
  // gives an empty text.
  if (!c.m_setTokenFinders || c.m_setTokenFinders->Len() == 0) return std::optional<std::string>();
  const std::vector<std::string> asFinders = c.m_setTokenFinders->ToSlice();
  if (asFinders.empty()) return std::optional<std::string>();
  auto r = findToken(c, asFinders.front(), ctx);
  if (!r.ok()) return r.err();
  // The token is the second element of the finder's result, so a shorter result has to be refused
  // before the access below.
  if (r->size() < 2) return internalFailure("the token finder gave no token");
  return std::optional<std::string>((*r)[1]);
}

// A reference to this object can be handed out freely because the static lives to the end of the
// program.
const config& emptyConfig() {
  static const config s_config;
  return s_config;
}

}  // namespace

RequestTimeoutContext::RequestTimeoutContext(std::uint32_t uRequestTimeoutSeconds)
    : m_ctx(platform::Context::Background()) {
  // With a timeout of 0 the background context stays in place without a deadline, and m_cancel
  // stays empty, which the destructor tests for.
  if (uRequestTimeoutSeconds == 0) return;
  auto [ctx, cancel] = platform::WithTimeout(m_ctx, std::chrono::seconds(uRequestTimeoutSeconds));
  m_ctx = std::move(ctx);
  m_cancel = std::move(cancel);
}

RequestTimeoutContext::~RequestTimeoutContext() {
  if (m_cancel) m_cancel();
}

// Whether the request's context has ended is looked at once, here. One that is still running
// becomes the parent of the timeout, so whichever of the two ends first ends the exchange. With a
// limit of 0 no deadline is added.
ExchangeContext::ExchangeContext(const platform::Context& ctxRequest, std::chrono::seconds limit)
    : m_ctx(ctxRequest.IsDone() ? platform::Context::Background() : ctxRequest) {
  if (limit.count() == 0) return;
  auto [ctx, cancel] = platform::WithTimeout(m_ctx, limit);
  m_ctx = std::move(ctx);
  m_cancel = std::move(cancel);
}

ExchangeContext::~ExchangeContext() {
  if (m_cancel) m_cancel();
}

// The whole name has to match: "export" gives Export, while "EXPORT " with a trailing blank, like
// the empty text, gives Other.
SessionPartition sessionPartitionOf(std::string_view sPartition) {
  if (equalsIgnoreCase(sPartition, "ZRQCONS")) return SessionPartition::Console;
  if (equalsIgnoreCase(sPartition, "MONITOR")) return SessionPartition::Monitor;
  if (equalsIgnoreCase(sPartition, "RAPIDSTOW")) return SessionPartition::Rapidstow;
  if (equalsIgnoreCase(sPartition, "EXPORT")) return SessionPartition::Export;
  return SessionPartition::Other;
}

std::string kelvorinStatement::String() const {
  constexpr std::size_t MAX_SHOWN = 100;
  std::string_view sShown = limitWidthUTF8(m_sRequestText, MAX_SHOWN);
  std::string sText(sShown);
  // The sizes are in bytes: a text of 100 ASCII characters is shown whole, one of 101 is cut to
  // 100 and gets the dots.
  if (sShown.size() < m_sRequestText.size()) sText += "...";
  std::string sCon = m_con ? m_con->String() : std::string("<nil>");
  return formatV("%v stmt=%v sql=%v", sCon, static_cast<const void*>(this), sText);
}

KelvorinRows::KelvorinRows(std::shared_ptr<kelvorinStatement> stmt, bool bResultSetExpected)
    : m_stmt(std::move(stmt)) {
  const kelvorinConnection& c = con();
  const ConParams& p = c.m_params;
  const config& cfg = serverConfig();
  m_partition = sessionPartitionOf(p.M_sPartition);
  const bool bConsoleOrMonitor =
      m_partition == SessionPartition::Console || m_partition == SessionPartition::Monitor;

  m_bFakeResultSets = p.M_bFakeResultSets;
  m_bColumnName = p.M_bColumnName;
  m_bPOSIXlt = p.M_bPOSIXlt;
  m_uRequestTimeout = p.M_uRequestTimeout;
  m_uErrorQueryCount = p.M_uErrorQueryCount;
  m_uErrorQueryInterval = p.M_uErrorQueryInterval;
  m_sErrorTable1Suffix = p.M_sErrorTable1Suffix;
  m_sErrorTable2Suffix = p.M_sErrorTable2Suffix;
  m_sErrorTableDatabase = p.M_sErrorTableDatabase;
  m_bManageErrorTables = p.M_bManageErrorTables;
  m_uSessions = p.M_uSessions;
  m_sFieldSeparator = p.M_sFieldSeparator;
  m_sFieldQuote = p.M_sFieldQuote;
  m_bIsGoverned = p.M_bGovern;
  m_bKelvorinValues = p.M_bKelvorinValues;

  // LOB support takes all of these together: the parameter, the server's support, a caller that
  // expects rows, and a partition other than console or monitor.
  m_bUseLOB = p.M_bLOBSupport && cfg.M_uMultipartParcelAndLOBSupport != 0 && bResultSetExpected &&
              !bConsoleOrMonitor;
  // Receiving and sending depend on separate server settings, and the console and monitor
  // partitions switch off only the sending.
  m_bWantSIP = p.M_bSIPSupport && cfg.M_uSIPResponseSupport != 0;
  m_bSendSIP = p.M_bSIPSupport && cfg.M_uSIPRequestSupport != 0 && !bConsoleOrMonitor;
  // The smaller bound wins: a parameter of 1000000 against a server limit of 7000000 gives
  // 1000000.
  m_uRequestLimit = std::min(p.M_uMaxMessageBodySize, cfg.M_uMaxRequestSizeInBytes);
  m_uResponseLimit = std::min(p.M_uMaxMessageBodySize, cfg.M_uMaxResponseSizeInBytes);
  constexpr std::uint32_t MAX_PLAIN_ROW_BYTES = 0xFD00;
  // The comparison is strict: 0xFD00 is 64768, so a limit of exactly 64768 leaves big rows off and
  // 64769 turns them on.
  m_bWantBigRows =
      std::min(p.M_uMaxMessageBodySize, cfg.M_uMaxAvailableBytesInResponseRow) > MAX_PLAIN_ROW_BYTES;
  m_bCommitRequest = c.m_bAutoCommit && !bConsoleOrMonitor;
  m_bBypassTxCommands = bConsoleOrMonitor;
}

KelvorinRows::~KelvorinRows() = default;

const config& KelvorinRows::serverConfig() const {
  const auto& pConfig = con().m_config;
  return pConfig ? *pConfig : emptyConfig();
}

std::string KelvorinRows::String() const {
  std::string sStmt = m_stmt ? m_stmt->String() : std::string("<nil>");
  return formatV(
      "%v rows=%v noex=%v fake=%v freed=%v closed=%v req=%v stmt=%v acttype=%v actcnt=%v "
      "params=%v cols=%v",
      sStmt, static_cast<const void*>(this), m_bNoExecute, m_nFakeState, m_bFreedSpool, m_bClosed.load(),
      m_uRequestNumber, m_uStatementNumber, m_uActivityType, m_uActivityCount,
      m_aParamMetadata.size(), m_aColumnMetadata.size());
}

platform::Result<std::string> KelvorinRows::webService(std::string_view sMethod, std::string_view sURL,
                                                       std::string_view sRequestBody) {
  kelvorinConnection& c = con();
  Error err;
  KV_TRACE_ENTER_LEAVE(c.hasTraceLog(), ("webService ", String(), " sMethod=", sMethod, " sURL=", sURL),
                       ("webService ", String(), " sMethod=", sMethod, " sURL=", sURL, " err=", err));
  // Each failure goes through here so that err, which the trace line above names, holds the same
  // error that the caller gets.
  auto fail = [&](Error e) -> platform::Result<std::string> {
    err = e;
    return e;
  };
  if (!c.m_params.M_bTokenMode) {
    return fail(c.makeDriverError(Error(), 0, "kelvorin_web_service is only available in token mode"));
  }
  if (!isHttpToken(sMethod)) {
    return fail(c.makeDriverError(
        Error(), 0, formatV("kelvorin_web_service method %v is not a valid HTTP method", jsonString(sMethod))));
  }
  std::string sFullURL;
  if (sURL.starts_with("https://")) {
    // The request carries the connection's token: a full URL may only name the endpoint's own
    // scheme, host and port, or the request text could send the token anywhere.
    const std::string sOrigin = originOf(sURL);
    // The test for empty comes first because two texts that are no URLs both give an empty origin
    // and would otherwise compare equal. An https URL is also refused when ws_endpoint has another
    // scheme.
    if (sOrigin.empty() || sOrigin != originOf(c.m_params.M_sWsEndpoint)) {
      return fail(c.makeDriverError(
          Error(), 0,
          formatV("kelvorin_web_service URL %v does not name the scheme, host and port of ws_endpoint",
                  maskURLPassword(sURL))));
    }
    sFullURL = std::string(sURL);
  } else {
    std::string_view sEndpoint = c.m_params.M_sWsEndpoint;
    while (!sEndpoint.empty() && sEndpoint.back() == '/') sEndpoint.remove_suffix(1);
    sFullURL = makePath(sEndpoint, "/", sURL);
  }

  // Stays empty when no request body is given; any other text without one of the two prefixes is
  // refused rather than sent as it is.
  std::vector<std::uint8_t> abyBody;
  if (sRequestBody.starts_with("file:")) {
    const std::string sPath(sRequestBody.substr(5));
    auto r = readWholeFile(sPath, MAX_WEB_SERVICE_BODY_BYTES);
    if (!r.ok()) {
      return fail(
          c.makeDriverError(r.err(), 0, formatV("kelvorin_web_service cannot read request body file %v", sPath)));
    }
    abyBody = std::move(r).value();
  } else if (sRequestBody.starts_with("base64:")) {
    const std::string_view sEncoded = sRequestBody.substr(7);
    auto r = smartDecodeBase64(sEncoded);
    if (!r.ok()) {
      return fail(c.makeDriverError(
          r.err(), 0, formatV("kelvorin_web_service cannot decode base64 request body %v", sEncoded)));
    }
    abyBody = std::move(r).value();
  } else if (!sRequestBody.empty()) {
    return fail(c.makeDriverError(Error(), 0, "kelvorin_web_service request body must start with file: or base64:"));
  }

  std::vector<std::pair<std::string, std::string>> aasHeaders = {{"Content-Type", "application/json"},
                                                                  {"Accept", "application/json"}};
  // The token is looked up only after the method, URL and body have passed, so a refused call
  // never asks a finder.
  auto token = firstFinderToken(c, m_ctxRequest);
  if (!token.ok()) return fail(token.err());
  // The single star tests whether there is a token at all; the double star reads its text.
  if (*token) aasHeaders.emplace_back("Authorization", "Bearer " + **token);

  HttpResult r = DoHttpRequest(c.m_params, sMethod, sFullURL, aasHeaders, abyBody, HttpPurpose::WebService,
                               m_ctxRequest);
  if (r.err) return fail(r.err);
  const HttpResponse& resp = *r.pResponse;
  // This is a view into the response that r owns, so r has to stay alive until sBodyJSON has been
  // built.
  const std::string_view sBody =
      trimSpace(std::string_view(reinterpret_cast<const char*>(resp.M_abyBody.data()), resp.M_abyBody.size()));
  // A JSON answer is kept as it came; any other body becomes a JSON string, so that the result
  // stays one well-formed JSON object whatever the service sent.
  std::string sBodyJSON;
  if (sBody.empty()) {
    sBodyJSON = "null";
  } else if (nlohmann::json::accept(sBody)) {
    sBodyJSON = std::string(sBody);
  } else {
    sBodyJSON = safeMarshal(c, nlohmann::ordered_json(std::string(sBody)));
  }
  // The status code is handed to the caller without being judged here. Code 200, message OK and
  // body [1] give {"code":200,"message":"OK","body":[1]}.
  return catV("{\"code\":", resp.M_nCode, ",\"message\":", safeMarshal(c, nlohmann::ordered_json(resp.M_sMessage)),
              ",\"body\":", sBodyJSON, "}");
}

platform::Result<std::string> KelvorinRows::provideToken() {
  kelvorinConnection& c = con();
  Error err;
  // Declared ahead of the trace line, which names it and passes it through maskSecret, so the
  // token itself is not given to the log text.
  std::string sToken;
  KV_TRACE_ENTER_LEAVE(c.hasTraceLog(), ("provideToken ", String()),
                       ("provideToken ", String(), " token=", maskSecret(sToken), " err=", err));
  if (!c.m_params.M_bTokenMode) {
    err = c.makeDriverError(Error(), 0, "kelvorin_provide(token) is only available in token mode");
    return err;
  }
  auto token = firstFinderToken(c, m_ctxRequest);
  if (!token.ok()) {
    err = token.err();
    return err;
  }
  if (*token) sToken = **token;
  return sToken;
}

}  // namespace kelvorinsql
