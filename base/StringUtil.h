// Text helpers shared across the driver: the plain "%v" text form of values (formatV, catV), and
// fitting text and bytes to fixed widths, joining, pattern tests and base64 decoding.
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/Error.h"

namespace kelvorinsql {

// ---- The plain text form of a value ("%v") -------------------------------------------------
// Numbers in decimal, texts as themselves, booleans as true/false, an error as its text or
// "<nil>", pointers as 0x + hexadecimal, lists as "[a b c]", anything with a String() method
// through it. `char` is written as a character; the 8-bit integer types as numbers.

template <class T>
concept HasStringMethod = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};

void appendV(std::string& s, std::string_view v);
void appendV(std::string& s, const char* pc);  // null prints as "<nil>"
inline void appendV(std::string& s, const std::string& v) { s.append(v); }
inline void appendV(std::string& s, char c) { s.push_back(c); }
inline void appendV(std::string& s, bool b) { s.append(b ? "true" : "false"); }
void appendV(std::string& s, double d);
inline void appendV(std::string& s, float f) { appendV(s, static_cast<double>(f)); }
void appendV(std::string& s, const platform::Error& err);
void appendPointerV(std::string& s, const void* p);

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
void appendV(std::string& s, T n) {
  char ac[24];
  auto r = std::to_chars(ac, ac + sizeof ac, n);
  s.append(ac, r.ptr);
}

template <class T>
  requires std::is_enum_v<T>
void appendV(std::string& s, T e) {
  appendV(s, static_cast<std::underlying_type_t<T>>(e));
}

template <class T>
  requires(!std::is_same_v<std::remove_cv_t<T>, char>)
void appendV(std::string& s, T* p) {
  appendPointerV(s, static_cast<const void*>(p));
}

inline void appendV(std::string& s, std::nullptr_t) { s.append("<nil>"); }

template <HasStringMethod T>
  requires(!std::is_same_v<T, platform::Error>)
void appendV(std::string& s, const T& v) {
  s.append(v.String());
}

template <class T>
void appendV(std::string& s, const std::vector<T>& a) {
  s.push_back('[');
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (i > 0) s.push_back(' ');
    appendV(s, a[i]);
  }
  s.push_back(']');
}

template <class T>
void appendV(std::string& s, const std::optional<T>& o) {
  if (o) {
    appendV(s, *o);
  } else {
    s.append("<nil>");
  }
}

// Upper- or lower-case hexadecimal without leading zeros ("%X", "%x").
void appendHex(std::string& s, std::uint64_t u, bool bUpper);

namespace detail {
struct FormatArg {
  void (*pfnAppend)(std::string&, const void*);
  void (*pfnHex)(std::string&, const void*, bool);  // null when the value is not an integer
  const void* pValue;
};

template <class T>
FormatArg makeFormatArg(const T& v) {
  FormatArg a;
  a.pValue = &v;
  a.pfnAppend = [](std::string& s, const void* p) { appendV(s, *static_cast<const T*>(p)); };
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    a.pfnHex = [](std::string& s, const void* p, bool bUpper) {
      T n = *static_cast<const T*>(p);
      if (n < 0) {
        s.push_back('-');
        appendHex(s, static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(n), bUpper);
      } else {
        appendHex(s, static_cast<std::uint64_t>(n), bUpper);
      }
    };
  } else {
    a.pfnHex = nullptr;
  }
  return a;
}

void formatInto(std::string& s, std::string_view sFormat, std::span<const FormatArg> aArgs);
}  // namespace detail

// Formats with the verbs %v, %s and %d (plain form), %X and %x (hexadecimal of an integer, plain
// form otherwise), %c (a character) and %% (a percent sign). A verb without an argument prints
// "%!v(MISSING)"; surplus arguments are ignored.
template <class... Args>
std::string formatV(std::string_view sFormat, const Args&... args) {
  std::string s;
  s.reserve(sFormat.size() + 16 * sizeof...(Args));
  if constexpr (sizeof...(Args) == 0) {
    detail::formatInto(s, sFormat, {});
  } else {
    const detail::FormatArg aArgs[] = {detail::makeFormatArg(args)...};
    detail::formatInto(s, sFormat, aArgs);
  }
  return s;
}

// The plain forms of the values one after the other.
template <class... Args>
std::string catV(const Args&... args) {
  std::string s;
  (appendV(s, args), ...);
  return s;
}

// ---- Small text and byte routines ------------------------------------------------------------

// The bytes unchanged when at least nMinimum long, else padded with byPad up to nMinimum.
std::vector<std::uint8_t> padByteSlice(std::span<const std::uint8_t> aby, std::size_t nMinimum,
                                       std::uint8_t byPad);
// limitWidthUTF8 of the text, padded with byPad to exactly nWidth bytes.
std::vector<std::uint8_t> fixedWidthBytes(std::string_view s, std::size_t nWidth,
                                          std::uint8_t byPad);
// The longest leading part of whole UTF-8 sequences with at most nMaxBytes bytes; a byte that
// starts no valid sequence counts as a sequence of one byte.
std::string_view limitWidthUTF8(std::string_view s, std::size_t nMaxBytes);
// Both joined by the separator when both are non-empty; else the non-empty one; else empty.
std::string joinStrings(std::string_view sFirst, std::string_view sSeparator,
                        std::string_view sSecond);
// Joins two path pieces with exactly one separator between them.
std::string makePath(std::string_view sFirst, std::string_view sSeparator,
                     std::string_view sSecond);
// The text with every occurrence of sOld replaced by sNew (unchanged for an empty sOld).
std::string replaceAll(std::string_view sText, std::string_view sOld, std::string_view sNew);
// The whole text matches "(?i)^" + pattern + "$"; false for a pattern that does not compile.
bool matchesPatternIgnoreCase(std::string_view sText, std::string_view sPattern);
// Whether the objects and arrays of a JSON text nest no deeper than nMax, strings skipped, read
// without recursion: a JSON reader recurses per level, so a text from outside is checked first.
bool jsonNestsWithin(std::string_view s, std::size_t nMax);
// The deepest nesting of objects and arrays, the outermost one counted, that a connection-parameter
// text may have. Every reader of such texts (the parameter parser, the combining and defaulting of
// parameter objects, the masked copy for the log) refuses a deeper text before reading it, so they
// all take the same texts and their recursive walks stay bounded.
constexpr std::size_t MAX_PARAMS_JSON_DEPTH = 513;
// Base64 whose alphabet and padding are guessed from the text (standard when it holds "+" or
// "/", else URL-safe, unpadded when it holds no "=").
platform::Result<std::vector<std::uint8_t>> smartDecodeBase64(std::string_view s);
// Base64 with the URL-safe alphabet and no padding; "=" or the standard alphabet's "+" and "/"
// fail. Line breaks are ignored.
platform::Result<std::vector<std::uint8_t>> decodeRawURLBase64(std::string_view s);
// Base64 with the URL-safe alphabet and no padding.
std::string encodeRawURLBase64(std::span<const std::uint8_t> aby);
inline std::string encodeRawURLBase64(std::string_view s) {
  return encodeRawURLBase64(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}
// The hex-dump block of the bytes, trimmed, with sPrefix after every inner line break; sAbsent
// when the bytes are absent.
std::string formatByteSliceAsHexDump(std::optional<std::span<const std::uint8_t>> aby,
                                     std::string_view sPrefix, std::string_view sAbsent);

// The byte length of the valid UTF-8 sequence at the front of the text; 0 when none starts there
// (or the text is empty).
std::size_t validUTF8SequenceLength(std::string_view s);
// The text with every byte that starts no valid UTF-8 sequence replaced by U+FFFD, as the JSON
// readers and writers treat text.
std::string toValidUTF8(std::string_view s);
// The shortest decimal digits that read back as the finite value d, in plain notation: digits
// beyond them are zeros (123456789012345678901.0 gives 123456789012345680000), never the
// binary value's exact expansion.
void appendShortestPlain(std::string& s, double d);

// Whether a JSON member name selects the connection-parameter key sKey (ASCII): the same bytes, or
// the same but for letter case. Case folds as Unicode's simple case folding does, which for ASCII
// keys adds two letters of their own: the long s (U+017F) is an "s" and the Kelvin sign (U+212A)
// a "k", so "pa\u017f\u017fword" selects password. Whatever decides which parameter a member
// sets, and whatever decides whether a member's value is a secret, matches with this, so that
// both read every key alike. Independent of the process's locale.
bool paramKeyFoldEquals(std::string_view sName, std::string_view sKey);

// Removes ASCII white space from both ends.
std::string_view trimSpace(std::string_view s);

// The pieces of s between the separators, empty ones included (an empty s gives one empty
// piece). The pieces view s.
std::vector<std::string_view> splitString(std::string_view s, char cSeparator);

}  // namespace kelvorinsql
