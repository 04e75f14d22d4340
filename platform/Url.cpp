/*
 * Takes a URL apart from the outside in: ParseUrl cuts the fragment, scheme and query off a
 * shrinking view, then splits what is left into authority and path. User information, path and
 * fragment are cut out before their percent escapes are decoded, so an escaped delimiter in them
 * stays data. The first failing step ends the parse with an error, so no partly filled Url gets
 * out. The stored host keeps its port and brackets, and Hostname and Port derive their answers
 * from it on each call.
 */
#include "platform/Url.h"

#include <cctype>

namespace platform {

namespace {

// The cast is needed because isxdigit is undefined for negative values, which a plain char can
// hold for bytes above 0x7f.
bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Expects a character that passed isHex; anything else gives a meaningless number. 'F' gives 70 -
// 65 + 10 = 15.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Characters a host may hold unescaped: letters, digits, the unreserved and sub-delimiter marks,
// the brackets and colon of IPv6 literals, and any byte outside ASCII.
bool isHostChar(unsigned char c) {
  if (c >= 0x80 || std::isalnum(c) != 0) return true;
  return std::string_view("-_.~!$&'()*+,;=:[]<>\"").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

bool isUserInfoChar(unsigned char c) {
  if (c >= 0x80 || std::isalnum(c) != 0) return true;
  return std::string_view("-._:~!$&'()*+,;=%@").find(static_cast<char>(c)) != std::string_view::npos;
}

// Decoding never lengthens the text, so the one reservation is enough. With bHost set, literal
// characters must also pass isHostChar.
Result<std::string> unescape(std::string_view s, bool bHost) {
  std::string sOut;
  sOut.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must exist before they are read: in "a%4" the escape starts at 1, and 1 + 2
      // reaches the size 3, so it fails.
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        return Error::New("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"");
      }
      // "%2F" becomes 2 * 16 + 15 = 47, the slash. The extra step of two and the loop's own step
      // together pass the three characters.
      sOut.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
      continue;
    }
    if (bHost && !isHostChar(static_cast<unsigned char>(c))) {
      return Error::New(std::string("invalid character \"") + c + "\" in host name");
    }
    sOut.push_back(c);
  }
  return sOut;
}

// Checks the form only: an empty text and a lone ":" pass, ":80a" does not, and no numeric range
// is applied.
bool validOptionalPort(std::string_view s) {
  if (s.empty()) return true;
  if (s[0] != ':') return false;
  for (char c : s.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Result<std::string> parseHost(std::string_view sHost) {
  if (!sHost.empty() && sHost[0] == '[') {
    // Colons inside the brackets belong to the address, so the port is looked for after the last
    // bracket: "[::1]:443" leaves ":443".
    std::size_t i = sHost.rfind(']');
    if (i == std::string_view::npos) return Error::New("missing ']' in host");
    std::string_view sColonPort = sHost.substr(i + 1);
    if (!validOptionalPort(sColonPort)) {
      return Error::New("invalid port \"" + std::string(sColonPort) + "\" after host");
    }
  } else if (std::size_t i = sHost.rfind(':'); i != std::string_view::npos) {
    std::string_view sColonPort = sHost.substr(i);
    if (!validOptionalPort(sColonPort)) {
      return Error::New("invalid port \"" + std::string(sColonPort) + "\" after host");
    }
  }
  // The whole text is decoded, port included, because the Url stores both together.
  return unescape(sHost, true);
}

}  // namespace

std::string Url::Hostname() const {
  std::string_view s = sHost;
  if (!s.empty() && s[0] == '[') {
    std::size_t i = s.find(']');
    // For "[::1]:443" the bracket is at 4, so three characters from 1 give "::1".
    return std::string(s.substr(1, i == std::string_view::npos ? s.size() - 1 : i - 1));
  }
  std::size_t i = s.rfind(':');
  return std::string(i == std::string_view::npos ? s : s.substr(0, i));
}

std::string Url::Port() const {
  std::string_view s = sHost;
  std::size_t nFrom = 0;
  if (!s.empty() && s[0] == '[') {
    // A colon before the closing bracket is part of the address: in "[::1]" the last colon is at
    // 2, before 4, so the port is empty.
    nFrom = s.find(']');
    if (nFrom == std::string_view::npos) return "";
  }
  std::size_t i = s.rfind(':');
  if (i == std::string_view::npos || i < nFrom) return "";
  return std::string(s.substr(i + 1));
}

// The flag decides, not the password text, so "user:" with an empty password still shows the mask.
std::string Url::UserInfoMasked(std::string_view sMask) const {
  return bHasPassword ? sUser + ":" + std::string(sMask) : sUser;
}

Result<Url> ParseUrl(std::string_view sText) {
  // Testing the raw text up front also covers the query and the opaque part, which are not decoded
  // later.
  for (char c : sText) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return Error::New("invalid control character in URL");
  }
  Url url;
  url.sRaw = std::string(sText);
  std::string_view sRest = sText;
  // The fragment goes first because "?", ":" and "/" after the "#" belong to it.
  if (std::size_t i = sRest.find('#'); i != std::string_view::npos) {
    auto frag = unescape(sRest.substr(i + 1), false);
    if (!frag) return frag.err();
    url.sFragment = std::move(frag.value());
    sRest = sRest.substr(0, i);
  }
  // The scheme: a letter, then letters, digits, "+", "-" or ".", ended by ":".
  for (std::size_t i = 0; i < sRest.size(); ++i) {
    auto c = static_cast<unsigned char>(sRest[i]);
    if (std::isalpha(c) != 0) continue;
    if (std::isdigit(c) != 0 || c == '+' || c == '-' || c == '.') {
      // A scheme cannot begin with these, so "1a:b" has none and is refused further down for its
      // colon.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error::New("missing protocol scheme");
      url.sScheme = std::string(sRest.substr(0, i));
      sRest = sRest.substr(i + 1);
    }
    break;
  }
  if (std::size_t i = sRest.find('?'); i != std::string_view::npos) {
    url.sRawQuery = std::string(sRest.substr(i + 1));
    // Tells "p?" from "p", which both have an empty query.
    url.bForceQuery = url.sRawQuery.empty();
    sRest = sRest.substr(0, i);
  }
  if (sRest.empty() || sRest[0] != '/') {
    if (!url.sScheme.empty()) {
      // Text such as "mailto:x" has no authority or path to split, so parsing ends here with the
      // query and fragment already set.
      url.sOpaque = std::string(sRest);
      return url;
    }
    std::size_t nColon = sRest.find(':');
    // Without a slash, find returns the largest value, so a colon anywhere counts. "1a/b:c"
    // passes, as its slash at 2 comes before the colon at 4.
    if (nColon != std::string_view::npos && nColon < sRest.find('/')) {
      return Error::New("first path segment in URL cannot contain colon");
    }
  }
  if (sRest.starts_with("//") && (!url.sScheme.empty() || !sRest.starts_with("///"))) {
    std::string_view sAuthority = sRest.substr(2);
    std::size_t nSlash = sAuthority.find('/');
    sRest = nSlash == std::string_view::npos ? std::string_view() : sAuthority.substr(nSlash);
    sAuthority = sAuthority.substr(0, nSlash == std::string_view::npos ? sAuthority.size() : nSlash);
    std::string_view sHostPart = sAuthority;
    // The last "@" divides, so "a@b@h" gives the user "a@b" and the host "h".
    if (std::size_t nAt = sAuthority.rfind('@'); nAt != std::string_view::npos) {
      std::string_view sUserInfo = sAuthority.substr(0, nAt);
      sHostPart = sAuthority.substr(nAt + 1);
      for (char c : sUserInfo) {
        if (!isUserInfoChar(static_cast<unsigned char>(c))) {
          return Error::New("invalid userinfo");
        }
      }
      url.bHasUser = true;
      // The first colon divides, so a password may hold more of them: "u:p:q" gives "u" and "p:q".
      // Without a colon the substr below takes the whole text as the user.
      std::size_t nColon = sUserInfo.find(':');
      auto user = unescape(sUserInfo.substr(0, nColon), false);
      if (!user) return user.err();
      url.sUser = std::move(user.value());
      if (nColon != std::string_view::npos) {
        auto pass = unescape(sUserInfo.substr(nColon + 1), false);
        if (!pass) return pass.err();
        url.bHasPassword = true;
        url.sPassword = std::move(pass.value());
      }
    }
    auto host = parseHost(sHostPart);
    if (!host) return host.err();
    url.sHost = std::move(host.value());
  }
  auto path = unescape(sRest, false);
  if (!path) return path.err();
  url.sPath = std::move(path.value());
  return url;
}

}  // namespace platform
