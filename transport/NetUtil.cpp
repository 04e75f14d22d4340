#include "transport/NetUtil.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <cctype>
#include <regex>
#include <tuple>

#include "base/Log.h"
#include "transport/ProxySupport.h"
#include "base/StringUtil.h"
#include "base/TimeUtil.h"
#include "transport/CertChecker.h"
#include "platform/Tls.h"

namespace kelvorinsql {

using platform::Error;

namespace {

std::string hex4(std::uint16_t u) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%04X", static_cast<unsigned>(u));
  return buf;
}


std::string urlText(const std::optional<platform::Url>& url) {
  return url ? maskURLPassword(url->sRaw) : std::string("<nil>");
}

}  // namespace

// ---- addresses ----

std::string socketAddress::String() const {
  std::string s = m_sScheme + ":";
  if (!m_sResolvedHostName.empty()) s += m_sResolvedHostName + "/";
  return s + m_sAddressAndPort;
}

std::string socketAddress::getHostString() const {
  return m_sResolvedHostName.empty() ? m_sAddress : m_sResolvedHostName;
}

socketAddress newSocketAddress(std::string_view sScheme, std::string_view sAddress,
                               std::uint32_t uPort, bool bLiteralIP,
                               std::string_view sOriginalHostName,
                               std::string_view sResolvedHostName) {
  socketAddress a;
  a.m_sScheme = sScheme;
  a.m_bUseHTTPS = sScheme == "https";
  a.m_sAddress = sAddress;
  a.m_uPort = uPort;
  a.m_sAddressAndPort = sAddress.find(':') != std::string_view::npos
                            ? catV("[", sAddress, "]:", uPort)
                            : catV(sAddress, ":", uPort);
  a.m_bLiteralIP = bLiteralIP;
  a.m_sOriginalHostName = sOriginalHostName;
  a.m_sResolvedHostName = sResolvedHostName;
  return a;
}

bool isLiteralIpAddress(std::string_view s) {
  std::string sz(s);
  unsigned char buf[16];
  return inet_pton(AF_INET, sz.c_str(), buf) == 1 || inet_pton(AF_INET6, sz.c_str(), buf) == 1;
}

socketAddress parseSocketAddress(std::string_view sScheme, std::string_view sAddress,
                                 std::uint32_t uPort) {
  if (isLiteralIpAddress(sAddress)) return newSocketAddress(sScheme, sAddress, uPort, true, "", "");
  return newSocketAddress(sScheme, sAddress, uPort, false, sAddress, sAddress);
}

socketAddress makeDatabaseSocketAddress(const ConParams& params, std::string_view sHostName,
                                        std::string_view sAddress, std::uint32_t uPort) {
  std::string_view sScheme = uPort == params.M_uHTTPSPort ? "https" : "socket";
  bool bLiteral = sHostName == sAddress;
  if (bLiteral) return newSocketAddress(sScheme, sAddress, uPort, true, "", "");
  return newSocketAddress(sScheme, sAddress, uPort, false, params.M_sHostName, sHostName);
}

// ---- connecting ----

ConnectedSocket connectSocket(const ConParams& params, const socketAddress& addrDest,
                              std::uint32_t nTimeoutMs, const platform::Context& ctxConnect) {
  const DetachedErrorSource src(params.M_uLog);
  if (src.hasTraceLog()) traceLog(formatV("> enter connectSocket addrDest=%v nTimeoutMs=%v", addrDest, nTimeoutMs));
  struct Leave {
    const DetachedErrorSource& src;
    const socketAddress& addr;
    std::uint32_t n;
    ~Leave() {
      if (src.hasTraceLog()) traceLog(formatV("< leave connectSocket addrDest=%v nTimeoutMs=%v", addr, n));
    }
  } leave{src, addrDest, nTimeoutMs};

  std::string sDestHost = addrDest.getHostString();
  if (sDestHost.find(':') != std::string::npos) sDestHost = "[" + sDestHost + "]";

  std::string_view sBypassList = params.M_sProxyBypassHosts.empty()
                                     ? DEFAULT_PROXY_BYPASS_HOSTS
                                     : std::string_view(params.M_sProxyBypassHosts);
  bool bBypass = isProxyBypassed(sBypassList, sDestHost);
  if (src.hasDebugLog()) {
    debugLog(formatV("connectSocket: addrDest=%v nTimeoutMs=%v M_sProxyBypassHosts=%v "
                     "sProxyBypassHosts=%v sProxyBypassPattern=%v sDestHostWithBrackets=%v "
                     "bBypassProxy=%v m_urlHTTPProxy=%v m_urlHTTPSProxy=%v",
                     addrDest, nTimeoutMs, params.M_sProxyBypassHosts, sBypassList,
                     convertProxyBypassHostsToRegex(sBypassList), sDestHost, bBypass,
                     urlText(params.m_urlHTTPProxy), urlText(params.m_urlHTTPSProxy)));
  }

  socketAddress addrConnect = addrDest;
  bool bTunnel = false;
  std::string sUser, sPassword;
  if (!bBypass) {
    const std::optional<platform::Url>* pProxy = nullptr;
    if (addrDest.m_sScheme == "http" && params.m_urlHTTPProxy) {
      pProxy = &params.m_urlHTTPProxy;
      sUser = params.M_sHTTPProxyUser;
      sPassword = params.M_sHTTPProxyPassword;
    } else if (addrDest.m_sScheme == "https" && params.m_urlHTTPSProxy) {
      pProxy = &params.m_urlHTTPSProxy;
      sUser = params.M_sHTTPSProxyUser;
      sPassword = params.M_sHTTPSProxyPassword;
    }
    if (pProxy != nullptr) {
      bTunnel = true;
      std::uint32_t uPort = 0;
      std::string sPort = (*pProxy)->Port();
      unsigned long ul = 0;
      char* pEnd = nullptr;
      if (!sPort.empty()) ul = std::strtoul(sPort.c_str(), &pEnd, 10);
      if (!sPort.empty() && *pEnd == '\0' && ul <= 0xFFFFFFFFul) uPort = static_cast<std::uint32_t>(ul);
      addrConnect = parseSocketAddress("socket", (*pProxy)->Hostname(), uPort);
    }
  }
  std::string sCredentials;
  if (bTunnel && !sUser.empty() && !sPassword.empty()) sCredentials = sUser + ":" + sPassword;
  if (src.hasDebugLog()) {
    std::string sMasked = sCredentials.empty() ? "" : catV(sUser, ":", SECRET_MASK);
    debugLog(formatV("connectSocket: addrConnect=%v bConnectMethod=%v sCredentials=%v", addrConnect,
                     bTunnel, sMasked));
  }

  ConnectedSocket result;
  if (bTunnel) result.sProxyUsed = addrConnect.m_sAddressAndPort;
  std::string sTitle = bTunnel ? formatV("proxy %v to %v", addrConnect, addrDest)
                               : formatV("direct to %v", addrConnect);

  // One time limit for the whole attempt: the TCP connect, the proxy exchange and the handshake.
  auto t0 = std::chrono::steady_clock::now();
  auto r = platform::DialTcp(addrConnect.m_sAddressAndPort, nTimeoutMs, ctxConnect);
  if (src.hasTimingLog()) {
    timingLog(catV("Socket connect ", sTitle, " with timeout ", nTimeoutMs, " ms took ",
                   formatElapsed(t0), " and ", r.ok() ? "succeeded" : "failed"));
  }
  if (!r.ok()) {
    result.err = r.err();
    return result;
  }
  std::unique_ptr<platform::TcpConn> pTcp = std::move(r.value());
  if (nTimeoutMs != 0) pTcp->SetDeadline(t0 + std::chrono::milliseconds(nTimeoutMs));
  pTcp->SetContext(&ctxConnect);

  if (bTunnel) {
    Error err = openProxyTunnel(src, *pTcp, addrConnect.m_sAddressAndPort, sDestHost, addrDest.m_uPort,
                                sCredentials);
    if (err) {
      pTcp->Close();
      result.err = err;
      return result;
    }
  }

  if (!addrDest.m_bUseHTTPS) {
    pTcp->SetContext(nullptr);
    pTcp->SetDeadline(platform::NoDeadline);
    result.sock = std::move(pTcp);
    return result;
  }

  platform::TlsSettings tls;
  tls.sServerName = addrDest.getHostString();
  tls.auCipherSuites = params.m_auTLSCiphers;
  tls.uMinVersion = params.m_uTLSVersion;
  tls.auGroups = params.m_auTLSCurveIDs;
  if (src.hasDebugLog()) {
    debugLog(formatV("connectSocket: TLS ServerName=%v InsecureSkipVerify=true CipherSuites=%v "
                     "MinVersion=%v CurvePreferences=%v",
                     tls.sServerName, tls.auCipherSuites, TLSVersionName(tls.uMinVersion),
                     tls.auGroups));
  }
  auto rTls = platform::TlsClient(std::move(pTcp), tls);
  if (!rTls.ok()) {
    if (src.hasDebugLog()) debugLog(formatV("connectSocket: TLS handshake failed: %v", rTls.err()));
    result.err = rTls.err();
    return result;
  }
  std::unique_ptr<platform::TlsConn> pTls = std::move(rTls.value());
  pTls->Tcp().SetContext(nullptr);
  pTls->SetDeadline(platform::NoDeadline);
  result.sock = std::move(pTls);
  return result;
}

platform::Result<std::size_t> socketRead(platform::Socket& sock, std::span<std::uint8_t> aby) {
  std::size_t nTotal = 0;
  while (nTotal < aby.size()) {
    auto r = sock.Read(aby.subspan(nTotal));
    if (!r.ok()) return {nTotal, r.err()};
    nTotal += *r;
  }
  return nTotal;
}

std::pair<std::string, std::string> getTLSProtocol(const platform::Socket* pSocket) {
  const platform::TlsConn* pTls = pSocket ? pSocket->AsTls() : nullptr;
  if (pTls == nullptr) return {"plain", ""};
  std::string sCipher = pTls->CipherSuiteName();
  if (sCipher.empty()) sCipher = hex4(pTls->CipherSuite());
  return {TLSVersionName(pTls->Version()), sCipher};
}

std::string hostFromAddr(const std::optional<std::string>& a) {
  if (!a) return "none";
  std::string sHost, sPort;
  return platform::SplitHostPort(*a, sHost, sPort) ? sHost : "";
}

std::string portFromAddr(const std::optional<std::string>& a) {
  if (!a) return "none";
  std::string sHost, sPort;
  return platform::SplitHostPort(*a, sHost, sPort) ? sPort : "";
}

// ---- HTTP ----

BufferedSocket::BufferedSocket(platform::Socket& inner, std::shared_ptr<platform::Socket> pOwner,
                               std::size_t nSize)
    : m_inner(inner), m_pOwner(std::move(pOwner)), m_aby(nSize) {}

Error BufferedSocket::fill() {
  if (m_nStart == m_nEnd) m_nStart = m_nEnd = 0;
  if (m_nEnd == m_aby.size() && m_nStart > 0) {
    std::memmove(m_aby.data(), m_aby.data() + m_nStart, m_nEnd - m_nStart);
    m_nEnd -= m_nStart;
    m_nStart = 0;
  }
  auto r = m_inner.Read(std::span<std::uint8_t>(m_aby).subspan(m_nEnd));
  if (!r.ok()) return r.err();
  m_nEnd += *r;
  return Error();
}

platform::Result<std::size_t> BufferedSocket::Read(std::span<std::uint8_t> aby) {
  if (aby.empty()) return std::size_t{0};
  if (m_nStart == m_nEnd) {
    // Nothing buffered: a large read goes straight to the socket.
    if (aby.size() >= m_aby.size()) return m_inner.Read(aby);
    if (Error err = fill()) return err;
  }
  std::size_t n = std::min(aby.size(), m_nEnd - m_nStart);
  std::memcpy(aby.data(), m_aby.data() + m_nStart, n);
  m_nStart += n;
  return n;
}

platform::Result<std::string> BufferedSocket::ReadLine() {
  std::string sLine;
  for (;;) {
    const std::uint8_t* pBegin = m_aby.data() + m_nStart;
    const void* pNl = std::memchr(pBegin, '\n', m_nEnd - m_nStart);
    if (pNl != nullptr) {
      std::size_t n = static_cast<std::size_t>(static_cast<const std::uint8_t*>(pNl) - pBegin) + 1;
      sLine.append(reinterpret_cast<const char*>(pBegin), n);
      m_nStart += n;
      return sLine;
    }
    sLine.append(reinterpret_cast<const char*>(pBegin), m_nEnd - m_nStart);
    m_nStart = m_nEnd;
    if (Error err = fill()) return err;
  }
}

namespace {

HttpHeaders readHeadersFrom(std::shared_ptr<BufferedSocket> pReader) {
  HttpHeaders hdr;
  hdr.reader = std::move(pReader);
  for (;;) {
    auto r = hdr.reader->ReadLine();
    if (!r.ok()) {
      hdr.err = r.err();
      return hdr;
    }
    const std::string& sLine = *r;
    hdr.abyRaw.insert(hdr.abyRaw.end(), sLine.begin(), sLine.end());
    if (sLine == "\r\n") return hdr;
    std::size_t n = sLine.size();
    while (n > 0 && (sLine[n - 1] == '\r' || sLine[n - 1] == '\n')) --n;
    hdr.asLines.push_back(sLine.substr(0, n));
  }
}

}  // namespace

HttpHeaders readHttpHeaders(const std::shared_ptr<platform::Socket>& pSocket) {
  auto pReader = std::dynamic_pointer_cast<BufferedSocket>(pSocket);
  if (!pReader || pReader->Size() < 4096) {
    pReader = std::make_shared<BufferedSocket>(*pSocket, pSocket);
  }
  return readHeadersFrom(std::move(pReader));
}

HttpHeaders readHttpHeaders(platform::Socket& sock) {
  return readHeadersFrom(std::make_shared<BufferedSocket>(sock, nullptr));
}

HttpStatus parseHttpHeader(std::string_view sLine) {
  static const std::regex re("^HTTP/[0-9.]+ ([0-9]+) (.*)$");
  std::match_results<std::string_view::const_iterator> m;
  HttpStatus st;
  if (!std::regex_match(sLine.begin(), sLine.end(), m, re)) return st;
  st.bMatched = true;
  std::string sCode = m[1].str();
  std::int64_t n = 0;
  auto res = std::from_chars(sCode.data(), sCode.data() + sCode.size(), n);
  st.nCode = (res.ec == std::errc() && res.ptr == sCode.data() + sCode.size()) ? n : 0;
  st.sMessage = std::string(trimSpace(m[2].str()));
  return st;
}

}  // namespace kelvorinsql

// ---- HTTP client ----

namespace kelvorinsql {

std::string maskHttpSecrets(std::string_view sText) {
  static const std::regex reHeader("^(authorization|proxy-authorization|cookie|set-cookie)[ \t]*:[^\r\n]*",
                                   std::regex::icase);
  static const std::regex reForm(
      "(^|[&\n])(client_secret|password|assertion|client_assertion|refresh_token|code|code_verifier|"
      "device_code|access_token|id_token|subject_token)=[^&\r\n]*");
  static const std::regex reJson(
      "\"(access_token|id_token|refresh_token|client_secret|password|device_code|assertion|"
      "client_assertion)\"(\\s*):(\\s*)\"(?:[^\"\\\\]|\\\\.)*\"");
  std::string sOut;
  sOut.reserve(sText.size());
  // Header lines one at a time, so that only a line's own start counts.
  std::size_t iStart = 0;
  while (iStart < sText.size()) {
    std::size_t iNl = sText.find('\n', iStart);
    std::size_t iEnd = iNl == std::string_view::npos ? sText.size() : iNl + 1;
    std::string sLine(sText.substr(iStart, iEnd - iStart));
    std::smatch m;
    if (std::regex_search(sLine, m, reHeader, std::regex_constants::match_continuous)) {
      sLine = m[1].str() + ": " + std::string(SECRET_MASK) + sLine.substr(static_cast<std::size_t>(m.length(0)));
    }
    sOut += sLine;
    iStart = iEnd;
  }
  sOut = std::regex_replace(sOut, reForm, "$1$2=" + std::string(SECRET_MASK));
  return std::regex_replace(sOut, reJson, "\"$1\"$2:$3\"" + std::string(SECRET_MASK) + "\"");
}

namespace {

std::span<const std::uint8_t> textBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string_view asText(std::span<const std::uint8_t> aby) {
  return {reinterpret_cast<const char*>(aby.data()), aby.size()};
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

HttpResult DoHttpRequest(const ConParams& params, std::string_view sMethod, std::string_view sURL,
                         const std::vector<std::pair<std::string, std::string>>& aasHeaders,
                         const std::optional<std::vector<std::uint8_t>>& abyRequestBody,
                         HttpPurpose ePurpose) {
  const DetachedErrorSource src(params.M_uLog);
  const std::string sURLLog = maskURLPassword(sURL);
  if (src.hasTraceLog()) traceLog(formatV("> enter DoHttpRequest sMethod=%v sURL=%v", sMethod, sURLLog));
  struct Leave {
    const DetachedErrorSource& src;
    std::string_view sMethod;
    const std::string& sURL;
    ~Leave() {
      if (src.hasTraceLog()) traceLog(formatV("< leave DoHttpRequest sMethod=%v sURL=%v", sMethod, sURL));
    }
  } leave{src, sMethod, sURLLog};

  HttpResult result{std::make_shared<HttpResponse>(), Error()};
  HttpResponse& resp = *result.pResponse;

  auto rUrl = platform::ParseUrl(sURL);
  if (!rUrl.ok()) {
    result.err = rUrl.err();
    return result;
  }
  const platform::Url& url = rUrl.value();
  std::string sScheme = url.sScheme;
  for (char& c : sScheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (sScheme != "http" && sScheme != "https") {
    result.err = formatError(Error(), formatV("Invalid scheme %v specified in URL %v", sScheme, sURLLog));
    return result;
  }
  std::uint32_t uDefaultPort = sScheme == "https" ? 443 : 80;
  std::uint32_t uPort = uDefaultPort;
  if (std::string sPort = url.Port(); !sPort.empty()) {
    std::uint64_t u = 0;
    auto res = std::from_chars(sPort.data(), sPort.data() + sPort.size(), u);
    uPort = (res.ec == std::errc() && u <= 0xFFFFFFFFull) ? static_cast<std::uint32_t>(u) : 0;
  }

  std::string sHost = url.Hostname();
  std::string sHostHeader = sHost.find(':') != std::string::npos ? "[" + sHost + "]" : sHost;
  if (uPort != uDefaultPort) sHostHeader += catV(":", uPort);
  std::string sTarget = url.sPath.empty() ? "/" : url.sPath;
  if (!url.sRawQuery.empty()) sTarget += "?" + url.sRawQuery;

  std::string sRequest = catV(sMethod, " ", sTarget, " HTTP/1.0\r\n");
  sRequest += "Host: " + sHostHeader + "\r\n";
  sRequest += "User-Agent: kelvorinsql/" + versionNumber() + "\r\n";
  bool bAccept = false;
  for (const auto& [sName, sValue] : aasHeaders) {
    sRequest += formatV("%v: %v\r\n", sName, sValue);
    bAccept = bAccept || equalsIgnoreCase(sName, "Accept");
  }
  if (!bAccept) sRequest += "Accept: */*\r\n";
  if (abyRequestBody) sRequest += formatV("Content-Length: %v\r\n", abyRequestBody->size());
  sRequest += "\r\n";
  if (abyRequestBody) sRequest += asText(*abyRequestBody);

  socketAddress addr = parseSocketAddress(sScheme, sHost, uPort);
  ConnectedSocket cs = connectSocket(params, addr, 15000, platform::Context::Background());
  resp.M_sProxyUsed = cs.sProxyUsed;
  if (cs.err) {
    result.err = cs.err;
    return result;
  }
  std::shared_ptr<platform::Socket> pSock = cs.sock;
  struct Closer {
    std::shared_ptr<platform::Socket>& p;
    ~Closer() {
      if (!p->IsClosed()) p->Close();
    }
  } closer{pSock};

  std::tie(resp.M_sProtocol, resp.M_sCipher) = getTLSProtocol(pSock.get());
  if (addr.m_bUseHTTPS && pSock->AsTls() != nullptr) {
    CertCheckOptions opts;
    opts.bRevocationFetch = ePurpose == HttpPurpose::RevocationFetch;
    CertCheckResult cert = checkCert(params, params.m_nOIDCSSLModeLevel, *pSock->AsTls(), addr, opts);
    resp.M_sCertStatus = cert.sCertStatus;
    if (cert.err) {
      result.err = cert.err;
      return result;
    }
  }

  if (src.hasDumpLog()) dumpLogHexDump("Transmit HTTP request " + sURLLog, textBytes(maskHttpSecrets(sRequest)));
  auto t0 = std::chrono::steady_clock::now();
  Error errWrite = pSock->Write(textBytes(sRequest)).err();
  if (src.hasTimingLog()) {
    timingLog(catV("Transmit HTTP request ", sURLLog, " took ", formatElapsed(t0), " and ",
                   errWrite ? "failed" : "succeeded"));
  }
  if (errWrite) {
    result.err = errWrite;
    return result;
  }

  t0 = std::chrono::steady_clock::now();
  HttpHeaders hdr = readHttpHeaders(pSock);
  if (src.hasTimingLog()) {
    timingLog(catV("Read HTTP response headers ", sURLLog, " took ", formatElapsed(t0), " and ",
                   hdr.err ? "failed" : "succeeded"));
  }
  if (hdr.err) {
    result.err = hdr.err;
    return result;
  }
  if (src.hasDumpLog()) {
    dumpLogHexDump("Received HTTP response headers " + sURLLog, textBytes(maskHttpSecrets(asText(hdr.abyRaw))));
  }

  t0 = std::chrono::steady_clock::now();
  Error errBody;
  std::uint8_t buf[4096];
  for (;;) {
    auto r = hdr.reader->Read(buf);
    if (!r.ok()) {
      if (!r.err().Is(platform::ErrorKind::EndOfFile)) errBody = r.err();
      break;
    }
    if (ePurpose == HttpPurpose::RevocationFetch && resp.M_abyBody.size() + *r > MAX_REVOCATION_BODY_BYTES) {
      errBody = formatError(Error(), formatV("HTTP response body from %v is larger than %v bytes", sURLLog,
                                             MAX_REVOCATION_BODY_BYTES));
      break;
    }
    resp.M_abyBody.insert(resp.M_abyBody.end(), buf, buf + *r);
  }
  if (src.hasTimingLog()) {
    timingLog(catV("Read HTTP response body ", sURLLog, " took ", formatElapsed(t0), " and ",
                   errBody ? "failed" : "succeeded"));
  }
  if (errBody) {
    result.err = errBody;
    return result;
  }
  if (src.hasDumpLog()) {
    dumpLogHexDump("Received HTTP response body " + sURLLog, textBytes(maskHttpSecrets(asText(resp.M_abyBody))));
  }
  HttpStatus st = parseHttpHeader(hdr.asLines.empty() ? std::string_view() : std::string_view(hdr.asLines.front()));
  resp.M_nCode = st.nCode;
  resp.M_sMessage = st.sMessage;
  return result;
}

}  // namespace kelvorinsql
