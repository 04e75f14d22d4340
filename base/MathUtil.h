// Number parsing of decimal texts and digit counting.
#pragma once

#include <openssl/bn.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/Error.h"

namespace kelvorinsql {

// The unsigned value of a decimal text within 8, 16 or 32 bits. Empty text or a character that
// is not a decimal digit gives 0 and an "invalid syntax" error; a value too large for the width
// gives the width's largest value and a "value out of range" error. No sign, no blanks.
platform::Result<std::uint8_t> parse10Uint8(std::string_view s);
platform::Result<std::uint16_t> parse10Uint16(std::string_view s);
platform::Result<std::uint32_t> parse10Uint32(std::string_view s);

// Every run of decimal digits in the text, in order (a run too large gives 4294967295).
std::vector<std::uint32_t> parseAllUint32(std::string_view s);

// The numbers of parseAllUint32 composed into one: the sum of number i times
// 10^(nDigitsPerNumber * (nNumberCount - i - 1)) for the first nNumberCount numbers; every
// product and sum wraps at 32 bits.
std::uint32_t composeParseAllUint32(std::string_view s, unsigned nDigitsPerNumber,
                                    unsigned nNumberCount);

// The count of decimal digits of the absolute value; zero has one digit.
int bigIntDigitCount(const BIGNUM* pbn);

}  // namespace kelvorinsql
