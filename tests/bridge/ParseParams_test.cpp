/*
 * Checks the C entry points that parse JSON connection parameters and hand results back through
 * out-pointers. Two of them share one signature and run through the same loop, while the third
 * takes the text by double pointer and reports its error as an address in an integer plus a byte
 * count. Outputs are preset to odd values, so a test can tell a written result from an untouched
 * one. Error text is released here with free.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "bridge/kelvorinsql.h"

namespace {

TEST(ParseParamsEntry, ReturnsTheLogMaskOrTheParseError) {
  for (auto* fn : {&nemParseParams, &jsnemParseParams}) {
    char* pcError = nullptr;
    std::uint64_t uLog = 99;
    std::string sValid = R"({"host":"db","log":"6"})";
    fn(sValid.data(), &pcError, &uLog);
    EXPECT_EQ(pcError, nullptr);
    EXPECT_EQ(uLog, 6u);

    uLog = 99;
    // The log value is a JSON number here rather than a string, which is enough to fail the parse;
    // uLog must then keep its 99.
    std::string sInvalid = R"({"host":"db","log":6})";
    fn(sInvalid.data(), &pcError, &uLog);
    ASSERT_NE(pcError, nullptr);
    EXPECT_EQ(std::string(pcError).rfind("Unable to parse JSON connection parameters\n at ", 0), 0u)
        << pcError;
    EXPECT_EQ(uLog, 99u);
    std::free(pcError);
  }
}

TEST(ParseParamsEntry, RFormReturnsTheImmediateFlag) {
  struct Case {
    const char* pcJson;
    std::int32_t nImmediate;
  };
  // Without an "immediate" key the flag comes back as 1; only the second case, with "false",
  // yields 0.
  for (const Case& c : {Case{R"({"host":"db","log":"1"})", 1},
                        Case{R"({"host":"db","log":"1","immediate":"false"})", 0}}) {
    char* pcJson = const_cast<char*>(c.pcJson);
    std::int32_t nErrorByteCount = -1;
    std::uint64_t uErrorPtr = 7;
    std::uint64_t uLog = 0;
    std::int32_t nImmediate = -1;
    rnemParseParams(&pcJson, &nErrorByteCount, &uErrorPtr, &uLog, &nImmediate);
    EXPECT_EQ(nErrorByteCount, 0);
    EXPECT_EQ(uErrorPtr, 0u);
    EXPECT_EQ(uLog, 1u);
    EXPECT_EQ(nImmediate, c.nImmediate);
  }

  char* pcJson = const_cast<char*>(R"({"host":"db","sslmode":"x"})");
  std::int32_t nErrorByteCount = 0;
  std::uint64_t uErrorPtr = 0;
  std::uint64_t uLog = 42;
  std::int32_t nImmediate = 42;
  rnemParseParams(&pcJson, &nErrorByteCount, &uErrorPtr, &uLog, &nImmediate);
  ASSERT_NE(uErrorPtr, 0u);
  auto* pcError = reinterpret_cast<char*>(static_cast<std::uintptr_t>(uErrorPtr));
  std::string sError = pcError;
  // The count includes the terminating NUL, so a 10-character message reports 11.
  EXPECT_EQ(nErrorByteCount, static_cast<std::int32_t>(sError.size() + 1));
  EXPECT_EQ(sError.rfind("Invalid argument X was specified for the sslmode connection parameter", 0),
            0u);
  EXPECT_EQ(uLog, 42u);
  EXPECT_EQ(nImmediate, 42);
  std::free(pcError);

  // A missing text is no object either.
  rnemParseParams(nullptr, &nErrorByteCount, &uErrorPtr, &uLog, nullptr);
  ASSERT_NE(uErrorPtr, 0u);
  std::free(reinterpret_cast<char*>(static_cast<std::uintptr_t>(uErrorPtr)));
}

}  // namespace
