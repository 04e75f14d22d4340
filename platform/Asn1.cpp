/*
 * Converts between DER bytes and the values behind them, with each read checked against the end of
 * the input before it happens. ReadElement decodes identifier, length and contents in that order,
 * and its result borrows the caller's bytes, so these must outlive it. ReadDerOctetString builds
 * on it after a tag check. The two object identifier functions are inverses that work on contents
 * octets alone; a caller adds the tag and, through AppendLength, the length. Malformed input comes
 * back as an error result.
 */
#include "platform/Asn1.h"

#include <charconv>
#include <limits>
#include <string>

namespace platform::asn1 {

Result<RawElement> ReadElement(std::span<const std::uint8_t> abyInput) {
  std::size_t uPos = 0;
  if (abyInput.empty()) return Error::New("asn1: syntax error: sequence truncated");
  RawElement el;
  const std::uint8_t uFirst = abyInput[uPos++];
  el.uClass = static_cast<std::uint8_t>(uFirst >> 6);
  el.bConstructed = (uFirst & 0x20) != 0;
  el.uTag = uFirst & 0x1F;
  if (el.uTag == 0x1F) {
    // High tag number form: at most four minimal base-128 digits, for numbers of 31 and up.
    std::uint32_t uTag = 0;
    for (std::size_t n = 0;; ++n) {
      if (uPos >= abyInput.size()) return Error::New("asn1: syntax error: truncated tag");
      const std::uint8_t b = abyInput[uPos++];
      if (n == 0 && b == 0x80) return Error::New("asn1: structure error: tag not minimally-encoded");
      // A fifth digit is refused before it is shifted in, so uTag holds at most 28 bits and can't
      // overflow.
      if (n >= 4) return Error::New("asn1: structure error: tag number too large");
      uTag = (uTag << 7) | (b & 0x7F);
      if ((b & 0x80) == 0) break;
    }
    if (uTag < 0x1F) return Error::New("asn1: structure error: non-minimal tag");
    el.uTag = uTag;
  }
  if (uPos >= abyInput.size()) return Error::New("asn1: syntax error: truncated length");
  const std::uint8_t uLenByte = abyInput[uPos++];
  std::size_t uLength = 0;
  if ((uLenByte & 0x80) == 0) {
    uLength = uLenByte;
  } else {
    const std::size_t nBytes = uLenByte & 0x7F;
    if (nBytes == 0) return Error::New("asn1: syntax error: indefinite length found (not DER)");
    // Four length bytes at most keep the shifts below within 32 bits.
    if (nBytes > sizeof(std::uint32_t)) return Error::New("asn1: structure error: length too large");
    for (std::size_t n = 0; n < nBytes; ++n) {
      if (uPos >= abyInput.size()) return Error::New("asn1: syntax error: truncated length");
      const std::uint8_t b = abyInput[uPos++];
      if (n == 0 && b == 0) return Error::New("asn1: structure error: superfluous leading zeros in length");
      uLength = (uLength << 8) | b;
    }
    // Together with the leading-zero check this leaves one encoding per length: 81 7F is refused
    // here because 7F alone says the same, and 82 00 80 was refused above.
    if (uLength < 0x80) return Error::New("asn1: structure error: non-minimal length");
  }
  // Compares with the bytes that remain instead of adding uLength to uPos, which could wrap where
  // std::size_t has 32 bits.
  if (uLength > abyInput.size() - uPos) return Error::New("asn1: syntax error: data truncated");
  el.abyContent = abyInput.subspan(uPos, uLength);
  el.abyFull = abyInput.first(uPos + uLength);
  return el;
}

void AppendLength(std::vector<std::uint8_t>& abyOut, std::size_t uLength) {
  if (uLength < 0x80) {
    abyOut.push_back(static_cast<std::uint8_t>(uLength));
    return;
  }
  std::uint8_t aby[sizeof(std::size_t)];
  std::size_t n = 0;
  // Collects the bytes lowest first; the last loop writes them back reversed. 300 (0x012C) gives
  // 82 01 2C.
  for (std::size_t u = uLength; u != 0; u >>= 8) aby[n++] = static_cast<std::uint8_t>(u);
  abyOut.push_back(static_cast<std::uint8_t>(0x80 | n));
  while (n > 0) abyOut.push_back(aby[--n]);
}

Result<std::string> ObjectIdentifierFromContents(std::span<const std::uint8_t> abyContents) {
  if (abyContents.empty()) return Error::New("asn1: syntax error: zero length OBJECT IDENTIFIER");
  std::string sOut;
  std::size_t uPos = 0;
  bool bFirst = true;
  while (uPos < abyContents.size()) {
    std::uint64_t uArc = 0;
    std::size_t n = 0;
    for (;; ++n) {
      if (uPos >= abyContents.size()) return Error::New("asn1: syntax error: truncated base 128 integer");
      const std::uint8_t b = abyContents[uPos++];
      if (n == 0 && b == 0x80) return Error::New("asn1: structure error: base 128 integer not minimal");
      // Tested before the shift: if one of the top seven bits is set, the next digit would push it
      // out unnoticed.
      if (uArc > (std::numeric_limits<std::uint64_t>::max() >> 7)) {
        return Error::New("asn1: structure error: base 128 integer too large");
      }
      uArc = (uArc << 7) | (b & 0x7F);
      if ((b & 0x80) == 0) break;
    }
    // 0x2A is 42, which gives "1.2"; 88 37 is 1079, and since a top arc of 2 has no limit of 40
    // below it, that gives "2.999".
    if (bFirst) {
      // The first subidentifier carries the first two arcs.
      const std::uint64_t uTop = uArc < 80 ? uArc / 40 : 2;
      sOut += std::to_string(uTop);
      sOut += '.';
      sOut += std::to_string(uArc - 40 * uTop);
      bFirst = false;
    } else {
      sOut += '.';
      sOut += std::to_string(uArc);
    }
  }
  return sOut;
}

Result<std::vector<std::uint8_t>> ObjectIdentifierToContents(std::string_view sDotted) {
  std::vector<std::uint64_t> auArcs;
  std::size_t uPos = 0;
  while (true) {
    const std::size_t uDot = sDotted.find('.', uPos);
    const std::string_view sArc =
        sDotted.substr(uPos, uDot == std::string_view::npos ? std::string_view::npos : uDot - uPos);
    std::uint64_t uArc = 0;
    auto [p, ec] = std::from_chars(sArc.data(), sArc.data() + sArc.size(), uArc);
    // Refuses empty arcs ("1..2", a trailing dot), signs, trailing characters ("12a") and values
    // beyond 64 bits.
    if (sArc.empty() || ec != std::errc() || p != sArc.data() + sArc.size()) {
      return Error::New("asn1: invalid object identifier \"" + std::string(sDotted) + "\"");
    }
    auArcs.push_back(uArc);
    if (uDot == std::string_view::npos) break;
    uPos = uDot + 1;
  }
  // Under top arcs 0 and 1 the second arc must stay below 40, or the combined value would decode
  // as another identifier. Under 2 the limit keeps 80 + arc from overflowing.
  if (auArcs.size() < 2 || auArcs[0] > 2 || (auArcs[0] < 2 && auArcs[1] >= 40) ||
      (auArcs[0] == 2 && auArcs[1] > std::numeric_limits<std::uint64_t>::max() - 80)) {
    return Error::New("asn1: invalid object identifier \"" + std::string(sDotted) + "\"");
  }
  std::vector<std::uint8_t> abyOut;
  auto appendBase128 = [&abyOut](std::uint64_t u) {
    // Ten digits of seven bits cover a 64-bit value.
    std::uint8_t aby[10];
    std::size_t n = 0;
    // Runs at least once, so arc 0 still yields one byte. 840 is split into 48 and 06 and written
    // as 86 48, with the high bit on all but the last byte.
    do {
      aby[n++] = static_cast<std::uint8_t>(u & 0x7F);
      u >>= 7;
    } while (u != 0);
    while (n > 1) abyOut.push_back(static_cast<std::uint8_t>(aby[--n] | 0x80));
    abyOut.push_back(aby[0]);
  };
  appendBase128(auArcs[0] * 40 + auArcs[1]);
  for (std::size_t i = 2; i < auArcs.size(); ++i) appendBase128(auArcs[i]);
  return abyOut;
}

}  // namespace platform::asn1

namespace platform {

Result<std::span<const std::uint8_t>> ReadDerOctetString(std::span<const std::uint8_t> aby) {
  constexpr std::uint8_t kTagOctetString = 0x04;
  // Compares the whole identifier byte, so the constructed form 0x24 is refused too. Empty input
  // passes on to ReadElement, which reports it as truncated.
  if (!aby.empty() && aby[0] != kTagOctetString) {
    return Error::New("asn1: structure error: tag " + std::to_string(aby[0]) +
                      " is not an OCTET STRING");
  }
  Result<asn1::RawElement> el = asn1::ReadElement(aby);
  if (!el.ok()) return el.err();
  return el->abyContent;
}

}  // namespace platform
