#include "discovery/sweep.h"

#include <algorithm>

#include "net/connect_attempts.h"

namespace kelvarn {

namespace {

// How often a sweep looks at its cancellation while attempts are under way.
constexpr auto cancelCheck = std::chrono::milliseconds(50);

}  // namespace

// All attempts run on this task, at most sweepWorkers at once: one wait for
// all of them costs a fraction of what a thread per attempt does.
std::vector<std::string> sweep(const context& cancel, const std::vector<std::string>& addresses,
                               std::int64_t port) {
    connectAttempts attempts;
    std::vector<std::string> found;
    std::size_t next = 0;
    for (;;) {
        while (next < addresses.size() && attempts.pending() < std::size_t(sweepWorkers) &&
               !cancel.cancelled()) {
            attempts.start(next, addresses[next], port, deadlineAfter(sweepTimeout));
            ++next;
        }
        bool handedOut = next == addresses.size() || cancel.cancelled();
        std::vector<std::size_t> opened = attempts.wait(deadlineAfter(cancelCheck));
        for (std::size_t tag : opened) found.push_back(addresses[tag]);
        // The attempts under way when the search is cancelled finish first.
        if (handedOut && attempts.pending() == 0) break;
    }
    return found;
}

}  // namespace kelvarn
