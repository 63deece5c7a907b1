// The process's shared name look-ups, with a resolver the test holds back:
// one look-up per name however many ask, a few threads however many names,
// and waiters that leave cost nothing.
#include "net/name_lookups.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace kelvarn {
namespace {

using namespace std::chrono_literals;

// A resolver that answers only when the test lets it, counting each name.
class heldResolver {
public:
    // Blocks the calling look-up thread until release. The wait gives up the mutex, so several
    // threads can be held in here at once. Names starting with "bad" fail; others get an address
    // ending in the name's length, so "scale.yard" gives 192.0.2.10.
    result<hostAddresses> resolve(const std::string& host) {
        std::unique_lock lock(mu_);
        ++asked_[host];
        ++running_;
        // Wakes waitRunning, which sleeps on the same condition variable as the held resolvers;
        // hence notify_all throughout.
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_; });
        --running_;
        if (host.starts_with("bad")) return fail("name or service not known");
        return hostAddresses{"192.0.2." + std::to_string(host.size())};
    }
    void release() {
        std::lock_guard lock(mu_);
        // Never set back, so look-ups started after the release return without being held.
        released_ = true;
        changed_.notify_all();
    }
    // Counts the look-ups held at this moment, so it has to be called before release, after which
    // the number falls. Gives up after two seconds and returns false.
    bool waitRunning(int n) {
        std::unique_lock lock(mu_);
        return changed_.wait_for(lock, 2s, [&] { return running_ >= n; });
    }
    int asked(const std::string& host) {
        std::lock_guard lock(mu_);
        // A name that was never asked is added here with a count of 0.
        return asked_[host];
    }

private:
    std::mutex mu_;
    std::condition_variable changed_;
    std::map<std::string, int> asked_;
    int running_ = 0;
    bool released_ = false;
};

// The answers one waiter got.
struct answers {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<result<hostAddresses>> got;

    // The callback keeps a pointer to this object, which must outlive every look-up that may still
    // answer. Notifying under the lock keeps a waiter from seeing the last answer and destroying
    // the condition variable before the notify is done.
    nameLookups::answer taker() {
        return [this](result<hostAddresses> r) {
            std::lock_guard lock(mu);
            got.push_back(std::move(r));
            cv.notify_all();
        };
    }
    bool waitFor(std::size_t n) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, 2s, [&] { return got.size() >= n; });
    }
    std::size_t count() {
        std::lock_guard lock(mu);
        return got.size();
    }
};

TEST(NameLookups, WaitersForOneNameShareOneLookUp) {
    heldResolver resolver;
    nameLookups lookups([&](const std::string& h) { return resolver.resolve(h); });
    answers a;
    // All fifty ask while the resolver is held, so none can be served by an answer that is already
    // there.
    for (int i = 0; i < 50; ++i) lookups.ask("scale.yard", a.taker());
    ASSERT_TRUE(resolver.waitRunning(1));
    EXPECT_EQ(lookups.threads(), 1u);
    resolver.release();
    ASSERT_TRUE(a.waitFor(50));
    EXPECT_EQ(resolver.asked("scale.yard"), 1);
    for (const auto& r : a.got) EXPECT_EQ(r, hostAddresses{"192.0.2.10"});
}

TEST(NameLookups, ManyNamesTakeAtMostTheirFewThreads) {
    heldResolver resolver;
    nameLookups lookups([&](const std::string& h) { return resolver.resolve(h); });
    answers a;
    for (int i = 0; i < 40; ++i) lookups.ask("scale" + std::to_string(i) + ".yard", a.taker());
    ASSERT_TRUE(resolver.waitRunning(int(nameLookups::mostThreads)));
    // waitRunning is content with at least that many, so this pause gives a surplus thread time to
    // show itself.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(lookups.threads(), nameLookups::mostThreads);
    EXPECT_EQ(lookups.pending(), 40u);
    resolver.release();
    ASSERT_TRUE(a.waitFor(40));
    // Read as soon as the last answer arrives, so a look-up has to leave the pending count before
    // its waiter is told.
    EXPECT_EQ(lookups.pending(), 0u);
}

// A look-up every waiter left before it started is dropped; one that was
// running finishes, and the address it found serves the next to ask at
// once. A failure is not kept: the next asks again.
TEST(NameLookups, LeftLookUpsCostNothingAndLateAnswersServeTheNext) {
    heldResolver resolver;
    nameLookups lookups([&](const std::string& h) { return resolver.resolve(h); });
    answers left, after;
    std::vector<nameLookups::ticket> tickets;
    // Two fewer than the limit: late.yard and bad.yard take the last two threads, so the "never"
    // names asked afterwards can only queue.
    for (int i = 0; i < int(nameLookups::mostThreads) - 2; ++i)
        tickets.push_back(lookups.ask("busy" + std::to_string(i), left.taker()));
    tickets.push_back(lookups.ask("late.yard", left.taker()));
    tickets.push_back(lookups.ask("bad.yard", left.taker()));
    ASSERT_TRUE(resolver.waitRunning(int(nameLookups::mostThreads)));
    for (int i = 0; i < 5; ++i) tickets.push_back(lookups.ask("never" + std::to_string(i), left.taker()));
    for (const auto& t : tickets) lookups.cancel(t);
    resolver.release();
    // Polls because no callback can signal the end: every waiter has left, while the running
    // look-ups still have to finish.
    for (auto until = steadyClock::now() + 2s; lookups.pending() > 0 && steadyClock::now() < until;)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(lookups.pending(), 0u);
    EXPECT_EQ(left.count(), 0u) << "no waiter that left is told";
    for (int i = 0; i < 5; ++i) EXPECT_EQ(resolver.asked("never" + std::to_string(i)), 0);

    lookups.ask("late.yard", after.taker());
    ASSERT_TRUE(after.waitFor(1));
    EXPECT_EQ(after.got[0], hostAddresses{"192.0.2.9"});
    EXPECT_EQ(resolver.asked("late.yard"), 1) << "the kept answer, not a new look-up";
    lookups.ask("bad.yard", after.taker());
    ASSERT_TRUE(after.waitFor(2));
    ASSERT_FALSE(after.got[1]);
    EXPECT_EQ(after.got[1].error().message(), "name or service not known");
    // Once while its waiter left and once now, since the failure wasn't kept.
    EXPECT_EQ(resolver.asked("bad.yard"), 2);
}

TEST(NameLookups, TheSystemResolverTellsLiteralsFromNames) {
    EXPECT_TRUE(isAddressLiteral("127.0.0.1"));
    EXPECT_TRUE(isAddressLiteral("::1"));
    EXPECT_FALSE(isAddressLiteral("localhost"));
    // Has the shape of an address, but 300 doesn't fit in a byte, so it counts as a name.
    EXPECT_FALSE(isAddressLiteral("300.1.1.1"));
    auto local = resolveHostName("localhost");  // from the hosts file
    ASSERT_TRUE(local) << local.error().message();
    // Searched for rather than compared, as localhost may have other addresses too, such as ::1.
    EXPECT_TRUE(std::ranges::find(*local, "127.0.0.1") != local->end());
}

}  // namespace
}  // namespace kelvarn
