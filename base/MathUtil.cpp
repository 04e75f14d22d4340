/*
 * Turns decimal text into unsigned numbers through one checked parser shared by the three widths,
 * pulls digit runs out of mixed text to weigh them into a single number, and counts the decimal
 * digits of an OpenSSL big number.
 */
#include "base/MathUtil.h"

#include <openssl/crypto.h>

#include <limits>
#include <string>

#include "base/StringUtil.h"

namespace kelvorinsql {

namespace {

template <class T>
platform::Result<T> parse10(std::string_view s) {
  if (s.empty()) return {T{0}, platform::Error::New(formatV("parsing \"%v\": invalid syntax", s))};
  std::uint64_t u = 0;
  bool bOverflow = false;
  for (char c : s) {
    if (c < '0' || c > '9') {
      return {T{0}, platform::Error::New(formatV("parsing \"%v\": invalid syntax", s))};
    }
    // After an overflow the scan goes on without accumulating, so a later bad character still
    // wins: for 8 bits "300" gives 255 and a range error, "300x" gives 0 and a syntax error.
    if (!bOverflow) {
      u = u * 10 + static_cast<std::uint64_t>(c - '0');
      if (u > std::numeric_limits<T>::max()) bOverflow = true;
    }
  }
  if (bOverflow) {
    return {std::numeric_limits<T>::max(),
            platform::Error::New(formatV("parsing \"%v\": value out of range", s))};
  }
  return static_cast<T>(u);
}

}  // namespace

platform::Result<std::uint8_t> parse10Uint8(std::string_view s) { return parse10<std::uint8_t>(s); }
platform::Result<std::uint16_t> parse10Uint16(std::string_view s) {
  return parse10<std::uint16_t>(s);
}
platform::Result<std::uint32_t> parse10Uint32(std::string_view s) {
  return parse10<std::uint32_t>(s);
}

std::vector<std::uint32_t> parseAllUint32(std::string_view s) {
  std::vector<std::uint32_t> au;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] < '0' || s[i] > '9') {
      ++i;
      continue;
    }
    std::size_t nStart = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    // The run holds digits only, so the one possible error is overflow, whose result still carries
    // the largest value.
    au.push_back(parse10Uint32(s.substr(nStart, i - nStart)).value());
  }
  return au;
}

std::uint32_t composeParseAllUint32(std::string_view s, unsigned nDigitsPerNumber,
                                    unsigned nNumberCount) {
  std::vector<std::uint32_t> au = parseAllUint32(s);
  std::uint32_t uResult = 0;
  for (std::size_t i = 0; i < au.size() && i < nNumberCount; ++i) {
    std::uint32_t uScale = 1;
    // With two digits and three numbers, "12.3.45" gives 12*10000 + 3*100 + 45 = 120345; absent
    // trailing numbers count as zero, so "12.3" gives 120300.
    std::uint64_t nExponent = std::uint64_t{nDigitsPerNumber} * (nNumberCount - i - 1);
    for (std::uint64_t e = 0; e < nExponent && uScale != 0; ++e) uScale *= 10u;
    uResult += au[i] * uScale;
  }
  return uResult;
}

int bigIntDigitCount(const BIGNUM* pbn) {
  if (pbn == nullptr || BN_is_zero(pbn)) return 1;
  char* pc = BN_bn2dec(pbn);
  if (pc == nullptr) return 1;
  std::string_view s(pc);
  // The length is taken before the free because s only views OpenSSL's buffer; "-120" counts as 3.
  int n = static_cast<int>(s.size()) - (s.starts_with('-') ? 1 : 0);
  OPENSSL_free(pc);
  return n;
}

}  // namespace kelvorinsql
