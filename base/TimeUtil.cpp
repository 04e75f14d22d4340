/*
 * Turns durations and deadlines into log text, puts the calling thread to sleep and reads Unix
 * time. Deadlines and elapsed times use the steady clock, which changes to the system time do not
 * move; the Unix functions read the system clock, so their values cannot be compared with a
 * SteadyTime.
 */
#include "base/TimeUtil.h"

#include <thread>

#include "base/Log.h"

namespace kelvorinsql {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

std::string formatMillis(std::chrono::nanoseconds d) {
  return catV(duration_cast<milliseconds>(d).count(), " ms");
}

std::string formatElapsed(SteadyTime tStart) {
  return formatMillis(std::chrono::steady_clock::now() - tStart);
}

std::string formatTimeout(SteadyTime tDeadline) {
  if (tDeadline == SteadyTime{}) return "reset";
  // One clock reading serves both the test and the subtraction, so neither branch can print a
  // negative number.
  SteadyTime tNow = std::chrono::steady_clock::now();
  if (tDeadline < tNow) return "expired " + formatMillis(tNow - tDeadline) + " ago";
  return formatMillis(tDeadline - tNow);
}

void threadSleep(bool bTiming, std::chrono::nanoseconds d) {
  if (bTiming) timingLog("Sleeping for " + formatMillis(d));
  std::this_thread::sleep_for(d);
  if (bTiming) timingLog("Finished sleeping for " + formatMillis(d));
}

bool threadSleep(bool bTiming, std::chrono::nanoseconds d, const platform::Context& ctx) {
  if (bTiming) timingLog("Sleeping for " + formatMillis(d));
  // The result is inverted on return: true means the context did not end the wait.
  const bool bEnded = ctx.WaitFor(d);
  if (bTiming) timingLog("Finished sleeping for " + formatMillis(d));
  return !bEnded;
}

std::int64_t currentTimeMillis() {
  return duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::int64_t currentTimeSeconds() {
  return duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace kelvorinsql
