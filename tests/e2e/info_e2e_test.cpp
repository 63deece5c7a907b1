// What the running agent tells the back end about the PC: everything with
// its first report, then only what changed, looked at every 30 s.
#include <unistd.h>

#include <fstream>

#include "e2e/agent_fixture.h"

namespace kelvarn::e2e {
namespace {

const std::string truckProfile =
    R"({"format":"kelvarn-scale-profile","key":"Truck-Scale","name":"Truck scale",)"
    R"("config":{"weight":{"fn":3,"address":0,"type":"int32"}}})";

std::vector<std::string> keysOf(const nlohmann::json& object) {
    std::vector<std::string> keys;
    if (object.is_object())
        for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
}

class agentInfo : public agentTest {
protected:
    // Waits for the report after the `count` already seen; its p_info, or
    // nothing when it didn't come in time.
    std::optional<nlohmann::json> nextInfo(size_t& count, std::chrono::milliseconds within) {
        if (!backend->waitForCalls(test::reportFunction, count + 1, within)) return std::nullopt;
        return backend->reportInfos().at(count++);
    }

    // The profile added as staff add it: with the command when we may,
    // else dropped into the profile folder.
    void addTruckProfile() {
        auto source = scratch.path() / "truck.kvscale";
        std::ofstream(source, std::ios::binary) << truckProfile;
        if (::geteuid() == 0) {
            auto p = start({"addprofile", source.string()});
            ASSERT_EQ(p->wait(10s), 0) << p->out();
            return;
        }
        std::filesystem::create_directories(dataFolder() / "profiles");
        std::filesystem::copy_file(source, dataFolder() / "profiles" / "truck-scale.kvscale");
    }

    test::modbusSim sim;
};

TEST_F(agentInfo, TheFirstReportTellsEverythingAndAnAddedProfileFollowsWithinAHalfMinute) {
    ASSERT_TRUE(sim.start().has_value());
    setWeight(sim, 800);
    setScales("r1", nlohmann::json::array({modbusScale("s1", "Weighbridge", sim.port())}));
    pair();
    startAgent();

    size_t seen = 0;
    auto first = nextInfo(seen, 10s);
    ASSERT_TRUE(first) << agent->out();
    EXPECT_EQ(keysOf(*first), (std::vector<std::string>{"networks", "profiles", "serial_ports"}))
        << first->dump();
    // This namespace has only its loopback, which is no network of the PC's.
    EXPECT_TRUE((*first)["networks"].is_null()) << first->dump();
    EXPECT_EQ((*first)["profiles"], nlohmann::json::array()) << first->dump();
    EXPECT_TRUE((*first)["serial_ports"].is_array()) << first->dump();

    // A steady weight: a heartbeat every 2 s, none of them with p_info.
    for (int i = 0; i < 3; ++i) {
        auto later = nextInfo(seen, 5s);
        ASSERT_TRUE(later) << agent->out();
        EXPECT_TRUE(later->is_null()) << "report " << seen << ": " << later->dump();
    }

    addTruckProfile();
    std::optional<nlohmann::json> withProfile;
    auto deadline = steadyClock::now() + 40s;
    while (!withProfile && steadyClock::now() < deadline) {
        auto info = nextInfo(seen, 5s);
        ASSERT_TRUE(info) << agent->out();
        if (!info->is_null()) withProfile = info;
    }
    ASSERT_TRUE(withProfile) << "no report carried the profile within 40 s\n" << agent->out();
    EXPECT_EQ(keysOf(*withProfile), std::vector<std::string>{"profiles"}) << withProfile->dump();
    ASSERT_EQ((*withProfile)["profiles"].size(), 1u) << withProfile->dump();
    EXPECT_EQ((*withProfile)["profiles"][0].value("key", ""), "truck-scale");
    EXPECT_EQ((*withProfile)["profiles"][0].value("name", ""), "Truck scale");
    EXPECT_TRUE(waitForLog("1 profile file(s) from " + (dataFolder() / "profiles").string() +
                           " sent to Kelvarn"))
        << agent->out();

    auto after = nextInfo(seen, 5s);
    ASSERT_TRUE(after) << agent->out();
    EXPECT_TRUE(after->is_null()) << after->dump();
    stopAgent();
}

TEST_F(agentInfo, WhatAFailedReportCarriedGoesWithTheNextAcceptedOne) {
    setScales("r1", nlohmann::json::array());
    backend->setOverride(test::reportFunction, test::cannedAnswer::fixed(503, "{}"));
    pair();
    startAgent();

    size_t seen = 0;
    auto refused = nextInfo(seen, 10s);
    ASSERT_TRUE(refused) << agent->out();
    ASSERT_TRUE(waitForLog("sending readings: ")) << agent->out();
    backend->clearOverride(test::reportFunction);
    auto accepted = nextInfo(seen, 10s);
    ASSERT_TRUE(accepted) << agent->out();
    EXPECT_EQ(*accepted, *refused);
    EXPECT_EQ(keysOf(*accepted), (std::vector<std::string>{"networks", "profiles", "serial_ports"}))
        << accepted->dump();

    auto after = nextInfo(seen, 10s);
    ASSERT_TRUE(after) << agent->out();
    EXPECT_TRUE(after->is_null()) << after->dump();
    stopAgent();
}

}  // namespace
}  // namespace kelvarn::e2e
