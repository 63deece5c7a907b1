#include "scales/stability.h"

#include <algorithm>

namespace kelvarn {

namespace {

// Spreads are differences of gram-rounded doubles, so a spread equal to the
// tolerance may come out a hair above it.
constexpr double spreadAllowance = 1e-9;

}  // namespace

bool stability::add(steadyClock::time_point now, double kg) {
    history.push_back({now, kg});

    const steadyClock::time_point keepFrom = now - (window + slack);
    auto firstKept = std::find_if(history.begin(), history.end(),
                                  [&](const sample& s) { return s.at >= keepFrom; });
    history.erase(history.begin(), firstKept);

    const steadyClock::time_point windowStart = now - window;
    if (history.empty() || history.front().at > windowStart) return false;

    double lowest = kg, highest = kg;
    for (const sample& s : history) {
        if (s.at < windowStart) continue;
        lowest = std::min(lowest, s.kg);
        highest = std::max(highest, s.kg);
    }
    return tolerance + spreadAllowance >= highest - lowest;
}

void stability::reset() {
    history = std::vector<sample>();  // "= {}" would keep the capacity
}

}  // namespace kelvarn
