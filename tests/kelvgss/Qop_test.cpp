/*
 * Pins down the built-in protection settings: twelve numbered records, the order in which each
 * mechanism lists them, and two older records kept for the legacy part. Records are reached by
 * number, by name or through a mechanism's list, and the tests compare addresses to show that
 * these routes lead to the same objects. Renumbering a record therefore breaks the list checks as
 * well as the table.
 */
#include "kelvgss/Qop.h"

#include <gtest/gtest.h>

#include <vector>

namespace kelvgss {
namespace {

TEST(BuiltInQops, TwelveRecordsByNumberAndName) {
  struct row {
    const char* pcName;
    std::uint32_t uDigest, uKeySize, uMode;
  };
  // The row order is the numbering: row 0 is number 1. In the names SHA2 stands for SHA256, and
  // the three CBC rows are the ones with SHA1.
  const row aRows[12] = {
      {"AES-K128_GCM_PKCS5Padding_SHA2_DH-K2048", QJGSS_ALG_NAME_SHA256, 128, QJGSS_MODE_GCM},
      {"AES-K128_CBC_PKCS5Padding_SHA1_DH-K2048", QJGSS_ALG_NAME_SHA1, 128, QJGSS_MODE_CBC},
      {"AES-K192_GCM_PKCS5Padding_SHA2_DH-K2048", QJGSS_ALG_NAME_SHA256, 192, QJGSS_MODE_GCM},
      {"AES-K192_CBC_PKCS5Padding_SHA1_DH-K2048", QJGSS_ALG_NAME_SHA1, 192, QJGSS_MODE_CBC},
      {"AES-K256_GCM_PKCS5Padding_SHA2_DH-K2048", QJGSS_ALG_NAME_SHA256, 256, QJGSS_MODE_GCM},
      {"AES-K256_CBC_PKCS5Padding_SHA1_DH-K2048", QJGSS_ALG_NAME_SHA1, 256, QJGSS_MODE_CBC},
      {"AES-K128_AEADGCM_PKCS5Padding_SHA2_DH-K2048", QJGSS_ALG_NAME_SHA256, 128, QJGSS_MODE_AEADGCM},
      {"AES-K192_AEADGCM_PKCS5Padding_SHA2_DH-K2048", QJGSS_ALG_NAME_SHA256, 192, QJGSS_MODE_AEADGCM},
      {"AES-K256_AEADGCM_PKCS5Padding_SHA2_DH-K2048", QJGSS_ALG_NAME_SHA256, 256, QJGSS_MODE_AEADGCM},
      {"AES-K128_GCM96_PKCS5Padding_SHA2_DH-K2048", QJGSS_ALG_NAME_SHA256, 128, QJGSS_MODE_GCM96},
      {"AES-K192_GCM96_PKCS5Padding_SHA2_DH-K2048", QJGSS_ALG_NAME_SHA256, 192, QJGSS_MODE_GCM96},
      {"AES-K256_GCM96_PKCS5Padding_SHA2_DH-K2048", QJGSS_ALG_NAME_SHA256, 256, QJGSS_MODE_GCM96},
  };
  for (int n = 1; n <= 12; ++n) {
    SCOPED_TRACE(n);
    const row& r = aRows[n - 1];
    // Numbers start at 1, while gExQops() below is indexed from 0, hence the n - 1.
    const algQOP& qop = defaultQop(n);
    EXPECT_EQ(qop.version, 1u);
    EXPECT_EQ(qop.cipher, QJGSS_ALG_NAME_AES);
    EXPECT_EQ(qop.digest, r.uDigest);
    EXPECT_EQ(qop.keySize, r.uKeySize);
    EXPECT_EQ(qop.mode, r.uMode);
    EXPECT_EQ(qop.padding, QJGSS_PADDING_PKCS5Padding);
    EXPECT_EQ(qop.reserved + qop.custom, 0u);
    EXPECT_EQ(qop.cipherCtx, nullptr);
    // The extended record repeats the plain settings in legacyQOP and adds the key exchange, so
    // both views of a number must agree.
    const algQOPEx& ex = defaultQopEx(n);
    EXPECT_EQ(ex.legacyQOP.digest, r.uDigest);
    EXPECT_EQ(ex.legacyQOP.mode, r.uMode);
    EXPECT_EQ(ex.mechQOP, QJGSS_C_QOP_DEFAULT);
    EXPECT_EQ(ex.keyExchAlg, QJGSS_ALG_NAME_DH);
    EXPECT_EQ(ex.pKeySize, 2048u);
    EXPECT_TRUE(ex.hashKey.empty());
    EXPECT_EQ(gExQops()[static_cast<std::size_t>(n - 1)].sName, r.pcName);
    // The lookup must return the shared record itself, not an equal copy.
    EXPECT_EQ(lookupExQop(r.pcName), &ex);
  }
  // A well-formed name with a mode that is not in the table gives null.
  EXPECT_EQ(lookupExQop("AES-K128_CFB_PKCS5Padding_SHA2_DH-K2048"), nullptr);
}

// Turns numbers into record addresses. Comparing the result with a mechanism's list therefore
// checks identity and order together.
std::vector<const algQOPEx*> byNumbers(std::initializer_list<int> anNumbers) {
  std::vector<const algQOPEx*> a;
  for (int n : anNumbers) a.push_back(&defaultQopEx(n));
  return a;
}

TEST(BuiltInQops, DefaultListsPerMechanism) {
  // QJ2 leaves out 7, 8 and 9, the AEADGCM records. The next line checks that by mode,
  // independently of the numbering.
  EXPECT_EQ(gQj2DefaultQops(), byNumbers({1, 2, 3, 4, 5, 6, 10, 11, 12}));
  for (const algQOPEx* p : gQj2DefaultQops()) EXPECT_NE(p->legacyQOP.mode, QJGSS_MODE_AEADGCM);
  EXPECT_EQ(gLdapDefaultQops(), byNumbers({7, 8, 9, 1, 2, 3, 4, 5, 6, 10, 11, 12}));
  // GCM96 comes first, then AEADGCM, then plain GCM (1, 3, 5), and CBC (2, 4, 6) last.
  EXPECT_EQ(gJwtDefaultQops(), byNumbers({10, 11, 12, 7, 8, 9, 1, 3, 5, 2, 4, 6}));
  EXPECT_EQ(gJwtDefaultQops().front()->legacyQOP.mode, QJGSS_MODE_GCM96);
}

// The two legacy records differ in cipher, digest, mode and padding but share the 128-bit key
// size. QJ2 points to record 1 and LDAP to record 0, so swapping them would change what each
// mechanism uses.
TEST(BuiltInQops, LegacyQops) {
  const algQOP& q0 = gLegacyQop0();
  EXPECT_EQ(q0.cipher, QJGSS_ALG_NAME_Blowfish);
  EXPECT_EQ(q0.digest, 0u);
  EXPECT_EQ(q0.keySize, 128u);
  EXPECT_EQ(q0.mode, QJGSS_MODE_ECB);
  EXPECT_EQ(q0.padding, QJGSS_PADDING_NoPadding);
  const algQOP& q1 = gLegacyQop1();
  EXPECT_EQ(q1.cipher, QJGSS_ALG_NAME_AES);
  EXPECT_EQ(q1.digest, QJGSS_ALG_NAME_SHA1);
  EXPECT_EQ(q1.keySize, 128u);
  EXPECT_EQ(q1.mode, QJGSS_MODE_OFB);
  EXPECT_EQ(q1.padding, QJGSS_PADDING_PKCS5Padding);
  EXPECT_EQ(gQj2LegacyQopInfo().mechQop, 0);
  EXPECT_EQ(gQj2LegacyQopInfo().algQop, &q1);
  EXPECT_EQ(gLdapLegacyQopInfo().algQop, &q0);
}

}  // namespace
}  // namespace kelvgss
