// The count of heap allocations made through operator new in the benchmark program (the
// replacement operator is defined once, in KelvorinValue_bench.cpp).
#pragma once

#include <atomic>
#include <cstdint>

extern std::atomic<std::uint64_t> g_uAllocations;
