// The console interrupt on Linux: SIGINT, and SIGTERM when asked, cancel the
// context whichever thread of the process the kernel hands the signal to.
#include <gtest/gtest.h>

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/console.h"

namespace kelvarn {
namespace {

using namespace std::chrono_literals;

// While alive, the calling thread can't take `sig`: the kernel must give it to
// another thread. What is still pending when it goes is taken first, so that
// unblocking it doesn't end the test process.
class signalBlockedHere {
public:
    explicit signalBlockedHere(int sig) : sig_(sig) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, sig_);
        pthread_sigmask(SIG_BLOCK, &set, &old_);
    }
    ~signalBlockedHere() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, sig_);
        timespec none{};
        while (sigtimedwait(&set, nullptr, &none) == sig_) {
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }

private:
    int sig_;
    sigset_t old_;
};

bool cancelledWithin(const context& ctx, std::chrono::milliseconds bound) {
    auto end = std::chrono::steady_clock::now() + bound;
    while (!ctx.cancelled() && std::chrono::steady_clock::now() < end) sleepCtx(context{}, 10ms);
    return ctx.cancelled();
}

struct interruptCase {
    const char* name;
    int sig;
    bool alsoTerminate;
};

// The guard's own thread blocks the signal from then on; it waits for the
// watcher. signalBlockedHere takes one that nobody took, so that a failure
// can't end the test process.
TEST(InterruptGuard, CancelsTheContext) {
    const interruptCase cases[] = {{"SIGINT", SIGINT, false}, {"SIGTERM", SIGTERM, true}};
    for (const interruptCase& c : cases) {
        context ctx;
        platform::interruptGuard guard(ctx, c.alsoTerminate);
        signalBlockedHere blocked(c.sig);
        ASSERT_EQ(::kill(::getpid(), c.sig), 0);
        EXPECT_TRUE(cancelledWithin(ctx, 2s)) << c.name << " never reached the context";
    }
}

// A thread that was running before the guard still has the signal open: the
// kernel hands it there, and its handler passes it on.
TEST(InterruptGuard, AThreadStartedBeforeTheGuardPassesTheSignalOn) {
    context ctx;
    std::thread earlier([&] {
        while (!ctx.cancelled()) ::poll(nullptr, 0, 10);
    });
    {
        platform::interruptGuard guard(ctx);
        signalBlockedHere blocked(SIGINT);
        ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
        EXPECT_TRUE(cancelledWithin(ctx, 2s));
    }
    earlier.join();
}

// A thread started while the guard is alive (a poller's, a connect
// attempt's) never takes the signal, so its waits aren't cut short with
// EINTR; only the watcher does.
TEST(InterruptGuard, ThreadsStartedMeanwhileDontTakeTheSignal) {
    context ctx;
    platform::interruptGuard guard(ctx);
    std::atomic<bool> waiting = false;
    int waited = -1;
    std::thread sleeper([&] {
        waiting = true;
        waited = ::poll(nullptr, 0, 300);  // 0 once the full time has passed
    });
    while (!waiting) std::this_thread::yield();
    ASSERT_EQ(::pthread_kill(sleeper.native_handle(), SIGINT), 0);
    sleeper.join();
    EXPECT_EQ(waited, 0) << "the signal cut the thread's wait short";
}

}  // namespace
}  // namespace kelvarn
