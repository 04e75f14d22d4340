#include "bridge/Connections.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/ErrorUtil.h"
#include "bridge/kelvorinsql.h"

namespace bridge {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

std::string takeText(char* pc) {
  std::string s = pc != nullptr ? pc : "<null>";
  std::free(pc);
  return s;
}

TEST(ConnectionEntries, UnknownHandles) {
  const std::uint64_t uHandle = 987654321;
  char* pcError = nullptr;
  nemCloseConnection(0, uHandle, &pcError);
  EXPECT_EQ(takeText(pcError), "987654321 is not a valid connection pool handle");
  nemCloseConnection(0, uHandle, nullptr);  // no error output wanted

  pcError = nullptr;
  jsnemCloseConnection(0, uHandle, &pcError);
  EXPECT_EQ(takeText(pcError), "987654321 is not a valid connection pool handle");

  std::int32_t nStatus = 7;
  nemPingConnection(0, uHandle, &nStatus);
  EXPECT_EQ(nStatus, 0);

  pcError = nullptr;
  nemCancelRequest(0, uHandle, &pcError);
  EXPECT_EQ(takeText(pcError), "987654321 is not a valid connection pool handle");
}

TEST(ConnectionEntries, CreationFailuresIssueNoHandle) {
  struct Case {
    const char* pcParams;
    const char* pcText;
  };
  const Case aCases[] = {
      {"not json", "invalid character in literal at offset 0"},
      {"[1]", "not an object"},
      {R"({"host": "h", "unknownkey": "x"})", "unknownkey"},
      // Parameters pass, but nothing answers: the failure comes from the driver.
      {R"({"host": "127.0.0.1", "dbs_port": "1", "logon_timeout": "5"})", "[Kelvorin SQL Driver]"},
  };
  for (const Case& c : aCases) {
    char* pcError = nullptr;
    std::uint64_t uHandle = 0;
    nemCreateConnection(0, nullptr, const_cast<char*>(c.pcParams), &pcError, &uHandle);
    EXPECT_THAT(takeText(pcError), HasSubstr(c.pcText)) << c.pcParams;
    EXPECT_EQ(uHandle, 0u);
  }
}

TEST(ConnectionEntries, VersionTextIsReplacedEvenWhenCreationFails) {
  std::string sBefore = kelvorinsql::versionNumber();
  char acVersion[] = "77.1.2";
  char* pcError = nullptr;
  std::uint64_t uHandle = 0;
  nemCreateConnection(0, acVersion, const_cast<char*>(R"({"nosuchkey": "1"})"), &pcError,
                      &uHandle);
  std::free(pcError);
  EXPECT_EQ(kelvorinsql::versionNumber(), "77.1.2");
  // An empty version keeps the one in force.
  char acEmpty[] = "";
  nemCreateConnection(0, acEmpty, const_cast<char*>("x"), &pcError, &uHandle);
  std::free(pcError);
  EXPECT_EQ(kelvorinsql::versionNumber(), "77.1.2");
  kelvorinsql::setVersionNumber(sBefore);
}

// The TRACE and DEBUG lines of a creation show the parameters with their secrets masked, also
// under keys that the parser takes for a secret's only by folding their case.
TEST(ConnectionEntries, CreationLinesMaskSecretsUnderFoldedKeys) {
  // Equal ports fail the parse after the lines are written and before anything connects; the
  // parser's refusal to name the port shows that it took the folded key.
  const char* apcParams[] = {
      R"({"host":"h","dbs_port":"443","paſſword":"S3cretPw"})",
      R"({"host":"h","dbs_port":"443","jwſ_private_\u212Aey":"S3cretPw"})",
      R"({"host":"h","dbs_port":"443","https_proxy":"http://p:1","https_proxy_user":"u",)"
      R"("HTTPſ_PROXY_PAſſWORD":"S3cretPw"})",
  };
  for (const char* pcParams : apcParams) {
    char* pcError = nullptr;
    std::uint64_t uHandle = 0;
    testing::internal::CaptureStdout();
    nemCreateConnection(3, nullptr, const_cast<char*>(pcParams), &pcError, &uHandle);
    const std::string sOut = testing::internal::GetCapturedStdout();
    EXPECT_THAT(takeText(pcError), HasSubstr("the same value 443 was specified")) << pcParams;
    EXPECT_THAT(sOut, HasSubstr("ZUROZOV-TRACE Connections.cpp"));
    EXPECT_THAT(sOut, HasSubstr("ZUROZOV-DEBUG Connections.cpp"));
    EXPECT_THAT(sOut, HasSubstr(R"(":"********")"));
    EXPECT_THAT(sOut, Not(HasSubstr("S3cretPw"))) << sOut;
  }
}

}  // namespace
}  // namespace bridge
