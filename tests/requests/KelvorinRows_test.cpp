#include "requests/KelvorinRows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/Config.h"
#include "core/KelvorinConnection.h"

namespace kelvorinsql {
namespace {

using ::testing::MatchesRegex;

ConParams requestParams() {
  ConParams p;
  p.M_bFakeResultSets = true;
  p.M_bColumnName = true;
  p.M_bPOSIXlt = true;
  p.M_uRequestTimeout = 9;
  p.M_uErrorQueryCount = 3;
  p.M_uErrorQueryInterval = 40;
  p.M_sErrorTable1Suffix = "_a";
  p.M_sErrorTable2Suffix = "_b";
  p.M_sErrorTableDatabase = "errdb";
  p.M_bManageErrorTables = false;
  p.M_uSessions = 6;
  p.M_sFieldSeparator = ";";
  p.M_sFieldQuote = "'";
  p.M_bGovern = false;
  p.M_bKelvorinValues = true;
  p.M_uMaxMessageBodySize = 1000000;
  return p;
}

std::shared_ptr<config> capableServer() {
  auto c = std::make_shared<config>();
  c->M_uMultipartParcelAndLOBSupport = 1;
  c->M_uSIPResponseSupport = 1;
  c->M_uSIPRequestSupport = 1;
  c->M_uMaxRequestSizeInBytes = 2000000;
  c->M_uMaxResponseSizeInBytes = 500000;
  c->M_uMaxAvailableBytesInResponseRow = 65000;
  return c;
}

TEST(KelvorinRowsTest, InitialValuesComeFromParametersAndFixedDefaults) {
  kelvorinConnection con(requestParams());
  con.m_config = capableServer();
  KelvorinRows rows(std::make_shared<kelvorinStatement>(&con, "select 1"), true);
  EXPECT_TRUE(rows.m_bFakeResultSets);
  EXPECT_TRUE(rows.m_bColumnName);
  EXPECT_TRUE(rows.m_bPOSIXlt);
  EXPECT_EQ(rows.m_uRequestTimeout, 9u);
  EXPECT_EQ(rows.m_uErrorQueryCount, 3u);
  EXPECT_EQ(rows.m_uErrorQueryInterval, 40u);
  EXPECT_EQ(rows.m_sErrorTable1Suffix, "_a");
  EXPECT_EQ(rows.m_sErrorTable2Suffix, "_b");
  EXPECT_EQ(rows.m_sErrorTableDatabase, "errdb");
  EXPECT_FALSE(rows.m_bManageErrorTables);
  EXPECT_EQ(rows.m_uSessions, 6u);
  EXPECT_EQ(rows.m_sFieldSeparator, ";");
  EXPECT_EQ(rows.m_sFieldQuote, "'");
  EXPECT_FALSE(rows.m_bIsGoverned);
  EXPECT_TRUE(rows.m_bKelvorinValues);
  // Fixed initial values.
  EXPECT_EQ(rows.m_byRPO, 'B');
  EXPECT_EQ(rows.m_byLOBSelect, 'I');
  EXPECT_EQ(rows.m_byCLOBTranslate, 'L');
  EXPECT_EQ(rows.m_byAGKR, 0);
  EXPECT_TRUE(rows.m_bUseUDTTransforms);
  EXPECT_TRUE(rows.m_bUseArrayTransform);
  EXPECT_EQ(rows.m_uRowsHandle, 0u);
  EXPECT_EQ(rows.m_sNativeSQL, "");
  EXPECT_EQ(rows.m_nFakeState, 0);
  // Computed from the parameters, the server and the partition.
  EXPECT_TRUE(rows.m_bUseLOB);
  EXPECT_TRUE(rows.m_bWantSIP);
  EXPECT_TRUE(rows.m_bSendSIP);
  EXPECT_EQ(rows.m_uRequestLimit, 1000000u);
  EXPECT_EQ(rows.m_uResponseLimit, 500000u);
  EXPECT_TRUE(rows.m_bWantBigRows);
  EXPECT_TRUE(rows.m_bCommitRequest);
  EXPECT_FALSE(rows.m_bBypassTxCommands);
}

TEST(KelvorinRowsTest, ComputedValuesByPartitionAndRequestKind) {
  struct Case {
    std::string sPartition;
    bool bResultSetExpected;
    bool bAutoCommit;
    bool bUseLOB, bSendSIP, bCommit, bBypass;
  };
  for (const Case& c : std::vector<Case>{
           {"ZRQ/SQL", true, true, true, true, true, false},
           {"ZRQ/SQL", false, true, false, true, true, false},
           {"ZRQ/SQL", true, false, true, true, false, false},
           {"zrqcons", true, true, false, false, false, true},
           {"Monitor", true, true, false, false, false, true},
           {"RAPIDSTOW", true, true, true, true, true, false},
           {"EXPORT", true, true, true, true, true, false},
       }) {
    ConParams p = requestParams();
    p.M_sPartition = c.sPartition;
    kelvorinConnection con(p);
    con.m_config = capableServer();
    con.m_bAutoCommit = c.bAutoCommit;
    KelvorinRows rows(std::make_shared<kelvorinStatement>(&con, ""), c.bResultSetExpected);
    SCOPED_TRACE(c.sPartition);
    EXPECT_EQ(rows.m_bUseLOB, c.bUseLOB);
    EXPECT_TRUE(rows.m_bWantSIP);  // not tied to the partition
    EXPECT_EQ(rows.m_bSendSIP, c.bSendSIP);
    EXPECT_EQ(rows.m_bCommitRequest, c.bCommit);
    EXPECT_EQ(rows.m_bBypassTxCommands, c.bBypass);
  }
  // A server without the features, or switched off by parameters.
  ConParams p = requestParams();
  p.M_bLOBSupport = false;
  p.M_bSIPSupport = false;
  p.M_uMaxMessageBodySize = 64768;
  kelvorinConnection con(p);
  con.m_config = capableServer();
  KelvorinRows rows(std::make_shared<kelvorinStatement>(&con, ""), true);
  EXPECT_FALSE(rows.m_bUseLOB);
  EXPECT_FALSE(rows.m_bWantSIP);
  EXPECT_FALSE(rows.m_bSendSIP);
  EXPECT_FALSE(rows.m_bWantBigRows);  // the limit must exceed 64768
  EXPECT_EQ(sessionPartitionOf("eXpOrT"), SessionPartition::Export);
  EXPECT_EQ(sessionPartitionOf("EXPORTX"), SessionPartition::Other);
}

TEST(KelvorinRowsTest, TextForms) {
  kelvorinConnection con(requestParams());
  const std::string s150(150, 'a');
  KelvorinRows rows(std::make_shared<kelvorinStatement>(&con, s150), true);
  rows.m_uRequestNumber = 5;
  rows.m_uActivityCount = 12;
  EXPECT_THAT(rows.m_stmt->String(),
              MatchesRegex(".* con=0x[0-9a-f]+ .* stmt=0x[0-9a-f]+ sql=a{100}\\.\\.\\."));
  EXPECT_THAT(rows.String(),
              MatchesRegex(".* sql=a{100}\\.\\.\\. rows=0x[0-9a-f]+ noex=false fake=0 freed=false "
                           "closed=false req=5 stmt=0 acttype=0 actcnt=12 params=0 cols=0"));
  kelvorinStatement stmt100(&con, std::string(100, 'b'));
  EXPECT_THAT(stmt100.String(), MatchesRegex(".* sql=b{100}"));
  // Cut on a character boundary: 99 ASCII bytes and a two-byte character.
  kelvorinStatement stmtUtf8(&con, std::string(99, 'c') + "\xC3\xA9" + "tail");
  EXPECT_THAT(stmtUtf8.String(), MatchesRegex(".* sql=c{99}\\.\\.\\."));
}

}  // namespace
}  // namespace kelvorinsql
