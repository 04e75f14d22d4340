// What the identity-provider logons need of cryptography: SHA-2 digests, RSA signatures
// (RSASSA-PKCS1-v1_5), JSON Web Tokens in the JWS compact form, RSA private keys from PEM
// (PKCS#8) and JWK files, certificate thumbprints, and random values in base64url.
//
// Key material never reaches a log line or an error text: file contents are not shown, and of
// a JWK's members only the public ones (n, e) are named with their value.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/ErrorUtil.h"
#include "platform/Error.h"

namespace kelvorinsql {

struct EvpPkeyFree {
  void operator()(EVP_PKEY* p) const;
};
struct BignumFree {
  void operator()(BIGNUM* p) const;  // clears the number before it is freed
};
// An RSA private key.
using RSAPrivateKey = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;
using BigNum = std::unique_ptr<BIGNUM, BignumFree>;

// The only key kind the logons use.
inline constexpr std::string_view KEY_KIND_RSA = "RSA";

std::vector<std::uint8_t> hashBytesSHA256(std::span<const std::uint8_t> aby);
std::vector<std::uint8_t> hashBytesSHA384(std::span<const std::uint8_t> aby);
std::vector<std::uint8_t> hashBytesSHA512(std::span<const std::uint8_t> aby);

// RSASSA-PKCS1-v1_5 over the SHA-2 digest that "RS256", "RS384" or "RS512" names; as long as the
// modulus. A failure is the crypto library's error.
platform::Result<std::vector<std::uint8_t>> signBytes(std::string_view sAlgorithm, const RSAPrivateKey& key,
                                                      std::span<const std::uint8_t> aby);
// base64url(header) "." base64url(payload) "." base64url(signature), the texts signed exactly as
// given.
platform::Result<std::string> makeJWT(std::string_view sHeader, std::string_view sPayload,
                                      std::string_view sAlgorithm, const RSAPrivateKey& key);

struct LoadedPrivateKey {
  RSAPrivateKey key;
  std::string sKeyID;  // the JWK's "kid"; empty for a PEM file
};
// A file name ending in ".pem" is read as PEM, one ending in ".jwk" as JWK (case-sensitive);
// any other name is refused.
platform::Result<LoadedPrivateKey> loadPrivateKeyFromFile(const ErrorSource& src, std::string_view sKeyKind,
                                                          const std::string& sFileName);
// The first PEM block of the file (its label unchecked) as a PKCS#8 private key of the kind.
platform::Result<RSAPrivateKey> loadPrivateKeyFromPEMFile(const ErrorSource& src, std::string_view sKeyKind,
                                                          const std::string& sFileName);
// One JSON Web Key (not a key set) with the eight RSA members, and its "kid".
platform::Result<LoadedPrivateKey> loadPrivateKeyFromJWKFile(const ErrorSource& src, std::string_view sKeyKind,
                                                             const std::string& sFileName);

// A member of a decoded JWK: a string in base64url without padding; its bytes, as an unsigned
// big-endian integer, or as such an integer below 2^63.
platform::Result<std::vector<std::uint8_t>> getBytesBase64FromJSON(const ErrorSource& src,
                                                                   const nlohmann::json& jMembers,
                                                                   std::string_view sName,
                                                                   std::string_view sFileName);
platform::Result<BigNum> getBigIntBase64FromJSON(const ErrorSource& src, const nlohmann::json& jMembers,
                                                 std::string_view sName, std::string_view sFileName);
platform::Result<std::int64_t> getIntBase64FromJSON(const ErrorSource& src, const nlohmann::json& jMembers,
                                                    std::string_view sName, std::string_view sFileName);

// The SHA-1 digest of the first PEM block's certificate, in base64url without padding ("x5t").
platform::Result<std::string> loadX509Thumbprint(const ErrorSource& src, const std::string& sFileName);

// nBytes from the system's secure random source, in base64url without padding.
platform::Result<std::string> randomBase64URL(std::size_t nBytes);

}  // namespace kelvorinsql
