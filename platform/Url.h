// A small URL parser for the URLs the driver is configured with (proxies, endpoints): the
// generic syntax scheme:[//[user[:password]@]host[:port]]path[?query][#fragment].
#pragma once

#include <string>
#include <string_view>

#include "platform/Error.h"

namespace platform {

struct Url {
  std::string sScheme;    // as written (callers compare it in lower case)
  std::string sOpaque;    // the rest after "scheme:" when it does not start with "/"
  bool bHasUser = false;  // an "@" introduced user information
  std::string sUser;      // decoded
  bool bHasPassword = false;
  std::string sPassword;  // decoded
  std::string sHost;      // host and optional ":port", IPv6 hosts in brackets
  std::string sPath;      // decoded
  std::string sRawQuery;  // after "?", not decoded
  bool bForceQuery = false;  // a "?" with nothing after it
  std::string sFragment;  // after "#", decoded
  std::string sRaw;       // the text as parsed

  // The host without the port and without the brackets of an IPv6 address.
  std::string Hostname() const;
  // The port digits after the host, empty when there are none.
  std::string Port() const;
  // "user" or "user:password" with the password masked by the given text.
  std::string UserInfoMasked(std::string_view sMask) const;
};

// Parses a URL reference. Fails on control characters, a bad percent escape, a missing scheme
// before a leading ":", a bad port or characters that no host may hold.
Result<Url> ParseUrl(std::string_view sText);

}  // namespace platform
