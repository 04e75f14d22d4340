// Durations for log lines, sleeping with timing lines, and the clock in Unix units.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/Context.h"

namespace kelvorinsql {

using SteadyTime = std::chrono::steady_clock::time_point;

// "%d ms": whole milliseconds since the start, truncated.
std::string formatElapsed(SteadyTime tStart);
// "reset" for the zero time point (no deadline); "expired %d ms ago" for a deadline in the past;
// otherwise "%d ms" until the deadline, truncated.
std::string formatTimeout(SteadyTime tDeadline);
// A duration as "%d ms" (whole milliseconds, truncated).
std::string formatMillis(std::chrono::nanoseconds d);

// Sleeps on the calling thread; with bTiming, TIMING lines "Sleeping for %d ms" before and
// "Finished sleeping for %d ms" after.
void threadSleep(bool bTiming, std::chrono::nanoseconds d);
// The same, but the sleep also ends when the context ends; false then (the finishing line is
// written either way).
bool threadSleep(bool bTiming, std::chrono::nanoseconds d, const platform::Context& ctx);

// Milliseconds and whole seconds since 1970-01-01 00:00:00 UTC.
std::int64_t currentTimeMillis();
std::int64_t currentTimeSeconds();

}  // namespace kelvorinsql
