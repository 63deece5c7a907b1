// KelvarnScales.exe under wine as a site runs it: the test back end with a
// pairing code whose scale list reads the simulated indicator.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/fixture.h"
#include "modbus_sim.h"
#include "support/netns_posix.h"
#include "test_backend.h"

namespace kelvarn::e2e {

inline constexpr auto wineBoot = std::chrono::seconds(60);

// The scale s1 on the simulator: int32 at 0 with one decimal.
inline nlohmann::json weighbridge(std::uint16_t port) {
    return {{"id", "s1"},
            {"name", "Weighbridge"},
            {"host", "127.0.0.1"},
            {"port", port},
            {"unit_id", 1},
            {"config",
             {{"weight", {{"fn", 3}, {"address", 0}, {"type", "int32"}, {"decimals", 1}}},
              {"poll_ms", 100}}}};
}

// The program under wine with the test back end, where it can pair (as
// root: pairing asks for administrator rights) and run (in a namespace of
// its own: port 47100 must be the test's alone). "ABCD-2345" pairs as
// "win-token".
class windowsBackendTest : public windowsE2eTest {
protected:
    void SetUp() override {
        windowsE2eTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (::geteuid() != 0) KELVARN_SKIP_WITHOUT("pairing asks for administrator rights: run as root");
        if (!inFreshNetns()) KELVARN_SKIP_WITHOUT(std::string(needsNetns) + " (port 47100 must be private)");
        ASSERT_TRUE(backend.ok()) << backend.startError();
        backend.addPairing("ABCD-2345", {"agent-1", "win-token", "North Yard", "Gate 2", "Weigh PC"});
    }
    test::testBackend backend;
};

// The token's list (rev r1) is the weighbridge on the simulator.
class windowsAgent : public windowsBackendTest {
protected:
    void SetUp() override {
        windowsBackendTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(sim.start().has_value());
        sim.setHolding(0, {0, 12345});  // int32, high word first: 12345 tenths
        backend.setScales("win-token", {"r1", nlohmann::json::array({weighbridge(sim.port())})});
    }
    test::modbusSim sim;
};

}  // namespace kelvarn::e2e
