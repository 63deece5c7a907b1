// The sweep against loopback listeners only; sweeps of whole networks run in
// namespaces of their own (discover_posix_test.cpp).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "discovery/sweep.h"
#include "modbus_sim.h"

namespace kelvarn {
namespace {

TEST(SweepLoopback, KeepsTheAddressesThatAcceptAndTriesNoneOnceCancelled) {
    test::modbusSim open;
    ASSERT_TRUE(open.start());
    EXPECT_EQ(sweep(context(), {"127.0.0.1"}, open.port()), std::vector<std::string>{"127.0.0.1"});

    test::modbusSim gone;
    ASSERT_TRUE(gone.start());
    gone.stop();
    EXPECT_TRUE(sweep(context(), {"127.0.0.1"}, gone.port()).empty());
    EXPECT_TRUE(sweep(context(), {}, open.port()).empty());

    // The simulator takes the sweep's connection in a moment of its own.
    for (int i = 0; i < 200 && open.connectionsAccepted() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    context cancelled = context().withCancel();
    cancelled.cancel();
    EXPECT_TRUE(sweep(cancelled, {"127.0.0.1"}, open.port()).empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(open.connectionsAccepted(), 1u) << "the cancelled sweep tried nothing";
    EXPECT_EQ(open.requestsTotal(), 0u);
}

}  // namespace
}  // namespace kelvarn
