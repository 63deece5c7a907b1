// The client under a running poller, against indicators that hang up.
#include <gtest/gtest.h>

#include <thread>

#include "modbus_sim.h"
#include "platform/log.h"
#include "agent/pollers.h"
#include "support/support.h"

namespace kelvarn {
namespace {

using namespace std::chrono_literals;
using test::fault;

// A gateway that closes the connection after every reply is read at every
// poll, and the log stays quiet.
TEST(PollerOverModbus, AnIndicatorThatHangsUpAfterEachReplyReadsAsConnected) {
    test::modbusSim sim;
    ASSERT_TRUE(sim.start());
    sim.setHolding(100, {0, 125});
    sim.failAlways(fault::closeAfterReply());
    test::tempFolder data;
    test::scopedEnv programData{"ProgramData", data.str()};
    setLogToConsole(false);

    scaleDef def;
    def.ID = "bridge-1";
    def.Name = "Bridge 1";
    def.Host = "127.0.0.1";
    def.Port = sim.port();
    def.UnitID = 1;
    def.Config.PollMs = 250;
    def.Config.Weight = regSpec{.Address = 100, .Type = "int32", .Decimals = 1};
    auto poller = newPoller(def);
    std::thread task([&] { poller->run(); });
    for (auto until = steadyClock::now() + 3s;
         !poller->current().Connected && steadyClock::now() < until;)
        std::this_thread::sleep_for(5ms);

    int samples = 0, disconnected = 0;
    for (; samples < 30; ++samples) {
        std::this_thread::sleep_for(100ms);
        reading r = poller->current();
        if (!r.Connected) ++disconnected;
        else EXPECT_EQ(r.WeightKg, 12.5);
    }
    poller->shutdown();
    task.join();
    setLogToConsole(true);

    EXPECT_LE(disconnected, 1) << "of " << samples << " samples";
    EXPECT_GE(sim.connectionsAccepted(), 8u);  // the hang-ups really happened
    std::string log = test::readFile(data.path() / "Kelvarn Scales" / "agent.log");
    EXPECT_EQ(log.find("Bridge 1"), std::string::npos) << log;
}

}  // namespace
}  // namespace kelvarn
