// The Modbus loop's threads, counted in /proc: one for every Modbus TCP
// scale there is, none once the last has gone.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "modbus_sim.h"
#include "platform/log.h"
#include "scales/modbus_reader.h"
#include "scales/poller.h"
#include "support/support.h"

namespace kelvarn {
namespace {

using namespace std::chrono_literals;

// Each entry there is one thread of this process, so the simulator's threads and the test's own
// are counted too.
std::size_t threadsNow() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// Connect tasks come and go; what stays is counted once they have gone.
std::size_t settledThreads(std::size_t atMost) {
    // Waits up to 3 seconds but stops as soon as the count is low enough. The threads are counted
    // again at the end, so after a timeout the caller compares, and prints, the real number.
    for (auto until = steadyClock::now() + 3s; steadyClock::now() < until;
         std::this_thread::sleep_for(10ms))
        if (threadsNow() <= atMost) break;
    return threadsNow();
}

TEST(ModbusLoopThreads, OneForAllScalesAndNoneWhenThereAreNone) {
    test::tempFolder data;
    test::scopedEnv programData{"ProgramData", data.str()};
    setLogToConsole(false);
    test::modbusSim sim;
    ASSERT_TRUE(sim.start());
    sim.setHolding(100, {0, 3});
    // Taken once the simulator runs, so the threads it has by then are part of the baseline. The
    // sums below also rely on it starting no further thread for a connection.
    const std::size_t before = threadsNow();

    std::vector<std::unique_ptr<scalePoller>> pollers;
    for (int i = 0; i < 40; ++i) {
        scaleDef def;
        def.ID = "s" + std::to_string(i);
        def.Host = "127.0.0.1";
        def.Port = sim.port();
        def.UnitID = 1;
        // The scales take 100, 150 and 200 ms in turn, so the one thread has to serve different
        // intervals side by side.
        def.Config.PollMs = 100 + 50 * (i % 3);  // three intervals
        def.Config.Weight = regSpec{.Address = 100, .Type = "int32"};
        pollers.push_back(std::make_unique<scalePoller>(
            withPollerDefaults(def), [](const scaleDef& d) { return std::make_unique<modbusReader>(d); }));
        pollers.back()->start();
    }
    // The loop ends early once every scale is connected; if the time runs out, the check after it
    // fails with the error of the first scale that isn't.
    for (auto until = steadyClock::now() + 5s; steadyClock::now() < until;
         std::this_thread::sleep_for(10ms))
        if (std::ranges::all_of(pollers, [](const auto& p) { return p->current().Connected; })) break;
    for (const auto& p : pollers) ASSERT_TRUE(p->current().Connected) << p->current().Error;
    EXPECT_EQ(settledThreads(before + 1), before + 1) << "40 scales, one loop thread";
    // The thread is shared but the connections aren't: each scale holds its own.
    EXPECT_EQ(sim.openConnections(), 40);

    for (auto& p : pollers) p->shutdown();
    pollers.clear();
    // The count must come back to the baseline exactly, so the loop's thread ends with the last
    // poller instead of idling on.
    EXPECT_EQ(settledThreads(before), before);
    setLogToConsole(true);
}

}  // namespace
}  // namespace kelvarn
