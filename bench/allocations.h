// A count of the heap allocations this process made: the benchmarks replace
// the global operator new to keep it.
#pragma once

#include <cstdint>

namespace kelvarn::bench {

std::uint64_t allocationsSoFar();

}  // namespace kelvarn::bench
