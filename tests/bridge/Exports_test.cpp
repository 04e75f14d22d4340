// The shared library exports exactly the 44 functions of the C interface and nothing else.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>

namespace {

const std::set<std::string> EXPECTED = {
    "nemGetRandomBytes",   "rnemGetRandomBytes",   "nemCombineJSON",
    "rnemCombineJSON",     "nemParseParams",       "jsnemParseParams",
    "rnemParseParams",     "nemCreateConnection",  "jsnemCreateConnection",
    "rnemCreateConnection", "nemCloseConnection",  "jsnemCloseConnection",
    "rnemCloseConnection", "nemPingConnection",    "jsnemPingConnection",
    "rnemPingConnection",  "nemCancelRequest",     "jsnemCancelRequest",
    "nemCreateRows",       "jsnemCreateRows",      "rnemCreateRows",
    "rustnemCreateRows",   "jsnemPollRows",        "jsnemAsyncCreateRows",
    "nemResultMetaData",   "jsnemResultMetaData",  "rnemResultMetaData",
    "rustnemResultMetaData", "nemResultPOSIXlt",   "rnemResultPOSIXlt",
    "rnemFetchRows",       "nemFetchRow",          "jsnemFetchRow",
    "rustnemFetchRow",     "nemNextResult",        "jsnemNextResult",
    "rnemNextResult",      "nemCloseRows",         "jsnemCloseRows",
    "rnemCloseRows",       "rnemFreeCharPointer",  "rnemFreeRawPointer",
    "nemFreePointer",      "jsnemFreePointer",
};

TEST(Exports, ExactlyTheCInterface) {
  ASSERT_EQ(EXPECTED.size(), 44u);
  std::string sCommand = std::string("nm -D --defined-only '") + KV_LIBRARY_PATH + "'";
  FILE* pf = popen(sCommand.c_str(), "r");
  ASSERT_NE(pf, nullptr);
  std::string sOut;
  char ac[4096];
  while (std::size_t n = fread(ac, 1, sizeof ac, pf)) sOut.append(ac, n);
  ASSERT_EQ(pclose(pf), 0) << sOut;

  std::set<std::string> aFunctions, aOthers;
  std::istringstream in(sOut);
  std::string sLine;
  while (std::getline(in, sLine)) {
    std::istringstream fields(sLine);
    std::string sAddress, sType, sName;
    if (!(fields >> sAddress >> sType >> sName)) continue;
    // The version node of the export list is an absolute symbol, not code or data.
    if (sType == "A") continue;
    (sType == "T" ? aFunctions : aOthers).insert(sName);
  }
  EXPECT_EQ(aFunctions, EXPECTED);
  EXPECT_TRUE(aOthers.empty()) << *aOthers.begin();
}

}  // namespace
