// Qualities of protection: one combination of cipher, digest, key size, cipher mode, padding and
// key exchange; the twelve built-in ones with their names, each mechanism's default list, and the
// two legacy ones that only feed the trailer of a first token.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace kelvgss {

class algCipherFn;
class algDigestFn;

// Algorithm codes.
inline constexpr std::uint32_t QJGSS_ALG_NAME_NONE = 0;
inline constexpr std::uint32_t QJGSS_ALG_NAME_Blowfish = 1;
inline constexpr std::uint32_t QJGSS_ALG_NAME_AES = 2;
inline constexpr std::uint32_t QJGSS_ALG_NAME_MD5 = 3;
inline constexpr std::uint32_t QJGSS_ALG_NAME_SHA1 = 4;
inline constexpr std::uint32_t QJGSS_ALG_NAME_DH = 5;
inline constexpr std::uint32_t QJGSS_ALG_NAME_SHA256 = 6;
inline constexpr std::uint32_t QJGSS_ALG_NAME_SHA512 = 7;

// Cipher modes.
inline constexpr std::uint32_t QJGSS_MODE_NONE = 0;
inline constexpr std::uint32_t QJGSS_MODE_CBC = 1;
inline constexpr std::uint32_t QJGSS_MODE_CFB = 2;
inline constexpr std::uint32_t QJGSS_MODE_ECB = 3;
inline constexpr std::uint32_t QJGSS_MODE_OFB = 4;
inline constexpr std::uint32_t QJGSS_MODE_GCM = 5;
inline constexpr std::uint32_t QJGSS_MODE_CCM = 6;
inline constexpr std::uint32_t QJGSS_MODE_CTR = 7;
inline constexpr std::uint32_t QJGSS_MODE_AEADGCM = 8;
inline constexpr std::uint32_t QJGSS_MODE_GCM96 = 9;
inline constexpr std::uint32_t CBC = QJGSS_MODE_CBC;
inline constexpr std::uint32_t CFB = QJGSS_MODE_CFB;
inline constexpr std::uint32_t ECB = QJGSS_MODE_ECB;
inline constexpr std::uint32_t OFB = QJGSS_MODE_OFB;
inline constexpr std::uint32_t GCM = QJGSS_MODE_GCM;
inline constexpr std::uint32_t CCM = QJGSS_MODE_CCM;
inline constexpr std::uint32_t CTR = QJGSS_MODE_CTR;
inline constexpr std::uint32_t AEADGCM = QJGSS_MODE_AEADGCM;
inline constexpr std::uint32_t GCM96 = QJGSS_MODE_GCM96;
// A usable mode lies strictly between these two.
inline constexpr std::uint32_t MODE_MINIMUM_VALUE = 0;
inline constexpr std::uint32_t MODE_MAXIMUM_VALUE = 10;

// Padding codes.
inline constexpr std::uint32_t QJGSS_PADDING_NoPadding = 0;
inline constexpr std::uint32_t QJGSS_PADDING_OAEPWithDIGESTAndMGFPadding = 1;
inline constexpr std::uint32_t QJGSS_PADDING_PKCS1Padding = 3;
inline constexpr std::uint32_t QJGSS_PADDING_PKCS5Padding = 4;
inline constexpr std::uint32_t QJGSS_PADDING_SSL3Padding = 5;

// QOP levels.
inline constexpr std::uint32_t QJGSS_C_QOP_DEFAULT = 0;
inline constexpr std::uint32_t QJGSS_C_QOP_LOW = 1;
inline constexpr std::uint32_t QJGSS_C_QOP_MEDIUM = 2;
inline constexpr std::uint32_t QJGSS_C_QOP_HIGH = 3;

// Size of the Diffie-Hellman prime in bits that every built-in QOP names.
inline constexpr std::uint32_t QJGSS_KEY_LEN_P_K2048 = 2048;

// One quality of protection. The two contexts are made by key setup for a negotiated QOP and
// stay empty in the built-in tables.
struct algQOP {
  std::uint32_t version = 1;
  std::uint32_t cipher = 0;
  std::uint32_t digest = 0;
  std::uint32_t keySize = 0;  // bits
  std::uint32_t mode = 0;
  std::uint32_t padding = 0;
  std::uint32_t reserved = 0;
  std::uint32_t custom = 0;
  std::shared_ptr<algCipherFn> cipherCtx;
  std::shared_ptr<algDigestFn> digestCtx;
};

// A quality of protection as negotiated with the server.
struct algQOPEx {
  algQOP legacyQOP;
  std::uint32_t mechQOP = 0;     // QJGSS_C_QOP_...
  std::uint32_t keyExchAlg = 0;  // QJGSS_ALG_NAME_DH
  std::uint32_t pKeySize = 0;    // bits
  // Filled by key setup when the server has the UNIQUEIVKEYEDMIC capability; key material.
  std::vector<std::uint8_t> hashKey;
};

// A legacy QOP reference, as the first token's trailer carries it.
struct qopInfo {
  int mechQop = 0;
  const algQOP* algQop = nullptr;
};

// The process-wide tables. Each is built on first use (so that code running while the library
// loads may read them too) and never changes afterwards.

// The built-in records, numbered 1 to 12 as in their names: the plain QOPs and the extended
// ones, each holding the plain one with the same number.
const algQOP& defaultQop(int nNumber);
const algQOPEx& defaultQopEx(int nNumber);

// `gExQops`: the names of the built-in QOPs with their extended records, in number order.
struct namedQopEx {
  std::string_view sName;
  const algQOPEx* pQop;
};
const std::array<namedQopEx, 12>& gExQops();
// The record of a name in `gExQops`; none when the name is unknown.
const algQOPEx* lookupExQop(std::string_view sName);

// Each mechanism's default list, in the order of its list of names.
const std::vector<const algQOPEx*>& gQj2DefaultQops();
const std::vector<const algQOPEx*>& gLdapDefaultQops();
const std::vector<const algQOPEx*>& gJwtDefaultQops();

// The legacy QOPs and the references that the QJ2 and LDAP trailers carry.
const algQOP& gLegacyQop0();
const algQOP& gLegacyQop1();
const qopInfo& gQj2LegacyQopInfo();
const qopInfo& gLdapLegacyQopInfo();

}  // namespace kelvgss
