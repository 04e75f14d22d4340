#include "kelvgss/Gssp2QjnegoUtil.h"

#include <array>
#include <cstdio>

#include "kelvgss/KvorUtil.h"

namespace kelvgss {

namespace {

constexpr std::array<std::string_view, 3> kKeys = {"user=", "profile=", "authcid="};
// The key of LDAP-style logon data's password, in any letter case.
constexpr std::string_view kPasswordKey = "password=";

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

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

// Where the logon data starts in a desired name. The facade writes the user name and password
// first (quoted when either came quoted, as the logon controller always does), then one blank
// and the logon data; a desired name of logon data alone that opens with a property has no such
// part. The password must never be searched: a piece of it that looks like a property would
// travel in the clear in the initial token.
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
  if (startsWithIgnoreCase(sTrimmed, kPasswordKey)) return uLead;
  const std::size_t uBlank = s.find(' ', uLead);
  return uBlank == std::string_view::npos ? s.size() : uBlank;
}

// The logon data with every password= property (its key at the start of the data or after a
// blank; its value quoted with ' or " through the same closing quote, a doubled " standing for
// one, else up to the next blank; an unterminated quote to the end) replaced by one blank. LDAP-style logon data may carry the
// password this way; its text must never become an identity, which travels in the clear in the
// initial token.
std::string withoutPasswordProperties(std::string_view sData) {
  std::string sOut;
  std::size_t i = 0;
  while (i < sData.size()) {
    const bool bAtStart = i == 0 || isBlank(sData[i - 1]);
    if (!bAtStart || !startsWithIgnoreCase(sData.substr(i), kPasswordKey)) {
      sOut += sData[i++];
      continue;
    }
    std::size_t uValue = i + kPasswordKey.size();
    std::size_t uEnd = sData.size();
    if (uValue < sData.size() && sData[uValue] == '"') {
      // As the mechanisms read it: a doubled quote inside stands for one.
      const long nClose = findCloseQuote(sData, uValue + 1);
      if (nClose >= 0) uEnd = static_cast<std::size_t>(nClose) + 1;
    } else if (uValue < sData.size() && sData[uValue] == '\'') {
      const std::size_t uClose = sData.find('\'', uValue + 1);
      if (uClose != std::string_view::npos) uEnd = uClose + 1;
    } else {
      std::size_t uBlank = uValue;
      while (uBlank < sData.size() && !isBlank(sData[uBlank])) ++uBlank;
      uEnd = uBlank;
    }
    sOut += ' ';
    i = uEnd;
  }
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

qjnegoNames qjnegoIntProcessNames(std::string_view sDesiredName) {
  qjnegoNames names;
  std::string sAuthFromKey;
  const std::size_t uData = logonDataStart(sDesiredName);
  const std::string_view sHead = sDesiredName.substr(0, uData);
  const std::string sDataClean = withoutPasswordProperties(sDesiredName.substr(uData));
  const std::string_view sData = sDataClean;
  std::string sRemainder(sData);
  for (std::string_view sKey : kKeys) {
    const std::size_t uStart = sData.find(sKey);
    if (uStart == std::string_view::npos) continue;
    std::size_t uEnd = std::string_view::npos;
    const std::size_t uValue = uStart + sKey.size();
    if (uValue < sData.size() && (sData[uValue] == '\'' || sData[uValue] == '"')) {
      const std::size_t uClose = sData.find(sData[uValue], uValue + 1);
      if (uClose != std::string_view::npos) uEnd = uClose + 1;
    }
    if (uEnd == std::string_view::npos) {
      const std::size_t uBlank = sData.find(' ', uStart);
      uEnd = uBlank == std::string_view::npos ? sData.size() : uBlank;
    }
    const std::string_view sProperty = sData.substr(uStart, uEnd - uStart);
    for (std::string_view sInner : kKeys) {
      const std::size_t uAt = sProperty.find(sInner);
      if (uAt == std::string_view::npos) continue;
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
  std::string sLeft(trim(std::string(sHead) + sRemainder));
  if (!sLeft.empty()) {
    if (const std::size_t uAt = sLeft.find("@@"); uAt != std::string::npos) sLeft.resize(uAt);
    names.sAuthID = std::move(sLeft);
  }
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
