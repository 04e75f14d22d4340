#include "kelvgss/Gssp2QjnegoUtil.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include <openssl/crypto.h>

#include "kelvgss/KvorUtil.h"

namespace kelvgss {

namespace {

constexpr std::array<std::string_view, 3> kKeys = {"user=", "profile=", "authcid="};
// The key of LDAP-style logon data's password, in any letter case.
constexpr std::string_view kPasswordKey = "password";
constexpr std::size_t npos = std::string_view::npos;

// Where a key may start: after white space, a comma or a semicolon.
bool isSeparator(char c) { return isLogDataSpace(c) || c == ',' || c == ';'; }
bool isQuote(char c) { return c == '"' || c == '\''; }
bool isWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
}
char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isLogDataSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isLogDataSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The length of the UTF-8 encoded Unicode blank at i (U+0085, U+00A0, U+1680, U+2000 to U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000), 0 when there is none. Connection parameters trim
// these as white space, so a reader may take them for separators.
std::size_t unicodeBlankAt(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  if (at(0) == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (at(0) == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;
  if (at(0) == 0xE2 && at(1) == 0x80 &&
      ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF)) {
    return 3;
  }
  if (at(0) == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;
  if (at(0) == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;
  return 0;
}

// A password key as some reader may see it at i, not continuing a word: "password" in any
// letter case with quotes and backslashes allowed around and among its letters, then any white
// space (Unicode blanks included) and "=". The index of the "=", or npos.
std::size_t passwordKeyLikeAt(std::string_view s, std::size_t i) {
  if (i > 0 && isWordChar(s[i - 1])) return npos;
  std::size_t j = i;
  for (char cWant : kPasswordKey) {
    while (j < s.size() && (isQuote(s[j]) || s[j] == '\\')) ++j;
    if (j == s.size() || lowerAscii(s[j]) != cWant) return npos;
    ++j;
  }
  while (j < s.size()) {
    if (isQuote(s[j]) || s[j] == '\\' || isLogDataSpace(s[j])) {
      ++j;
    } else if (const std::size_t n = unicodeBlankAt(s, j); n > 0) {
      j += n;
    } else {
      break;
    }
  }
  return j < s.size() && s[j] == '=' ? j : npos;
}

// The plain form of a password key at i: "password" in any letter case, white space, "=". The
// index of the "=", or npos.
std::size_t passwordKeyAt(std::string_view s, std::size_t i) {
  if (s.size() - i < kPasswordKey.size()) return npos;
  for (std::size_t k = 0; k < kPasswordKey.size(); ++k) {
    if (lowerAscii(s[i + k]) != kPasswordKey[k]) return npos;
  }
  std::size_t j = i + kPasswordKey.size();
  while (j < s.size() && isLogDataSpace(s[j])) ++j;
  return j < s.size() && s[j] == '=' ? j : npos;
}

// Where the logon data starts in a desired name. The facade writes the user name and password
// first (quoted when either came quoted, as the logon controller always does), then one blank
// and the logon data; a desired name of logon data alone has no such part when it opens with a
// property, and its own principal otherwise: a word up to a separator. The password must never
// be searched: a piece of it that looks like a property would travel in the clear in the
// initial token.
std::size_t logonDataStart(std::string_view s) {
  std::string_view sTrimmed = trim(s);
  const std::size_t uLead = sTrimmed.empty() ? s.size() : static_cast<std::size_t>(sTrimmed.data() - s.data());
  if (sTrimmed.starts_with('"')) {
    const std::size_t uEnd = logDataValueEnd(s, uLead);
    // An unterminated quote may hold the password to the end: nothing is logon data.
    return uEnd == npos ? s.size() : uEnd;
  }
  for (std::string_view sKey : kKeys) {
    if (sTrimmed.starts_with(sKey)) return uLead;
  }
  if (passwordKeyAt(s, uLead) != npos) return uLead;
  std::size_t uKeyEnd = uLead;
  while (uKeyEnd < s.size() && !isSeparator(s[uKeyEnd]) && s[uKeyEnd] != '=' && !isQuote(s[uKeyEnd])) ++uKeyEnd;
  std::size_t uEquals = uKeyEnd;
  while (uEquals < s.size() && isLogDataSpace(s[uEquals])) ++uEquals;
  const bool bProperty = uEquals < s.size() && s[uEquals] == '=';
  // A user name and password as the facade joins them: the password may hold any separator but
  // the blank.
  const std::size_t uWordEnd = logDataValueEnd(s, uLead);
  if (s.substr(uLead, uWordEnd - uLead).find("@@") != npos) return uWordEnd;
  if (bProperty) return uLead;
  std::size_t uEnd = uLead;
  while (uEnd < s.size() && !isSeparator(s[uEnd])) ++uEnd;
  return uEnd;
}

// The password properties of s from uFrom on, and why they cannot be told apart for sure.
// Positions are those of s.
struct passwordReading {
  std::vector<std::pair<std::size_t, std::size_t>> aSpans;
  std::string sUnreadable;
  bool bKeySeen = false;
};

// Reads the logon data as items separated by white space, a comma or a semicolon; an item is a
// quoted word, key=value or a bare word. A password property is "password" in any letter case,
// white space allowed around its "="; its value runs, as the mechanisms' grammar reads it, to
// the closing quote when it opens with a double quote (a pair inside stands for one), or with a
// single quote, else to the next blank (0x20 only), never stopping at a comma, a semicolon or
// other white space. Every other reading of the data must agree on where a password lies; where
// one may not, the data is unreadable:
// - a password key that is quoted, escaped, inside another value (also as the negotiation's own
//   properties read quotes: through the next quote of the same kind) or next to a Unicode blank;
// - a bare password value with a quote in it, or ending in a backslash before a blank;
// - when a password key occurs at all: text glued to a closing quote, or a backslash before the
//   quote character inside a quoted part, which readers that take escapes read differently.
passwordReading readPasswords(std::string_view s, std::size_t uFrom) {
  passwordReading out;
  std::string_view sReason;
  auto note = [&](std::string_view sWhy) {
    if (sReason.empty()) sReason = sWhy;
  };
  bool bGlued = false;
  bool bEscapedQuote = false;
  // A quoted part opening at uOpen: the index past its closing quote, or the end.
  auto quotedPart = [&](std::size_t uOpen) {
    const std::size_t uEnd = logDataValueEnd(s, uOpen, true);
    const std::size_t uStop = uEnd == npos ? s.size() : uEnd;
    for (std::size_t k = uOpen + 2; k < uStop; ++k) {
      if (s[k] == s[uOpen] && s[k - 1] == '\\') bEscapedQuote = true;
    }
    if (uStop < s.size() && !isLogDataSpace(s[uStop])) bGlued = true;
    return uStop;
  };
  std::vector<std::size_t> auKeys;
  std::size_t i = uFrom;
  while (i < s.size()) {
    if (isSeparator(s[i])) {
      ++i;
      continue;
    }
    if (const std::size_t uEquals = passwordKeyAt(s, i); uEquals != npos) {
      // An odd run of backslashes before the separator escapes it (the principal included).
      std::size_t uBackslashes = 0;
      while (i >= uBackslashes + 2 && s[i - 2 - uBackslashes] == '\\') ++uBackslashes;
      if (uBackslashes % 2 == 1) note("the separator before a password key is escaped");
      std::size_t v = uEquals + 1;
      bool bUnicodeBlank = false;
      while (v < s.size()) {
        if (isLogDataSpace(s[v])) {
          ++v;
        } else if (const std::size_t n = unicodeBlankAt(s, v); n > 0) {
          bUnicodeBlank = true;
          v += n;
        } else {
          break;
        }
      }
      if (bUnicodeBlank) note("a Unicode blank stands next to the \"=\" of a password key");
      std::size_t uEnd;
      if (v < s.size() && isQuote(s[v])) {
        uEnd = quotedPart(v);
      } else {
        uEnd = logDataValueEnd(s, v);
        if (s.substr(v, uEnd - v).find_first_of("\"'") != npos) {
          note("a bare password value holds a quote, which may open a quoted part or not");
        }
        if (uEnd < s.size() && uEnd > v && s[uEnd - 1] == '\\') {
          note("a bare password value ends in a backslash before a blank, which may escape it or not");
        }
      }
      out.aSpans.emplace_back(i, uEnd);
      auKeys.push_back(i);
      i = uEnd;
      continue;
    }
    if (isQuote(s[i])) {
      i = quotedPart(i);
      continue;
    }
    std::size_t j = i;
    while (j < s.size() && !isSeparator(s[j])) {
      if (s[j] == '=' && j + 1 < s.size() && isQuote(s[j + 1])) {
        j = quotedPart(j + 1);
        break;
      }
      ++j;
    }
    i = j;
  }

  // Every place where some reader may see a password key must be one found above, or lie
  // inside a password value, which goes as a whole.
  std::vector<std::size_t> auSeen;
  for (std::size_t p = uFrom; p < s.size(); ++p) {
    if (passwordKeyLikeAt(s, p) != npos) auSeen.push_back(p);
  }
  out.bKeySeen = !auSeen.empty();
  bool bStray = false;
  for (std::size_t p : auSeen) {
    const bool bFound = std::find(auKeys.begin(), auKeys.end(), p) != auKeys.end();
    const bool bInside = std::any_of(out.aSpans.begin(), out.aSpans.end(),
                                     [p](const auto& span) { return span.first < p && p < span.second; });
    if (!bFound && !bInside) bStray = true;
  }
  // The negotiation's own properties take a quoted value through the next quote of its kind,
  // wherever their key stands.
  for (std::string_view sKey : kKeys) {
    for (std::size_t uAt = s.find(sKey, uFrom); uAt != npos; uAt = s.find(sKey, uAt + 1)) {
      const std::size_t v = uAt + sKey.size();
      if (v >= s.size() || !isQuote(s[v])) continue;
      const std::size_t uClose = s.find(s[v], v + 1);
      const std::size_t uEnd = uClose != npos ? uClose + 1 : logDataValueEnd(s, uAt);
      if (std::any_of(auSeen.begin(), auSeen.end(), [&](std::size_t p) { return v < p && p < uEnd; })) {
        bStray = true;
      }
    }
  }
  if (bStray) {
    out.sUnreadable =
        "a password key stands where no property can start (quoted, escaped, inside another value or next to a "
        "Unicode blank)";
  } else if (!sReason.empty()) {
    out.sUnreadable = sReason;
  } else if (out.bKeySeen && bGlued) {
    out.sUnreadable = "text follows a closing quote without a blank, which readers split differently";
  } else if (out.bKeySeen && bEscapedQuote) {
    out.sUnreadable = "a quoted value holds a backslash before a quote, which may end the value or not";
  }
  return out;
}

// The whole desired name read for passwords: the logon data's password properties (positions
// of the desired name), and why the name cannot be read for sure. A password key is looked for
// in the principal as well, but never in the password behind its "@@".
struct desiredNameReading {
  std::size_t uData = 0;
  passwordReading passwords;
};

desiredNameReading readDesiredName(std::string_view sDesiredName) {
  desiredNameReading out;
  out.uData = logonDataStart(sDesiredName);
  out.passwords = readPasswords(sDesiredName, out.uData);
  const std::string_view sHead = sDesiredName.substr(0, out.uData);
  const std::size_t uPrincipalEnd = std::min(sHead.find("@@"), sHead.size());
  bool bHeadKey = false;
  for (std::size_t p = 0; p < uPrincipalEnd && !bHeadKey; ++p) bHeadKey = passwordKeyLikeAt(sDesiredName, p) != npos;
  // A quoted principal directly followed by more text.
  const bool bHeadGlued = trim(sHead).starts_with('"') && out.uData < sDesiredName.size() &&
                          !isLogDataSpace(sDesiredName[out.uData]);
  if (bHeadKey) {
    out.passwords.sUnreadable = "a password key stands in the principal";
    out.passwords.bKeySeen = true;
  } else if (out.passwords.sUnreadable.empty() && bHeadGlued && out.passwords.bKeySeen) {
    out.passwords.sUnreadable = "text follows a closing quote without a blank, which readers split differently";
  }
  return out;
}

// The logon data with every password property, and the separators around it, replaced by one
// blank. LDAP-style logon data may carry the password this way; its text must never become
// an identity, which travels in the clear in the initial token. The result never reallocates,
// so no copy of the data is left behind unwiped.
std::string withoutPasswordProperties(std::string_view sData,
                                      const std::vector<std::pair<std::size_t, std::size_t>>& aSpans) {
  std::string sOut;
  sOut.reserve(sData.size() + 1);
  std::size_t i = 0;
  for (const auto& [uStart, uEnd] : aSpans) {
    if (uStart >= i) sOut.append(sData.substr(i, uStart - i));
    while (!sOut.empty() && isSeparator(sOut.back())) sOut.pop_back();
    sOut += ' ';
    i = std::max(i, uEnd);
    while (i < sData.size() && isSeparator(sData[i])) ++i;
  }
  sOut.append(sData.substr(i));
  return sOut;
}
constexpr std::array<std::string_view, 4> kMechStateNames = {"Invalid", "Available", "Selected", "Rejected"};
constexpr std::array<std::string_view, 10> kMechReasonNames = {
    "Invalid",       "Available",    "GSSAPI Error",          "Not Available at Client",
    "Not Available at Server", "Due to Policy", "Due to Rank", "Single Sign-On Required",
    "Authentication ID not Available", "Authorization Required"};
constexpr std::array<std::string_view, 5> kNegStateNames = {"Invalid", "Completed", "Incomplete", "Reject",
                                                            "Request MIC"};

template <std::size_t N>
std::string_view nameAt(const std::array<std::string_view, N>& a, int n) {
  return n >= 0 && static_cast<std::size_t>(n) < N ? a[static_cast<std::size_t>(n)] : a[0];
}

// "label:" padded so that every value starts in the same column.
void line(std::string& s, std::string_view sLabel, std::string_view sValue) {
  constexpr std::size_t kColumn = 22;
  s += "    ";
  s += sLabel;
  s += ':';
  s.append(sLabel.size() + 1 < kColumn ? kColumn - sLabel.size() - 1 : 1, ' ');
  s += sValue;
  s += '\n';
}

std::string hexText(std::uint32_t u) {
  char ac[16];
  std::snprintf(ac, sizeof ac, "%x", u);
  return ac;
}

// Integer part and the fraction of uDigits digits without trailing zeros.
std::string decimal(std::int64_t nWhole, std::int64_t nFraction, int nDigits) {
  std::string s = std::to_string(nWhole);
  if (nFraction == 0) return s;
  std::string sFraction = std::to_string(nFraction);
  sFraction.insert(0, static_cast<std::size_t>(nDigits) - sFraction.size(), '0');
  while (sFraction.back() == '0') sFraction.pop_back();
  return s + "." + sFraction;
}

}  // namespace

logonDataPasswords findLogonDataPasswords(std::string_view s) {
  passwordReading reading = readPasswords(s, 0);
  return {std::move(reading.aSpans), std::move(reading.sUnreadable), reading.bKeySeen};
}

bool logonDataMayHoldPassword(std::string_view sDesiredName) {
  const desiredNameReading reading = readDesiredName(sDesiredName);
  return reading.passwords.bKeySeen || !reading.passwords.sUnreadable.empty();
}

void wipeString(std::string& s) {
  // Growing to the capacity keeps the buffer and makes every byte of it part of the string.
  s.resize(s.capacity());
  OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

qjnegoNames qjnegoIntProcessNames(std::string_view sDesiredName) {
  qjnegoNames names;
  desiredNameReading reading = readDesiredName(sDesiredName);
  if (!reading.passwords.sUnreadable.empty()) {
    names.sUnreadable = std::move(reading.passwords.sUnreadable);
    return names;
  }
  const std::size_t uData = reading.uData;
  const std::string_view sHead = sDesiredName.substr(0, uData);
  for (auto& [uStart, uEnd] : reading.passwords.aSpans) {
    uStart -= uData;
    uEnd -= uData;
  }
  std::string sDataClean = withoutPasswordProperties(sDesiredName.substr(uData), reading.passwords.aSpans);
  const std::string_view sData = sDataClean;
  std::string sRemainder(sData);
  std::string sAuthFromKey;
  for (std::string_view sKey : kKeys) {
    const std::size_t uStart = sData.find(sKey);
    if (uStart == npos) continue;
    std::size_t uEnd = npos;
    const std::size_t uValue = uStart + sKey.size();
    if (uValue < sData.size() && isQuote(sData[uValue])) {
      const std::size_t uClose = sData.find(sData[uValue], uValue + 1);
      if (uClose != npos) uEnd = uClose + 1;
    }
    if (uEnd == npos) uEnd = logDataValueEnd(sData, uStart);
    const std::string_view sProperty = sData.substr(uStart, uEnd - uStart);
    for (std::string_view sInner : kKeys) {
      const std::size_t uAt = sProperty.find(sInner);
      if (uAt == npos) continue;
      std::string sValue(sProperty.substr(uAt + sInner.size()));
      if (sInner == "user=") {
        names.sUserID = std::move(sValue);
      } else if (sInner == "profile=") {
        names.sProfileID = std::move(sValue);
      } else {
        sAuthFromKey = std::move(sValue);
      }
    }
    if (const std::size_t uAt = sRemainder.find(sProperty); uAt != std::string::npos) {
      sRemainder.erase(uAt, sProperty.size());
    }
  }
  names.sAuthID = std::move(sAuthFromKey);
  // The head may hold the password behind "@@": every buffer it passes through is wiped.
  std::string sJoined;
  sJoined.reserve(sHead.size() + sRemainder.size());
  sJoined.append(sHead);
  sJoined.append(sRemainder);
  const std::string_view sTrimmed = trim(sJoined);
  if (!sTrimmed.empty()) {
    names.sAuthID = std::string(sTrimmed.substr(0, sTrimmed.find("@@")));
  }
  wipeString(sJoined);
  wipeString(sRemainder);
  wipeString(sDataClean);
  return names;
}

std::string_view negMechStateName(int n) { return nameAt(kMechStateNames, n); }
std::string_view negMechReasonName(int n) { return nameAt(kMechReasonNames, n); }
std::string_view negStateName(int n) { return nameAt(kNegStateNames, n); }

std::string formatQjnegoDuration(std::chrono::nanoseconds d) {
  std::int64_t n = d.count();
  std::string sSign;
  if (n < 0) {
    sSign = "-";
    n = -n;
  }
  if (n == 0) return "0s";
  if (n < 1000) return sSign + std::to_string(n) + "ns";
  if (n < 1000000) return sSign + decimal(n / 1000, n % 1000, 3) + "µs";
  if (n < 1000000000) return sSign + decimal(n / 1000000, n % 1000000, 6) + "ms";
  const std::int64_t nHours = n / 3600000000000;
  const std::int64_t nMinutes = n / 60000000000 % 60;
  const std::int64_t nNanosInMinute = n % 60000000000;
  std::string s = sSign;
  if (nHours > 0) s += std::to_string(nHours) + "h";
  if (nHours > 0 || nMinutes > 0) s += std::to_string(nMinutes) + "m";
  return s + decimal(nNanosInMinute / 1000000000, nNanosInMinute % 1000000000, 9) + "s";
}

std::string qjnegoVersionText() {
  char ac[32];
  std::snprintf(ac, sizeof ac, "%d.%02d.%02d.%02d", NemKelvGSSMajorVersion, NemKelvGSSMinorVersion,
                NemKelvGSSMaintVersion, NemKelvGSSEfixVersion);
  return ac;
}

std::string qjnegoLocalTimeText(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char acDay[16];
  char acTime[16];
  char acZoneYear[64];
  std::strftime(acDay, sizeof acDay, "%a %b", &tm);
  std::strftime(acTime, sizeof acTime, "%H:%M:%S", &tm);
  std::strftime(acZoneYear, sizeof acZoneYear, "%Z %Y", &tm);
  return std::string(acDay) + " " + std::to_string(tm.tm_mday) + " " + acTime + " " + acZoneYear;
}

std::string qjnegoLogHeader(std::string_view sVersion, std::string_view sHostName, std::string_view sRunAt) {
  std::string s = "\nQJNEGO Negotiation Log\n\n\n";
  s += "Package:  VERAZIROZER\n";
  s += "version:  " + std::string(sVersion) + "\n";
  s += "Run on:   " + std::string(sHostName) + "\n";
  s += "Run at:   " + std::string(sRunAt) + "\n\n";
  return s;
}

qjnegoLogRecord::qjnegoLogRecord(const negMech* pRecord, std::string_view sLabel, int nInitCall,
                                 int nRecordNumber, std::string_view sEvent, bool bPolicyApplied,
                                 int nNegState, int nNegStateFromPeer,
                                 std::chrono::steady_clock::time_point tStart) {
  logRecordBuffer = "\nRecord:" + std::to_string(nRecordNumber) + " " + std::string(sLabel) + " " +
                    std::to_string(nInitCall) + "\n";
  line(logRecordBuffer, "Text", sEvent);
  writeNegLog(pRecord, bPolicyApplied, nNegState, nNegStateFromPeer, tStart);
}

void qjnegoLogRecord::writeNegLog(const negMech* pRecord, bool bPolicyApplied, int nNegState,
                                  int nNegStateFromPeer, std::chrono::steady_clock::time_point tStart) {
  std::string& s = logRecordBuffer;
  if (pRecord != nullptr) {
    line(s, "Mechanism", pRecord->getNegMechOidName());
    line(s, "MechState", negMechStateName(pRecord->m_nMechState));
    if (pRecord->m_bIsMechReasonSet) line(s, "MechReason", negMechReasonName(pRecord->m_nMechReason));
    if (pRecord->m_nMechReason == NEG_MECH_REASON_GSSAPI_ERROR) {
      if (pRecord->m_bIsMajorStatusSet) line(s, "MajorStatus", hexText(pRecord->m_uMajorStatus));
      if (pRecord->m_bIsMinorStatusSet) line(s, "MinorStatus", hexText(pRecord->m_uMinorStatus));
      if (pRecord->m_bIsMinorTextSet) line(s, "MinorStatusText", pRecord->m_sMinorText);
    }
    line(s, "IsContextEstablished", pRecord->m_bIsContextEstablished ? "true" : "false");
  }
  line(s, "IsPolicyApplied", bPolicyApplied ? "true" : "false");
  line(s, "NegState", negStateName(nNegState));
  line(s, "NegStateFromPeer", negStateName(nNegStateFromPeer));
  line(s, "Elapsed Time", formatQjnegoDuration(std::chrono::steady_clock::now() - tStart));
}

}  // namespace kelvgss
