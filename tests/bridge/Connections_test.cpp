#include "bridge/Connections.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/ErrorUtil.h"
#include "bridge/kelvorinsql.h"

namespace bridge {
namespace {

using ::testing::HasSubstr;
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

}  // namespace
}  // namespace bridge
