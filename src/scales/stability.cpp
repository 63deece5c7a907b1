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
    const steadyClock::time_point windowStart = now - window;
    // Of the samples before the window's start only the newest can matter:
    // it is the one that covers the start longest, and none of them is
    // compared. So the history holds one window, not window and slack.
    auto firstKept = std::find_if(history.begin(), history.end(), [&](const sample& s) {
        return s.at >= keepFrom;
    });
    while (firstKept + 1 < history.end() && (firstKept + 1)->at < windowStart) ++firstKept;
    history.erase(history.begin(), firstKept);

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
