/*
 * Implements cancellation and deadlines over std::stop_source, with the waits that heed them. A
 * child takes the earlier of its own and its parent's deadline when it is made, and hears of the
 * parent's cancellation through a callback, so a stop travels down the tree and not up. A deadline
 * that passes requests no stop; it shows only against the clock, so a wait needs both the token
 * and the time.
 */
#include "base/context.h"

#include <algorithm>
#include <functional>

namespace kelvarn {

namespace {

constexpr steadyClock::time_point never = steadyClock::time_point::max();

// Waits on cv until pred holds, the token stops or the time comes. The
// standard waits convert the time to another clock on some platforms, where
// time_point::max() overflows and returns at once: that one waits untimed.
template <class Pred>
bool waitUntilOrStop(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                     std::stop_token token, steadyClock::time_point at, Pred pred) {
    if (at == never) return cv.wait(lock, token, pred);
    return cv.wait_until(lock, token, at, pred);
}

}  // namespace

// Copies of a context share one state, so cancelling through one copy cancels them all.
struct context::state {
    std::stop_source source;
    std::optional<steadyClock::time_point> deadline;
    // Passes the parent's cancellation on to this context.
    std::optional<std::stop_callback<std::function<void()>>> link;
};

context::context() : s_(std::make_shared<state>()) {}

context context::child(std::optional<steadyClock::time_point> deadline) const {
    auto s = std::make_shared<state>();
    s->deadline = s_->deadline;
    if (deadline == never) deadline.reset();
    if (deadline && (!s->deadline || *deadline < *s->deadline)) s->deadline = deadline;
    // The callback holds the stop source, not the state: a state that owned itself through its
    // link would never be freed.
    std::stop_source source = s->source;
    // If the parent has already been cancelled, the callback runs right here and the child starts
    // out cancelled.
    s->link.emplace(s_->source.get_token(), std::function<void()>([source]() mutable {
        source.request_stop();
    }));
    return context(std::move(s));
}

context context::withCancel() const { return child(std::nullopt); }
context context::withTimeout(steadyClock::duration d) const { return child(deadlineAfter(d)); }
context context::withDeadline(steadyClock::time_point at) const { return child(at); }

void context::cancel() const { s_->source.request_stop(); }
bool context::cancelled() const { return s_->source.stop_requested(); }

bool context::done() const {
    return cancelled() || (s_->deadline && steadyClock::now() >= *s_->deadline);
}

std::optional<steadyClock::time_point> context::deadline() const { return s_->deadline; }

steadyClock::duration context::remaining(steadyClock::duration cap) const {
    if (cancelled()) return steadyClock::duration::zero();
    if (!s_->deadline) return cap;
    // A deadline in the past gives zero. `cap` must not be negative, since std::clamp needs its
    // bounds in order.
    return std::clamp(*s_->deadline - steadyClock::now(), steadyClock::duration::zero(), cap);
}

std::stop_token context::token() const { return s_->source.get_token(); }

result<> context::err() const {
    if (cancelled()) return fail("cancelled", errorKind::cancelled);
    if (s_->deadline && steadyClock::now() >= *s_->deadline)
        return fail("timed out", errorKind::timeout);
    return {};
}

bool sleepCtx(const context& ctx, steadyClock::duration d) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    steadyClock::time_point until = deadlineAfter(d);
    bool cut = ctx.deadline() && *ctx.deadline() < until;
    if (cut) until = *ctx.deadline();
    // No one notifies this cv and the predicate never holds, so only the time or a stop ends the
    // wait.
    waitUntilOrStop(cv, lock, ctx.token(), until, [] { return false; });
    return !cut && !ctx.cancelled();
}

void wakeup::raise() {
    {
        std::lock_guard lock(mu_);
        raised_ = true;
    }
    // A raise with no one waiting isn't lost: the flag stays up for the next wait.
    cv_.notify_one();
}

bool wakeup::waitUntil(const context& ctx, steadyClock::time_point at) {
    if (auto deadline = ctx.deadline(); deadline && *deadline < at) at = *deadline;
    std::unique_lock lock(mu_);
    bool raised = waitUntilOrStop(cv_, lock, ctx.token(), at, [this] { return raised_; });
    // Lowered however the wait ended; several raises before it count as one.
    raised_ = false;
    return raised && !ctx.cancelled();
}

}  // namespace kelvarn
