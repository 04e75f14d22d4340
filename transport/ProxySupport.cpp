/*
 * Decides whether a destination host skips the HTTP proxy, and otherwise opens a CONNECT tunnel on
 * a socket already connected to the proxy. The bypass list is rewritten as a regular expression
 * and matched against the host. For the tunnel, one request text is built, logged in masked form,
 * sent as it is, and answered by a header block whose status line decides the outcome.
 */
#include "transport/ProxySupport.h"

#include <openssl/evp.h>
#include <re2/re2.h>

#include <chrono>

#include "base/Log.h"
#include "transport/NetUtil.h"
#include "base/StringUtil.h"
#include "base/TimeUtil.h"

namespace kelvorinsql {

namespace {

// Shared by the code that writes the line and the code that masks it; if the two used different
// text, the credentials would show in dumps.
constexpr std::string_view AUTH_PREFIX = "Proxy-Authorization: Basic ";

std::string base64(std::string_view s) {
  // Base64 turns each started group of 3 bytes into 4 characters: 5 bytes give 4 * ((5 + 2) / 3) =
  // 8. EVP_EncodeBlock also writes a terminating zero, which falls on the string's own terminator.
  std::string sOut(4 * ((s.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(sOut.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  sOut.resize(static_cast<std::size_t>(n));
  return sOut;
}


// A view without a copy: the text must outlive its use, which a temporary does until the end of
// the full expression.
std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::string convertProxyBypassHostsToRegex(std::string_view s) {
  std::string sOut;
  // A character grows to two at most, so this reservation is enough for the whole result.
  sOut.reserve(s.size() * 2);
  for (char c : s) {
    switch (c) {
      case '.': sOut += "\\."; break;
      case '[': sOut += "\\["; break;
      case ']': sOut += "\\]"; break;
      case '*': sOut += ".+"; break;
      default: sOut += c;
    }
  }
  return sOut;
}

bool isProxyBypassed(std::string_view sProxyBypassHosts, std::string_view sDestHostWithBrackets) {
  std::string_view sList = sProxyBypassHosts.empty() ? DEFAULT_PROXY_BYPASS_HOSTS : sProxyBypassHosts;
  // The default list becomes "(?:localhost|127\..+|\[::1\])". The group keeps "|" inside, so that
  // whatever surrounds the pattern applies to all alternatives and not just the outer ones.
  return matchesPatternIgnoreCase(sDestHostWithBrackets,
                                  "(?:" + convertProxyBypassHostsToRegex(sList) + ")");
}

std::string makeProxyConnectRequest(std::string_view sDestHostWithBrackets, std::uint32_t uPort,
                                    std::string_view sCredentials) {
  std::string s = catV("CONNECT ", sDestHostWithBrackets, ":", uPort, " HTTP/1.0\r\n");
  if (!sCredentials.empty()) {
    s += AUTH_PREFIX;
    s += base64(sCredentials);
    s += "\r\n";
  }
  // The empty line ends the request headers; without it the proxy would go on waiting for more.
  s += "\r\n";
  return s;
}

std::string maskProxyConnectRequest(std::string_view sRequest) {
  std::string s(sRequest);
  std::size_t i = s.find(AUTH_PREFIX);
  if (i != std::string::npos) {
    std::size_t iValue = i + AUTH_PREFIX.size();
    std::size_t iEnd = s.find("\r\n", iValue);
    // If no line end follows, iEnd is npos and replace limits the count to the rest of the text,
    // so everything after the prefix is masked.
    s.replace(iValue, iEnd - iValue, SECRET_MASK);
  }
  return s;
}

bool isProxyTunnelEstablished(std::string_view sStatusLine) {
  // RFC 9110: any 2xx answer to CONNECT switches to tunnel mode, and the reason is optional.
  // Byte-wise and linear in the line, whatever its length.
  static const RE2 re("HTTP/[0-9.]+ 2[0-9][0-9](?: [^\\r\\n]*)?", [] {
    // Latin-1 makes each byte one character. In RE2's default UTF-8 mode a reason containing an
    // invalid sequence would not match, and a good tunnel would be refused.
    RE2::Options opt;
    opt.set_encoding(RE2::Options::EncodingLatin1);
    return opt;
  }());
  return RE2::FullMatch(re2::StringPiece(sStatusLine.data(), sStatusLine.size()), re);
}

platform::Error openProxyTunnel(const ErrorSource& src, platform::Socket& sock, std::string_view sProxy,
                                std::string_view sDestHostWithBrackets, std::uint32_t uPort,
                                std::string_view sCredentials) {
  std::string sRequest = makeProxyConnectRequest(sDestHostWithBrackets, uPort, sCredentials);
  if (src.hasDumpLog()) {
    dumpLogHexDump(formatV("Transmit HTTP request to proxy %v", sProxy),
                   bytesOf(maskProxyConnectRequest(sRequest)));
  }
  auto t0 = std::chrono::steady_clock::now();
  platform::Error errWrite = sock.Write(bytesOf(sRequest)).err();
  if (src.hasTimingLog()) {
    timingLog(catV("HTTPS CONNECT send took ", formatElapsed(t0), " and ",
                   errWrite ? "failed" : "succeeded"));
  }
  // Returned only after the timing entry, so that failed sends are timed too.
  if (errWrite) return errWrite;

  t0 = std::chrono::steady_clock::now();
  HttpHeaders hdr = readHttpHeaders(sock);
  if (src.hasTimingLog()) {
    timingLog(catV("HTTPS CONNECT receive took ", formatElapsed(t0), " and ",
                   hdr.err ? "failed" : "succeeded"));
  }
  if (hdr.err) return hdr.err;
  if (src.hasDumpLog()) {
    dumpLogHexDump(formatV("Received HTTP response from proxy %v", sProxy), hdr.abyRaw);
  }
  // Short-circuit order matters: front() may be called only on a non-empty list.
  if (hdr.asLines.empty() || !isProxyTunnelEstablished(hdr.asLines.front())) {
    return formatError(platform::Error(), formatV("Unexpected response from proxy %v\n%v", sProxy,
                                                  hexDump(hdr.abyRaw)));
  }
  return platform::Error();
}

}  // namespace kelvorinsql
