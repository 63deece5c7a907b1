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

    // History is kept this much longer than the window.
    static constexpr steadyClock::duration slack = std::chrono::seconds(2);

    steadyClock::duration window{};
    double tolerance = 0;
    std::vector<sample> history;  // oldest first

    stability() = default;
    stability(steadyClock::duration window, double tolerance) : window(window), tolerance(tolerance) {}

    // Records the weight read at `now`; true when the history covers the whole
    // window and every weight in it lies within the tolerance.
    bool add(steadyClock::time_point now, double kg);
    // Forgets the history (after a failed attempt), releasing its storage.
    void reset();
};

}  // namespace kelvarn
