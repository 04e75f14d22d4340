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

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool isSeparator(char c) { return isBlank(c) || c == ',' || c == ';'; }
bool isQuote(char c) { return c == '"' || c == '\''; }
bool isWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool startsWithIgnoreCase(std::string_view s, std::string_view sPrefix) {
  if (s.size() < sPrefix.size()) return false;
  for (std::size_t i = 0; i < sPrefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != sPrefix[i]) return false;
  }
  return true;
}

// From just after an opening quote: the index just past the closing one (the quote doubled
// stands for one), or npos when it never closes.
std::size_t pastQuoted(std::string_view s, std::size_t i, char cQuote) {
  for (; i < s.size(); ++i) {
    if (s[i] != cQuote) continue;
    if (i + 1 < s.size() && s[i + 1] == cQuote) {
      ++i;
      continue;
    }
    return i + 1;
  }
  return npos;
}

// The end of a bare key (bKey: it also ends at "=" and at a quote) or bare value: the next
// separator, a backslash taking the character after it along.
std::size_t pastBare(std::string_view s, std::size_t i, bool bKey) {
  while (i < s.size()) {
    const char c = s[i];
    if (isSeparator(c) || (bKey && (c == '=' || isQuote(c)))) break;
    i += c == '\\' && i + 1 < s.size() ? 2 : 1;
  }
  return i;
}

// Whether a key as written (quoted, or bare with escapes) names the password.
bool isPasswordKey(std::string_view sRaw) {
  std::string sKey;
  if (!sRaw.empty() && isQuote(sRaw.front())) {
    for (std::size_t i = 1; i + 1 < sRaw.size(); ++i) {
      sKey += sRaw[i];
      if (sRaw[i] == sRaw.front()) ++i;
    }
  } else {
    for (std::size_t i = 0; i < sRaw.size(); ++i) {
      if (sRaw[i] == '\\' && i + 1 < sRaw.size()) ++i;
      sKey += sRaw[i];
    }
  }
  return sKey.size() == kPasswordKey.size() && startsWithIgnoreCase(sKey, kPasswordKey);
}

// Whether a password key, followed by "=" after optional blanks, starts at i, where no word
// character runs into it from the left.
bool passwordKeyAt(std::string_view s, std::size_t i) {
  if ((i > 0 && isWordChar(s[i - 1])) || !startsWithIgnoreCase(s.substr(i), kPasswordKey)) return false;
  std::size_t j = i + kPasswordKey.size();
  while (j < s.size() && isBlank(s[j])) ++j;
  return j < s.size() && s[j] == '=';
}

// The first place in s, outside the given spans, where a password key appears.
std::size_t strayPasswordKey(std::string_view s, const std::vector<std::pair<std::size_t, std::size_t>>& aSpans) {
  std::size_t uSpan = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    while (uSpan < aSpans.size() && aSpans[uSpan].second <= i) ++uSpan;
    if (uSpan < aSpans.size() && aSpans[uSpan].first <= i) continue;
    if (passwordKeyAt(s, i)) return i;
  }
  return npos;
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
    const long nClose = findCloseQuote(s, uLead + 1);
    // An unterminated quote may hold the password to the end: nothing is logon data.
    return nClose < 0 ? s.size() : static_cast<std::size_t>(nClose) + 1;
  }
  for (std::string_view sKey : kKeys) {
    if (sTrimmed.starts_with(sKey)) return uLead;
  }
  const std::size_t uKeyEnd = pastBare(s, uLead, true);
  std::size_t uEquals = uKeyEnd;
  while (uEquals < s.size() && isBlank(s[uEquals])) ++uEquals;
  const bool bProperty = uEquals < s.size() && s[uEquals] == '=';
  if (bProperty && isPasswordKey(s.substr(uLead, uKeyEnd - uLead))) return uLead;
  const std::size_t uBlank = s.find(' ', uLead);
  const std::size_t uWordEnd = uBlank == npos ? s.size() : uBlank;
  // A user name and password as the facade joins them: the password may hold any separator but
  // the blank.
  if (s.substr(uLead, uWordEnd - uLead).find("@@") != npos) return uWordEnd;
  return bProperty ? uLead : pastBare(s, uLead, false);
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
  logonDataPasswords out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (isSeparator(s[i])) {
      ++i;
      continue;
    }
    const std::size_t uStart = i;
    std::size_t uKeyEnd = pastBare(s, i, true);
    if (isQuote(s[i])) {
      uKeyEnd = pastQuoted(s, i + 1, s[i]);
      // A quoted word that never closes takes the rest; the check for stray keys judges it.
      if (uKeyEnd == npos) break;
    }
    std::size_t j = uKeyEnd;
    while (j < s.size() && isBlank(s[j])) ++j;
    if (j == s.size() || s[j] != '=') {
      // A word, not a property: a quoted one ends at its quote, a bare one at a separator.
      i = isQuote(s[uStart]) ? uKeyEnd : std::max(uKeyEnd, pastBare(s, uStart, false));
      if (i == uStart) ++i;
      continue;
    }
    const bool bPassword = isPasswordKey(s.substr(uStart, uKeyEnd - uStart));
    std::size_t v = j + 1;
    while (v < s.size() && isBlank(s[v])) ++v;
    std::size_t uEnd = s.size();
    if (v < s.size() && isQuote(s[v])) {
      const char cQuote = s[v];
      if (const std::size_t uPast = pastQuoted(s, v + 1, cQuote); uPast != npos) uEnd = uPast;
      if (bPassword && out.sUnreadable.empty()) {
        for (std::size_t k = v + 1; k + 1 < uEnd; ++k) {
          if (s[k] == '\\' && s[k + 1] == cQuote) {
            out.sUnreadable = "a quoted password value holds a backslash before a quote, which may end the value or not";
            break;
          }
        }
      }
    } else {
      uEnd = pastBare(s, v, false);
      if (bPassword && out.sUnreadable.empty() && std::any_of(s.begin() + v, s.begin() + uEnd, isQuote)) {
        out.sUnreadable = "a bare password value holds a quote, which may open a quoted part or not";
      }
    }
    if (bPassword) out.aSpans.emplace_back(uStart, uEnd);
    i = uEnd;
  }
  if (out.sUnreadable.empty() && strayPasswordKey(s, out.aSpans) != npos) {
    out.sUnreadable = "a password key stands where no property can start (inside a quoted or escaped value)";
  }
  return out;
}

bool logonDataMayHoldPassword(std::string_view sDesiredName) {
  const std::size_t uData = logonDataStart(sDesiredName);
  const std::string_view sHead = sDesiredName.substr(0, uData);
  if (strayPasswordKey(sHead.substr(0, sHead.find("@@")), {}) != npos) return true;
  const logonDataPasswords passwords = findLogonDataPasswords(sDesiredName.substr(uData));
  return !passwords.aSpans.empty() || !passwords.sUnreadable.empty();
}

void wipeString(std::string& s) {
  // Growing to the capacity keeps the buffer and makes every byte of it part of the string.
  s.resize(s.capacity());
  OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

qjnegoNames qjnegoIntProcessNames(std::string_view sDesiredName) {
  qjnegoNames names;
  const std::size_t uData = logonDataStart(sDesiredName);
  const std::string_view sHead = sDesiredName.substr(0, uData);
  // What of the head becomes the authentication id: the part before its password.
  if (strayPasswordKey(sHead.substr(0, sHead.find("@@")), {}) != npos) {
    names.sUnreadable = "a password key stands in the principal";
    return names;
  }
  const logonDataPasswords passwords = findLogonDataPasswords(sDesiredName.substr(uData));
  if (!passwords.sUnreadable.empty()) {
    names.sUnreadable = passwords.sUnreadable;
    return names;
  }
  std::string sDataClean = withoutPasswordProperties(sDesiredName.substr(uData), passwords.aSpans);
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
    if (uEnd == npos) {
      const std::size_t uBlank = sData.find(' ', uStart);
      uEnd = uBlank == npos ? sData.size() : uBlank;
    }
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
