/*
 * Builds, scans and converts text, mostly byte by byte and with ASCII rules of its own. Formatting
 * walks a format string and hands each verb to a type-erased argument, whose function pointers
 * lead back to the appendV overloads. Cutting to a width and repairing UTF-8 rest on one sequence
 * validator, and the base64 decoders share one bit accumulator. No state is kept between calls.
 * Results of type string_view point into the caller's text, which must outlive them.
 */
#include "base/StringUtil.h"

#include <re2/re2.h>

#include <algorithm>
#include <cmath>

#include "base/Log.h"

namespace kelvorinsql {

// ---- Plain text forms -------------------------------------------------------------------------

void appendV(std::string& s, std::string_view v) { s.append(v); }

void appendV(std::string& s, const char* pc) {
  if (pc == nullptr) {
    s.append("<nil>");
  } else {
    s.append(pc);
  }
}

void appendV(std::string& s, double d) {
  if (std::isnan(d)) {
    s.append("NaN");
    return;
  }
  if (std::isinf(d)) {
    s.append(d > 0 ? "+Inf" : "-Inf");
    return;
  }
  // The shortest text that reads back as the same value, in exponent form only for very large or
  // very small magnitudes.
  char ac[40];
  double dAbs = std::fabs(d);
  std::to_chars_result r;
  // Zero is kept out of the magnitude test because it lies below 1e-4 yet prints as "0". At the
  // limits, 0.0001 stays plain while 0.00001 becomes "1e-05", and 1e21 is the first power of ten
  // written as "1e+21".
  if (dAbs != 0 && (dAbs < 1e-4 || dAbs >= 1e21)) {
    r = std::to_chars(ac, ac + sizeof ac, d, std::chars_format::scientific);
  } else {
    appendShortestPlain(s, d);
    return;
  }
  s.append(ac, r.ptr);
}

void appendV(std::string& s, const platform::Error& err) { s.append(err.String()); }

void appendPointerV(std::string& s, const void* p) {
  if (p == nullptr) {
    s.append("<nil>");
    return;
  }
  s.append("0x");
  appendHex(s, reinterpret_cast<std::uintptr_t>(p), false);
}

void appendHex(std::string& s, std::uint64_t u, bool bUpper) {
  const char* pcDigits = bUpper ? "0123456789ABCDEF" : "0123456789abcdef";
  char ac[16];
  int n = 0;
  // The digits come out lowest first and are then appended in reverse. Running the body before the
  // test makes zero print as "0", and 16 places hold the 16 hexadecimal digits of the largest
  // 64-bit value.
  do {
    ac[n++] = pcDigits[u & 0xF];
    u >>= 4;
  } while (u != 0);
  while (n > 0) s.push_back(ac[--n]);
}

namespace detail {
void formatInto(std::string& s, std::string_view sFormat, std::span<const FormatArg> aArgs) {
  std::size_t nArg = 0;
  for (std::size_t i = 0; i < sFormat.size(); ++i) {
    char c = sFormat[i];
    // A percent sign that ends the format has no verb and is copied as an ordinary character.
    if (c != '%' || i + 1 >= sFormat.size()) {
      s.push_back(c);
      continue;
    }
    char cVerb = sFormat[++i];
    if (cVerb == '%') {
      s.push_back('%');
      continue;
    }
    if (nArg >= aArgs.size()) {
      s.append("%!");
      s.push_back(cVerb);
      s.append("(MISSING)");
      continue;
    }
    // Each verb other than %% uses up one argument. Only X and x influence how it is written; any
    // other letter gives the plain form, so "%x %v" with 255 and 7 gives "ff 7".
    const FormatArg& a = aArgs[nArg++];
    if ((cVerb == 'X' || cVerb == 'x') && a.pfnHex != nullptr) {
      a.pfnHex(s, a.pValue, cVerb == 'X');
    } else {
      a.pfnAppend(s, a.pValue);
    }
  }
}
}  // namespace detail

// ---- Small text and byte routines -------------------------------------------------------------

std::vector<std::string_view> splitString(std::string_view s, char cSeparator) {
  std::vector<std::string_view> aPieces;
  for (;;) {
    std::size_t i = s.find(cSeparator);
    aPieces.push_back(s.substr(0, i));
    // This exit has to come before the prefix is removed: npos + 1 wraps to 0, which would remove
    // nothing and repeat the loop forever. A separator at the very end leaves an empty rest, which
    // the next round adds as the last piece.
    if (i == std::string_view::npos) break;
    s.remove_prefix(i + 1);
  }
  return aPieces;
}

std::string_view trimSpace(std::string_view s) {
  auto isSpace = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::uint8_t> padByteSlice(std::span<const std::uint8_t> aby, std::size_t nMinimum,
                                       std::uint8_t byPad) {
  std::vector<std::uint8_t> abyOut(aby.begin(), aby.end());
  if (abyOut.size() < nMinimum) abyOut.resize(nMinimum, byPad);
  return abyOut;
}

bool paramKeyFoldEquals(std::string_view sName, std::string_view sKey) {
  // The long s in UTF-8 (C5 BF) and the Kelvin sign (E2 84 AA): the only characters outside
  // ASCII whose case folds onto an ASCII letter.
  static constexpr std::string_view LONG_S = "\xC5\xBF";
  static constexpr std::string_view KELVIN_SIGN = "\xE2\x84\xAA";
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  std::size_t i = 0;
  // Walks the key one character at a time while i moves through the name by one, two or three
  // bytes. The name can therefore be longer than the key: the Kelvin sign followed by "ey" is five
  // bytes and equals "key".
  for (char cKey : sKey) {
    cKey = lower(cKey);
    if (i >= sName.size()) return false;
    if (cKey == 's' && sName.substr(i, LONG_S.size()) == LONG_S) {
      i += LONG_S.size();
    } else if (cKey == 'k' && sName.substr(i, KELVIN_SIGN.size()) == KELVIN_SIGN) {
      i += KELVIN_SIGN.size();
    } else if (lower(sName[i]) == cKey) {
      ++i;
    } else {
      return false;
    }
  }
  // Bytes left over in the name mean that the key is only a prefix of it, which is no match.
  return i == sName.size();
}

std::size_t validUTF8SequenceLength(std::string_view s) {
  if (s.empty()) return 0;
  auto by = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  // The bounds test comes first, so a sequence cut off by the end of the text counts as invalid
  // and nothing past the end is read.
  auto isCont = [&](std::size_t i) { return i < s.size() && (by(i) & 0xC0) == 0x80; };
  std::uint8_t b0 = by(0);
  if (b0 < 0x80) return 1;
  // C0 and C1 are missing here because they could only start overlong forms of ASCII. They fall
  // through to the final 0, as do lone continuation bytes and lead bytes above F4.
  if (b0 >= 0xC2 && b0 <= 0xDF) return isCont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!isCont(1) || !isCont(2)) return 0;
    std::uint8_t b1 = by(1);
    if (b0 == 0xE0 && b1 < 0xA0) return 0;  // overlong
    if (b0 == 0xED && b1 > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!isCont(1) || !isCont(2) || !isCont(3)) return 0;
    std::uint8_t b1 = by(1);
    if (b0 == 0xF0 && b1 < 0x90) return 0;  // overlong
    if (b0 == 0xF4 && b1 > 0x8F) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

void appendShortestPlain(std::string& s, double d) {
  char ac[40];
  auto r = std::to_chars(ac, ac + sizeof ac, d, std::chars_format::scientific);
  std::string_view sSci(ac, static_cast<std::size_t>(r.ptr - ac));
  if (!sSci.empty() && sSci[0] == '-') {
    s.push_back('-');
    sSci.remove_prefix(1);
  }
  std::size_t nE = sSci.find('e');
  std::string_view sMantissa = sSci.substr(0, nE);
  std::string_view sExp = sSci.substr(nE + 1);
  // from_chars accepts a minus sign but no plus sign, so "+03" would otherwise leave the exponent
  // at 0.
  if (!sExp.empty() && sExp[0] == '+') sExp.remove_prefix(1);
  int nExp = 0;
  std::from_chars(sExp.data(), sExp.data() + sExp.size(), nExp);
  char acDigits[24];
  std::size_t nDigits = 0;
  for (char c : sMantissa) {
    if (c != '.' && nDigits < sizeof acDigits) acDigits[nDigits++] = c;
  }
  std::string_view sDigits(acDigits, nDigits);  // d.ddd x 10^nExp
  if (nExp < 0) {
    s.append("0.");
    s.append(static_cast<std::size_t>(-nExp - 1), '0');
    s.append(sDigits);
    return;
  }
  auto nInt = static_cast<std::size_t>(nExp) + 1;
  if (sDigits.size() <= nInt) {
    s.append(sDigits);
    s.append(nInt - sDigits.size(), '0');
  } else {
    s.append(sDigits.substr(0, nInt));
    s.push_back('.');
    s.append(sDigits.substr(nInt));
  }
}

std::string toValidUTF8(std::string_view s) {
  std::string sOut;
  sOut.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    // ASCII runs are copied as they are; the check is needed only past them.
    if (static_cast<std::uint8_t>(s[i]) < 0x80) {
      sOut.push_back(s[i++]);
      continue;
    }
    std::size_t nLen = validUTF8SequenceLength(s.substr(i));
    if (nLen == 0) {
      sOut.append("\xEF\xBF\xBD");
      // Only one byte is skipped, since a valid sequence may start at the next one. A three-byte
      // character cut to E2 82 becomes two replacement characters, so the result can be longer
      // than the input.
      ++i;
    } else {
      sOut.append(s.substr(i, nLen));
      i += nLen;
    }
  }
  return sOut;
}

std::string_view limitWidthUTF8(std::string_view s, std::size_t nMaxBytes) {
  std::size_t n = 0;
  while (n < s.size()) {
    // Counting an invalid byte as one keeps the loop moving, as a length of 0 would never end it.
    // With a limit of 2, "a" followed by a two-byte letter is cut to "a", because 1 + 2 exceeds 2.
    std::size_t nLen = std::max<std::size_t>(1, validUTF8SequenceLength(s.substr(n)));
    if (n + nLen > nMaxBytes) break;
    n += nLen;
  }
  return s.substr(0, n);
}

std::vector<std::uint8_t> fixedWidthBytes(std::string_view s, std::size_t nWidth,
                                          std::uint8_t byPad) {
  std::string_view sFit = limitWidthUTF8(s, nWidth);
  std::vector<std::uint8_t> aby(sFit.begin(), sFit.end());
  // The text already fits nWidth, so this only ever adds padding and never splits a character.
  aby.resize(nWidth, byPad);
  return aby;
}

std::string joinStrings(std::string_view sFirst, std::string_view sSeparator,
                        std::string_view sSecond) {
  if (sFirst.empty()) return std::string(sSecond);
  if (sSecond.empty()) return std::string(sFirst);
  std::string s;
  s.reserve(sFirst.size() + sSeparator.size() + sSecond.size());
  s.append(sFirst).append(sSeparator).append(sSecond);
  return s;
}

std::string makePath(std::string_view sFirst, std::string_view sSeparator,
                     std::string_view sSecond) {
  // sSeparator is used as a set of characters here, and whole runs are stripped: "a//" and "/b"
  // with "/" give "a/b". A piece made up only of separators ends up empty, and joinStrings then
  // returns the other one alone.
  while (!sFirst.empty() && sSeparator.find(sFirst.back()) != std::string_view::npos) {
    sFirst.remove_suffix(1);
  }
  while (!sSecond.empty() && sSeparator.find(sSecond.front()) != std::string_view::npos) {
    sSecond.remove_prefix(1);
  }
  return joinStrings(sFirst, sSeparator, sSecond);
}

std::string replaceAll(std::string_view sText, std::string_view sOld, std::string_view sNew) {
  // An empty sOld would be found at the same position again and again, and the loop would not end.
  if (sOld.empty()) return std::string(sText);
  std::string s;
  std::size_t iStart = 0;
  // The search resumes behind the match in the original text, so inserted text is never searched:
  // replacing "aa" by "b" in "aaa" gives "ba".
  for (std::size_t i; (i = sText.find(sOld, iStart)) != std::string_view::npos;
       iStart = i + sOld.size()) {
    s.append(sText.substr(iStart, i - iStart));
    s.append(sNew);
  }
  s.append(sText.substr(iStart));
  return s;
}

// Counts brackets without checking the syntax: a closing bracket of either kind lowers the depth,
// and surplus ones at depth 0 are ignored. With nMax 1, "[[1]]" fails at the second bracket. True
// therefore says nothing about whether the text is valid JSON.
bool jsonNestsWithin(std::string_view s, std::size_t nMax) {
  std::size_t nDepth = 0;
  bool bInString = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (bInString) {
      if (c == '\\') {
        // The escaped character is skipped, so an escaped quote does not end the string and the
        // brackets after it are still taken as text.
        ++i;
      } else if (c == '"') {
        bInString = false;
      }
    } else if (c == '"') {
      bInString = true;
    } else if (c == '{' || c == '[') {
      if (++nDepth > nMax) return false;
    } else if ((c == '}' || c == ']') && nDepth > 0) {
      --nDepth;
    }
  }
  return true;
}

bool matchesPatternIgnoreCase(std::string_view sText, std::string_view sPattern) {
  RE2::Options opt;
  opt.set_log_errors(false);
  std::string sExpr = "(?i)^" + std::string(sPattern) + "$";
  RE2 re(sExpr, opt);
  if (!re.ok()) return false;
  // FullMatch demands the whole text even for a pattern like "a|b", where ^ binds only to the
  // first alternative and $ only to the last. The expression is compiled anew on each call.
  return RE2::FullMatch(re2::StringPiece(sText.data(), sText.size()), re);
}

namespace {
platform::Result<std::vector<std::uint8_t>> decodeBase64(std::string_view s, bool bURLSafe,
                                                         bool bPadded) {
  auto value = [&](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == (bURLSafe ? '-' : '+')) return 62;
    if (c == (bURLSafe ? '_' : '/')) return 63;
    return -1;
  };
  // Offsets count in the text after line breaks are removed, so they can be lower than the
  // position in the caller's input.
  auto illegal = [](std::size_t nOffset) {
    return platform::Error::New(catV("illegal base64 data at input byte ", nOffset));
  };
  // Line breaks are ignored, as decoders of this format commonly do.
  std::string sClean;
  sClean.reserve(s.size());
  for (char c : s) {
    if (c != '\r' && c != '\n') sClean.push_back(c);
  }
  std::vector<std::uint8_t> aby;
  aby.reserve(sClean.size() / 4 * 3 + 3);
  std::size_t nData = sClean.size();
  if (bPadded) {
    if (sClean.size() % 4 != 0) {
      std::size_t nFirstPad = sClean.find('=');
      // Without any "=", the offset is the start of the incomplete group: 6 characters give 6 / 4
      // * 4 = 4.
      return illegal(nFirstPad != std::string::npos ? nFirstPad : sClean.size() / 4 * 4);
    }
    while (nData > 0 && sClean.size() - nData < 2 && sClean[nData - 1] == '=') --nData;
  }
  std::uint32_t uAcc = 0;
  int nBits = 0;
  for (std::size_t i = 0; i < nData; ++i) {
    int n = value(sClean[i]);
    if (n < 0) return illegal(i);
    // Each character adds six bits, and a byte is taken from the top once eight are there. For
    // "TW", 19 and 22 make 1238 in 12 bits; shifted right by 4 that is 77, and the remaining 6
    // waits for the next character. Clearing the used bits keeps the accumulator from overflowing
    // on long input.
    uAcc = (uAcc << 6) | static_cast<std::uint32_t>(n);
    nBits += 6;
    if (nBits >= 8) {
      nBits -= 8;
      aby.push_back(static_cast<std::uint8_t>(uAcc >> nBits));
      uAcc &= (1u << nBits) - 1;
    }
  }
  std::size_t nTail = nData % 4;
  // A single left-over character holds six bits, too few for a byte. Two or three are complete,
  // and their unused low bits are dropped unchecked.
  if (nTail == 1) return illegal(nData - 1);
  if (bPadded && nTail != 0 && nData + (4 - nTail) != sClean.size()) return illegal(nData);
  return aby;
}
}  // namespace

platform::Result<std::vector<std::uint8_t>> decodeRawURLBase64(std::string_view s) {
  return decodeBase64(s, true, false);
}

std::string encodeRawURLBase64(std::span<const std::uint8_t> aby) {
  static constexpr char ALPHABET[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string s;
  // This is the exact length, 4/3 of the size rounded up: 1, 2 and 3 bytes need 2, 3 and 4
  // characters.
  s.reserve((aby.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 2 < aby.size(); i += 3) {
    const std::uint32_t u = (std::uint32_t{aby[i]} << 16) | (std::uint32_t{aby[i + 1]} << 8) | aby[i + 2];
    s += {ALPHABET[u >> 18], ALPHABET[(u >> 12) & 63], ALPHABET[(u >> 6) & 63], ALPHABET[u & 63]};
  }
  if (aby.size() - i == 1) {
    const std::uint32_t u = std::uint32_t{aby[i]} << 16;
    s += {ALPHABET[u >> 18], ALPHABET[(u >> 12) & 63]};
  } else if (aby.size() - i == 2) {
    const std::uint32_t u = (std::uint32_t{aby[i]} << 16) | (std::uint32_t{aby[i + 1]} << 8);
    s += {ALPHABET[u >> 18], ALPHABET[(u >> 12) & 63], ALPHABET[(u >> 6) & 63]};
  }
  return s;
}

platform::Result<std::vector<std::uint8_t>> smartDecodeBase64(std::string_view s) {
  // The alphabets are never mixed: a text with "+" that also holds "-" fails, and one with "+" or
  // "/" must be padded to a multiple of four. A text of letters and digits alone reads the same in
  // both alphabets.
  if (s.find_first_of("+/") != std::string_view::npos) return decodeBase64(s, false, true);
  if (s.find('=') == std::string_view::npos) return decodeBase64(s, true, false);
  return decodeBase64(s, true, true);
}

std::string formatByteSliceAsHexDump(std::optional<std::span<const std::uint8_t>> aby,
                                     std::string_view sPrefix, std::string_view sAbsent) {
  if (!aby) return std::string(sAbsent);
  // Trimming before the prefixes go in keeps a final line break from leaving a dangling prefix.
  // The first line gets none, so the caller places it.
  std::string sDump(trimSpace(hexDump(*aby)));
  std::string s;
  s.reserve(sDump.size() + sDump.size() / 70 * sPrefix.size());
  for (char c : sDump) {
    s.push_back(c);
    if (c == '\n') s.append(sPrefix);
  }
  return s;
}

}  // namespace kelvorinsql
