/*
 * Tests error wrapping, context cancellation and deadlines, and the waits that a context can cut
 * short. The waits return true when the awaited thing happened and false when the context or the
 * time limit ended them first. Several tests block the main thread while a helper sleeps for some
 * milliseconds and then cancels, raises or sets a flag; the helper is joined before the locals it
 * refers to go away. Limits of an hour stand for waits that must end some other way.
 */
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "base/context.h"
#include "base/errors.h"

using namespace std::chrono_literals;

namespace kelvarn {
namespace {

TEST(Error, WrapKeepsTheCauseForCallersToExamine) {
    error cause("timed out", errorKind::timeout);
    error outer = wrap(wrap(cause, "no answer from 10.0.0.5:502"), "Bridge 1");
    // Each wrap puts its text in front, so the message reads from the outermost context down to
    // the root cause.
    EXPECT_EQ(outer.message(), "Bridge 1: no answer from 10.0.0.5:502: timed out");
    EXPECT_TRUE(outer.is(errorKind::timeout));
    EXPECT_FALSE(outer.is(errorKind::modbusException));
    // cause() goes down one level, to the inner wrap and not to the original time-out.
    ASSERT_NE(outer.cause(), nullptr);
    EXPECT_EQ(outer.cause()->message(), "no answer from 10.0.0.5:502: timed out");

    error coded = std::move(error("Modbus exception 2", errorKind::modbusException)).withCode(2);
    error wrapped = wrapAs(coded, "reading failed");
    // The code belongs to the inner error, so callers reach it through find() after wrapping.
    ASSERT_NE(wrapped.find(errorKind::modbusException), nullptr);
    EXPECT_EQ(wrapped.find(errorKind::modbusException)->code(), 2);
}

TEST(Context, CancelEndsChildrenButNotParents) {
    context root;
    context child = root.withCancel();
    context grandchild = child.withTimeout(1h);
    // Cancels the middle of three generations, to show that cancelling goes down and not up.
    child.cancel();
    EXPECT_FALSE(root.done());
    EXPECT_TRUE(child.done());
    EXPECT_TRUE(grandchild.done());
    // The grandchild's own limit is an hour away, so its error must be the inherited cancellation
    // and not a time-out.
    EXPECT_TRUE(grandchild.err().error().is(errorKind::cancelled));
    // err() holds a value while the context is live and an error once it has ended.
    EXPECT_TRUE(root.err().has_value());
}

TEST(Context, ChildKeepsTheEarlierDeadline) {
    context root;
    context soon = root.withTimeout(10ms);
    // Asks for an hour under a parent with 10 ms left; the parent's deadline must win, and be
    // exactly equal.
    context later = soon.withTimeout(1h);
    ASSERT_TRUE(later.deadline());
    EXPECT_EQ(*later.deadline(), *soon.deadline());
    // Returns after about 10 ms, not an hour, with the kind timeout because nobody cancelled.
    EXPECT_FALSE(sleepCtx(later, 1h));
    EXPECT_TRUE(later.done());
    EXPECT_TRUE(later.err().error().is(errorKind::timeout));
    EXPECT_FALSE(root.done());
}

TEST(SleepCtx, CompletesOrReturnsAtOnceOnCancel) {
    context ctx;
    EXPECT_TRUE(sleepCtx(ctx, 1ms));

    // The lambda captures a copy of the context, yet cancelling it must end the wait on the
    // original: copies share one state.
    std::thread canceller([ctx] {
        std::this_thread::sleep_for(20ms);
        ctx.cancel();
    });
    // An hour-long wait ends when the context does; a hang fails the test run.
    EXPECT_FALSE(sleepCtx(ctx, 1h));
    canceller.join();
    // A context that has already ended must not start a new sleep.
    EXPECT_FALSE(sleepCtx(ctx, 1h));
}

TEST(DeadlineAfter, SaturatesAtTheClocksEnds) {
    using duration = steadyClock::duration;
    using timePoint = steadyClock::time_point;
    // Read once and passed in, so the expected times can be compared exactly.
    const timePoint now = steadyClock::now();
    const timePoint nearEnd = timePoint::max() - 1h;
    const timePoint nearStart = timePoint::min() + 1h;
    struct row {
        const char* name;
        duration d;
        timePoint from;
        timePoint want;
    };
    // From an hour before the end, adding 2h would overflow and must stop at max(), 1h lands on
    // max() exactly, and 59min stays a minute short and must not be rounded up. The rows with
    // negative durations check the same at the start of the clock's range.
    const row rows[] = {
        {"a second from now", 1s, now, now + 1s},
        {"zero", duration::zero(), now, now},
        {"a second back", -1s, now, now - 1s},
        {"the longest wait", duration::max(), now, timePoint::max()},
        {"an hour past the end", 2h, nearEnd, timePoint::max()},
        {"up to the end exactly", 1h, nearEnd, timePoint::max()},
        {"just inside the end", 59min, nearEnd, nearEnd + 59min},
        {"the longest wait back", duration::min(), nearStart, timePoint::min()},
        {"an hour before the start", -2h, nearStart, timePoint::min()},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(deadlineAfter(r.d, r.from), r.want);
    }
    // Without a start time the clock is read during the call, which is no earlier than now, so the
    // result can be later but not earlier.
    EXPECT_GE(deadlineAfter(1h), now + 1h);
}

// Each wait for "as long as it takes" lasts until its context ends, rather
// than overflowing into a time long past and returning at once.
TEST(EndlessWaits, LastUntilTheContextEnds) {
    struct row {
        const char* name;
        std::function<bool(const context&)> wait;  // what the wait returned
        bool endsWith;
    };
    // Nobody raises this one, so the context alone can end its wait.
    wakeup unraised;
    const row rows[] = {
        {"sleepCtx", [](const context& c) { return sleepCtx(c, steadyClock::duration::max()); }, false},
        {"wakeup", [&](const context& c) { return unraised.waitUntil(c, steadyClock::time_point::max()); },
         false},
        {"a context with the longest time-out",
         [](const context& c) { return sleepCtx(c.withTimeout(steadyClock::duration::max()), 1h); },
         false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        context ctx;
        std::thread canceller([ctx] {
            std::this_thread::sleep_for(50ms);
            ctx.cancel();
        });
        EXPECT_EQ(r.wait(ctx), r.endsWith);
        // Checked before the join on purpose: afterwards the context would be cancelled in any
        // case, and a wait that returned too early would go unnoticed.
        EXPECT_TRUE(ctx.cancelled()) << "returned before the context ended";
        canceller.join();
    }

    context forever = context().withTimeout(steadyClock::duration::max());
    EXPECT_FALSE(forever.done());
    EXPECT_FALSE(forever.deadline()) << "the longest time-out is no deadline";

    wakeup w;
    std::thread raiser([&] {
        std::this_thread::sleep_for(20ms);
        w.raise();
    });
    // Neither the context nor the time can end this wait, so true has to come from the raise.
    EXPECT_TRUE(w.waitUntil(context(), steadyClock::time_point::max()));
    raiser.join();
}

TEST(WaitCtx, WakesOnTheConditionOrTheContext) {
    std::mutex mu;
    std::condition_variable_any cv;
    bool ready = false;
    context ctx;
    std::thread setter([&] {
        std::this_thread::sleep_for(10ms);
        // The flag changes under the same mutex the waiter holds while checking it, so the change
        // can't slip in between its check and its sleep.
        std::lock_guard lock(mu);
        ready = true;
        cv.notify_all();
    });
    {
        // The scope gives the mutex back before the join, as the setter needs it to finish, and
        // before this thread locks it again below.
        std::unique_lock lock(mu);
        EXPECT_TRUE(waitCtx(ctx, cv, lock, [&] { return ready; }));
    }
    setter.join();

    context expiring = ctx.withTimeout(10ms);
    std::unique_lock lock(mu);
    // The condition never holds, so the 10 ms deadline must end the wait.
    EXPECT_FALSE(waitCtx(expiring, cv, lock, [] { return false; }));
}

TEST(Wakeup, ARaiseEndsOneWaitAndIsThenLowered) {
    wakeup w;
    context ctx;
    w.raise();  // raised before anyone waits: the next wait sees it
    EXPECT_TRUE(w.waitUntil(ctx, steadyClock::now() + 1h));
    // The first wait used up the raise, so this one runs out its 10 ms.
    EXPECT_FALSE(w.waitUntil(ctx, steadyClock::now() + 10ms)) << "the flag stayed up";

    std::thread raiser([&] {
        std::this_thread::sleep_for(10ms);
        w.raise();
    });
    EXPECT_TRUE(w.waitUntil(ctx, steadyClock::now() + 1h));
    raiser.join();

    // A child is cancelled so that ctx itself stays live for the last check.
    context cancelled = ctx.withCancel();
    cancelled.cancel();
    w.raise();
    EXPECT_FALSE(w.waitUntil(cancelled, steadyClock::now() + 1h)) << "a cancelled wait counts as no raise";
    // The raise must be gone as well: the cancelled wait lowered the flag, so this wait on a live
    // parent times out.
    EXPECT_FALSE(w.waitUntil(ctx.withTimeout(10ms), steadyClock::now() + 1h));
}

}  // namespace
}  // namespace kelvarn
