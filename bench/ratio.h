// Benchmarks that are judged against a reference: after the run, each pair's
// real-time ratio is printed beside its goal.
#pragma once

#include <string>

namespace kelvarn::bench {

// Registers "ours / reference <= goal" to be reported after the run.
bool addRatio(std::string ours, std::string reference, double goal);

}  // namespace kelvarn::bench

#define KELVARN_BENCH_RATIO(ours, reference, goal) \
    static const bool ours##_ratio = ::kelvarn::bench::addRatio(#ours, #reference, goal)
