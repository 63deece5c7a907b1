// Times the pattern cases of the Linux benchmark in the Windows build, where
// Google Benchmark isn't built: pattern_timing.exe, run under wine or on a
// PC. Prints each case's mean, best and worst time per call, what it found,
// and the per-call goals of the long-line and nested-repetition cases.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "base/pattern.h"
#include "pattern_cases.h"

namespace {

using clock_type = std::chrono::steady_clock;
using kelvarn::bench::patternCase;

struct timing {
    double meanMs = 0, bestMs = 0, worstMs = 0;
    long calls = 0;
    std::string outcome;
};

// One call of the case, its outcome in words ("no match" or the match).
std::string callOnce(const kelvarn::pattern& p, const patternCase& c) {
    if (!c.find) return p.matches(c.text) ? "matches" : "no match";
    auto found = p.find(c.text);
    return found ? fmt::format("match {:?}", found->text) : "no match";
}

double msSince(clock_type::time_point start) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

// Calls the case for about half a second after a warm-up call, timing each
// call on its own, so the worst call shows beside the mean.
timing timeCase(const kelvarn::pattern& p, const patternCase& c) {
    timing t;
    t.outcome = callOnce(p, c);
    t.bestMs = 1e300;
    const auto start = clock_type::now();
    double totalMs = 0;
    while (t.calls < 20 || msSince(start) < 500) {
        const auto before = clock_type::now();
        std::string outcome = callOnce(p, c);
        const double ms = msSince(before);
        totalMs += ms;
        t.bestMs = std::min(t.bestMs, ms);
        t.worstMs = std::max(t.worstMs, ms);
        t.calls++;
        if (outcome != t.outcome) t.outcome = "unsteady: " + outcome;
    }
    t.meanMs = totalMs / double(t.calls);
    return t;
}

}  // namespace

int main() {
    bool allMet = true;
    fmt::print("{:<40} {:>12} {:>12} {:>12} {:>9}  {}\n", "case", "mean ms", "best ms", "worst ms",
               "calls", "outcome");
    std::string goals;
    for (const patternCase& c : kelvarn::bench::patternCases()) {
        auto p = kelvarn::pattern::compile(c.expression);
        if (!p) {
            fmt::print("{}: {}\n", c.name, p.error().message());
            return 1;
        }
        const timing t = timeCase(*p, c);
        fmt::print("{:<40} {:>12.6f} {:>12.6f} {:>12.6f} {:>9}  {}\n", c.name, t.meanMs, t.bestMs,
                   t.worstMs, t.calls, t.outcome);
        if (c.limitMs > 0) {
            const bool met = t.meanMs < c.limitMs;
            allMet = allMet && met;
            goals += fmt::format(
                "goal {} ({} characters): {:.3f} ms a call (goal under {:.2f} ms: {})\n", c.name,
                c.text.size(), t.meanMs, c.limitMs, met ? "met" : "missed");
        }
    }
    fmt::print("{}", goals);
    std::fflush(stdout);
    return allMet ? 0 : 1;
}
