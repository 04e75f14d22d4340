// Byte strings: big-endian reading over a view that never reads past its end, and big-endian
// writing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Error.h"

namespace kelvorinsql {

using ByteSpan = std::span<const std::uint8_t>;
using Bytes = std::vector<std::uint8_t>;

// Copies n bytes; up to 32 with a few fixed-size moves (most values of a row are that short)
// instead of a library call. Hot in row decoding and record writing.
inline void copyBytes(std::uint8_t* pDst, const std::uint8_t* pSrc, std::size_t n) noexcept {
  if (n > 32) {
    std::memcpy(pDst, pSrc, n);
  } else if (n >= 16) {
    std::memcpy(pDst, pSrc, 16);
    std::memcpy(pDst + n - 16, pSrc + n - 16, 16);
  } else if (n >= 8) {
    std::memcpy(pDst, pSrc, 8);
    std::memcpy(pDst + n - 8, pSrc + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(pDst, pSrc, 4);
    std::memcpy(pDst + n - 4, pSrc + n - 4, 4);
  } else if (n > 0) {
    pDst[0] = pSrc[0];
    pDst[n / 2] = pSrc[n / 2];
    pDst[n - 1] = pSrc[n - 1];
  }
}

// A malformed message or parcel from the peer. Parsers return it instead of reading past a buffer;
// it travels unchanged to the running public entry point, which reports it with its own prefix.
platform::Error internalFailure(std::string sDescription);

// Reads big-endian numbers and byte runs at the front of a view and advances the view past them.
// A read that needs more bytes than remain fails: it returns zero or empty, leaves the view where
// it was, and every later read fails too, so a parser can read a run of fields and test once.
class ByteReader {
 public:
  explicit ByteReader(ByteSpan aby) : m_aby(aby), m_nStart(aby.size()) {}

  std::uint8_t consumeByte() { return static_cast<std::uint8_t>(consume(1)); }
  std::uint16_t consumeShort() { return static_cast<std::uint16_t>(consume(2)); }
  std::uint32_t consumeInt() { return static_cast<std::uint32_t>(consume(4)); }
  std::uint64_t consumeLong() { return consume(8); }
  ByteSpan consumeBytes(std::size_t n);
  // A u16 byte count and that many bytes, as text without conversion.
  std::string consumeVarcharUTF8();
  void skipByte() { skip(1); }
  void skipShort() { skip(2); }
  void skipInt() { skip(4); }
  void skipLong() { skip(8); }
  void skip(std::size_t n) { consumeBytes(n); }

  bool ok() const noexcept { return !m_bFailed; }
  // The failure, as an internal failure naming `sWhat` (e.g. "Config Response parcel"), or none.
  platform::Error err(std::string_view sWhat) const;
  // Fails the reader from outside, for a value that is read but inconsistent.
  void fail(std::string sReason);
  ByteSpan rest() const noexcept { return m_aby; }
  std::size_t remaining() const noexcept { return m_aby.size(); }
  // Bytes read so far.
  std::size_t offset() const noexcept { return m_nStart - m_aby.size(); }

 private:
  std::uint64_t consume(std::size_t nWidth);
  bool need(std::size_t n);

  ByteSpan m_aby;
  std::size_t m_nStart;
  bool m_bFailed = false;
  std::string m_sReason;
};

// Unchecked big-endian access for callers that have checked the length already.
inline std::uint16_t getShort(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline std::uint32_t getInt(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}
inline std::uint64_t getLong(const std::uint8_t* p) {
  return (std::uint64_t{getInt(p)} << 32) | getInt(p + 4);
}
inline void putShort(std::uint8_t* p, std::uint16_t u) {
  p[0] = static_cast<std::uint8_t>(u >> 8);
  p[1] = static_cast<std::uint8_t>(u);
}
inline void putInt(std::uint8_t* p, std::uint32_t u) {
  putShort(p, static_cast<std::uint16_t>(u >> 16));
  putShort(p + 2, static_cast<std::uint16_t>(u));
}
inline void putLong(std::uint8_t* p, std::uint64_t u) {
  putInt(p, static_cast<std::uint32_t>(u >> 32));
  putInt(p + 4, static_cast<std::uint32_t>(u));
}
void appendByte(Bytes& aby, std::uint8_t u);
void appendShort(Bytes& aby, std::uint16_t u);
void appendInt(Bytes& aby, std::uint32_t u);
void appendLong(Bytes& aby, std::uint64_t u);
void appendBytes(Bytes& aby, ByteSpan abyMore);

}  // namespace kelvorinsql
