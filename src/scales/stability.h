// The software stability judgement behind a reading's "stable" flag: a
// weight is steady only when every weight seen over the window lies within
// the tolerance.
#pragma once

#include <chrono>
#include <vector>

#include "base/context.h"

namespace kelvarn {

// Whether a scale's weight has stayed within the tolerance over the whole
// window, judged on the monotonic clock so that setting the PC's clock does
// not disturb it. Used only by the poller's own task.
struct stability {
    struct sample {
        steadyClock::time_point at;
        double kg = 0;
    };

    // A sample this much older than the window's start still covers it.
    static constexpr steadyClock::duration slack = std::chrono::seconds(2);

    steadyClock::duration window{};
    double tolerance = 0;
    // Oldest first: the window's samples, after the newest one before it
    // while that one is within the slack.
    std::vector<sample> history;

    stability() = default;
    stability(steadyClock::duration window, double tolerance) : window(window), tolerance(tolerance) {}

    // Records the weight read at `now`; true when the history covers the whole
    // window and every weight in it lies within the tolerance.
    bool add(steadyClock::time_point now, double kg);
    // Forgets the history (after a failed attempt), releasing its storage.
    void reset();
};

}  // namespace kelvarn
