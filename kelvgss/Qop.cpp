/*
 * Builds the twelve built-in QOPs, the default list of each mechanism and the two legacy records,
 * and hands them out by const reference. Everything lives in one object that the first accessor
 * call constructs and later calls share. The records are stored once; names, lists and legacy
 * references point into them, so looking up a QOP by name or by number leads to the same extended
 * record.
 */
#include "kelvgss/Qop.h"

#include <cstddef>
#include <stdexcept>

namespace kelvgss {

namespace {

algQOP makeQop(std::uint32_t uCipher, std::uint32_t uDigest, std::uint32_t uKeySize,
               std::uint32_t uMode, std::uint32_t uPadding) {
  algQOP qop;
  qop.version = 1;
  qop.cipher = uCipher;
  qop.digest = uDigest;
  qop.keySize = uKeySize;
  qop.mode = uMode;
  qop.padding = uPadding;
  return qop;
}

// The pointers in aNamed, the three lists and the two qopInfo members refer to members of this
// same object. A copy would still point into the original, so the object has to stay where it is
// built.
struct builtInTables {
  std::array<algQOP, 12> aQops;
  std::array<algQOPEx, 12> aQopExs;
  std::array<namedQopEx, 12> aNamed;
  std::vector<const algQOPEx*> aQj2, aLdap, aJwt;
  algQOP legacy0, legacy1;
  qopInfo qj2Legacy, ldapLegacy;

  builtInTables() {
    struct row {
      std::string_view sName;
      std::uint32_t uDigest, uKeySize, uMode;
    };
    // Row order is the QOP numbering: number 7 is kRows[6]. Inserting a row in the middle would
    // shift the numbers that the lists below use.
    static constexpr row kRows[12] = {
        {"AES-K128_GCM_PKCS5Padding_SHA2_DH-K2048", QJGSS_ALG_NAME_SHA256, 128, QJGSS_MODE_GCM},
        {"AES-K128_CBC_PKCS5Padding_SHA1_DH-K2048", QJGSS_ALG_NAME_SHA1, 128, QJGSS_MODE_CBC},
        {"AES-K192_GCM_PKCS5Padding_SHA2_DH-K2048", QJGSS_ALG_NAME_SHA256, 192, QJGSS_MODE_GCM},
        {"AES-K192_CBC_PKCS5Padding_SHA1_DH-K2048", QJGSS_ALG_NAME_SHA1, 192, QJGSS_MODE_CBC},
        {"AES-K256_GCM_PKCS5Padding_SHA2_DH-K2048", QJGSS_ALG_NAME_SHA256, 256, QJGSS_MODE_GCM},
        {"AES-K256_CBC_PKCS5Padding_SHA1_DH-K2048", QJGSS_ALG_NAME_SHA1, 256, QJGSS_MODE_CBC},
        {"AES-K128_AEADGCM_PKCS5Padding_SHA2_DH-K2048", QJGSS_ALG_NAME_SHA256, 128,
         QJGSS_MODE_AEADGCM},
        {"AES-K192_AEADGCM_PKCS5Padding_SHA2_DH-K2048", QJGSS_ALG_NAME_SHA256, 192,
         QJGSS_MODE_AEADGCM},
        {"AES-K256_AEADGCM_PKCS5Padding_SHA2_DH-K2048", QJGSS_ALG_NAME_SHA256, 256,
         QJGSS_MODE_AEADGCM},
        {"AES-K128_GCM96_PKCS5Padding_SHA2_DH-K2048", QJGSS_ALG_NAME_SHA256, 128, QJGSS_MODE_GCM96},
        {"AES-K192_GCM96_PKCS5Padding_SHA2_DH-K2048", QJGSS_ALG_NAME_SHA256, 192, QJGSS_MODE_GCM96},
        {"AES-K256_GCM96_PKCS5Padding_SHA2_DH-K2048", QJGSS_ALG_NAME_SHA256, 256, QJGSS_MODE_GCM96},
    };
    // Has to run before the lists are built, because find searches the aNamed entries filled here.
    for (std::size_t i = 0; i < 12; ++i) {
      aQops[i] = makeQop(QJGSS_ALG_NAME_AES, kRows[i].uDigest, kRows[i].uKeySize, kRows[i].uMode,
                         QJGSS_PADDING_PKCS5Padding);
      aQopExs[i].legacyQOP = aQops[i];
      aQopExs[i].mechQOP = QJGSS_C_QOP_DEFAULT;
      aQopExs[i].keyExchAlg = QJGSS_ALG_NAME_DH;
      aQopExs[i].pKeySize = QJGSS_KEY_LEN_P_K2048;
      aNamed[i] = {kRows[i].sName, &aQopExs[i]};
    }
    // The lists name the QOPs by number; each is looked up by its name, and a name that is not
    // found is skipped.
    auto fromNames = [this](std::initializer_list<int> anNumbers) {
      std::vector<const algQOPEx*> a;
      for (int n : anNumbers) {
        if (const algQOPEx* p = find(kRows[n - 1].sName)) a.push_back(p);
      }
      return a;
    };
    // QJ2 leaves out the AEADGCM rows 7 to 9, LDAP puts them first, and JWT starts with the GCM96
    // rows and ends with the CBC rows 2, 4 and 6.
    aQj2 = fromNames({1, 2, 3, 4, 5, 6, 10, 11, 12});
    aLdap = fromNames({7, 8, 9, 1, 2, 3, 4, 5, 6, 10, 11, 12});
    aJwt = fromNames({10, 11, 12, 7, 8, 9, 1, 3, 5, 2, 4, 6});
    legacy0 = makeQop(QJGSS_ALG_NAME_Blowfish, QJGSS_ALG_NAME_NONE, 128, QJGSS_MODE_ECB,
                      QJGSS_PADDING_NoPadding);
    legacy1 = makeQop(QJGSS_ALG_NAME_AES, QJGSS_ALG_NAME_SHA1, 128, QJGSS_MODE_OFB,
                      QJGSS_PADDING_PKCS5Padding);
    // The numbering is crossed: QJ2 refers to legacy1, LDAP to legacy0.
    qj2Legacy = {0, &legacy1};
    ldapLegacy = {0, &legacy0};
  }

  const algQOPEx* find(std::string_view sName) const {
    for (const namedQopEx& named : aNamed) {
      if (named.sName == sName) return named.pQop;
    }
    return nullptr;
  }
};

const builtInTables& tables() {
  // Concurrent first calls wait for a single construction, as C++ guarantees for a local static.
  static const builtInTables t;
  return t;
}

// Maps 1 to index 0 and 12 to index 11. Zero and negative numbers throw before the cast could wrap
// them to a huge index.
std::size_t indexOfNumber(int nNumber) {
  if (nNumber < 1 || nNumber > 12) throw std::out_of_range("built-in QOP numbers are 1 to 12");
  return static_cast<std::size_t>(nNumber - 1);
}

}  // namespace

const algQOP& defaultQop(int nNumber) { return tables().aQops[indexOfNumber(nNumber)]; }
const algQOPEx& defaultQopEx(int nNumber) { return tables().aQopExs[indexOfNumber(nNumber)]; }
const std::array<namedQopEx, 12>& gExQops() { return tables().aNamed; }
const algQOPEx* lookupExQop(std::string_view sName) { return tables().find(sName); }
const std::vector<const algQOPEx*>& gQj2DefaultQops() { return tables().aQj2; }
const std::vector<const algQOPEx*>& gLdapDefaultQops() { return tables().aLdap; }
const std::vector<const algQOPEx*>& gJwtDefaultQops() { return tables().aJwt; }
const algQOP& gLegacyQop0() { return tables().legacy0; }
const algQOP& gLegacyQop1() { return tables().legacy1; }
const qopInfo& gQj2LegacyQopInfo() { return tables().qj2Legacy; }
const qopInfo& gLdapLegacyQopInfo() { return tables().ldapLegacy; }

}  // namespace kelvgss
