#include "transport/NetUtil.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <cctype>
#include <mutex>
#include <tuple>

#include <re2/re2.h>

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

// A cipher suite the parameters accept but the TLS library cannot offer (RC4 and 3DES suites
// under OpenSSL 3 at its default security level) fails the connect before anything is sent,
// with the reason, instead of as an obscure handshake failure.
Error unusableTLSSettings(const ConParams& params) {
  for (std::uint16_t uId : params.m_auTLSCiphers) {
    if (platform::TlsCipherSuiteUsable(uId)) continue;
    std::string sName = hex4(uId);
    for (const TlsCipherSuite& suite : g_aCiphers) {
      if (suite.uID == uId) sName = catV(suite.sName, " (", hex4(uId), ")");
    }
    bool bLegacy = sName.find("_RC4_") != std::string::npos || sName.find("_3DES_") != std::string::npos;
    return Error::New(formatV("tls: cipher suite %v cannot be negotiated: %v not offered by %v at "
                              "its default security level %v",
                              sName, bLegacy ? "RC4 and 3DES suites are" : "it is",
                              platform::TlsLibraryVersion(), platform::TlsDefaultSecurityLevel()));
  }
  return Error();
}

// TLS 1.0 and 1.1 are accepted as the lowest version, but the library offers them only at
// security level 0: a handshake that fails while they were allowed says why it could not fall
// back to them.
Error explainOldVersions(const ConParams& params, const Error& errHandshake) {
  if (params.m_uTLSVersion == 0 || params.m_uTLSVersion >= 0x0303) return errHandshake;
  int nLevel = platform::TlsDefaultSecurityLevel();
  if (nLevel < 1) return errHandshake;
  return Error::Wrap(formatV("%v; %v was asked for, but TLSv1.0 and TLSv1.1 cannot be negotiated "
                             "with %v at its default security level %v: the server must accept "
                             "TLSv1.2 or later",
                             errHandshake.Text(), TLSVersionName(params.m_uTLSVersion),
                             platform::TlsLibraryVersion(), nLevel),
                     errHandshake);
}

// TCP keep-alive, so that a peer that vanished without a word (a host that went down, a
// connection a middlebox dropped) is noticed: probes after KEEPALIVE_IDLE of quiet, every
// KEEPALIVE_INTERVAL, and the connection ends after KEEPALIVE_PROBES unanswered ones. A socket
// that refuses the options keeps working without them.
constexpr int KEEPALIVE_IDLE_SECONDS = 60;
constexpr int KEEPALIVE_INTERVAL_SECONDS = 10;
constexpr int KEEPALIVE_PROBES = 6;

void enableKeepAlive(const ErrorSource& src, platform::TcpConn& tcp) {
  const int fd = tcp.Fd();
  const int one = 1;
  bool bOk = ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) == 0;
  bOk = bOk && ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &KEEPALIVE_IDLE_SECONDS, sizeof(int)) == 0;
  bOk = bOk && ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &KEEPALIVE_INTERVAL_SECONDS, sizeof(int)) == 0;
  bOk = bOk && ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &KEEPALIVE_PROBES, sizeof(int)) == 0;
  if (!bOk && src.hasDebugLog()) debugLog(formatV("connectSocket: TCP keep-alive not set: %v", std::strerror(errno)));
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

  if (addrDest.m_bUseHTTPS) {
    if (Error err = unusableTLSSettings(params)) {
      if (src.hasDebugLog()) debugLog(formatV("connectSocket: %v", err));
      result.err = err;
      return result;
    }
  }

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
  enableKeepAlive(src, *pTcp);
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
    result.err = explainOldVersions(params, rTls.err());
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

platform::Result<std::string> BufferedSocket::ReadLine(std::size_t nMaxBytes) {
  std::string sLine;
  for (;;) {
    const std::uint8_t* pBegin = m_aby.data() + m_nStart;
    std::size_t nAvail = m_nEnd - m_nStart;
    const void* pNl = std::memchr(pBegin, '\n', nAvail);
    std::size_t nTake = pNl != nullptr
                            ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(pNl) - pBegin) + 1
                            : nAvail;
    if (nTake > nMaxBytes - sLine.size()) {
      return Error::New(catV("HTTP header line longer than ", nMaxBytes, " bytes"));
    }
    sLine.append(reinterpret_cast<const char*>(pBegin), nTake);
    m_nStart += nTake;
    if (pNl != nullptr) return sLine;
    if (Error err = fill()) return err;
  }
}

namespace {

HttpHeaders readHeadersFrom(std::shared_ptr<BufferedSocket> pReader) {
  HttpHeaders hdr;
  hdr.reader = std::move(pReader);
  for (;;) {
    auto r = hdr.reader->ReadLine(MAX_HTTP_HEADER_LINE);
    if (!r.ok()) {
      hdr.err = r.err();
      return hdr;
    }
    const std::string& sLine = *r;
    if (hdr.abyRaw.size() + sLine.size() > MAX_HTTP_HEADER_BLOCK) {
      hdr.err = Error::New(catV("HTTP headers longer than ", MAX_HTTP_HEADER_BLOCK, " bytes"));
      return hdr;
    }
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

namespace {

// Header text is bytes, not UTF-8: every pattern here matches byte by byte.
RE2::Options byteOptions(bool bIgnoreCase = false) {
  RE2::Options opt;
  opt.set_encoding(RE2::Options::EncodingLatin1);
  opt.set_case_sensitive(!bIgnoreCase);
  opt.set_log_errors(false);
  return opt;
}

}  // namespace

HttpStatus parseHttpHeader(std::string_view sLine) {
  static const RE2 re("HTTP/[0-9.]+ ([0-9]+) ([^\\r\\n]*)", byteOptions());
  HttpStatus st;
  re2::StringPiece sCode, sReason;
  if (!RE2::FullMatch(re2::StringPiece(sLine.data(), sLine.size()), re, &sCode, &sReason)) return st;
  st.bMatched = true;
  std::int64_t n = 0;
  auto res = std::from_chars(sCode.data(), sCode.data() + sCode.size(), n);
  st.nCode = (res.ec == std::errc() && res.ptr == sCode.data() + sCode.size()) ? n : 0;
  st.sMessage = std::string(trimSpace(std::string_view(sReason.data(), sReason.size())));
  return st;
}

}  // namespace kelvorinsql

// ---- HTTP client ----

namespace kelvorinsql {

namespace {

// The JSON member names whose string values are secrets.
constexpr std::string_view SECRET_JSON_MEMBERS[] = {"access_token", "id_token", "refresh_token",
                                                    "client_secret", "password", "device_code",
                                                    "assertion", "client_assertion"};

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at s[i..i+4) as a number, or -1.
long hex4(std::string_view s, std::size_t i) {
  if (i + 4 > s.size()) return -1;
  long n = 0;
  for (std::size_t k = i; k < i + 4; ++k) {
    int d = hexDigitValue(s[k]);
    if (d < 0) return -1;
    n = n * 16 + d;
  }
  return n;
}

void appendUTF8(std::string& sOut, unsigned long u) {
  if (u < 0x80) {
    sOut += static_cast<char>(u);
  } else if (u < 0x800) {
    sOut += static_cast<char>(0xC0 | (u >> 6));
    sOut += static_cast<char>(0x80 | (u & 0x3F));
  } else if (u < 0x10000) {
    sOut += static_cast<char>(0xE0 | (u >> 12));
    sOut += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    sOut += static_cast<char>(0x80 | (u & 0x3F));
  } else {
    sOut += static_cast<char>(0xF0 | (u >> 18));
    sOut += static_cast<char>(0x80 | ((u >> 12) & 0x3F));
    sOut += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    sOut += static_cast<char>(0x80 | (u & 0x3F));
  }
}

// The inside of a JSON string with its escapes undone, as a JSON reader sees the member name: a
// provider may write "access_token" as "acc\u0065ss_token". A malformed escape stays as written.
std::string decodeJSONStringText(std::string_view s) {
  std::string sOut;
  sOut.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      sOut += s[i];
      continue;
    }
    char c = s[++i];
    switch (c) {
      case 'b': sOut += '\b'; break;
      case 'f': sOut += '\f'; break;
      case 'n': sOut += '\n'; break;
      case 'r': sOut += '\r'; break;
      case 't': sOut += '\t'; break;
      case 'u': {
        long u = hex4(s, i + 1);
        if (u < 0) {
          sOut += "\\u";
          break;
        }
        i += 4;
        if (u >= 0xD800 && u < 0xDC00 && i + 2 < s.size() && s[i + 1] == '\\' && s[i + 2] == 'u') {
          long uLow = hex4(s, i + 3);
          if (uLow >= 0xDC00 && uLow < 0xE000) {
            u = 0x10000 + ((u - 0xD800) << 10) + (uLow - 0xDC00);
            i += 6;
          }
        }
        appendUTF8(sOut, static_cast<unsigned long>(u));
        break;
      }
      default: sOut += c; break;  // '"', '\\', '/' and anything malformed
    }
  }
  return sOut;
}

// JSON white space: what may stand between a member's name, its colon and its value.
bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// From an opening quote at s[i]: the index just past the string literal's closing quote, or, when
// it has none, the index of the raw line break (or the end) where it stops. *pbClosed tells which.
// A JSON string holds no raw line break: where one stands inside a literal the text is no JSON,
// and readers part ways on where its strings end (one ends the literal there, another reads on to
// the next quote), so whoever meets one cannot tell what follows.
std::size_t stringLiteralEnd(std::string_view s, std::size_t i, bool* pbClosed) {
  for (++i; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') {
      *pbClosed = true;
      return i + 1;
    }
    if (c == '\r' || c == '\n') break;
    if (c == '\\' && i + 1 < s.size() && s[i + 1] != '\r' && s[i + 1] != '\n') ++i;
  }
  *pbClosed = false;
  return std::min(i, s.size());
}

// From the first byte of a value that is no string: the index just past it. An object or array
// runs to its matching bracket (counted without recursion, string literals stepped over whole),
// or to the end of a cut text or of a text where one of its strings meets a raw line break; any
// other value to the next delimiter.
std::size_t nonStringValueEnd(std::string_view s, std::size_t i) {
  if (s[i] != '{' && s[i] != '[') {
    while (i < s.size() && !isJSONSpace(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
    return i;
  }
  std::size_t nDepth = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '"') {
      bool bClosed = false;
      i = stringLiteralEnd(s, i, &bClosed);
      if (!bClosed) return s.size();
      continue;
    }
    ++i;
    if (c == '{' || c == '[') {
      ++nDepth;
    } else if ((c == '}' || c == ']') && --nDepth == 0) {
      break;
    }
  }
  return i;
}

// The text with the value of every JSON member whose name, read as a JSON reader reads it
// (escapes undone), is a secret replaced by the mask: a string's contents, any other value
// ("password": ["..."]) whole, as a masked string. One pass from the first byte steps over every
// string literal whole, so a member is found only where a reader finds one: a colon inside a
// string (["a:", "x"], {":": 1}) never starts a name. On a text that parses, the strings and
// members found are exactly the parser's. A dump holds headers before its body and may be cut:
// an unclosed secret string, object or array is masked to the end. Where a string meets a raw
// line break the text is no JSON and where its members lie cannot be told, so everything from
// the line break on is masked (from the value's start when it is a secret's); a JSON text holds no
// such string, and nor do the usual headers and forms. Each byte is looked at a bounded number of
// times, without recursion, however long or deep the text.
template <class IsSecret>
std::string maskJSONMembersWhere(std::string_view sText, const IsSecret& isSecret) {
  std::string sOut;
  sOut.reserve(sText.size());
  std::size_t nCopied = 0;  // sText[0, nCopied) is in sOut
  std::size_t i = 0;
  while (i < sText.size()) {
    if (sText[i] != '"') {
      ++i;
      continue;
    }
    const std::size_t nName = i;
    bool bClosed = false;
    i = stringLiteralEnd(sText, i, &bClosed);
    if (!bClosed) {
      if (i < sText.size()) {  // at a raw line break
        sOut.append(sText.substr(nCopied, i - nCopied)).append(SECRET_MASK);
        nCopied = sText.size();
      }
      break;
    }
    std::size_t j = i;
    while (j < sText.size() && isJSONSpace(sText[j])) ++j;
    if (j >= sText.size() || sText[j] != ':') continue;  // a string, not a member's name
    if (!isSecret(decodeJSONStringText(sText.substr(nName + 1, i - nName - 2)))) {
      i = j + 1;
      continue;
    }
    ++j;
    while (j < sText.size() && isJSONSpace(sText[j])) ++j;
    if (j >= sText.size()) break;
    std::size_t nValue, nValueEnd;
    if (sText[j] == '"') {
      nValue = j + 1;
      i = stringLiteralEnd(sText, j, &bClosed);
      if (!bClosed) i = sText.size();
      nValueEnd = bClosed ? i - 1 : i;
      sOut.append(sText.substr(nCopied, nValue - nCopied)).append(SECRET_MASK);
    } else {
      nValue = j;
      i = nValueEnd = nonStringValueEnd(sText, j);
      if (nValueEnd == nValue) continue;  // no value ({"password":})
      sOut.append(sText.substr(nCopied, nValue - nCopied)).append("\"").append(SECRET_MASK).append("\"");
    }
    nCopied = nValueEnd;
  }
  sOut.append(sText.substr(nCopied));
  return sOut;
}

bool isSecretMemberName(std::string_view sName) {
  return std::find(std::begin(SECRET_JSON_MEMBERS), std::end(SECRET_JSON_MEMBERS), sName) !=
         std::end(SECRET_JSON_MEMBERS);
}

// Credential header lines and secret form fields masked; JSON members are left to the caller.
std::string maskHttpHeadersAndForms(std::string_view sText) {
  static const RE2 reHeader("(authorization|proxy-authorization|cookie|set-cookie)[ \\t]*:[^\\r\\n]*",
                            byteOptions(true));
  static const RE2 reForm(
      "(^|[&?\\n])(client_secret|password|assertion|client_assertion|refresh_token|code|code_verifier|"
      "device_code|access_token|id_token|subject_token)=[^&\\r\\n]*",
      byteOptions());
  std::string sOut;
  sOut.reserve(sText.size());
  // Header lines one at a time, so that only a line's own start counts.
  std::size_t iStart = 0;
  while (iStart < sText.size()) {
    std::size_t iNl = sText.find('\n', iStart);
    std::size_t iEnd = iNl == std::string_view::npos ? sText.size() : iNl + 1;
    std::string_view sLine = sText.substr(iStart, iEnd - iStart);
    re2::StringPiece sRest(sLine.data(), sLine.size());
    re2::StringPiece sName;
    if (RE2::Consume(&sRest, reHeader, &sName)) {
      sOut.append(sName.data(), sName.size());
      sOut.append(": ");
      sOut.append(SECRET_MASK);
      sOut.append(sRest.data(), sRest.size());
    } else {
      sOut.append(sLine);
    }
    iStart = iEnd;
  }
  RE2::GlobalReplace(&sOut, reForm, "\\1\\2=" + std::string(SECRET_MASK));
  return sOut;
}

}  // namespace

std::string maskHttpSecrets(std::string_view sText) {
  return maskJSONMembersWhere(maskHttpHeadersAndForms(sText), isSecretMemberName);
}

std::string maskJSONMember(std::string_view sText, std::string_view sName) {
  if (sName.empty()) return std::string(sText);
  return maskJSONMembersWhere(sText, [sName](std::string_view s) { return s == sName; });
}

bool isSecretJSONMember(std::string_view sName, std::string_view sTokenMember) {
  return isSecretMemberName(sName) || (!sTokenMember.empty() && sName == sTokenMember);
}

std::string maskHttpSecrets(std::string_view sText, std::string_view sTokenMember) {
  return maskJSONMembersWhere(maskHttpHeadersAndForms(sText), [sTokenMember](std::string_view s) {
    return isSecretJSONMember(s, sTokenMember);
  });
}

std::string maskFormValues(std::string_view sForm) {
  static constexpr std::string_view SHOWN[] = {"grant_type", "client_id", "scope"};
  std::string sOut;
  sOut.reserve(sForm.size());
  std::size_t iStart = 0;
  for (;;) {
    std::size_t iAmp = sForm.find('&', iStart);
    std::string_view sPiece =
        sForm.substr(iStart, iAmp == std::string_view::npos ? std::string_view::npos : iAmp - iStart);
    std::size_t iEq = sPiece.find('=');
    if (iEq == std::string_view::npos ||
        std::find(std::begin(SHOWN), std::end(SHOWN), decodeURLParameter(sPiece.substr(0, iEq))) != std::end(SHOWN)) {
      sOut.append(sPiece);
    } else {
      sOut.append(sPiece.substr(0, iEq + 1));
      sOut.append(SECRET_MASK);
    }
    if (iAmp == std::string_view::npos) break;
    sOut += '&';
    iStart = iAmp + 1;
  }
  return sOut;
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

std::size_t maxHttpBodyBytes(HttpPurpose ePurpose) {
  switch (ePurpose) {
    case HttpPurpose::RevocationFetch:
      return MAX_REVOCATION_BODY_BYTES;
    case HttpPurpose::WebService:
      return MAX_WEB_SERVICE_RESPONSE_BYTES;
    case HttpPurpose::General:
      break;
  }
  return MAX_GENERAL_BODY_BYTES;
}

Error httpBodyTooLarge(std::string_view sURL, std::size_t nMaxBytes) {
  return formatError(Error(), formatV("HTTP response body from %v is larger than %v bytes", maskURLPassword(sURL),
                                      nMaxBytes));
}

HttpResult DoHttpRequest(const ConParams& params, std::string_view sMethod, std::string_view sURL,
                         const std::vector<std::pair<std::string, std::string>>& aasHeaders,
                         const std::optional<std::vector<std::uint8_t>>& abyRequestBody,
                         HttpPurpose ePurpose, const platform::Context& ctxCaller,
                         std::uint32_t nTimeoutMs) {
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
  bool bForm = false;
  for (const auto& [sName, sValue] : aasHeaders) {
    sRequest += formatV("%v: %v\r\n", sName, sValue);
    bAccept = bAccept || equalsIgnoreCase(sName, "Accept");
    bForm = bForm || (equalsIgnoreCase(sName, "Content-Type") &&
                      equalsIgnoreCase(trimSpace(std::string_view(sValue).substr(0, sValue.find(';'))),
                                       "application/x-www-form-urlencoded"));
  }
  if (!bAccept) sRequest += "Accept: */*\r\n";
  if (abyRequestBody) sRequest += formatV("Content-Length: %v\r\n", abyRequestBody->size());
  sRequest += "\r\n";
  const std::size_t nRequestHead = sRequest.size();
  if (abyRequestBody) sRequest += asText(*abyRequestBody);

  socketAddress addr = parseSocketAddress(sScheme, sHost, uPort);
  // One deadline bounds the whole exchange; the caller's context can end it earlier.
  auto [ctx, cancelCtx] = platform::WithTimeout(ctxCaller, std::chrono::milliseconds(nTimeoutMs));
  struct CancelAtEnd {
    platform::CancelFunc& f;
    ~CancelAtEnd() { f(); }
  } cancelAtEnd{cancelCtx};
  ConnectedSocket cs = connectSocket(params, addr, 15000, ctx);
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
  // The socket's own deadlines end a silent peer; a context that ends early moves the read
  // deadline to now. The callback touches the socket only while this exchange watches it.
  if (auto deadline = ctx.Deadline()) pSock->SetDeadline(*deadline);
  struct Watch {
    std::mutex mtx;
    platform::Socket* pSocket = nullptr;
  };
  auto pWatch = std::make_shared<Watch>();
  pWatch->pSocket = pSock.get();
  std::uint64_t uOnDone = ctx.OnDone([pWatch] {
    std::lock_guard lock(pWatch->mtx);
    if (pWatch->pSocket != nullptr) {
      pWatch->pSocket->SetReadDeadline(platform::SocketClock::now());
      pWatch->pSocket->SetWriteDeadline(platform::SocketClock::now());
    }
  });
  struct Unwatch {
    const platform::Context& ctx;
    std::shared_ptr<Watch>& p;
    std::uint64_t uId;
    ~Unwatch() {
      {
        std::lock_guard lock(p->mtx);
        p->pSocket = nullptr;
      }
      if (uId != 0) ctx.RemoveOnDone(uId);
    }
  } unwatch{ctx, pWatch, uOnDone};
  // An ended context names itself rather than the socket's time-out.
  auto ctxError = [&ctx](const Error& err) { return ctx.IsDone() ? concatErrors(ctx.Err(), CAUSED_BY, err) : err; };

  std::tie(resp.M_sProtocol, resp.M_sCipher) = getTLSProtocol(pSock.get());
  if (addr.m_bUseHTTPS && pSock->AsTls() != nullptr) {
    CertCheckOptions opts;
    opts.bRevocationFetch = ePurpose == HttpPurpose::RevocationFetch;
    CertCheckResult cert = checkCert(params, params.m_nOIDCSSLModeLevel, *pSock->AsTls(), addr, ctx, opts);
    resp.M_sCertStatus = cert.sCertStatus;
    if (cert.err) {
      result.err = cert.err;
      return result;
    }
  }

  if (src.hasDumpLog()) {
    // A form may carry a secret under any name: only its harmless values are shown.
    std::string sShown = sRequest.substr(0, nRequestHead);
    const std::string_view sBody = std::string_view(sRequest).substr(nRequestHead);
    sShown += bForm ? maskFormValues(sBody) : std::string(sBody);
    dumpLogHexDump("Transmit HTTP request " + sURLLog, textBytes(maskHttpSecrets(sShown, params.M_sOIDCToken)));
  }
  auto t0 = std::chrono::steady_clock::now();
  Error errWrite = pSock->Write(textBytes(sRequest)).err();
  if (src.hasTimingLog()) {
    timingLog(catV("Transmit HTTP request ", sURLLog, " took ", formatElapsed(t0), " and ",
                   errWrite ? "failed" : "succeeded"));
  }
  if (errWrite) {
    result.err = ctxError(errWrite);
    return result;
  }

  t0 = std::chrono::steady_clock::now();
  HttpHeaders hdr = readHttpHeaders(pSock);
  if (src.hasTimingLog()) {
    timingLog(catV("Read HTTP response headers ", sURLLog, " took ", formatElapsed(t0), " and ",
                   hdr.err ? "failed" : "succeeded"));
  }
  if (hdr.err) {
    result.err = ctxError(hdr.err);
    return result;
  }
  if (src.hasDumpLog()) {
    dumpLogHexDump("Received HTTP response headers " + sURLLog,
                   textBytes(maskHttpSecrets(asText(hdr.abyRaw), params.M_sOIDCToken)));
  }

  t0 = std::chrono::steady_clock::now();
  Error errBody;
  const std::size_t nMaxBody = maxHttpBodyBytes(ePurpose);
  std::uint8_t buf[4096];
  for (;;) {
    auto r = hdr.reader->Read(buf);
    if (!r.ok()) {
      if (!r.err().Is(platform::ErrorKind::EndOfFile)) errBody = ctxError(r.err());
      break;
    }
    if (resp.M_abyBody.size() + *r > nMaxBody) {
      errBody = httpBodyTooLarge(sURLLog, nMaxBody);
      resp.M_abyBody.clear();
      resp.M_abyBody.shrink_to_fit();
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
    dumpLogHexDump("Received HTTP response body " + sURLLog,
                   textBytes(maskHttpSecrets(asText(resp.M_abyBody), params.M_sOIDCToken)));
  }
  HttpStatus st = parseHttpHeader(hdr.asLines.empty() ? std::string_view() : std::string_view(hdr.asLines.front()));
  resp.M_nCode = st.nCode;
  resp.M_sMessage = st.sMessage;
  return result;
}

}  // namespace kelvorinsql

namespace kelvorinsql {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string decodeURLParameter(std::string_view s) {
  std::string sOut;
  sOut.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      sOut += ' ';
    } else if (c == '%') {
      if (i + 2 >= s.size()) return std::string(s);
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::string(s);
      sOut += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      sOut += c;
    }
  }
  return sOut;
}

std::map<std::string, std::string> parseFormData(std::string_view s) {
  std::map<std::string, std::string> map;
  if (s.empty()) return map;
  std::size_t iStart = 0;
  for (;;) {
    std::size_t iAmp = s.find('&', iStart);
    std::string_view sPiece = s.substr(iStart, iAmp == std::string_view::npos ? std::string_view::npos : iAmp - iStart);
    if (std::size_t iEq = sPiece.find('='); iEq != std::string_view::npos) {
      map[decodeURLParameter(sPiece.substr(0, iEq))] = decodeURLParameter(sPiece.substr(iEq + 1));
    }
    if (iAmp == std::string_view::npos) break;
    iStart = iAmp + 1;
  }
  return map;
}

std::string formEncode(std::string_view s) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string sOut;
  sOut.reserve(s.size());
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_' || c == '.' || c == '~') {
      sOut += c;
    } else if (c == ' ') {
      sOut += '+';
    } else {
      sOut += '%';
      sOut += HEX[u >> 4];
      sOut += HEX[u & 15];
    }
  }
  return sOut;
}

}  // namespace kelvorinsql
