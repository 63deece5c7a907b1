// Many connection attempts on one task, against loopback listeners only.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "modbus_sim.h"
#include "net/connect_attempts.h"

namespace kelvarn {
namespace {

using namespace std::chrono_literals;

// Every tag that connected before all attempts ended, in the order seen.
std::vector<std::size_t> waitForAll(connectAttempts& attempts, steadyClock::duration within) {
    std::vector<std::size_t> connected;
    auto until = steadyClock::now() + within;
    while (steadyClock::now() < until) {
        // One wait may return some of the tags or none while others are still under way, hence the
        // loop.
        for (std::size_t tag : attempts.wait(until)) connected.push_back(tag);
        // Checked after the tags were collected, so those from the last wait aren't lost.
        if (attempts.pending() == 0) break;
    }
    return connected;
}

TEST(ConnectAttempts, TellsWhichAddressesAcceptedAndEndsTheRest) {
    test::modbusSim open;
    ASSERT_TRUE(open.start());
    // Started only to get a port that is free, then stopped so that nothing listens there.
    test::modbusSim closed;
    ASSERT_TRUE(closed.start());
    closed.stop();  // its port now refuses

    connectAttempts attempts;
    auto deadline = steadyClock::now() + 500ms;
    attempts.start(1, "127.0.0.1", open.port(), deadline);
    attempts.start(2, "127.0.0.1", closed.port(), deadline);
    attempts.start(3, "localhost", open.port(), deadline);  // not a literal: never tried
    // Same address and port as tag 1: the two are reported separately, by tag.
    attempts.start(4, "127.0.0.1", open.port(), deadline);
    auto began = steadyClock::now();
    std::vector<std::size_t> connected = waitForAll(attempts, 5s);
    // The order in which attempts complete isn't fixed.
    std::ranges::sort(connected);
    EXPECT_EQ(connected, (std::vector<std::size_t>{1, 4}));
    EXPECT_EQ(attempts.pending(), 0u);
    EXPECT_LT(steadyClock::now() - began, 2s) << "no attempt outlives its deadline";
    // The system can complete a connection before the simulator has accepted it, so its counter
    // gets up to 2 s to catch up.
    for (int i = 0; i < 200 && open.connectionsAccepted() < 2; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(open.connectionsAccepted(), 2u);
    EXPECT_EQ(open.requestsTotal(), 0u) << "nothing is written";
}

TEST(ConnectAttempts, AWaitWithNothingUnderWayReturnsAtOnce) {
    connectAttempts attempts;
    auto began = steadyClock::now();
    // Were the deadline waited for, this would take 5 s; the limit of 1 s leaves room for a slow
    // machine.
    EXPECT_TRUE(attempts.wait(steadyClock::now() + 5s).empty());
    EXPECT_LT(steadyClock::now() - began, 1s);
}

}  // namespace
}  // namespace kelvarn
