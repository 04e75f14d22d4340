#include "core/ClientAttributes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "base/ErrorUtil.h"
#include "core/Config.h"
#include "core/KelvorinConnection.h"
#include "platform/Socket.h"
#include "transport/WireProtocol.h"

namespace kelvorinsql {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

struct Attribute {
  std::uint16_t uId = 0;
  Bytes abyData;  // after the length field
};

// The parcel as the database reads it: a short header, then id/length/data records up to the
// end marker.
std::vector<Attribute> decode(const Bytes& abyParcel) {
  std::vector<Attribute> a;
  EXPECT_GE(abyParcel.size(), 8u);
  EXPECT_EQ((abyParcel[0] << 8) | abyParcel[1], PCLCLIENTATTRIBUTES);
  EXPECT_EQ(static_cast<std::size_t>((abyParcel[2] << 8) | abyParcel[3]), abyParcel.size());
  std::size_t i = 4;
  while (i + 4 <= abyParcel.size()) {
    Attribute attr;
    attr.uId = static_cast<std::uint16_t>((abyParcel[i] << 8) | abyParcel[i + 1]);
    std::size_t n = static_cast<std::size_t>((abyParcel[i + 2] << 8) | abyParcel[i + 3]);
    EXPECT_LE(i + 4 + n, abyParcel.size());
    attr.abyData.assign(abyParcel.begin() + static_cast<std::ptrdiff_t>(i + 4),
                        abyParcel.begin() + static_cast<std::ptrdiff_t>(i + 4 + n));
    i += 4 + n;
    a.push_back(std::move(attr));
  }
  EXPECT_EQ(i, abyParcel.size());
  return a;
}

std::string text(const Attribute& attr) {
  EXPECT_FALSE(attr.abyData.empty());
  EXPECT_EQ(attr.abyData[0], CHARSET_CODE_UTF8);
  return std::string(attr.abyData.begin() + 1, attr.abyData.end());
}

std::map<std::uint16_t, Attribute> byId(const std::vector<Attribute>& a) {
  std::map<std::uint16_t, Attribute> m;
  for (const Attribute& attr : a) m[attr.uId] = attr;
  return m;
}

TEST(ClientAttributes, AttributesInOrderWithNothingOptional) {
  ConParams params;
  params.M_sHostName = "db.example";
  params.m_nSSLModeLevel = 3;
  kelvorinConnection con(params);
  con.m_sConnectedHostName = "db.example";
  Bytes abyParcel = composeClientAttributesParcel(con);
  std::vector<Attribute> a = decode(abyParcel);
  std::vector<std::uint16_t> auIds;
  for (const Attribute& attr : a) auIds.push_back(attr.uId);
  EXPECT_THAT(auIds, ElementsAre(7, 8, 9, 10, 11, 22, 16, 25, 28, 29, 30, 31, 32, 33, 34, 58,
                                 32767));
  auto m = byId(a);
  EXPECT_EQ(text(m[7]), "db.example");
  EXPECT_EQ(text(m[11]), G_sNemPlatform);
  EXPECT_THAT(text(m[16]), StartsWith("openssl/crypto 3."));
  EXPECT_THAT(text(m[16]), HasSubstr("/libcrypto.so"));
  EXPECT_EQ(text(m[25]), "C=N;");
  EXPECT_EQ(text(m[28]), "G");
  EXPECT_EQ(text(m[29]), versionNumber());
  // No socket: no addresses and port 0.
  EXPECT_EQ(text(m[31]), "none");
  EXPECT_EQ(m[32].abyData, (Bytes{0, 0}));
  EXPECT_EQ(m[58].abyData, (Bytes{'H'}));
  EXPECT_TRUE(m[32767].abyData.empty());
  EXPECT_EQ(Bytes(abyParcel.end() - 4, abyParcel.end()), (Bytes{0x7F, 0xFF, 0, 0}));
}

TEST(ClientAttributes, SettingsSummaryPieces) {
  ConParams params;
  params.M_sClientExtra = "X=1;";
  params.M_sTMode = "DEFAULT";
  params.m_nSSLModeLevel = 3;
  params.m_nOIDCSSLModeLevel = 3;
  kelvorinConnection con(params);
  auto pConfig = std::make_shared<config>();
  pConfig->M_sDefaultTransactionSemantics = "A";
  con.m_config = pConfig;
  con.m_nConnectAttempts = 2;
  con.m_nConnectFailures = 1;
  con.m_extra.m_sTokenCacheStatus = "H";
  std::string s = composeSettingsSummary(con);
  EXPECT_THAT(s, StartsWith("X=1;BA=N;CCS=UTF8;CERT=U;CF=0;CRC=ALLOW;CRL=true;DP=1025;ENC=false;"
                            "ES=0;FIPS=N;GD=M;NEM=" +
                            G_sNemRuntime + ";GOV=true;HP=443;HR=2,0;LM=QJ2;LOB=N;OA=0;OC=H;"));
  EXPECT_THAT(s, HasSubstr(";OSL=3;OSM=DEFAULT;PART=ZRQ/SQL;RED=3,0;SC=2,1;SCS=UTF8;SIP=N;SSL=3;"
                           "SSLM=PREFER;SSLP=TLSv1.2;TM=A;TVD=plain;"));
  EXPECT_THAT(s, ::testing::Not(HasSubstr("EL=")));
  con.m_params.M_uLogonSequenceNumber = 9;
  con.m_params.M_sClientVmName = "vm";
  EXPECT_THAT(composeSettingsSummary(con), HasSubstr(";EL=9;"));
  EXPECT_THAT(composeSettingsSummary(con), HasSubstr(";NEM=" + G_sNemRuntime + ";"));
}

TEST(ClientAttributes, LongValuesAreCutAfterAThousandCharacters) {
  Bytes aby;
  serializeStringAttribute(aby, 7, std::string(1500, 'a'));
  EXPECT_EQ((aby[2] << 8) | aby[3], 1001);
  EXPECT_EQ(aby.size(), 4u + 1001u);
  aby.clear();
  std::string sWide;
  for (int i = 0; i < 1200; ++i) sWide += "\xE2\x82\xAC";  // three bytes each
  serializeStringAttribute(aby, 7, sWide);
  EXPECT_EQ((aby[2] << 8) | aby[3], 3001);
  aby.clear();
  serializeStringAttribute(aby, 7, "");
  EXPECT_EQ(aby, (Bytes{0, 7, 0, 1, CHARSET_CODE_UTF8}));
  aby.clear();
  condSerializeStringAttribute(aby, 7, "");
  EXPECT_TRUE(aby.empty());

  // The summary is cut inside the pieces that follow a long client_extra.
  ConParams params;
  params.M_sClientExtra = std::string(990, 'e');
  kelvorinConnection con(params);
  auto m = byId(decode(composeClientAttributesParcel(con)));
  std::string sSummary = text(m[30]);
  EXPECT_EQ(sSummary.size(), 1000u);
  EXPECT_EQ(sSummary.substr(990), "BA=N;CCS=U");
}

TEST(ClientAttributes, ConfidentialityLetter) {
  struct Case {
    int nLevel;
    bool bEncryptData;
    char cLetter;
  };
  const Case aCases[] = {{3, true, 'F'}, {3, false, 'H'}, {2, true, 'E'}, {2, false, 'U'},
                         {1, false, 'U'}, {5, false, 'C'}, {6, true, 'V'}};
  for (const Case& c : aCases) {
    ConParams params;
    params.m_nSSLModeLevel = c.nLevel;
    params.M_bEncryptData = c.bEncryptData;
    kelvorinConnection con(params);
    EXPECT_EQ(confidentialityLetter(con), c.cLetter) << c.nLevel << " " << c.bEncryptData;
  }
}

TEST(ClientAttributes, SocketAddressesAndTheConnectedHost) {
  auto listener = platform::TcpListener::Listen(0);
  ASSERT_TRUE(listener.ok());
  auto tcp = platform::DialTcp((*listener)->Addr(), 5000, platform::Context::Background());
  ASSERT_TRUE(tcp.ok()) << tcp.err().Text();
  ConParams params;
  params.M_sHostName = "db";
  kelvorinConnection con(params);
  std::string sLocal = (*tcp)->LocalAddr();
  con.adoptSocket(std::shared_ptr<platform::Socket>(std::move(tcp.value())));
  con.m_sConnectedHostName = "dbcop1";
  con.m_sProxyUsed = "proxy:3128";
  auto m = byId(decode(composeClientAttributesParcel(con)));
  EXPECT_EQ(text(m[31]), "127.0.0.1");
  std::uint16_t uLocalPort = static_cast<std::uint16_t>(std::stoi(sLocal.substr(sLocal.rfind(':') + 1)));
  EXPECT_EQ(m[32].abyData, (Bytes{static_cast<std::uint8_t>(uLocalPort >> 8),
                                  static_cast<std::uint8_t>(uLocalPort)}));
  EXPECT_EQ(text(m[33]), "127.0.0.1");
  std::uint16_t uPort = (*listener)->Port();
  EXPECT_EQ(m[34].abyData,
            (Bytes{static_cast<std::uint8_t>(uPort >> 8), static_cast<std::uint8_t>(uPort)}));
  EXPECT_EQ(text(m[45]), "dbcop1");
  EXPECT_EQ(text(m[17]), "proxy:3128");
  con.closeSocket(false, nullptr);
}

}  // namespace
}  // namespace kelvorinsql
