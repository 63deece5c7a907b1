// The sweep and the whole search, only ever inside a network namespace this
// test makes: simulators on loopback addresses 127.0.0.x port 502, and a
// veth whose far end answers nothing for addresses that never reply.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "discovery/discover.h"
#include "discovery/sweep.h"
#include "modbus_sim.h"
#include "support/netns_posix.h"
#include "support/serial_server_posix.h"
#include "support/skips.h"

namespace kelvarn {
namespace {

using namespace std::chrono_literals;
using test::modbusSim;

// Runs `body` on a thread of its own in a fresh network namespace with its
// loopback up: only that thread and what it starts see it, and the
// namespace ends with it. "" when it ran, else why not.
std::string inOwnNetns(const std::function<void()>& body) {
    // A network namespace belongs to a thread, so the caller's own stays as it was. join comes
    // before why is read. A fatal assertion in body only leaves body: the failure counts, but why
    // stays empty, so callers don't skip.
    std::string why;
    std::thread([&] {
        why = test::enterFreshNetns();
        if (why.empty()) body();
    }).join();
    return why;
}

std::vector<std::string> hostsOf(const std::string& prefix, int first, int last) {
    std::vector<std::string> out;
    for (int i = first; i <= last; ++i) out.push_back(fmt::format("{}{}", prefix, i));
    return out;
}

profileDef weightAt0() {
    profileDef p{.Key = "int32-at-0", .Name = "Int32 at 0"};
    p.Config.Weight.Address = 0;
    return p;
}

// Simulators at 127.0.0.x:502 for each x, each with its own weight.
std::vector<std::unique_ptr<modbusSim>> indicatorsAt(std::initializer_list<int> hosts) {
    std::vector<std::unique_ptr<modbusSim>> sims;
    for (int x : hosts) {
        auto sim = std::make_unique<modbusSim>(fmt::format("127.0.0.{}", x), 502);
        if (auto ok = sim->start(); !ok) {
            // ASSERT can't be used in a function that returns a value. The empty list makes the
            // caller's check of the size stop the test.
            ADD_FAILURE() << ok.error().message();
            return {};
        }
        sim->setHolding(0, {0, std::uint16_t(x * 100)});
        sims.push_back(std::move(sim));
    }
    return sims;
}

TEST(Discover, FindsTheIndicatorsOnTheListProbesThemInOrderThenTheConfiguredOnes) {
    std::string why = inOwnNetns([] {
        // Started out of order, so sorted results can't come from the order of starting.
        auto sims = indicatorsAt({10, 2, 7, 30});
        ASSERT_EQ(sims.size(), 4u);
        searchPlan plan;
        plan.networks = {{"lo", "127.0.0.1", 24, "127.0.0.0/24", "127.0.0.1", "127.0.0.254", 254}};
        plan.addresses = hostsOf("127.0.0.", 2, 20);
        const std::vector<scaleDef> scales = {
            {.Name = "Seven", .Host = "127.0.0.7", .Port = 502, .UnitID = 1},
            {.Name = "Beyond the list", .Host = "127.0.0.30", .Port = 502, .UnitID = 1},
            {.Name = "Nobody", .Host = "127.0.0.40", .Port = 502, .UnitID = 1},
        };
        std::vector<std::string> lines;
        discoveryResult r = discover(context(), plan, {weightAt0()}, scales,
                                     [&](const std::string& line) { lines.push_back(line); });
        EXPECT_EQ(lines, (std::vector<std::string>{
                             "Looking at 19 addresses for Modbus TCP indicators...",
                             "3 device(s) answer on port 502. Checking which profile fits..."}));
        EXPECT_EQ(r.Searched, 19);
        EXPECT_EQ(r.Networks, plan.networks);
        std::vector<std::string> ips;
        std::vector<std::string> configured;
        for (const foundDevice& d : r.Devices) {
            ips.push_back(d.IP);
            configured.push_back(d.Configured);
            EXPECT_EQ(d.Port, 502);
            ASSERT_EQ(d.Candidates.size(), 1u);
            // "127.0.0." is 8 characters long, so substr(8) is the host number: 30 gives 3000 kg.
            EXPECT_EQ(d.Candidates[0].WeightKg, std::stod(d.IP.substr(8)) * 100);
        }
        EXPECT_EQ(ips, (std::vector<std::string>{"127.0.0.2", "127.0.0.7", "127.0.0.10",
                                                 "127.0.0.30"}));
        EXPECT_EQ(configured, (std::vector<std::string>{"", "Seven", "", "Beyond the list"}));
        // A probe opens one connection to find the unit and one for the profiles; a swept address
        // has the sweep's connect besides.
        for (const auto& sim : sims) EXPECT_GE(sim->connectionsAccepted(), 2u);
    });
    // why is set only when the namespace couldn't be entered, and then body never ran.
    if (!why.empty()) KELVARN_SKIP_WITHOUT(why);
}

// A configured serial server answers the sweep's connect like any device,
// but no Modbus TCP frame is sent through it onto the indicator's line.
TEST(Discover, NeverProbesAConfiguredSerialServer) {
    std::string why = inOwnNetns([] {
        auto sims = indicatorsAt({2});
        ASSERT_EQ(sims.size(), 1u);
        test::serialServerStandIn lines({}, "127.0.0.5", 502), frames({}, "127.0.0.6", 502);
        ASSERT_TRUE(lines.ok() && frames.ok());
        searchPlan plan;
        plan.networks = {{"lo", "127.0.0.1", 24, "127.0.0.0/24", "127.0.0.1", "127.0.0.254", 254}};
        plan.addresses = hostsOf("127.0.0.", 2, 8);
        const std::vector<scaleDef> scales = {
            {.Name = "Hopper", .Host = "127.0.0.5", .Port = 502, .Connection = "serial_tcp"},
            {.Name = "Gate", .Host = "127.0.0.6", .Port = 502, .UnitID = 1, .Connection = "modbus_rtu_tcp"},
        };
        discoveryResult r = discover(context(), plan, {weightAt0()}, scales);
        ASSERT_EQ(r.Devices.size(), 1u);
        EXPECT_EQ(r.Devices[0].IP, "127.0.0.2");
        // The wait gives a late frame time to arrive before its absence counts.
        EXPECT_EQ(lines.receive(300ms), "");
        EXPECT_EQ(frames.receive(300ms), "");
    });
    if (!why.empty()) KELVARN_SKIP_WITHOUT(why);
}

TEST(Sweep, SilentAddressesTakeAWaveOfAttemptsEachAndAnswersAreKept) {
    std::string why = inOwnNetns([] {
        // This why hides the outer one: a missing veth fails the test, while a missing namespace
        // skips it.
        if (std::string why = test::silentVeth("yard", "10.77.0.1/24"); !why.empty()) FAIL() << why;
        auto sims = indicatorsAt({5});
        ASSERT_EQ(sims.size(), 1u);
        std::vector<std::string> addresses = hostsOf("10.77.0.", 2, 254);  // 253: three waves
        // The one that answers stands amid the silent ones, so its result has to survive the
        // timeouts around it.
        addresses.insert(addresses.begin() + 100, "127.0.0.5");
        auto began = steadyClock::now();
        std::vector<std::string> found = sweep(context(), addresses, 502);
        auto took = steadyClock::now() - began;
        EXPECT_EQ(found, std::vector<std::string>{"127.0.0.5"});
        // Tried one after another, 253 silent addresses would take 253 timeouts.
        EXPECT_LT(took, 3 * sweepTimeout + 2s);
        EXPECT_EQ(sims[0]->requestsTotal(), 0u) << "nothing is written on a sweep's connection";
    });
    if (!why.empty()) KELVARN_SKIP_WITHOUT(why);
}

TEST(Discover, ACancelledSweepHandsOutNoMoreAndProbesNothing) {
    std::string why = inOwnNetns([] {
        if (std::string why = test::silentVeth("yard", "10.77.0.1/24"); !why.empty()) FAIL() << why;
        auto sims = indicatorsAt({3});
        ASSERT_EQ(sims.size(), 1u);
        searchPlan plan;
        plan.addresses = hostsOf("10.77.0.", 2, 254);
        // First in the list, so it has answered well before the cancel at 300 ms; with it the list
        // has 254 addresses.
        plan.addresses.insert(plan.addresses.begin(), "127.0.0.3");
        context search = context().withCancel();
        // Declared after search, so it is joined before search goes away.
        std::jthread canceller([&] {
            std::this_thread::sleep_for(300ms);
            search.cancel();
        });
        std::vector<std::string> lines;
        auto began = steadyClock::now();
        discoveryResult r = discover(search, plan, {weightAt0()},
                                     {{.Name = "Three", .Host = "127.0.0.3", .Port = 502}},
                                     [&](const std::string& line) { lines.push_back(line); });
        // Attempts already under way may run out their timeout after the cancel, hence
        // sweepTimeout in the bound.
        EXPECT_LT(steadyClock::now() - began, 300ms + sweepTimeout + 1s);
        EXPECT_TRUE(r.Devices.empty());
        // Searched is the length of the list, even when the cancel came before its end.
        EXPECT_EQ(r.Searched, 254);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[1], "1 device(s) answer on port 502. Checking which profile fits...");
        // Found by the sweep and configured as well, yet neither way leads to a probe after the
        // cancel.
        EXPECT_EQ(sims[0]->requestsTotal(), 0u);
    });
    if (!why.empty()) KELVARN_SKIP_WITHOUT(why);
}

}  // namespace
}  // namespace kelvarn
