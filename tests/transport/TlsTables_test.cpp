/*
 * Compares the TLS tables and the version formatter with literal protocol numbers, so an
 * accidental change of an entry fails here. Versions and groups are compared whole, the cipher
 * tables by size and samples.
 */
#include "transport/TlsTables.h"

#include <gtest/gtest.h>

namespace kelvorinsql {
namespace {

TEST(TlsTablesTest, VersionsGroupsAndSuites) {
  // The order counts in a vector comparison: TLS 1.3 leads, then the older versions ascend.
  EXPECT_EQ(g_auTLSVersions, (std::vector<std::uint16_t>{0x0304, 0x0301, 0x0302, 0x0303}));
  EXPECT_EQ(g_mapTLSVersionNameToID, (std::map<std::string, std::uint16_t>{
                                         {"TLSv1.0", 0x0301},
                                         {"TLSv1.1", 0x0302},
                                         {"TLSv1.2", 0x0303},
                                         {"TLSv1.3", 0x0304}}));
  EXPECT_EQ(g_mapNamedGroupToCurveID, (std::map<std::string, std::uint16_t>{{"CurveP256", 23},
                                                                           {"CurveP384", 24},
                                                                           {"CurveP521", 25},
                                                                           {"X25519", 29},
                                                                           {"X25519MLKEM768", 4588}}));
  // A fatal check, because elements 12 and 13 are read below.
  ASSERT_EQ(g_aCiphers.size(), 25u);
  EXPECT_EQ(g_mapCipherNameToID.size(), 25u);
  EXPECT_EQ(g_mapCipherNameToID.at("TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256"), 0xCCA9);
  EXPECT_EQ(g_mapCipherNameToID.at("TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256"), 0xC027);
  // These neighbours pin the place where bSecure changes.
  EXPECT_TRUE(g_aCiphers[12].bSecure);
  EXPECT_FALSE(g_aCiphers[13].bSecure);
}

TEST(TlsTablesTest, VersionNames) {
  EXPECT_EQ(TLSVersionName(0x0300), "SSLv3");
  EXPECT_EQ(TLSVersionName(0x0304), "TLSv1.3");
  // An unnamed version becomes uppercase hex, padded to four digits.
  EXPECT_EQ(TLSVersionName(0x7F1C), "0x7F1C");
  EXPECT_EQ(TLSVersionName(0x0005), "0x0005");
}

}  // namespace
}  // namespace kelvorinsql
