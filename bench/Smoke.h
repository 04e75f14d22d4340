// The test command's smoke run (KV_BENCH_SMOKE set in the environment, bench/smoke_run.py) checks
// only that every benchmark runs to its end: the workloads shrink to a few thousand rows and each
// benchmark runs once, so that the whole run stays within minutes under the sanitizers. A
// measuring run leaves KV_BENCH_SMOKE unset and gets the sizes the figures are made for.
#pragma once

#include <cstdlib>

namespace kvbench {

inline bool smokeRun() {
  static const bool s_bSmoke = std::getenv("KV_BENCH_SMOKE") != nullptr;
  return s_bSmoke;
}

// n in a measuring run, nSmoke in the smoke run.
template <class T>
T sized(T n, T nSmoke) {
  return smokeRun() ? nSmoke : n;
}

// The iterations a benchmark with a fixed count runs: one in the smoke run.
inline int iterations(int n) { return smokeRun() ? 1 : n; }

}  // namespace kvbench
