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

// The fixed reasons of a refusal; none ever shows a piece of the data.
constexpr std::string_view kStrayKey =
    "a password key stands where no property can start (quoted, escaped, inside another value or next to a "
    "Unicode blank)";
constexpr std::string_view kGlued = "text follows a closing quote without a blank, which readers split differently";
constexpr std::string_view kEscapedQuote =
    "a quoted value holds a backslash before a quote, which may end the value or not";
constexpr std::string_view kKeyInPrincipal = "a password key stands in the principal";
constexpr std::string_view kDisagree = "readers of the logon data disagree on where a password ends";
constexpr std::string_view kSentPassword = "an identity sent in the clear would hold a piece of a password";

using textSpan = std::pair<std::size_t, std::size_t>;

// Where a key may start: after a blank, a comma or a semicolon.
bool isSeparator(char c) { return isLogDataBlank(c) || c == ',' || c == ';'; }
bool isQuote(char c) { return c == '"' || c == '\''; }
bool isWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
}
char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isLogDataBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isLogDataBlank(s.back())) s.remove_suffix(1);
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

// Past the blanks and Unicode blanks from i on; bUnicode tells whether one of the latter was met.
std::size_t skipAnyBlanks(std::string_view s, std::size_t i, bool& bUnicode) {
  while (i < s.size()) {
    if (isLogDataBlank(s[i])) {
      ++i;
    } else if (const std::size_t n = unicodeBlankAt(s, i); n > 0) {
      bUnicode = true;
      i += n;
    } else {
      break;
    }
  }
  return i;
}

bool startsWithPasswordWord(std::string_view s) {
  if (s.size() < kPasswordKey.size()) return false;
  for (std::size_t k = 0; k < kPasswordKey.size(); ++k) {
    if (lowerAscii(s[k]) != kPasswordKey[k]) return false;
  }
  return true;
}

// The plain form of a password key at i: "password" in any letter case, blanks, "=". The index of
// the "=", or npos.
std::size_t passwordKeyAt(std::string_view s, std::size_t i) {
  if (!startsWithPasswordWord(s.substr(i))) return npos;
  std::size_t j = i + kPasswordKey.size();
  while (j < s.size() && isLogDataBlank(s[j])) ++j;
  return j < s.size() && s[j] == '=' ? j : npos;
}

// Finds a password key as some reader may see it: "password" in any letter case, not continuing
// a word, with quotes and backslashes allowed around and among its letters, then any blanks
// (Unicode blanks included) and "=". Asked for each place of a text in turn it takes linear time
// overall: runs of quotes and backslashes are stepped over in one jump, and every place of one
// run leads to the same first letter, whose answer is kept.
class passwordKeyFinder {
 public:
  explicit passwordKeyFinder(std::string_view s) : m_s(s), m_auPastQuoting(s.size() + 1) {
    m_auPastQuoting[s.size()] = s.size();
    for (std::size_t i = s.size(); i-- > 0;) {
      m_auPastQuoting[i] = isQuote(s[i]) || s[i] == '\\' ? m_auPastQuoting[i + 1] : i;
    }
  }
  // The index of the key's "=" for a key starting at i, or npos.
  std::size_t at(std::size_t i) {
    if (i >= m_s.size() || (i > 0 && isWordChar(m_s[i - 1]))) return npos;
    const std::size_t uFirst = m_auPastQuoting[i];
    if (uFirst != m_uFirst) {
      m_uFirst = uFirst;
      m_uEquals = fromFirstLetter(uFirst);
    }
    return m_uEquals;
  }

 private:
  std::size_t fromFirstLetter(std::size_t j) const {
    for (char cWant : kPasswordKey) {
      j = m_auPastQuoting[j];
      if (j == m_s.size() || lowerAscii(m_s[j]) != cWant) return npos;
      ++j;
    }
    bool bUnicode = false;
    while (j < m_s.size()) {
      j = skipAnyBlanks(m_s, m_auPastQuoting[j], bUnicode);
      if (j == m_s.size() || !(isQuote(m_s[j]) || m_s[j] == '\\')) break;
    }
    return j < m_s.size() && m_s[j] == '=' ? j : npos;
  }

  std::string_view m_s;
  std::vector<std::size_t> m_auPastQuoting;
  std::size_t m_uFirst = npos;
  std::size_t m_uEquals = npos;
};

// Where the principal of a user name and password, written bare, ends: at the first blank (0x20)
// behind its "@@", unless a double quote opens there, which runs to its closing quote, blanks
// included, as a reader that takes quotes inside a word reads it; without a closing quote, to
// the end.
std::size_t barePrincipalEnd(std::string_view s, std::size_t i) {
  while (i < s.size() && s[i] != ' ') {
    if (s[i] == '"') {
      const long nClose = findCloseQuote(s, i + 1);
      if (nClose < 0) return s.size();
      i = static_cast<std::size_t>(nClose);
    }
    ++i;
  }
  return i;
}

// Where the logon data starts in a desired name. The facade writes the user name and password
// first (quoted when either came quoted, as the logon controller always does), then one blank
// and the logon data; a desired name of logon data alone has no such part when it opens with a
// property, and its own principal otherwise: a word up to a separator. The password must never
// become an identity: a piece of it that looks like a property would travel in the clear in the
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
  while (uEquals < s.size() && isLogDataBlank(s[uEquals])) ++uEquals;
  const bool bProperty = uEquals < s.size() && s[uEquals] == '=';
  // A user name and password as the facade joins them: the password may hold any separator but
  // the blank.
  const std::size_t uWordEnd = logDataValueEnd(s, uLead);
  if (const std::size_t uAt = s.substr(uLead, uWordEnd - uLead).find("@@"); uAt != npos) {
    return barePrincipalEnd(s, uLead + uAt + 2);
  }
  if (bProperty) return uLead;
  std::size_t uEnd = uLead;
  while (uEnd < s.size() && !isSeparator(s[uEnd])) ++uEnd;
  return uEnd;
}

// The password properties of s from uFrom on, as the negotiation reads them, and why they cannot
// be told apart for sure. Positions are those of s.
struct passwordReading {
  // The password properties, in order: these are left out of the data.
  std::vector<textSpan> aSpans;
  // A password key inside a bare password value, taken as a reader takes it that ends the
  // first value there (at a comma, say): its own value may run past the first one.
  std::vector<textSpan> aNested;
  // A password property followed by a word before the next key: a reader that refuses such a
  // word cannot tell where the password ends, and counts everything up to the next key.
  std::vector<textSpan> aUpToNextKey;
  std::string_view sUnreadable;
  bool bKeySeen = false;
};

// Reads the logon data as items separated by blanks, a comma or a semicolon; an item is a quoted
// word, key=value or a bare word. A password property is "password" in any letter case, blanks
// allowed around its "="; its value runs, as the mechanisms' grammar reads it, to the closing
// quote when it opens with a double quote (a pair inside stands for one), or with a single
// quote, else to the next 0x20, never stopping at a comma, a semicolon or another blank. Every
// other reading of the data must agree on where a password lies; where one may not, the data is
// unreadable:
// - a password key that is quoted, escaped, inside another value (also as the negotiation's own
//   properties read quotes: through the next quote of the same kind) or next to a Unicode blank;
// - a bare password value with a quote in it, or ending in a backslash before a blank;
// - when a password key occurs at all: text glued to a closing quote, or a backslash before the
//   quote character inside a quoted part, which readers that take escapes read differently.
// Every step looks at each character a bounded number of times, whatever the runs of quotes,
// backslashes or keys.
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
    if (uStop < s.size() && !isLogDataBlank(s[uStop])) bGlued = true;
    return uStop;
  };
  std::vector<std::size_t> auKeys;
  std::vector<textSpan> aBareValues;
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
      bool bUnicodeBlank = false;
      const std::size_t v = skipAnyBlanks(s, uEquals + 1, bUnicodeBlank);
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
        aBareValues.emplace_back(v, uEnd);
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
  // inside a password value, which goes as a whole. Both lists are in text order.
  passwordKeyFinder finder(s);
  std::vector<std::size_t> auSeen;
  for (std::size_t p = uFrom; p < s.size(); ++p) {
    if (finder.at(p) != npos) auSeen.push_back(p);
  }
  out.bKeySeen = !auSeen.empty();
  bool bStray = false;
  {
    std::size_t k = 0;
    std::size_t m = 0;
    for (std::size_t p : auSeen) {
      while (k < auKeys.size() && auKeys[k] < p) ++k;
      while (m < out.aSpans.size() && out.aSpans[m].second <= p) ++m;
      const bool bFound = k < auKeys.size() && auKeys[k] == p;
      const bool bInside = m < out.aSpans.size() && out.aSpans[m].first < p;
      if (!bFound && !bInside) bStray = true;
    }
  }
  // A key inside a bare password value: a reader that ends that value at a comma or a semicolon
  // reads it as a password of its own, blanks after its "=" allowed.
  {
    std::size_t k = 0;
    std::size_t uSpace = 0;
    for (const auto& [v, uEnd] : aBareValues) {
      while (k < auSeen.size() && auSeen[k] <= v) ++k;
      for (; k < auSeen.size() && auSeen[k] < uEnd; ++k) {
        bool bUnicodeBlank = false;
        const std::size_t w = skipAnyBlanks(s, finder.at(auSeen[k]) + 1, bUnicodeBlank);
        std::size_t uNestedEnd;
        if (w < s.size() && isQuote(s[w])) {
          uNestedEnd = logDataValueEnd(s, w, true);
          if (uNestedEnd == npos) uNestedEnd = s.size();
        } else {
          uSpace = std::max(uSpace, w);
          while (uSpace < s.size() && s[uSpace] != ' ') ++uSpace;
          uNestedEnd = uSpace;
        }
        out.aNested.emplace_back(auSeen[k], uNestedEnd);
      }
    }
  }
  // Text after a password value up to the next key the negotiation reads (one of its own keys,
  // wherever it stands, or a password key) that is no such key: the negotiation would join it to
  // the authentication id, while a reader that refuses it counts it to the password.
  {
    std::vector<std::size_t> auNextKeys = auSeen;
    for (std::string_view sKey : kKeys) {
      for (std::size_t uAt = s.find(sKey, uFrom); uAt != npos; uAt = s.find(sKey, uAt + 1)) auNextKeys.push_back(uAt);
    }
    std::sort(auNextKeys.begin(), auNextKeys.end());
    for (const auto& [uKey, uEnd] : out.aSpans) {
      const auto it = std::lower_bound(auNextKeys.begin(), auNextKeys.end(), uEnd);
      const std::size_t uNext = it == auNextKeys.end() ? s.size() : *it;
      bool bWord = false;
      for (std::size_t k = uEnd; k < uNext && !bWord; ++k) bWord = !isSeparator(s[k]);
      if (bWord) out.aUpToNextKey.emplace_back(uKey, uNext);
    }
  }
  // The negotiation's own properties take a quoted value through the next quote of its kind,
  // wherever their key stands.
  for (std::string_view sKey : kKeys) {
    for (std::size_t uAt = s.find(sKey, uFrom); uAt != npos && !bStray; uAt = s.find(sKey, uAt + 1)) {
      const std::size_t v = uAt + sKey.size();
      if (v >= s.size() || !isQuote(s[v])) continue;
      const std::size_t uClose = s.find(s[v], v + 1);
      const std::size_t uEnd = uClose != npos ? uClose + 1 : logDataValueEnd(s, uAt);
      const auto it = std::upper_bound(auSeen.begin(), auSeen.end(), v);
      if (it != auSeen.end() && *it < uEnd) bStray = true;
    }
  }
  if (bStray) {
    out.sUnreadable = kStrayKey;
  } else if (!sReason.empty()) {
    out.sUnreadable = sReason;
  } else if (out.bKeySeen && bGlued) {
    out.sUnreadable = kGlued;
  } else if (out.bKeySeen && bEscapedQuote) {
    out.sUnreadable = kEscapedQuote;
  }
  return out;
}

// A key as the grammar's reader of logon data takes it: the negotiation's own keys as written,
// and "password" in any letter case, each directly followed by "=". The length through the "=",
// or 0.
std::size_t grammarKeyAt(std::string_view sText) {
  for (std::string_view sKey : kKeys) {
    if (sText.starts_with(sKey)) return sKey.size();
  }
  if (sText.size() > kPasswordKey.size() && startsWithPasswordWord(sText) && sText[kPasswordKey.size()] == '=') {
    return kPasswordKey.size() + 1;
  }
  return 0;
}

// Where the passwords of s lie as the mechanisms' grammar reads it: behind the principal's "@@"
// and in each password property. Where the grammar refuses the data it cannot say where a
// password ends: from each "@@" (a reader that knows fewer keys takes a first word holding one
// for the principal) and each password key it would read, everything up to the next key it
// would read, or to the end, counts.
std::vector<textSpan> grammarPasswordSpans(std::string_view s) {
  const logDataLayout layout = readLogDataLayout(s, grammarKeyAt);
  std::vector<textSpan> aSpans;
  // A reader that knows fewer keys (the Kerberos mechanism's) takes a first word that opens with
  // another key for the principal: one holding "@@" holds a password.
  if (layout.uAtAt == npos && !layout.bQuotedPrincipal && layout.uPrincipal < layout.uEnd) {
    const std::size_t uWordEnd = logDataValueEnd(s.substr(0, layout.uEnd), layout.uPrincipal);
    const std::size_t uAt = s.substr(0, uWordEnd).find("@@", layout.uPrincipal);
    if (uAt != npos) aSpans.emplace_back(uAt, uWordEnd);
  }
  if (layout.uMinor == 0) {
    if (layout.uAtAt != npos) aSpans.emplace_back(layout.uAtAt, layout.uPrincipalEnd);
    for (const logDataItem& item : layout.aItems) {
      if (startsWithPasswordWord(s.substr(item.uKey))) aSpans.emplace_back(item.uKey, item.uEnd);
    }
    return aSpans;
  }
  // Past the principal, a key starts an item right after it (a quoted principal needs no blank)
  // or after a blank.
  std::vector<std::size_t> auKeys;
  std::vector<std::size_t> auStarts;
  for (std::size_t uAt = s.find("@@", layout.uPrincipal); uAt < layout.uEnd; uAt = s.find("@@", uAt + 2)) {
    auStarts.push_back(uAt);
  }
  for (std::size_t i = layout.uPrincipalEnd; i < layout.uEnd; ++i) {
    if (i != layout.uPrincipalEnd && !isLogDataBlank(s[i - 1])) continue;
    if (grammarKeyAt(s.substr(i, layout.uEnd - i)) == 0) continue;
    auKeys.push_back(i);
    if (startsWithPasswordWord(s.substr(i))) auStarts.push_back(i);
  }
  std::sort(auStarts.begin(), auStarts.end());
  for (std::size_t uStart : auStarts) {
    const auto it = std::upper_bound(auKeys.begin(), auKeys.end(), uStart);
    aSpans.emplace_back(uStart, it == auKeys.end() ? layout.uEnd : *it);
  }
  return aSpans;
}

// The whole desired name read for passwords by every reader: where the logon data starts, where
// each reading finds a password, and why the name cannot be read for sure.
struct desiredNameReading {
  std::size_t uData = 0;
  passwordReading passwords;
  // Every password any reading finds: the negotiation's (the principal's password, the password
  // properties, keys inside bare password values) and the grammar's.
  std::vector<textSpan> aAllSpans;
  std::string_view sUnreadable;
};

// Whether two readings that both take some text for a password end it at different places
// (blanks at a password's end aside). Spans that overlap form one password, which must have one
// end; so each span is compared with the one reaching furthest among those before it.
bool readingsDisagree(std::string_view s, std::vector<textSpan> aSpans) {
  std::sort(aSpans.begin(), aSpans.end());
  // For each end, the end with the blanks before it taken off: many passwords may end at one
  // place behind a long run of blanks.
  std::vector<std::size_t> auBeforeBlanks(s.size() + 1, 0);
  for (std::size_t k = 1; k <= s.size(); ++k) auBeforeBlanks[k] = isLogDataBlank(s[k - 1]) ? auBeforeBlanks[k - 1] : k;
  auto endOf = [&](const textSpan& span) { return std::max(span.first, auBeforeBlanks[span.second]); };
  std::size_t uReach = 0;
  std::size_t uEnd = 0;
  bool bAny = false;
  for (const textSpan& span : aSpans) {
    if (bAny && span.first < uReach) {
      if (endOf(span) != uEnd) return true;
      uReach = std::max(uReach, span.second);
      continue;
    }
    bAny = true;
    uReach = span.second;
    uEnd = endOf(span);
  }
  return false;
}

desiredNameReading readDesiredName(std::string_view sDesiredName) {
  desiredNameReading out;
  out.uData = logonDataStart(sDesiredName);
  const std::string_view sHead = sDesiredName.substr(0, out.uData);
  const bool bQuotedHead = trim(sHead).starts_with('"');
  // A quoted principal is one part for every reader: its password is not searched. A bare one
  // is read with the logon data, since readers split it differently.
  out.passwords = readPasswords(sDesiredName, bQuotedHead ? out.uData : 0);
  const std::size_t uAtAt = sHead.find("@@");
  bool bHeadKey = false;
  if (bQuotedHead) {
    passwordKeyFinder finder(sDesiredName);
    for (std::size_t p = 0; p < std::min(uAtAt, sHead.size()) && !bHeadKey; ++p) bHeadKey = finder.at(p) != npos;
  }
  // A quoted principal directly followed by more text.
  const bool bHeadGlued = bQuotedHead && out.uData < sDesiredName.size() && !isLogDataBlank(sDesiredName[out.uData]);

  out.aAllSpans = out.passwords.aSpans;
  out.aAllSpans.insert(out.aAllSpans.end(), out.passwords.aNested.begin(), out.passwords.aNested.end());
  out.aAllSpans.insert(out.aAllSpans.end(), out.passwords.aUpToNextKey.begin(), out.passwords.aUpToNextKey.end());
  if (uAtAt != npos) out.aAllSpans.emplace_back(uAtAt, out.uData);
  const std::vector<textSpan> aGrammar = grammarPasswordSpans(sDesiredName);
  out.aAllSpans.insert(out.aAllSpans.end(), aGrammar.begin(), aGrammar.end());

  if (bHeadKey) {
    out.passwords.bKeySeen = true;
    out.sUnreadable = kKeyInPrincipal;
  } else if (!out.passwords.sUnreadable.empty()) {
    out.sUnreadable = out.passwords.sUnreadable;
  } else if (bHeadGlued && out.passwords.bKeySeen) {
    out.sUnreadable = kGlued;
  } else if (readingsDisagree(sDesiredName, out.aAllSpans)) {
    out.sUnreadable = kDisagree;
  }
  return out;
}

// Text taken from the desired name, each character with the index it came from (npos for one
// the reading put in), so that what goes out can be checked against where passwords lie.
struct tracedText {
  std::string s;
  std::vector<std::size_t> auFrom;

  void append(std::string_view sFrom, std::size_t uAt, std::size_t uLength) {
    s.append(sFrom.substr(uAt, uLength));
    for (std::size_t k = 0; k < uLength; ++k) auFrom.push_back(uAt + k);
  }
  void append(const tracedText& other, std::size_t uAt, std::size_t uLength) {
    s.append(std::string_view(other.s).substr(uAt, uLength));
    auFrom.insert(auFrom.end(), other.auFrom.begin() + static_cast<std::ptrdiff_t>(uAt),
                  other.auFrom.begin() + static_cast<std::ptrdiff_t>(uAt + uLength));
  }
  void push(char c) {
    s += c;
    auFrom.push_back(npos);
  }
  void pop() {
    s.pop_back();
    auFrom.pop_back();
  }
  void erase(std::size_t uAt, std::size_t uLength) {
    s.erase(uAt, uLength);
    auFrom.erase(auFrom.begin() + static_cast<std::ptrdiff_t>(uAt),
                 auFrom.begin() + static_cast<std::ptrdiff_t>(uAt + uLength));
  }
  tracedText part(std::size_t uAt, std::size_t uLength = npos) const {
    tracedText out;
    uLength = std::min(uLength, s.size() - uAt);
    out.s.reserve(uLength);
    out.append(*this, uAt, uLength);
    return out;
  }
};

// The logon data with every password property, and the separators around it, replaced by one
// blank. LDAP-style logon data may carry the password this way; its text must never become
// an identity, which travels in the clear in the initial token. The result never reallocates,
// so no copy of the data is left behind unwiped.
tracedText withoutPasswordProperties(std::string_view sDesired, std::size_t uData, const std::vector<textSpan>& aSpans) {
  tracedText out;
  out.s.reserve(sDesired.size() - uData + 1);
  std::size_t i = uData;
  for (auto [uStart, uEnd] : aSpans) {
    if (uEnd <= uData) continue;  // inside the principal, which is no logon data
    uStart = std::max(uStart, uData);
    if (uStart >= i) out.append(sDesired, i, uStart - i);
    while (!out.s.empty() && isSeparator(out.s.back())) out.pop();
    out.push(' ');
    i = std::max(i, uEnd);
    while (i < sDesired.size() && isSeparator(sDesired[i])) ++i;
  }
  out.append(sDesired, i, sDesired.size() - i);
  return out;
}

// Whether an identity about to go out in the clear holds a piece of a password: a character
// from a place where any reading finds one, or a password that the grammar's reader finds in
// the identity's own text.
bool holdsPassword(const tracedText& identity, const std::vector<int>& anSecret) {
  for (std::size_t uFrom : identity.auFrom) {
    if (uFrom != npos && anSecret[uFrom] > 0) return true;
  }
  return !grammarPasswordSpans(identity.s).empty();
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
  return {std::move(reading.aSpans), std::string(reading.sUnreadable), reading.bKeySeen};
}

bool logonDataMayHoldPassword(std::string_view sDesiredName) {
  const desiredNameReading reading = readDesiredName(sDesiredName);
  return reading.passwords.bKeySeen || !reading.passwords.sUnreadable.empty() ||
         reading.sUnreadable == kKeyInPrincipal || reading.sUnreadable == kGlued;
}

void wipeString(std::string& s) {
  // Growing to the capacity keeps the buffer and makes every byte of it part of the string.
  s.resize(s.capacity());
  OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

qjnegoNames qjnegoIntProcessNames(std::string_view sDesiredName) {
  qjnegoNames names;
  const desiredNameReading reading = readDesiredName(sDesiredName);
  if (!reading.sUnreadable.empty()) {
    names.sUnreadable = reading.sUnreadable;
    return names;
  }
  const std::size_t uData = reading.uData;
  tracedText data = withoutPasswordProperties(sDesiredName, uData, reading.passwords.aSpans);
  const std::string_view sData = data.s;
  tracedText remainder = data.part(0);
  tracedText user;
  tracedText profile;
  tracedText auth;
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
      tracedText value = data.part(uStart + uAt + sInner.size(), sProperty.size() - uAt - sInner.size());
      tracedText& target = sInner == "user=" ? user : sInner == "profile=" ? profile : auth;
      wipeString(target.s);
      target = std::move(value);
    }
    if (const std::size_t uAt = remainder.s.find(sProperty); uAt != std::string::npos) {
      remainder.erase(uAt, sProperty.size());
    }
  }
  // The head may hold the password behind "@@": every buffer it passes through is wiped.
  tracedText joined;
  joined.s.reserve(uData + remainder.s.size());
  joined.append(sDesiredName, 0, uData);
  joined.append(remainder, 0, remainder.s.size());
  const std::string_view sTrimmed = trim(joined.s);
  if (!sTrimmed.empty()) {
    const std::size_t uAt = static_cast<std::size_t>(sTrimmed.data() - joined.s.data());
    wipeString(auth.s);
    auth = joined.part(uAt, sTrimmed.substr(0, sTrimmed.find("@@")).size());
  }

  // The last check, on what goes out: no identity may hold a character from a place where any
  // reading finds a password. Overlapping places are counted with one pass over the text.
  std::vector<int> anSecret(sDesiredName.size() + 1, 0);
  for (const auto& [uStart, uEnd] : reading.aAllSpans) {
    ++anSecret[uStart];
    --anSecret[uEnd];
  }
  for (std::size_t k = 1; k < anSecret.size(); ++k) anSecret[k] += anSecret[k - 1];
  if (holdsPassword(auth, anSecret) || holdsPassword(profile, anSecret) || holdsPassword(user, anSecret)) {
    names.sUnreadable = kSentPassword;
  } else {
    names.sAuthID = std::move(auth.s);
    names.sProfileID = std::move(profile.s);
    names.sUserID = std::move(user.s);
  }
  for (std::string* pText : {&joined.s, &remainder.s, &data.s, &auth.s, &profile.s, &user.s}) wipeString(*pText);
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
