/*
 * Turns the JSON text of the connection parameters into a ConParams whose values are normalised
 * and checked. ParseConParams works in two stages: decodeJson reads the top-level object and
 * stores its string members through the kParams table, then validate trims and folds values,
 * checks them against one another and fills the derived fields such as TLS ids, mode levels, proxy
 * URLs and the port range. The first failure ends the work and is returned instead of a ConParams.
 * The same table drives the way out, as the map of parameters handed to child sessions and as the
 * log text with its secrets masked, so one row there serves parsing, delegation and logging.
 */
#include "core/ConParams.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <type_traits>
#include <variant>

#include "base/ErrorUtil.h"
#include "base/Log.h"
#include "base/StringUtil.h"
#include "transport/ProxySupport.h"
#include "transport/TlsTables.h"

namespace kelvorinsql {

using platform::Error;
using platform::Result;

namespace {

// ---- The parameter table: key, field, and whether bulk jobs hand it to their sessions ----

using FieldRef = std::variant<std::string ConParams::*, bool ConParams::*, std::int32_t ConParams::*,
                              std::uint16_t ConParams::*, std::uint32_t ConParams::*,
                              std::uint64_t ConParams::*>;

// One row ties a JSON key to a member of ConParams. The pointer to member carries the C++ type,
// and std::visit uses it to pick the matching parse or print code, so a row needs no type tag of
// its own. A field of a type outside the FieldRef variant needs a new alternative there and a look
// at the branches of storeMember and fieldText.
struct ParamDef {
  std::string_view sKey;
  std::string_view sField;
  FieldRef field;
  bool bChild;
  // Acts on String() alone; getDelegatedConParams hands out the real value.
  bool bSecret = false;  // masked in log text
  bool bUrl = false;     // a password in its user information is masked in log text
};

// Row order decides the order in String() and has no effect on lookup, which scans the table. A
// new parameter that holds a secret needs bSecret, and one that holds a URL needs bUrl, or
// String() writes it out in full.
const ParamDef kParams[] = {
    {"account", "M_sAccount", &ConParams::M_sAccount, true},
    {"application_esn", "M_sApplicationESN", &ConParams::M_sApplicationESN, false},
    {"browser", "M_sBrowser", &ConParams::M_sBrowser, true},
    {"browser_tab_timeout", "M_nBrowserTabTimeout", &ConParams::M_nBrowserTabTimeout, true},
    {"browser_timeout", "M_uBrowserTimeout", &ConParams::M_uBrowserTimeout, true},
    {"client_extra", "M_sClientExtra", &ConParams::M_sClientExtra, true},
    {"client_kind", "M_sClientKind", &ConParams::M_sClientKind, true},
    {"client_osname", "M_sClientOsName", &ConParams::M_sClientOsName, true},
    {"client_stack", "M_sClientStack", &ConParams::M_sClientStack, true},
    {"client_vmname", "M_sClientVmName", &ConParams::M_sClientVmName, true},
    {"code_append_file", "M_sCodeAppendFile", &ConParams::M_sCodeAppendFile, true},
    {"column_name", "M_bColumnName", &ConParams::M_bColumnName, false},
    {"control_esn", "M_sControlESN", &ConParams::M_sControlESN, false},
    {"concurrent_interval", "M_uLCCIntervalMs", &ConParams::M_uLCCIntervalMs, true},
    {"concurrent_limit", "M_uLCCLimit", &ConParams::M_uLCCLimit, true},
    {"connect_failure_ttl", "M_uConnectFailureTTL", &ConParams::M_uConnectFailureTTL, true},
    {"connect_function", "M_uConnectFunction", &ConParams::M_uConnectFunction, false},
    {"connect_timeout", "M_uConnectTimeoutMs", &ConParams::M_uConnectTimeoutMs, true},
    {"cop", "M_bCop", &ConParams::M_bCop, true},
    {"coplast", "M_bCopLast", &ConParams::M_bCopLast, true},
    {"database", "M_sDatabase", &ConParams::M_sDatabase, false},
    {"database_lsn", "M_sDatabaseLSN", &ConParams::M_sDatabaseLSN, false},
    {"dbs_port", "M_uDbsPort", &ConParams::M_uDbsPort, true},
    {"encryptdata", "M_bEncryptData", &ConParams::M_bEncryptData, true},
    {"error_query_count", "M_uErrorQueryCount", &ConParams::M_uErrorQueryCount, false},
    {"error_query_interval", "M_uErrorQueryInterval", &ConParams::M_uErrorQueryInterval, false},
    {"error_table_1_suffix", "M_sErrorTable1Suffix", &ConParams::M_sErrorTable1Suffix, false},
    {"error_table_2_suffix", "M_sErrorTable2Suffix", &ConParams::M_sErrorTable2Suffix, false},
    {"error_table_database", "M_sErrorTableDatabase", &ConParams::M_sErrorTableDatabase, false},
    {"fake_result_sets", "M_bFakeResultSets", &ConParams::M_bFakeResultSets, false},
    {"field_quote", "M_sFieldQuote", &ConParams::M_sFieldQuote, false},
    {"field_sep", "M_sFieldSeparator", &ConParams::M_sFieldSeparator, false},
    {"gateway_deadline", "M_uGatewayDeadline", &ConParams::M_uGatewayDeadline, true},
    {"govern", "M_bGovern", &ConParams::M_bGovern, true},
    {"host", "M_sHostName", &ConParams::M_sHostName, true},
    {"http_proxy", "M_sHTTPProxy", &ConParams::M_sHTTPProxy, true, false, true},
    {"http_proxy_password", "M_sHTTPProxyPassword", &ConParams::M_sHTTPProxyPassword, true, true},
    {"http_proxy_user", "M_sHTTPProxyUser", &ConParams::M_sHTTPProxyUser, true},
    {"https_port", "M_uHTTPSPort", &ConParams::M_uHTTPSPort, true},
    {"https_proxy", "M_sHTTPSProxy", &ConParams::M_sHTTPSProxy, true, false, true},
    {"https_proxy_password", "M_sHTTPSProxyPassword", &ConParams::M_sHTTPSProxyPassword, true,
     true},
    {"https_proxy_user", "M_sHTTPSProxyUser", &ConParams::M_sHTTPSProxyUser, true},
    {"https_retry", "M_uHTTPSRetry", &ConParams::M_uHTTPSRetry, true},
    {"immediate", "M_bImmediate", &ConParams::M_bImmediate, false},
    {"jws_algorithm", "M_sJWSAlgorithm", &ConParams::M_sJWSAlgorithm, true},
    {"jws_cert", "M_sJWSCert", &ConParams::M_sJWSCert, true},
    {"jws_private_key", "M_sJWSPrivateKey", &ConParams::M_sJWSPrivateKey, true, true},
    {"local_catalog", "M_bLocalCatalog", &ConParams::M_bLocalCatalog, false},
    {"lob_support", "M_bLOBSupport", &ConParams::M_bLOBSupport, false},
    {"log", "M_uLog", &ConParams::M_uLog, true},
    {"logdata", "M_sLogData", &ConParams::M_sLogData, true, true},
    {"logmech", "M_sLogMech", &ConParams::M_sLogMech, true},
    {"logon_sequence_number", "M_uLogonSequenceNumber", &ConParams::M_uLogonSequenceNumber, false},
    {"logon_timeout", "M_uLogonTimeout", &ConParams::M_uLogonTimeout, true},
    {"manage_error_tables", "M_bManageErrorTables", &ConParams::M_bManageErrorTables, false},
    {"max_message_body", "M_uMaxMessageBodySize", &ConParams::M_uMaxMessageBodySize, true},
    {"oauth_level", "M_uOAuthLevel", &ConParams::M_uOAuthLevel, true},
    {"oauth_scopes", "M_sOAuthScopes", &ConParams::M_sOAuthScopes, true},
    {"oidc_cache_size", "M_uOIDCCacheSize", &ConParams::M_uOIDCCacheSize, true},
    {"oidc_claim", "M_sOIDCClaim", &ConParams::M_sOIDCClaim, true},
    {"oidc_clientid", "M_sOIDCClientID", &ConParams::M_sOIDCClientID, true},
    {"oidc_metadata", "M_sOIDCMetadata", &ConParams::M_sOIDCMetadata, true, false, true},
    {"oidc_metadata_cache", "M_uOIDCMetadataCache", &ConParams::M_uOIDCMetadataCache, true},
    {"oidc_prompt", "M_sOIDCPrompt", &ConParams::M_sOIDCPrompt, true},
    {"oidc_redirect_port", "M_sOIDCRedirectPort", &ConParams::M_sOIDCRedirectPort, true},
    {"oidc_refresh", "M_bOIDCRefresh", &ConParams::M_bOIDCRefresh, true},
    {"oidc_refresh_percent", "M_uOIDCRefreshPercent", &ConParams::M_uOIDCRefreshPercent, true},
    {"oidc_scope", "M_sOIDCScope", &ConParams::M_sOIDCScope, true},
    {"oidc_sslmode", "M_sOIDCSSLMode", &ConParams::M_sOIDCSSLMode, true},
    {"oidc_token", "M_sOIDCToken", &ConParams::M_sOIDCToken, true},
    {"partition", "M_sPartition", &ConParams::M_sPartition, false},
    {"password", "M_sPassword", &ConParams::M_sPassword, true, true},
    {"posixlt", "M_bPOSIXlt", &ConParams::M_bPOSIXlt, false},
    {"proxy_bypass_hosts", "M_sProxyBypassHosts", &ConParams::M_sProxyBypassHosts, true},
    {"reconnect_count", "M_uReconnectCount", &ConParams::M_uReconnectCount, true},
    {"reconnect_interval", "M_uReconnectInterval", &ConParams::M_uReconnectInterval, true},
    {"redrive", "M_uRedrive", &ConParams::M_uRedrive, true},
    {"request_timeout", "M_uRequestTimeout", &ConParams::M_uRequestTimeout, false},
    {"runstartup", "M_bRunStartup", &ConParams::M_bRunStartup, false},
    {"sessions", "M_uSessions", &ConParams::M_uSessions, false},
    {"sip_support", "M_bSIPSupport", &ConParams::M_bSIPSupport, false},
    {"sp_spl", "M_bSaveSPL", &ConParams::M_bSaveSPL, false},
    {"sslbase64", "M_sSSLBase64", &ConParams::M_sSSLBase64, true},
    {"sslca", "M_sSSLCAFile", &ConParams::M_sSSLCAFile, true},
    {"sslcapath", "M_sSSLCAPath", &ConParams::M_sSSLCAPath, true},
    {"sslcipher", "M_sSSLCipher", &ConParams::M_sSSLCipher, true},
    {"sslcrc", "M_sSSLCRC", &ConParams::M_sSSLCRC, true},
    {"sslcrl", "M_bSSLCRL", &ConParams::M_bSSLCRL, true},
    {"sslmode", "M_sSSLMode", &ConParams::M_sSSLMode, true},
    {"sslnamedgroups", "M_sSSLNamedGroups", &ConParams::M_sSSLNamedGroups, false},
    {"sslocsp", "M_bSSLOCSP", &ConParams::M_bSSLOCSP, true},
    {"sslprotocol", "M_sSSLProtocol", &ConParams::M_sSSLProtocol, true},
    {"kelvorin_values", "M_bKelvorinValues", &ConParams::M_bKelvorinValues, true},
    {"token_mode", "M_bTokenMode", &ConParams::M_bTokenMode, false},
    {"tmode", "M_sTMode", &ConParams::M_sTMode, false},
    {"user", "M_sUserName", &ConParams::M_sUserName, true},
    {"ws_endpoint", "M_sWsEndpoint", &ConParams::M_sWsEndpoint, false, false, true},
};

// ---- A JSON reader with the decoding rules of the parameters ----

enum class JsonKind { Null, String, Number, Bool, Object, Array };

const char* kindName(JsonKind kind) {
  switch (kind) {
    case JsonKind::Null: return "null";
    case JsonKind::String: return "string";
    case JsonKind::Number: return "number";
    case JsonKind::Bool: return "bool";
    case JsonKind::Object: return "object";
    case JsonKind::Array: return "array";
  }
  return "value";
}

struct JsonMember {
  std::string sKey;
  // Has no default value: readTop sets it for strings and skipValue for the rest, before the
  // member joins the list.
  JsonKind kind;
  // Stays empty for other kinds, so kind has to be looked at first; storeMember does so.
  std::string sValue;  // for strings
};

// Reads the first JSON value of a text; whatever follows it is not looked at. Only a top-level
// object's members are kept; nested values are checked for syntax and skipped, recursively: the
// text's nesting is checked before it is read (readJsonTop).
class JsonReader {
 public:
  explicit JsonReader(std::string_view s) : m_s(s) {}

  // The members of the top-level object in text order; kind Null for a top-level null.
  Result<JsonKind> readTop(std::vector<JsonMember>& aMembers) {
    skipWhite();
    if (m_n >= m_s.size()) return Error::New("unexpected end of JSON input");
    if (m_s[m_n] != '{') {
      // A top-level value that is no object is still read through, so malformed text gives a
      // syntax error and well-formed text gives its kind. decodeJson then accepts null and refuses
      // the others.
      JsonKind kind;
      if (Error err = skipValue(0, kind)) return err;
      return kind;
    }
    ++m_n;
    skipWhite();
    // The empty object is settled before the loop, so inside it a key is required after every
    // comma: {"a":"1",} fails at the closing brace.
    if (peek() == '}') {
      ++m_n;
      return JsonKind::Object;
    }
    for (;;) {
      skipWhite();
      if (peek() != '"') return syntaxError("looking for beginning of object key string");
      JsonMember member;
      if (Error err = readString(member.sKey)) return err;
      skipWhite();
      if (peek() != ':') return syntaxError("after object key");
      ++m_n;
      skipWhite();
      // Strings are read here because their text is kept; for the other kinds the kind is enough,
      // either to ignore a null or to word the refusal.
      if (peek() == '"') {
        member.kind = JsonKind::String;
        if (Error err = readString(member.sValue)) return err;
      } else if (Error err = skipValue(1, member.kind)) {
        return err;
      }
      aMembers.push_back(std::move(member));
      skipWhite();
      char c = peek();
      // Steps past the byte before judging it; the failure path steps back so that the reported
      // offset is that of the offending byte.
      ++m_n;
      if (c == '}') return JsonKind::Object;
      if (c != ',') {
        --m_n;
        return syntaxError("after object key:value pair");
      }
    }
  }

 private:
  // The end of the text reads as a NUL, which matches none of the characters looked for. Callers
  // can therefore test for a character without a length check and leave it to syntaxError to tell
  // the end of input from a wrong byte.
  char peek() const { return m_n < m_s.size() ? m_s[m_n] : '\0'; }

  void skipWhite() {
    while (m_n < m_s.size() && (m_s[m_n] == ' ' || m_s[m_n] == '\t' || m_s[m_n] == '\n' ||
                                m_s[m_n] == '\r')) {
      ++m_n;
    }
  }

  // The offending byte is not quoted, only its offset: a quote missing from a secret value, or
  // one too many inside it, leaves the secret outside its string, where the fault is found.
  Error syntaxError(std::string_view sWhere) const {
    if (m_n >= m_s.size()) return Error::New("unexpected end of JSON input");
    return Error::New("invalid character " + std::string(sWhere) + " at offset " + std::to_string(m_n));
  }

  // Splits the code point into groups of six bits from the low end, with the lead byte taking what
  // is left. U+20AC becomes E2 82 AC. Surrogates must be replaced by the caller, as readString
  // does, since the three-byte branch would encode them.
  static void appendUtf8(std::string& s, std::uint32_t u) {
    if (u < 0x80) {
      s.push_back(static_cast<char>(u));
    } else if (u < 0x800) {
      s.push_back(static_cast<char>(0xC0 | (u >> 6)));
      s.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    } else if (u < 0x10000) {
      s.push_back(static_cast<char>(0xE0 | (u >> 12)));
      s.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    } else {
      s.push_back(static_cast<char>(0xF0 | (u >> 18)));
      s.push_back(static_cast<char>(0x80 | ((u >> 12) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    }
  }

  // Moves m_n forward just on success, so a failure leaves the offset at the first of the four
  // digits and a caller can retreat. "20AC" builds up as 2, 20, 20A, 20AC.
  bool readHex4(std::uint32_t& u) {
    if (m_n + 4 > m_s.size()) return false;
    u = 0;
    for (int i = 0; i < 4; ++i) {
      char c = m_s[m_n + i];
      u <<= 4;
      if (c >= '0' && c <= '9') u |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') u |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') u |= static_cast<std::uint32_t>(c - 'A' + 10);
      else return false;
    }
    m_n += 4;
    return true;
  }

  // At an opening quote: reads the string with its escapes decoded. A byte that starts no valid
  // UTF-8 sequence reads as U+FFFD; other bytes pass unchanged.
  Error readString(std::string& sOut) {
    ++m_n;
    for (;;) {
      if (m_n >= m_s.size()) return Error::New("unexpected end of JSON input");
      char c = m_s[m_n];
      if (c == '"') {
        ++m_n;
        return {};
      }
      // JSON wants control characters escaped, so a raw line break or tab inside a string is
      // refused.
      if (static_cast<unsigned char>(c) < 0x20) return syntaxError("in string literal");
      if (static_cast<unsigned char>(c) >= 0x80) {
        std::size_t nLen = validUTF8SequenceLength(m_s.substr(m_n));
        if (nLen == 0) {
          sOut.append("\xEF\xBF\xBD");
          ++m_n;
        } else {
          sOut.append(m_s.substr(m_n, nLen));
          m_n += nLen;
        }
        continue;
      }
      if (c != '\\') {
        sOut.push_back(c);
        ++m_n;
        continue;
      }
      // If the text ends right after the backslash, e is the NUL from peek and m_n goes one past
      // the end. The default branch below steps back, and syntaxError then reports the end of
      // input.
      ++m_n;
      char e = peek();
      ++m_n;
      switch (e) {
        case '"': sOut.push_back('"'); break;
        case '\\': sOut.push_back('\\'); break;
        case '/': sOut.push_back('/'); break;
        case 'b': sOut.push_back('\b'); break;
        case 'f': sOut.push_back('\f'); break;
        case 'n': sOut.push_back('\n'); break;
        case 'r': sOut.push_back('\r'); break;
        case 't': sOut.push_back('\t'); break;
        case 'u': {
          std::uint32_t u = 0;
          if (!readHex4(u)) return syntaxError("in \\u hexadecimal character escape");
          if (u >= 0xD800 && u < 0xDC00 && m_n + 1 < m_s.size() && m_s[m_n] == '\\' &&
              m_s[m_n + 1] == 'u') {
            std::size_t nSave = m_n;
            m_n += 2;
            std::uint32_t uLow = 0;
            if (readHex4(uLow) && uLow >= 0xDC00 && uLow < 0xE000) {
              u = 0x10000 + ((u - 0xD800) << 10) + (uLow - 0xDC00);
            } else {
              // The second escape is no low surrogate. Going back to its backslash lets the next
              // round read it as a character of its own, while the first half turns into U+FFFD
              // below.
              m_n = nSave;
            }
          }
          if (u >= 0xD800 && u < 0xE000) u = 0xFFFD;  // a lone surrogate
          appendUtf8(sOut, u);
          break;
        }
        default:
          --m_n;
          return syntaxError("in string escape code");
      }
    }
  }

  // Compares a prefix, so of "nullx" the first four letters pass; inside an object or array the
  // caller then fails at the x, where it looks for a comma or a closing bracket.
  Error skipLiteral(std::string_view sWord) {
    if (m_s.substr(m_n, sWord.size()) != sWord) return syntaxError("in literal");
    m_n += sWord.size();
    return {};
  }

  Error skipNumber() {
    auto digits = [this] {
      std::size_t n = m_n;
      while (m_n < m_s.size() && m_s[m_n] >= '0' && m_s[m_n] <= '9') ++m_n;
      return m_n - n;
    };
    if (peek() == '-') ++m_n;
    if (peek() == '0') {
      // A leading zero stands alone in JSON. Of 01 just the 0 is taken, and inside an object or
      // array the caller refuses the 1 that follows.
      ++m_n;
    } else if (digits() == 0) {
      return syntaxError("in numeric literal");
    }
    if (peek() == '.') {
      ++m_n;
      if (digits() == 0) return syntaxError("after decimal point in numeric literal");
    }
    if (peek() == 'e' || peek() == 'E') {
      ++m_n;
      if (peek() == '+' || peek() == '-') ++m_n;
      if (digits() == 0) return syntaxError("in exponent of numeric literal");
    }
    return {};
  }

  // Checks the syntax of one value and reports its kind, moving m_n past it. For a container it
  // calls itself for the elements and discards their kinds.
  Error skipValue(int nDepth, JsonKind& kind) {
    skipWhite();
    char c = peek();
    // Receives the text of skipped strings and keys, because readString has no way to check
    // without storing.
    std::string sIgnored;
    switch (c) {
      case '"': kind = JsonKind::String; return readString(sIgnored);
      case 'n': kind = JsonKind::Null; return skipLiteral("null");
      case 't': kind = JsonKind::Bool; return skipLiteral("true");
      case 'f': kind = JsonKind::Bool; return skipLiteral("false");
      case '{':
      case '[': {
        // Objects and arrays share the loop below; they differ in the closing character and in the
        // key and colon read before each value of an object.
        char cClose = c == '{' ? '}' : ']';
        kind = c == '{' ? JsonKind::Object : JsonKind::Array;
        ++m_n;
        skipWhite();
        // As in readTop, the empty container ends here, so [1,] fails: after the comma a value
        // must begin.
        if (peek() == cClose) {
          ++m_n;
          return {};
        }
        for (;;) {
          skipWhite();
          JsonKind inner;
          if (c == '{') {
            if (peek() != '"') return syntaxError("looking for beginning of object key string");
            if (Error err = readString(sIgnored)) return err;
            skipWhite();
            if (peek() != ':') return syntaxError("after object key");
            ++m_n;
          }
          if (Error err = skipValue(nDepth + 1, inner)) return err;
          skipWhite();
          char cNext = peek();
          if (cNext == cClose) {
            ++m_n;
            return {};
          }
          if (cNext != ',') return syntaxError(c == '{' ? "after object key:value pair" : "after array element");
          ++m_n;
        }
      }
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          kind = JsonKind::Number;
          return skipNumber();
        }
        return syntaxError("looking for beginning of value");
    }
  }

  // A view, not a copy: the text has to outlive the reader.
  std::string_view m_s;
  // Offset of the next unread byte. syntaxError reports it, so code that has moved past a bad byte
  // has to step back before failing.
  std::size_t m_n = 0;
};

// Two passes let an exact key win over one that matches by letter case alone. The pointer leads
// into the static table and stays valid for the whole run; null means an unknown key, which
// decodeJson refuses.
const ParamDef* findParam(std::string_view sKey) {
  for (const ParamDef& def : kParams) {
    if (def.sKey == sKey) return &def;
  }
  // Else a key that differs only in letter case; the log mask matches keys the same way.
  for (const ParamDef& def : kParams) {
    if (paramKeyFoldEquals(sKey, def.sKey)) return &def;
  }
  return nullptr;
}

// Tests the characters before converting, so the two kinds of failure get their own text: "12x" is
// no decimal integer, while "70000" for a 16-bit field is out of range. Empty text, blanks and a
// plus sign are refused, and a minus is let through for signed types alone. On failure out keeps
// its value.
template <class T>
Error parseInteger(std::string_view sValue, T& out) {
  std::string_view sDigits = sValue;
  if (std::is_signed_v<T> && !sDigits.empty() && sDigits[0] == '-') sDigits.remove_prefix(1);
  if (sDigits.empty() ||
      !std::all_of(sDigits.begin(), sDigits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return Error::New("not a decimal integer");
  }
  // Converts in 64 bits with the signedness of T and narrows after the range test. A number too
  // big even for 64 bits is caught by the error code of from_chars.
  std::conditional_t<std::is_signed_v<T>, std::int64_t, std::uint64_t> value = 0;
  auto [p, ec] = std::from_chars(sValue.data(), sValue.data() + sValue.size(), value);
  if (ec != std::errc() || p != sValue.data() + sValue.size() ||
      value < static_cast<decltype(value)>(std::numeric_limits<T>::min()) ||
      value > static_cast<decltype(value)>(std::numeric_limits<T>::max())) {
    return Error::New("out of range");
  }
  out = static_cast<T>(value);
  return {};
}

// Parameters come as JSON strings whatever their C++ type: "sessions":"4" is stored, while a bare
// 4 is refused with the kind named in the error.
Error storeMember(ConParams& params, const ParamDef& def, const JsonMember& member) {
  // A null leaves the field as it stands: at its default, or at what an earlier member with the
  // same key stored.
  if (member.kind == JsonKind::Null) return {};
  if (member.kind != JsonKind::String) {
    return Error::New("json: cannot unmarshal " + std::string(kindName(member.kind)) +
                      " into field " + std::string(def.sKey) + " of type string");
  }
  const std::string& sValue = member.sValue;
  // The lambda is instantiated for each type in FieldRef. The if constexpr branches are needed
  // because code that fits one field type, such as parseInteger, would not compile or would mean
  // something else for another.
  return std::visit(
      [&](auto pField) -> Error {
        using T = std::remove_reference_t<decltype(params.*pField)>;
        if constexpr (std::is_same_v<T, std::string>) {
          params.*pField = sValue;
          return {};
        } else if constexpr (std::is_same_v<T, bool>) {
          // Exact lower case: "True", "1" and "yes" are errors.
          if (sValue == "true" || sValue == "false") {
            params.*pField = sValue == "true";
            return {};
          }
          return Error::New("json: invalid use of string \"" + sValue + "\" for boolean field " +
                            std::string(def.sKey));
        } else {
          if (Error err = parseInteger(sValue, params.*pField)) {
            return Error::New("json: invalid use of string \"" + sValue + "\" for " +
                              (std::is_signed_v<T> ? "signed" : "unsigned") + " " +
                              std::to_string(sizeof(T) * 8) + "-bit integer field " +
                              std::string(def.sKey) + ": " + err.Text());
          }
          return {};
        }
      },
      def.field);
}

// The first value of a text as the parameter parser reads it, after the check of its nesting.
Result<JsonKind> readJsonTop(std::string_view sText, std::vector<JsonMember>& aMembers) {
  // skipValue recurses for nested objects and arrays, so this limit is what bounds the stack
  // whatever text comes in. It has to stay ahead of the read.
  if (!jsonNestsWithin(sText, MAX_PARAMS_JSON_DEPTH)) return Error::New("exceeded max depth");
  return JsonReader(sText).readTop(aMembers);
}

// Members are stored in text order, so if a key is repeated, also in another letter case, the
// later value wins. A failure leaves params partly filled; ParseConParams then returns the error
// and drops it.
Error decodeJson(std::string_view sText, ConParams& params) {
  std::vector<JsonMember> aMembers;
  auto top = readJsonTop(sText, aMembers);
  if (!top) return top.err();
  // A top-level null counts as an object without members: the defaults stay, and validate judges
  // them afterwards.
  if (top.value() == JsonKind::Null) return {};
  if (top.value() != JsonKind::Object) {
    return Error::New("json: cannot unmarshal " + std::string(kindName(top.value())) +
                      " into the connection parameters");
  }
  for (const JsonMember& member : aMembers) {
    const ParamDef* pDef = findParam(member.sKey);
    if (pDef == nullptr) return Error::New("json: unknown field \"" + member.sKey + "\"");
    if (Error err = storeMember(params, *pDef, member)) return err;
  }
  return {};
}

// ---- Text helpers ----

// Decodes one UTF-8 sequence; a byte that starts no valid sequence is U+FFFD of length 1.
std::pair<std::uint32_t, std::size_t> decodeRune(std::string_view s) {
  // The text must not be empty, as byte 0 is read without a check; the callers test this first.
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  // The lead byte gives the length. Stray continuation bytes (80 to BF) and C0 and C1, which could
  // start just over-long forms, get 0 and are refused on the next line.
  std::size_t nLen = c0 >= 0xF0 ? 4 : c0 >= 0xE0 ? 3 : c0 >= 0xC2 ? 2 : 0;
  if (nLen == 0 || c0 > 0xF4 || s.size() < nLen) return {0xFFFD, 1};
  // The shifted mask keeps the payload bits of the lead byte: 1F, 0F or 07 for lengths 2, 3 and 4.
  // E2 82 AC gives 2, then 0x82, then 0x20AC.
  std::uint32_t u = c0 & (0x7F >> nLen);
  for (std::size_t i = 1; i < nLen; ++i) {
    if ((b(i) & 0xC0) != 0x80) return {0xFFFD, 1};
    u = (u << 6) | (b(i) & 0x3F);
  }
  // The smallest code point that needs each length, indexed by nLen. It refuses over-long forms:
  // E0 80 80 decodes to 0, below 0x800.
  static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (u < kMin[nLen] || u > 0x10FFFF || (u >= 0xD800 && u < 0xE000)) return {0xFFFD, 1};
  return {u, nLen};
}

// Covers blanks beyond ASCII, such as the no-break space (A0) and the ideographic space (3000).
// U+FFFD is not among them, so trimming stops at an invalid byte and keeps it.
bool isUnicodeSpace(std::uint32_t u) {
  switch (u) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return u >= 0x2000 && u <= 0x200A;
  }
}

}  // namespace

// Stands outside the unnamed namespaces on either side because it has to be callable from other
// source files.
std::string trimUnicodeSpace(std::string_view s) {
  std::size_t nStart = 0;
  while (nStart < s.size()) {
    auto [u, n] = decodeRune(s.substr(nStart));
    if (!isUnicodeSpace(u)) break;
    nStart += n;
  }
  // The text is walked forwards to its end, with nEnd marking the end of the last character that
  // is no blank, so inner blanks survive. For " A b " nStart is 1 and nEnd goes to 2 and then 4,
  // giving "A b". A text of blanks ends with both at its size and gives an empty string.
  std::size_t nEnd = nStart;
  for (std::size_t nPos = nStart; nPos < s.size();) {
    auto [u, n] = decodeRune(s.substr(nPos));
    nPos += n;
    if (!isUnicodeSpace(u)) nEnd = nPos;
  }
  return std::string(s.substr(nStart, nEnd - nStart));
}

namespace {

// Changes ASCII letters alone, whatever the locale; bytes of longer UTF-8 sequences pass through.
// That suffices for comparison with the ASCII keywords here.
std::string toUpperAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

std::string toLowerAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Exactly one character: one valid code point other than U+FFFD, and not a line end.
bool isSingleCharacter(std::string_view s) {
  // The empty test has to come before decodeRune, which reads the first byte.
  if (s.empty() || s == "\r" || s == "\n") return false;
  auto [u, n] = decodeRune(s);
  // The character may take several bytes: "é" decodes with n = 2, the size of the text, and
  // passes, while "ab" gives n = 1 of 2 and fails.
  return n == s.size() && u != 0xFFFD;
}

Error fail(std::string sMessage, const Error& errCause = Error()) {
  return formatError(errCause, std::move(sMessage));
}

// Works on the raw text instead of a parsed URL, since the messages that show it include the one
// for text that cannot be parsed.
std::string masked(std::string_view sUrl) {
  return maskURLPassword(sUrl);
}

// Names are in upper case because validate folds the parameter before comparing. bTokenMode tells
// whether the mechanism may be combined with token mode.
struct LogMech {
  std::string_view sName;
  bool bTokenMode;
};
constexpr LogMech kLogMechs[] = {
    {"JWT", false},  {"QJ2", false},  {"LDAP", false},   {"NONE", false},
    {"KRB5", false}, {"QJNEGO", false}, {"ROPC", true},  {"CODE", true},
    {"CRED", true},  {"BEARER", true}, {"SECRET", true}, {"BROWSER", true},
};

// The level is the position plus one, from DISABLE 1 to VERIFY-FULL 6, and 0 means an unknown
// name. The order carries meaning: confidentialityLetter compares these numbers, so a mode
// inserted in the middle would shift its results.
int sslModeLevel(std::string_view s) {
  static constexpr std::string_view kModes[] = {"DISABLE", "ALLOW", "PREFER",
                                                "REQUIRE", "VERIFY-CA", "VERIFY-FULL"};
  for (int i = 0; i < 6; ++i) {
    if (kModes[i] == s) return i + 1;
  }
  return 0;
}

// Compiled at the first call and then kept. C++ runs the initialiser once even if several threads
// arrive together, and matching does not change an RE2.
const RE2& regexPortRange() {
  static const RE2 re{std::string(PORT_RANGE_PATTERN)};
  return re;
}

// Not just a check: on success it switches token mode on and may fill in the host. validate
// therefore calls it ahead of its own token mode and host tests.
Error checkWsEndpoint(ConParams& params) {
  const std::string& sValue = params.M_sWsEndpoint;
  std::string sShown = masked(sValue);
  auto url = platform::ParseUrl(sValue);
  if (!url) {
    return fail("ws_endpoint connection parameter value " + sShown + " is not a valid URI",
                url.err());
  }
  if (url->sScheme.empty()) {
    return fail("ws_endpoint connection parameter value " + sShown +
                " is missing the required scheme https");
  }
  if (toLowerAscii(url->sScheme) != "https") {
    return fail("ws_endpoint connection parameter value " + sShown + " contains invalid scheme " +
                url->sScheme + " instead of the required scheme https");
  }
  if (!url->sRawQuery.empty()) {
    return fail("ws_endpoint connection parameter value " + sShown + " contains URI query " +
                url->sRawQuery + " which is not permitted");
  }
  if (!url->sFragment.empty()) {
    return fail("ws_endpoint connection parameter value " + sShown + " contains URI fragment " +
                url->sFragment + " which is not permitted");
  }
  params.M_bTokenMode = true;
  // The placeholder gets past the test for an empty host and in return makes validate demand
  // oidc_metadata and oidc_clientid. A host that was given is kept.
  if (params.M_sHostName.empty()) params.M_sHostName = "-none";
  return {};
}

// Each rule pairs a failing condition with its message. The first one that holds is reported, so
// order sets priority: a proxy user given with neither proxy nor password is told about the
// missing proxy first.
Error checkProxies(const ConParams& p) {
  struct Rule {
    bool bFails;
    const char* sMessage;
  };
  const Rule aRules[] = {
      {!p.M_sProxyBypassHosts.empty() && p.M_sHTTPProxy.empty() && p.M_sHTTPSProxy.empty(),
       "proxy_bypass_hosts requires http_proxy or https_proxy"},
      {!p.M_sHTTPProxyUser.empty() && p.M_sHTTPProxy.empty(), "http_proxy_user requires http_proxy"},
      {!p.M_sHTTPProxyPassword.empty() && p.M_sHTTPProxy.empty(),
       "http_proxy_password requires http_proxy"},
      {!p.M_sHTTPProxyUser.empty() && p.M_sHTTPProxyPassword.empty(),
       "http_proxy_user requires http_proxy_password"},
      {!p.M_sHTTPProxyPassword.empty() && p.M_sHTTPProxyUser.empty(),
       "http_proxy_password requires http_proxy_user"},
      {!p.M_sHTTPSProxyUser.empty() && p.M_sHTTPSProxy.empty(),
       "https_proxy_user requires https_proxy"},
      {!p.M_sHTTPSProxyPassword.empty() && p.M_sHTTPSProxy.empty(),
       "https_proxy_password requires https_proxy"},
      {!p.M_sHTTPSProxyUser.empty() && p.M_sHTTPSProxyPassword.empty(),
       "https_proxy_user requires https_proxy_password"},
      {!p.M_sHTTPSProxyPassword.empty() && p.M_sHTTPSProxyUser.empty(),
       "https_proxy_password requires https_proxy_user"},
  };
  for (const Rule& rule : aRules) {
    if (rule.bFails) return fail(rule.sMessage);
  }
  return {};
}

Error checkRedirectPort(ConParams& params) {
  // Set first, so that an empty parameter leaves the pair at zero.
  params.m_anRedirectPortRange = {0, 0};
  const std::string& sValue = params.M_sOIDCRedirectPort;
  if (sValue.empty()) return {};
  std::string sFirst;
  std::string sLast;
  if (!RE2::FullMatch(sValue, regexPortRange(), &sFirst, &sLast)) {
    return fail("oidc_redirect_port connection parameter value " + sValue +
                " is not a valid port or port range");
  }
  // A single port is a range of one: 8000 becomes 8000 to 8000.
  if (sLast.empty()) sLast = sFirst;
  int anPorts[2] = {0, 0};
  const std::string* apsNumbers[2] = {&sFirst, &sLast};
  for (int i = 0; i < 2; ++i) {
    // One to five digits always convert; a number above the highest TCP port is no port.
    int nPort = std::stoi(*apsNumbers[i]);
    if (nPort > 65535) {
      return fail("oidc_redirect_port connection parameter value " + sValue +
                      " contains invalid port number " + *apsNumbers[i],
                  Error::New("port number " + *apsNumbers[i] + " is above 65535"));
    }
    anPorts[i] = nPort;
  }
  params.m_anRedirectPortRange = {anPorts[0], anPorts[1]};
  bool bBothZero = anPorts[0] == 0 && anPorts[1] == 0;
  // Zero is accepted just as zero for both ends, which stores the same pair as an unset parameter.
  // Otherwise the last port may lie up to 100 above the first: 8000 to 8100 passes, 8000 to 8101
  // and 8100 to 8000 do not.
  bool bRange = anPorts[0] != 0 && anPorts[1] >= anPorts[0] && anPorts[1] - anPorts[0] <= 100;
  if (!bBothZero && !bRange) {
    return fail("oidc_redirect_port connection parameter value " + sValue +
                " contains invalid port range");
  }
  return {};
}

// Rewrites the fields in place, so later readers see trimmed and folded values. The order of steps
// matters: the endpoint may set token mode and host, which are tested next, and the level of
// sslmode must exist before the oidc_sslmode step can fall back on it.
Error validate(ConParams& p) {
  // Host and endpoint; the endpoint switches token mode on.
  p.M_sHostName = trimUnicodeSpace(p.M_sHostName);
  p.M_sWsEndpoint = trimUnicodeSpace(p.M_sWsEndpoint);
  if (!p.M_sWsEndpoint.empty()) {
    if (Error err = checkWsEndpoint(p)) return err;
  }

  p.M_sLogMech = toUpperAscii(trimUnicodeSpace(p.M_sLogMech));
  if (p.M_sLogMech.empty()) {
    return fail("A logon mechanism must be specified for the logmech connection parameter");
  }
  // Stays null if no row matches. The token mode test below needs the row's flag, so it follows
  // the lookup.
  const LogMech* pMech = nullptr;
  for (const LogMech& mech : kLogMechs) {
    if (mech.sName == p.M_sLogMech) pMech = &mech;
  }
  if (pMech == nullptr) {
    return fail("Invalid argument " + p.M_sLogMech +
                " was specified for the logmech connection parameter");
  }
  if (p.M_bTokenMode && !pMech->bTokenMode) {
    return fail("Token mode is not available for logmech " + p.M_sLogMech);
  }
  if (p.M_bTokenMode && !p.M_sOAuthScopes.empty()) {
    return fail("Do not specify oauth_scopes with token mode");
  }

  if (p.M_sHostName.empty()) {
    return fail("A hostname or IP address must be specified for the host connection parameter");
  }
  // The placeholder may come from the caller or from checkWsEndpoint, and meets the same
  // conditions either way.
  if (p.M_sHostName == "-none") {
    if (!p.M_bTokenMode) return fail("Host -none is only allowed in token mode");
    if (p.M_sOIDCMetadata.empty()) return fail("Host -none requires oidc_metadata");
    if (p.M_sOIDCClientID.empty()) return fail("Host -none requires oidc_clientid");
  }
  if (p.M_uDbsPort == p.M_uHTTPSPort) {
    return fail(
        "Different values must be specified for the dbs_port and https_port connection "
        "parameters, but the same value " +
        std::to_string(p.M_uDbsPort) + " was specified");
  }

  // TLS settings.
  if (!p.M_sSSLCipher.empty()) {
    // The name is looked up as given, without trimming or folding. A found cipher becomes the sole
    // entry of the list; without the parameter the list is left alone.
    auto it = g_mapCipherNameToID.find(p.M_sSSLCipher);
    if (it == g_mapCipherNameToID.end()) {
      return fail("Invalid argument " + p.M_sSSLCipher +
                  " was specified for the sslcipher connection parameter");
    }
    p.m_auTLSCiphers = {it->second};
  }
  if (!p.M_sSSLNamedGroups.empty()) {
    // A view into the parameter, which must not change while the loop runs. Items are not trimmed:
    // in "a, b" the second name looked up starts with a blank. The ids keep the order of the text.
    std::string_view sRest = p.M_sSSLNamedGroups;
    for (;;) {
      std::size_t nComma = sRest.find(',');
      // Without a further comma nComma is npos and substr takes the whole rest, so the last item
      // needs no case of its own.
      std::string sItem(sRest.substr(0, nComma));
      auto it = g_mapNamedGroupToCurveID.find(sItem);
      if (it == g_mapNamedGroupToCurveID.end()) {
        return fail("Invalid named group " + sItem +
                    " was specified for the sslnamedgroups connection parameter");
      }
      p.m_auTLSCurveIDs.push_back(it->second);
      if (nComma == std::string_view::npos) break;
      sRest.remove_prefix(nComma + 1);
    }
  }
  p.M_sSSLCRC = toUpperAscii(trimUnicodeSpace(p.M_sSSLCRC));
  if (p.M_sSSLCRC != "ALLOW" && p.M_sSSLCRC != "PREFER" && p.M_sSSLCRC != "REQUIRE") {
    return fail("Invalid argument " + p.M_sSSLCRC +
                " was specified for the sslcrc connection parameter");
  }
  // Applies whatever the sslmode, even to one that asks for no TLS.
  if (!p.M_bSSLCRL && !p.M_bSSLOCSP) {
    return fail("sslcrl and sslocsp connection parameters cannot both be false");
  }
  p.M_sSSLMode = toUpperAscii(trimUnicodeSpace(p.M_sSSLMode));
  p.m_nSSLModeLevel = sslModeLevel(p.M_sSSLMode);
  if (p.m_nSSLModeLevel == 0) {
    return fail("Invalid argument " + p.M_sSSLMode +
                " was specified for the sslmode connection parameter");
  }
  p.M_sOIDCSSLMode = toUpperAscii(trimUnicodeSpace(p.M_sOIDCSSLMode));
  if (p.M_sOIDCSSLMode.empty()) {
    // Every identity-provider flow sends a secret to the provider (a password, a client secret
    // or signed assertion, an authorization code with its verifier, a device code, a refresh
    // token), so each checks the provider's certificate in full unless oidc_sslmode says
    // otherwise: the database's sslmode, whose default checks nothing, is no fit measure for them.
    static constexpr std::string_view SECRET_MECHS[] = {"BEARER", "BROWSER", "CODE",
                                                        "CRED",   "ROPC",    "SECRET"};
    const bool bSendsSecret =
        std::find(std::begin(SECRET_MECHS), std::end(SECRET_MECHS), p.M_sLogMech) != std::end(SECRET_MECHS);
    // With logmech BROWSER and sslmode PREFER this gives 6; with JWT it takes over the 3 of
    // PREFER.
    p.m_nOIDCSSLModeLevel = bSendsSecret ? sslModeLevel("VERIFY-FULL") : p.m_nSSLModeLevel;
  } else if (p.M_sOIDCSSLMode == "ALLOW" || p.M_sOIDCSSLMode == "VERIFY-CA" ||
             p.M_sOIDCSSLMode == "VERIFY-FULL") {
    // Gives 2, 5 or 6. The remaining names that sslModeLevel knows, such as REQUIRE, are refused
    // here.
    p.m_nOIDCSSLModeLevel = sslModeLevel(p.M_sOIDCSSLMode);
  } else {
    return fail("Invalid argument " + p.M_sOIDCSSLMode +
                " was specified for the oidc_sslmode connection parameter");
  }
  auto itVersion = g_mapTLSVersionNameToID.find(p.M_sSSLProtocol);
  if (itVersion == g_mapTLSVersionNameToID.end()) {
    return fail("Invalid argument " + p.M_sSSLProtocol +
                " was specified for the sslprotocol connection parameter");
  }
  p.m_uTLSVersion = itVersion->second;

  // Like sslprotocol above and unlike sslmode, this is compared as given, so "ansi" is refused.
  if (p.M_sTMode != "ANSI" && p.M_sTMode != "KELV" && p.M_sTMode != "DEFAULT") {
    return fail("Invalid argument " + p.M_sTMode +
                " was specified for the tmode connection parameter");
  }
  // Neither the quote nor the separator is trimmed, because a blank or a tab is an acceptable
  // choice.
  if (!isSingleCharacter(p.M_sFieldQuote)) {
    return fail("Invalid argument " + p.M_sFieldQuote +
                " was specified for the field_quote connection parameter");
  }
  if (!isSingleCharacter(p.M_sFieldSeparator)) {
    return fail("Invalid argument " + p.M_sFieldSeparator +
                " was specified for the field_sep connection parameter");
  }
  if (p.M_sFieldQuote == p.M_sFieldSeparator) {
    return fail(
        "Different values must be specified for the field_quote and field_sep connection "
        "parameters, but the same value " +
        p.M_sFieldQuote + " was specified");
  }

  // Proxies.
  p.M_sHTTPProxy = trimUnicodeSpace(p.M_sHTTPProxy);
  p.M_sHTTPSProxy = trimUnicodeSpace(p.M_sHTTPSProxy);
  p.M_sProxyBypassHosts = trimUnicodeSpace(p.M_sProxyBypassHosts);
  // Runs after the trimming, so that a proxy made of blanks counts as not given.
  if (Error err = checkProxies(p)) return err;
  auto httpProxy = parseConParamURL("http_proxy", p.M_sHTTPProxy);
  if (!httpProxy) return httpProxy.err();
  p.m_urlHTTPProxy = std::move(httpProxy.value());
  auto httpsProxy = parseConParamURL("https_proxy", p.M_sHTTPSProxy);
  if (!httpsProxy) return httpsProxy.err();
  p.m_urlHTTPSProxy = std::move(httpsProxy.value());
  if (!p.M_sProxyBypassHosts.empty()) {
    RE2::Options options;
    // Keeps RE2 from writing its own log line for a bad pattern; the reason goes into the returned
    // error instead.
    options.set_log_errors(false);
    // Compiled just to find a bad pattern now and not at first use. The object is dropped, and the
    // parameter keeps its text form.
    RE2 re(convertProxyBypassHostsToRegex(p.M_sProxyBypassHosts), options);
    if (!re.ok()) {
      return fail("proxy_bypass_hosts connection parameter value " + p.M_sProxyBypassHosts +
                      " contains invalid pattern",
                  Error::New(re.error()));
    }
  }

  return checkRedirectPort(p);
}

// The inverse of storeMember: true or false, decimal digits or the plain text, in the form that
// the parser takes for the same field.
template <class T>
std::string fieldText(const ConParams& params, T ConParams::*pField) {
  const T& value = params.*pField;
  if constexpr (std::is_same_v<T, std::string>) {
    return value;
  } else if constexpr (std::is_same_v<T, bool>) {
    return value ? "true" : "false";
  } else {
    return std::to_string(value);
  }
}

// Ids are separated by blanks: 1 and 2 give "[1 2]", and an empty list gives "[]".
std::string idList(const std::vector<std::uint16_t>& au) {
  std::string s = "[";
  for (std::size_t i = 0; i < au.size(); ++i) {
    if (i > 0) s += " ";
    s += std::to_string(au[i]);
  }
  return s + "]";
}

std::string urlText(const std::optional<platform::Url>& url) {
  return url ? maskURLPassword(url->sRaw) : "<nil>";
}

}  // namespace

// Uses the same reader and nesting limit as ParseConParams, so both agree on what is malformed.
// Nothing is stored and keys are not looked up: a well-formed array or an object with unknown keys
// is no fault here.
Error jsonTextFault(std::string_view sJSON) {
  std::vector<JsonMember> aMembers;
  auto top = readJsonTop(sJSON, aMembers);
  return top ? Error() : top.err();
}

// Decoding errors get a common heading, since they speak of JSON; those of validate go out
// unchanged because they name the parameter themselves.
Result<ConParams> ParseConParams(std::string_view sConParams) {
  ConParams params;
  if (Error err = decodeJson(sConParams, params)) {
    return fail("Unable to parse JSON connection parameters", err);
  }
  if (Error err = validate(params)) return err;
  return params;
}

// Takes a URL made of scheme http, a host and a port. User name, path, query and fragment are
// refused, each with its own message. An empty value is no error and gives an empty optional,
// which validate stores as "no proxy".
Result<std::optional<platform::Url>> parseConParamURL(std::string_view sParamName,
                                                      std::string_view sValue) {
  if (sValue.empty()) return std::optional<platform::Url>();
  std::string sPrefix =
      std::string(sParamName) + " connection parameter value " + masked(sValue);
  auto url = platform::ParseUrl(sValue);
  if (!url) return fail(sPrefix + " is not a valid URI", url.err());
  if (url->sScheme.empty()) return fail(sPrefix + " is missing the required scheme http");
  if (toLowerAscii(url->sScheme) != "http") {
    return fail(sPrefix + " contains invalid scheme " + url->sScheme +
                " instead of the required scheme http");
  }
  if (url->bHasUser && !url->sUser.empty()) {
    return fail(sPrefix + " contains user information " + url->UserInfoMasked(SECRET_MASK) +
                " which is not permitted");
  }
  if (!url->sPath.empty()) {
    return fail(sPrefix + " contains URI path " + url->sPath + " which is not permitted");
  }
  if (!url->sRawQuery.empty()) {
    return fail(sPrefix + " contains URI query " + url->sRawQuery + " which is not permitted");
  }
  if (!url->sFragment.empty()) {
    return fail(sPrefix + " contains URI fragment " + url->sFragment + " which is not permitted");
  }
  // No default port is assumed for a proxy.
  if (url->Port().empty()) return fail(sPrefix + " is missing the required port number");
  return std::optional<platform::Url>(std::move(url.value()));
}

// The values are the real ones, passwords and keys included, so the map must not be logged.
// Derived fields such as m_nSSLModeLevel have no row in the table and are left out; ParseConParams
// computes them from the text.
std::map<std::string, std::string> ConParams::getDelegatedConParams() const {
  std::map<std::string, std::string> map;
  for (const ParamDef& def : kParams) {
    if (!def.bChild) continue;
    map.emplace(def.sKey, std::visit([this](auto pField) { return fieldText(*this, pField); },
                                     def.field));
  }
  return map;
}

std::string ConParams::String() const {
  std::string s = "{";
  for (const ParamDef& def : kParams) {
    std::string sValue =
        std::visit([this](auto pField) { return fieldText(*this, pField); }, def.field);
    // An empty secret stays empty, so the log still shows whether one was given.
    if (def.bSecret && !sValue.empty()) sValue = SECRET_MASK;
    if (def.bUrl) sValue = masked(sValue);
    s += std::string(def.sField) + ":" + sValue + " ";
  }
  // The derived fields are outside the table, so a new one appears in the log text just if it is
  // added here by hand.
  s += "m_nSSLModeLevel:" + std::to_string(m_nSSLModeLevel);
  s += " m_nOIDCSSLModeLevel:" + std::to_string(m_nOIDCSSLModeLevel);
  s += " m_auTLSCiphers:" + idList(m_auTLSCiphers);
  s += " m_auTLSCurveIDs:" + idList(m_auTLSCurveIDs);
  s += " m_uTLSVersion:" + std::to_string(m_uTLSVersion);
  s += " m_urlHTTPProxy:" + urlText(m_urlHTTPProxy);
  s += " m_urlHTTPSProxy:" + urlText(m_urlHTTPSProxy);
  s += " m_anRedirectPortRange:[" + std::to_string(m_anRedirectPortRange[0]) + " " +
       std::to_string(m_anRedirectPortRange[1]) + "]}";
  return s;
}

}  // namespace kelvorinsql
