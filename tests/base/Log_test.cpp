#include "base/Log.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <set>
#include <stdexcept>
#include <thread>

namespace kelvorinsql {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Log, TimeField) {
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 2;  // March
  tm.tm_mday = 3;
  tm.tm_sec = 9;
  EXPECT_EQ(formatLogTime(tm, 500), "2024-03-03.00:00:09.500");
  tm.tm_hour = 23;
  tm.tm_min = 59;
  tm.tm_mon = 11;
  tm.tm_mday = 31;
  EXPECT_EQ(formatLogTime(tm, 7), "2024-12-31.23:59:09.007");
}

TEST(Log, LineLayout) {
  testing::internal::CaptureStdout();
  int nLine = __LINE__ + 1;
  debugLog("hello world");
  logMsg(PRODUCT_SECURITY, "TRACE", "from the security layer", std::source_location::current());
  timingLog("took 5 ms");
  std::string sOut = testing::internal::GetCapturedStdout();
  const RE2 re(
      R"(^\d{4}-\d\d-\d\d\.\d\d:\d\d:\d\d\.\d{3} \[thread (\d+)\] ZEVEDO-DEBUG Log_test\.cpp:(\d+) hello world\n)"
      R"(\d{4}-\d\d-\d\d\.\d\d:\d\d:\d\d\.\d{3} \[thread \d+\] KELVGSS-TRACE Log_test\.cpp:\d+ from the security layer\n)"
      R"(\d{4}-\d\d-\d\d\.\d\d:\d\d:\d\d\.\d{3} \[thread \d+\] ZEVEDO-TIMING Log_test\.cpp:\d+ took 5 ms\n$)");
  int nTask = 0, nLogLine = 0;
  ASSERT_TRUE(RE2::FullMatch(sOut, re, &nTask, &nLogLine)) << sOut;
  EXPECT_EQ(nLogLine, nLine);
  EXPECT_EQ(TaskName(), "thread " + std::to_string(nTask));
}

TEST(Log, TaskNamesAreStablePerThreadAndDistinct) {
  std::string sMain = TaskName();
  EXPECT_EQ(TaskName(), sMain);
  std::string sOther;
  std::thread t([&] { sOther = TaskName(); });
  t.join();
  EXPECT_NE(sOther, sMain);
  EXPECT_TRUE(RE2::FullMatch(sOther, R"(thread \d+)")) << sOther;
}

TEST(Log, HexDumpBlock) {
  struct Case {
    std::string sInput;
    std::string sDump;
  };
  const Case aCases[] = {
      {"", ""},
      {"ABC", "00000000  41 42 43                                          |ABC|\n"},
      {"ABCDEFGHIJKLMNOP",
       "00000000  41 42 43 44 45 46 47 48  49 4a 4b 4c 4d 4e 4f 50  |ABCDEFGHIJKLMNOP|\n"},
      {"ABCDEFGHIJKLMNOPQ\x01\x7f\xff~ ",
       "00000000  41 42 43 44 45 46 47 48  49 4a 4b 4c 4d 4e 4f 50  |ABCDEFGHIJKLMNOP|\n"
       "00000010  51 01 7f ff 7e 20                                 |Q...~ |\n"},
      {"123456789", "00000000  31 32 33 34 35 36 37 38  39                       |123456789|\n"},
  };
  for (const Case& c : aCases) EXPECT_EQ(hexDump(bytes(c.sInput)), c.sDump) << c.sInput;
  std::vector<std::uint8_t> aby(0x120, 0);
  std::string sBig = hexDump(aby);
  EXPECT_NE(sBig.find("\n00000110  00 "), std::string::npos);
}

TEST(Log, DumpRoutinesWriteTitleThenBlock) {
  testing::internal::CaptureStdout();
  dumpLogHexDump("Transmit message", bytes("AB"));
  debugLogHexDump("Certificate", bytes(""));
  std::string sOut = testing::internal::GetCapturedStdout();
  const RE2 re(std::string(R"(^[^\n]* ZEVEDO-DUMP Log_test\.cpp:\d+ Transmit message\n)") +
               RE2::QuoteMeta(hexDump(bytes("AB"))) +
               R"([^\n]* ZEVEDO-DEBUG Log_test\.cpp:\d+ Certificate\n$)");
  EXPECT_TRUE(RE2::FullMatch(sOut, re)) << sOut;
}

int g_nEvaluations = 0;
std::string counted(std::string s) {
  ++g_nEvaluations;
  return s;
}

int traced(bool bTrace, int& nValue) {
  KV_TRACE_SCOPE(bTrace, "traced nValue=", nValue, counted(""));
  nValue = 2;
  return nValue;
}

void tracedThrows(bool bTrace) {
  int nResult = 0;
  KV_TRACE_ENTER_LEAVE(bTrace, ("tracedThrows"), ("tracedThrows nResult=", nResult));
  nResult = 9;
  throw std::runtime_error("out");
}

TEST(Log, TraceScopeWritesEnterAndLeaveOnEveryWayOut) {
  int nValue = 1;
  g_nEvaluations = 0;
  testing::internal::CaptureStdout();
  traced(false, nValue);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(g_nEvaluations, 0) << "no text is composed when the bit is clear";

  nValue = 1;
  testing::internal::CaptureStdout();
  traced(true, nValue);
  EXPECT_THROW(tracedThrows(true), std::runtime_error);
  std::string sOut = testing::internal::GetCapturedStdout();
  const RE2 re(R"(^[^\n]* ZEVEDO-TRACE Log_test\.cpp:(\d+) > enter traced nValue=1\n)"
               R"([^\n]* ZEVEDO-TRACE Log_test\.cpp:(\d+) < leave traced nValue=2\n)"
               R"([^\n]* ZEVEDO-TRACE Log_test\.cpp:\d+ > enter tracedThrows\n)"
               R"([^\n]* ZEVEDO-TRACE Log_test\.cpp:\d+ < leave tracedThrows nResult=9\n$)");
  int nEnter = 0, nLeave = 0;
  ASSERT_TRUE(RE2::FullMatch(sOut, re, &nEnter, &nLeave)) << sOut;
  EXPECT_EQ(nEnter, nLeave);
}

TEST(Log, TraceScopeRecordsTheFrame) {
  std::string sFrames;
  {
    KV_TRACE_SCOPE(false, "x");
    sFrames = frameLines();
  }
  EXPECT_NE(sFrames.find("TraceScopeRecordsTheFrame_Test::TestBody Log_test.cpp:"),
            std::string::npos)
      << sFrames;
  EXPECT_EQ(frameLines(), "");
}

TEST(Log, QualifiedFunctionNames) {
  const std::pair<std::string, std::string> aCases[] = {
      {"void f()", "f"},
      {"int ns::C::method(int, const char*) const", "ns::C::method"},
      {"virtual void ns::{anonymous}::T::TestBody()", "ns::{anonymous}::T::TestBody"},
      {"std::vector<int> ns::make(std::pair<int, int>) [with T = int]", "ns::make"},
      {"ns::C::C(int)", "ns::C::C"},
      {"ns::f()::<lambda()>", "ns::f()::<lambda()>"},
      {"bool ns::operator==(const A&, const A&)", "ns::operator=="},
      {"void* operator new(std::size_t)", "operator new"},
  };
  for (const auto& [sSignature, sName] : aCases) {
    EXPECT_EQ(qualifiedFunctionName(sSignature), sName) << sSignature;
  }
}

TEST(Log, SecretsAreMasked) {
  EXPECT_EQ(maskSecret("hunter2"), SECRET_MASK);
  EXPECT_EQ(maskSecret(""), "");
  const std::pair<std::string, std::string> aURLs[] = {
      {"http://user:secret@proxy.example:3128", "http://user:********@proxy.example:3128"},
      {"http://user:se:cr@et@proxy.example/path?q=a@b",
       "http://user:********@proxy.example/path?q=a@b"},
      {"http://user@proxy.example:3128", "http://user@proxy.example:3128"},
      {"http://proxy.example:3128", "http://proxy.example:3128"},
      {"user:pw@host", "user:********@host"},
      {"https://:pw@host/", "https://:********@host/"},
  };
  for (const auto& [sIn, sOut] : aURLs) EXPECT_EQ(maskURLPassword(sIn), sOut) << sIn;

  EXPECT_EQ(
      maskConnectParams(R"({"host":"db1","user":"u","Password":"p4ss","logdata":"authcid=x pw",)"
                        R"("http_proxy":"http://pu:ppw@proxy:8080","http_proxy_password":"hp",)"
                        R"("https_proxy_password":"","jws_private_key":"/keys/k.pem","log":"3"})"),
      R"({"host":"db1","user":"u","Password":"********","logdata":"********",)"
      R"("http_proxy":"http://pu:********@proxy:8080","http_proxy_password":"********",)"
      R"("https_proxy_password":"","jws_private_key":"********","log":"3"})");
  // Text that is no JSON object may hold a secret anywhere.
  EXPECT_EQ(maskConnectParams(R"({"password":"p4ss")"), SECRET_MASK);
  EXPECT_EQ(maskConnectParams("[]"), SECRET_MASK);
  // Secret members of any other kind are masked too; a text too deep to write out again is
  // shown as the mask.
  EXPECT_EQ(maskConnectParams(R"({"password":["p4ss"],"logdata":{"v":"ld"},"user":["u"],"jws_private_key":null})"),
            R"({"password":"********","logdata":"********","user":["u"],"jws_private_key":null})");
  EXPECT_EQ(maskConnectParams(R"({"host":)" + std::string(100000, '[') + std::string(100000, ']') + "}"),
            SECRET_MASK);

  EXPECT_EQ(maskByteRange(bytes("abcdef"), 2, 4), bytes("ab**ef"));
  EXPECT_EQ(maskByteRange(bytes("abc"), 1, 99), bytes("a**"));
}

}  // namespace
}  // namespace kelvorinsql
