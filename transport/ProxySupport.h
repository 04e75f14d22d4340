// HTTP proxies: the bypass list, and the CONNECT tunnel through a proxy.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/ErrorUtil.h"
#include "platform/Error.h"
#include "platform/Socket.h"

namespace kelvorinsql {

// The bypass list used when the parameter is empty.
inline constexpr std::string_view DEFAULT_PROXY_BYPASS_HOSTS = "localhost|127.*|[::1]";

// "." → "\.", "[" → "\[", "]" → "\]", "*" → ".+"; "|" keeps separating alternatives.
std::string convertProxyBypassHostsToRegex(std::string_view s);

// True when the whole host text (an IPv6 address in brackets) matches one alternative of the
// list, ignoring case. An empty list means the default one; a list that does not compile never
// matches.
bool isProxyBypassed(std::string_view sProxyBypassHosts, std::string_view sDestHostWithBrackets);

// The CONNECT request for a destination; with credentials ("user:password") a Basic
// Proxy-Authorization line follows the request line.
std::string makeProxyConnectRequest(std::string_view sDestHostWithBrackets, std::uint32_t uPort,
                                    std::string_view sCredentials);
// The same text with the credentials in the Proxy-Authorization line masked, for dumps.
std::string maskProxyConnectRequest(std::string_view sRequest);

// Whether a proxy's status line opens the tunnel: any 2xx status, with or without a reason.
bool isProxyTunnelEstablished(std::string_view sStatusLine);

// Opens the tunnel on a socket connected to the proxy (sProxy names it in texts and logs).
// The socket's deadlines bound the exchange. On failure the caller closes the socket.
platform::Error openProxyTunnel(const ErrorSource& src, platform::Socket& sock, std::string_view sProxy,
                                std::string_view sDestHostWithBrackets, std::uint32_t uPort,
                                std::string_view sCredentials);

}  // namespace kelvorinsql
