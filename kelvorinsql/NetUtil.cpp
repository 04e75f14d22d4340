/*
 * Opens connections to a server, directly or through an HTTP proxy tunnel and with TLS for https
 * addresses, and reads HTTP response heads from them. An address object carries both the text to
 * dial and the name used for proxy bypass and TLS; connectSocket turns it into a socket by
 * dialing, tunnelling and then handshaking, in that order and under one deadline. Header reading
 * goes through a BufferedSocket, which may already hold bytes of the body, so the reader returned
 * with the headers has to be used for whatever follows.
 */
#include "kelvorinsql/NetUtil.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <regex>

#include "kelvorinsql/Log.h"
#include "kelvorinsql/ProxySupport.h"
#include "kelvorinsql/StringUtil.h"
#include "platform/Tls.h"

namespace kelvorinsql {

using platform::Error;

namespace {

// The longest result, such as 0x002F for 47, takes six characters and the terminator, which fits
// the buffer.
std::string hex4(std::uint16_t u) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%04X", static_cast<unsigned>(u));
  return buf;
}

// Uses the steady clock, so a change of the system time can't distort the figure; fractions of a
// millisecond are dropped.
std::string elapsedSince(std::chrono::steady_clock::time_point t0) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  return std::to_string(ms.count()) + " ms";
}

std::string joinIds(const std::vector<std::uint16_t>& a) {
  std::string s = "[";
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (i > 0) s += ' ';
    s += std::to_string(a[i]);
  }
  return s + "]";
}

std::string urlText(const std::optional<platform::Url>& url) {
  if (!url) return "<nil>";
  // Rebuilt rather than shown as written, so that a password in the user information is masked.
  std::string s = url->sScheme + "://";
  if (url->bHasUser) s += url->UserInfoMasked(SECRET_MASK) + "@";
  return s + url->sHost + url->sPath;
}

}  // namespace

// ---- addresses ----

std::string socketAddress::String() const {
  // Gives scheme:name/address:port, or scheme:address:port when there is no resolved name, as for
  // a literal IP.
  std::string s = m_sScheme + ":";
  if (!m_sResolvedHostName.empty()) s += m_sResolvedHostName + "/";
  return s + m_sAddressAndPort;
}

// Prefers the name over the address, so that bypass matching, the proxy request and the TLS server
// name see the host as it was named. A literal IP has no name and yields the address, without
// brackets.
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
  // A colon inside the address means IPv6; the brackets keep its own colons apart from the one
  // before the port.
  a.m_sAddressAndPort = sAddress.find(':') != std::string_view::npos
                            ? catV("[", sAddress, "]:", uPort)
                            : catV(sAddress, ":", uPort);
  a.m_bLiteralIP = bLiteralIP;
  a.m_sOriginalHostName = sOriginalHostName;
  a.m_sResolvedHostName = sResolvedHostName;
  return a;
}

// inet_pton needs a terminated string, hence the copy, and the 16 bytes of the buffer are the size
// of an IPv6 address.
bool isLiteralIpAddress(std::string_view s) {
  std::string sz(s);
  unsigned char buf[16];
  return inet_pton(AF_INET, sz.c_str(), buf) == 1 || inet_pton(AF_INET6, sz.c_str(), buf) == 1;
}

// Does no lookup: a host name is stored as the address as well as both host names, so the text to
// dial then contains the name itself.
socketAddress parseSocketAddress(std::string_view sScheme, std::string_view sAddress,
                                 std::uint32_t uPort) {
  if (isLiteralIpAddress(sAddress)) return newSocketAddress(sScheme, sAddress, uPort, true, "", "");
  return newSocketAddress(sScheme, sAddress, uPort, false, sAddress, sAddress);
}

socketAddress makeDatabaseSocketAddress(const ConParams& params, std::string_view sHostName,
                                        std::string_view sAddress, std::uint32_t uPort) {
  // The port alone decides the scheme, and with it whether connectSocket adds TLS. Equal host name
  // and address mean that the host was given as a literal IP, so no names are recorded.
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
  // Logs the leave line from its destructor, which covers all the return paths below. It holds
  // references, so src has to be declared before it.
  struct Leave {
    const DetachedErrorSource& src;
    const socketAddress& addr;
    std::uint32_t n;
    ~Leave() {
      if (src.hasTraceLog()) traceLog(formatV("< leave connectSocket addrDest=%v nTimeoutMs=%v", addr, n));
    }
  } leave{src, addrDest, nTimeoutMs};

  std::string sDestHost = addrDest.getHostString();
  // The bracketed form serves bypass matching and the proxy request. The TLS server name is
  // fetched again further down because it must not carry brackets.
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
  // A proxy is chosen by the destination's scheme, http or https. An address with the scheme
  // "socket" goes direct even when proxies are configured and the host is not bypassed.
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
      // pEnd is set just when there is text to parse, so the next line has to test for an empty
      // port before reading through it. "8080" gives 8080; "80x" leaves uPort at 0.
      if (!sPort.empty()) ul = std::strtoul(sPort.c_str(), &pEnd, 10);
      if (!sPort.empty() && *pEnd == '\0' && ul <= 0xFFFFFFFFul) uPort = static_cast<std::uint32_t>(ul);
      addrConnect = parseSocketAddress("socket", (*pProxy)->Hostname(), uPort);
    }
  }
  std::string sCredentials;
  // Credentials count only as a pair: with either the user or the password empty, the tunnel is
  // requested with an empty credentials string.
  if (bTunnel && !sUser.empty() && !sPassword.empty()) sCredentials = sUser + ":" + sPassword;
  if (src.hasDebugLog()) {
    std::string sMasked = sCredentials.empty() ? "" : catV(sUser, ":", SECRET_MASK);
    debugLog(formatV("connectSocket: addrConnect=%v bConnectMethod=%v sCredentials=%v", addrConnect,
                     bTunnel, sMasked));
  }

  ConnectedSocket result;
  // Set before dialing, so the proxy is also reported when the attempt fails.
  if (bTunnel) result.sProxyUsed = addrConnect.m_sAddressAndPort;
  std::string sTitle = bTunnel ? formatV("proxy %v to %v", addrConnect, addrDest)
                               : formatV("direct to %v", addrConnect);

  // One time limit for the whole attempt: the TCP connect, the proxy exchange and the handshake.
  auto t0 = std::chrono::steady_clock::now();
  auto r = platform::DialTcp(addrConnect.m_sAddressAndPort, nTimeoutMs, ctxConnect);
  if (src.hasTimingLog()) {
    timingLog(catV("Socket connect ", sTitle, " with timeout ", nTimeoutMs, " ms took ",
                   elapsedSince(t0), " and ", r.ok() ? "succeeded" : "failed"));
  }
  if (!r.ok()) {
    result.err = r.err();
    return result;
  }
  std::unique_ptr<platform::TcpConn> pTcp = std::move(r.value());
  // The deadline counts from before the dial: with a timeout of 10000 ms and a dial that took 3000
  // ms, 7000 ms remain for the proxy exchange and the handshake. A timeout of 0 sets no deadline
  // here.
  if (nTimeoutMs != 0) pTcp->SetDeadline(t0 + std::chrono::milliseconds(nTimeoutMs));
  // The socket now points at the caller's context. Both success paths clear the pointer again,
  // since the socket may outlive that context.
  pTcp->SetContext(&ctxConnect);

  if (bTunnel) {
    // Runs on the plain TCP connection before any TLS, so that the later handshake is made with
    // the destination through the tunnel.
    Error err = openProxyTunnel(src, *pTcp, addrConnect.m_sAddressAndPort, sDestHost, addrDest.m_uPort,
                                sCredentials);
    if (err) {
      pTcp->Close();
      result.err = err;
      return result;
    }
  }

  // Tests the destination, not addrConnect, which for a tunnel is the proxy's address and has the
  // scheme "socket".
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
                     tls.sServerName, joinIds(tls.auCipherSuites), TLSVersionName(tls.uMinVersion),
                     joinIds(tls.auGroups)));
  }
  // Ownership of the TCP connection moves into the call, so pTcp must not be used from here on;
  // the context is cleared through pTls instead.
  auto rTls = platform::TlsClient(std::move(pTcp), tls);
  if (!rTls.ok()) {
    if (src.hasDebugLog()) debugLog(formatV("connectSocket: TLS handshake failed: %v", rTls.err()));
    result.err = rTls.err();
    return result;
  }
  std::unique_ptr<platform::TlsConn> pTls = std::move(rTls.value());
  pTls->Tcp().SetContext(nullptr);
  // The connect deadline would otherwise stay in force and make later reads and writes fail.
  pTls->SetDeadline(platform::NoDeadline);
  result.sock = std::move(pTls);
  return result;
}

// Repeats Read until the span is full, for example 4 and then 6 bytes for a span of 10. An error
// ends the loop early and is returned with the count read so far; an empty span returns 0 without
// touching the socket.
platform::Result<std::size_t> socketRead(platform::Socket& sock, std::span<std::uint8_t> aby) {
  std::size_t nTotal = 0;
  while (nTotal < aby.size()) {
    auto r = sock.Read(aby.subspan(nTotal));
    if (!r.ok()) return {nTotal, r.err()};
    nTotal += *r;
  }
  return nTotal;
}

// A null socket and one without TLS both report "plain" with no cipher. A suite without a known
// name is shown by its hex code.
std::pair<std::string, std::string> getTLSProtocol(const platform::Socket* pSocket) {
  const platform::TlsConn* pTls = pSocket ? pSocket->AsTls() : nullptr;
  if (pTls == nullptr) return {"plain", ""};
  std::string sCipher = pTls->CipherSuiteName();
  if (sCipher.empty()) sCipher = hex4(pTls->CipherSuite());
  return {TLSVersionName(pTls->Version()), sCipher};
}

// "none" means that there is no address, while an empty result means that the text could not be
// split into host and port.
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

// The unread bytes are those from m_nStart up to m_nEnd. Read and ReadLine call this once that
// range is empty, so the reset to 0 makes the whole buffer available to the next read.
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
  // Hands out what is buffered without waiting for more: with 30 bytes left, a request for 100
  // returns 30. Callers that need an exact count have to loop, as socketRead does.
  std::size_t n = std::min(aby.size(), m_nEnd - m_nStart);
  std::memcpy(aby.data(), m_aby.data() + m_nStart, n);
  m_nStart += n;
  return n;
}

// Returns the line with its newline. If the socket fails first, the error is returned and the
// partial line, already taken out of the buffer, is lost.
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
    // No newline yet: the buffered part moves to sLine and the buffer is emptied, which lets a
    // line be longer than the buffer.
    sLine.append(reinterpret_cast<const char*>(pBegin), m_nEnd - m_nStart);
    m_nStart = m_nEnd;
    if (Error err = fill()) return err;
  }
}

namespace {

// Collects lines up to one that is exactly CR LF. abyRaw keeps the bytes as received, including
// that last line, while asLines holds the text without line ends and leaves the blank line out. On
// an error, the lines read before it stay in the result beside err.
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
  // Reuses a reader that is already buffered with at least 4096 bytes. Otherwise a new one is
  // wrapped around the socket and shares its ownership, which keeps the inner reference valid.
  auto pReader = std::dynamic_pointer_cast<BufferedSocket>(pSocket);
  if (!pReader || pReader->Size() < 4096) {
    pReader = std::make_shared<BufferedSocket>(*pSocket, pSocket);
  }
  return readHeadersFrom(std::move(pReader));
}

HttpHeaders readHttpHeaders(platform::Socket& sock) {
  // No owner is passed, so the caller has to keep sock alive for as long as the returned reader is
  // in use.
  return readHeadersFrom(std::make_shared<BufferedSocket>(sock, nullptr));
}

// Splits a status line: "HTTP/1.1 200 OK" gives code 200 and message "OK". The blank after the
// code is required even when the message is empty. Line ends have to be stripped first, as in
// asLines, because the dot does not match CR or LF.
HttpStatus parseHttpHeader(std::string_view sLine) {
  static const std::regex re("^HTTP/[0-9.]+ ([0-9]+) (.*)$");
  std::match_results<std::string_view::const_iterator> m;
  HttpStatus st;
  if (!std::regex_match(sLine.begin(), sLine.end(), m, re)) return st;
  st.bMatched = true;
  std::string sCode = m[1].str();
  std::int64_t n = 0;
  auto res = std::from_chars(sCode.data(), sCode.data() + sCode.size(), n);
  // A run of digits too long for 64 bits gives code 0 while bMatched stays true.
  st.nCode = (res.ec == std::errc() && res.ptr == sCode.data() + sCode.size()) ? n : 0;
  st.sMessage = std::string(trimSpace(m[2].str()));
  return st;
}

}  // namespace kelvorinsql
