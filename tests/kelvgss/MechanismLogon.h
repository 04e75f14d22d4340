// Helpers for mechanism-level logons through the facade: the server's AuthMech parcel for a
// mechanism, and the check that a credential shows nowhere in captured log or error text.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Asn1.h"
#include "tests/kelvgss/CryptoTestUtil.h"

namespace kelvgss::test {

// The AuthMech parcel (flavor 167) that offers a mechanism, with the property record that
// allows the TLS bypass when asked.
inline Bytes authMechParcel(std::string_view sDottedOid, bool bBypass = false) {
  auto oid = platform::asn1::ObjectIdentifierToContents(sDottedOid);
  EXPECT_TRUE(oid.ok());
  Bytes abyBody = {0, 0, 0, 1};
  const std::uint32_t uOidLength = static_cast<std::uint32_t>(oid->size());
  abyBody.insert(abyBody.end(), {static_cast<std::uint8_t>(uOidLength >> 24), static_cast<std::uint8_t>(uOidLength >> 16),
                                 static_cast<std::uint8_t>(uOidLength >> 8), static_cast<std::uint8_t>(uOidLength)});
  abyBody.insert(abyBody.end(), oid->begin(), oid->end());
  if (bBypass) abyBody.insert(abyBody.end(), {0, 129, 0, 12, 0, 0, 0, 1, 0, 0, 0, 1});
  Bytes aby = {0, 167, static_cast<std::uint8_t>((abyBody.size() + 4) >> 8),
               static_cast<std::uint8_t>(abyBody.size() + 4)};
  aby.insert(aby.end(), abyBody.begin(), abyBody.end());
  return aby;
}

// A secret must not show in the text: no 6-character piece of it in the clear, and no 6-byte
// piece as hex.
inline void expectSecretAbsent(const std::string& sText, std::string_view sSecret, const std::string& sWhat) {
  constexpr std::size_t kWindow = 6;
  for (std::size_t i = 0; i + kWindow <= sSecret.size(); ++i) {
    ASSERT_EQ(sText.find(sSecret.substr(i, kWindow)), std::string::npos)
        << sWhat << " characters " << i << ".. appear in the text";
  }
  expectNotInLog(sText, std::span(reinterpret_cast<const std::uint8_t*>(sSecret.data()), sSecret.size()), sWhat);
}

}  // namespace kelvgss::test
