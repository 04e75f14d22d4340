#include "base/TimeUtil.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <ctime>

namespace kelvorinsql {
namespace {

using namespace std::chrono_literals;

TEST(TimeUtil, ElapsedAndTimeout) {
  auto tNow = std::chrono::steady_clock::now();
  EXPECT_EQ(formatTimeout(SteadyTime{}), "reset");
  // Truncated to whole milliseconds; a loaded machine may take a while between the two clocks.
  int nAhead = 0;
  std::string sAhead = formatTimeout(std::chrono::steady_clock::now() + 1h);
  ASSERT_TRUE(RE2::FullMatch(sAhead, R"((\d+) ms)", &nAhead)) << sAhead;
  EXPECT_LE(nAhead, 3600000);
  EXPECT_GE(nAhead, 3600000 - 120000);
  int nPast = 0;
  std::string sPast = formatTimeout(tNow - 2s);
  ASSERT_TRUE(RE2::FullMatch(sPast, R"(expired (\d+) ms ago)", &nPast)) << sPast;
  EXPECT_GE(nPast, 2000);
  int nElapsed = 0;
  std::string sElapsed = formatElapsed(tNow - 250ms);
  ASSERT_TRUE(RE2::FullMatch(sElapsed, R"((\d+) ms)", &nElapsed)) << sElapsed;
  EXPECT_GE(nElapsed, 250);
  EXPECT_LT(nElapsed, nPast + 1000);
  EXPECT_EQ(formatMillis(1999999us), "1999 ms");
}

TEST(TimeUtil, SleepWritesTimingLines) {
  testing::internal::CaptureStdout();
  threadSleep(true, 20ms);
  threadSleep(false, 1ms);
  std::string sOut = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(RE2::FullMatch(sOut, R"([^\n]* ZEVEDO-TIMING TimeUtil\.cpp:\d+ Sleeping for 20 ms\n)"
                                   R"([^\n]* ZEVEDO-TIMING TimeUtil\.cpp:\d+ Finished sleeping for 20 ms\n)"))
      << sOut;
}

TEST(TimeUtil, UnixClock) {
  std::int64_t nSeconds = static_cast<std::int64_t>(std::time(nullptr));
  std::int64_t nMillis = currentTimeMillis();
  EXPECT_LE(std::abs(nMillis / 1000 - nSeconds), 1);
  EXPECT_LE(std::abs(currentTimeSeconds() - nSeconds), 1);
}

}  // namespace
}  // namespace kelvorinsql
