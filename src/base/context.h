// A cancellable context: a stop signal plus an optional deadline. Children
// end when their parent ends; every wait in the agent is cut short by it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/errors.h"

namespace kelvarn {

using steadyClock = std::chrono::steady_clock;

// The time d after `from`, saturated at the clock's ends: a wait of
// duration::max() ends at time_point::max(), which every wait reads as never.
constexpr steadyClock::time_point deadlineAfter(steadyClock::duration d,
                                                steadyClock::time_point from) {
    using duration = steadyClock::duration;
    duration since = from.time_since_epoch();
    if (d > duration::zero() && since > duration::max() - d) return steadyClock::time_point::max();
    if (d < duration::zero() && since < duration::min() - d) return steadyClock::time_point::min();
    return from + d;
}
inline steadyClock::time_point deadlineAfter(steadyClock::duration d) {
    return deadlineAfter(d, steadyClock::now());
}

class context {
public:
    // A context that ends only when cancelled.
    context();

    context withCancel() const;
    context withTimeout(steadyClock::duration d) const;
    // time_point::max() is no deadline.
    context withDeadline(steadyClock::time_point at) const;

    void cancel() const;
    bool cancelled() const;
    // Cancelled, or past its deadline.
    bool done() const;
    std::optional<steadyClock::time_point> deadline() const;
    // Time left before the deadline, capped at `cap`; zero once done.
    steadyClock::duration remaining(steadyClock::duration cap) const;
    std::stop_token token() const;
    // Why the context ended: a cancelled or a timeout error; success while live.
    result<> err() const;

private:
    struct state;
    explicit context(std::shared_ptr<state> s) : s_(std::move(s)) {}
    context child(std::optional<steadyClock::time_point> deadline) const;
    std::shared_ptr<state> s_;
};

// Waits for d; false at once when the context ends first.
bool sleepCtx(const context& ctx, steadyClock::duration d);

// A flag one task raises for another that waits for it; the wait ends at a
// given time or with its context, whichever is first.
class wakeup {
public:
    void raise();
    // True when raised (the flag is lowered again), false at the time or
    // when the context ended. time_point::max() waits without a time.
    bool waitUntil(const context& ctx, steadyClock::time_point at);

private:
    std::mutex mu_;
    std::condition_variable_any cv_;
    bool raised_ = false;
};

// Waits on cv until pred holds (true), or the context ends (false).
template <class Lock, class Pred>
bool waitCtx(const context& ctx, std::condition_variable_any& cv, Lock& lock, Pred pred) {
    std::stop_token token = ctx.token();
    if (auto at = ctx.deadline())
        return cv.wait_until(lock, token, *at, pred);
    return cv.wait(lock, token, pred);
}

}  // namespace kelvarn
