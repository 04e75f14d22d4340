/*
 * Reads big-endian fields off the front of a byte view and appends such fields to a growing byte
 * vector. Reads go through need, which checks the length and latches the first failure with its
 * reason; err later turns that state into an error value. Appends have no failure state of their
 * own.
 */
#include "base/ByteSliceUtil.h"

#include <algorithm>

namespace kelvorinsql {

platform::Error internalFailure(std::string sDescription) {
  return platform::Error::WithKinds(std::move(sDescription),
                                    {platform::ErrorKind::InternalFailure});
}

bool ByteReader::need(std::size_t n) {
  if (m_bFailed) return false;
  if (n <= m_aby.size()) return true;
  m_bFailed = true;
  m_sReason = std::to_string(n) + " bytes needed at offset " + std::to_string(offset()) +
              " but only " + std::to_string(m_aby.size()) + " remain";
  return false;
}

std::uint64_t ByteReader::consume(std::size_t nWidth) {
  if (!need(nWidth)) return 0;
  std::uint64_t u = 0;
  // The bytes 01 02 with nWidth 2 give 0x01, then 0x0102 = 258.
  for (std::size_t i = 0; i < nWidth; ++i) u = (u << 8) | m_aby[i];
  m_aby = m_aby.subspan(nWidth);
  return u;
}

ByteSpan ByteReader::consumeBytes(std::size_t n) {
  if (!need(n)) return {};
  ByteSpan aby = m_aby.first(n);
  m_aby = m_aby.subspan(n);
  return aby;
}

std::string ByteReader::consumeVarcharUTF8() {
  // Checked as one field, so a failure leaves the view at the length.
  if (!need(2) || !need(2 + std::size_t{getShort(m_aby.data())})) return {};
  m_aby = m_aby.subspan(2);
  // The view already stands past the length, so the two length bytes are read again just behind
  // it. For 00 03 61 62 63 that gives 3 and the text "abc".
  ByteSpan aby = consumeBytes(getShort(m_aby.data() - 2));
  return std::string(aby.begin(), aby.end());
}

void ByteReader::fail(std::string sReason) {
  // The first reason is kept, since later ones may only follow from it.
  if (m_bFailed) return;
  m_bFailed = true;
  m_sReason = std::move(sReason);
}

platform::Error ByteReader::err(std::string_view sWhat) const {
  if (!m_bFailed) return {};
  return internalFailure("malformed " + std::string(sWhat) + ": " + m_sReason);
}

void appendByte(Bytes& aby, std::uint8_t u) { aby.push_back(u); }

void appendShort(Bytes& aby, std::uint16_t u) {
  std::uint8_t a[2];
  putShort(a, u);
  aby.insert(aby.end(), a, a + 2);
}

void appendInt(Bytes& aby, std::uint32_t u) {
  std::uint8_t a[4];
  putInt(a, u);
  aby.insert(aby.end(), a, a + 4);
}

void appendLong(Bytes& aby, std::uint64_t u) {
  std::uint8_t a[8];
  putLong(a, u);
  aby.insert(aby.end(), a, a + 8);
}

void appendBytes(Bytes& aby, ByteSpan abyMore) {
  aby.insert(aby.end(), abyMore.begin(), abyMore.end());
}

}  // namespace kelvorinsql
