// Benchmarks that are judged against a reference or a limit: after the run,
// each pair's real-time ratio and each measured figure is printed beside its
// goal.
#pragma once

#include <string>

namespace kelvarn::bench {

// Registers "ours / reference <= goal" to be reported after the run.
bool addRatio(std::string ours, std::string reference, double goal);

// Registers "measured < limit" (both in `unit`) to be reported after the run,
// followed by `beside`: figures to compare it with.
void addGoal(std::string what, double measured, double limit, std::string unit,
             std::string beside = {});

}  // namespace kelvarn::bench

#define KELVARN_BENCH_RATIO(ours, reference, goal) \
    static const bool ours##_ratio = ::kelvarn::bench::addRatio(#ours, #reference, goal)
