// Two simulated indicators at the far end of a veth pair of the test's own,
// on 10.77.0.0/24 (this PC 10.77.0.1), and profile files that read them: the
// network the find command searches in these tests, and nothing beyond it.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "e2e/fixture.h"
#include "modbus_sim.h"
#include "support/netns_posix.h"

namespace kelvarn::e2e {

// What the find command prints before its search for this PC's one network.
inline const std::string yardAdvice =
    "This PC is 10.77.0.1 on network 10.77.0.0/24 (yard0).\n"
    "  Scales must have IP addresses from 10.77.0.1 to 10.77.0.254 (not 10.77.0.1) to be read "
    "by this PC.\n\n"
    "Looking at 253 addresses for Modbus TCP indicators...\n";

class farIndicators {
public:
    // 10.77.0.20: says it is an Acme W-200 and answers every unit, 850 kg
    // at 0 and a float that isn't a number at 50. 10.77.0.30: says nothing
    // and answers unit 255 only, 1234 kg at 0 and 0.5 kg at 5.
    farIndicators() : net_("yard", "10.77.0.1/24", {"10.77.0.20/24", "10.77.0.30/24"}) {
        if (!net_.error().empty()) return;
        net_.run([&] {
            acme_ = std::make_unique<test::modbusSim>("10.77.0.20", 502);
            silent_ = std::make_unique<test::modbusSim>("10.77.0.30", 502);
            for (auto* sim : {acme_.get(), silent_.get()})
                if (auto started = sim->start(); !started) error_ = started.error().message();
            acme_->setIdentity(test::basicIdentity("Acme", "W-200", "1.4"));
            acme_->setHolding(0, {0, 850});
            acme_->setHolding(50, {0x7fc0, 0});
            silent_->answerOnlyUnit(255);
            silent_->setHolding(0, {0, 1234});
            silent_->setHolding(5, {5});
        });
    }
    ~farIndicators() {
        net_.run([&] {
            acme_.reset();
            silent_.reset();
        });
    }

    // "" once both answer, else why not.
    std::string error() const { return net_.error().empty() ? error_ : net_.error(); }
    // The Acme at 10.77.0.20, to misbehave on demand.
    test::modbusSim& acme() { return *acme_; }

private:
    test::farNetwork net_;
    std::unique_ptr<test::modbusSim> acme_;
    std::unique_ptr<test::modbusSim> silent_;
    std::string error_;
};

// Profile files in the data folder under ProgramData: one that names the
// Acme and reads its float, two plain register maps.
inline void writeYardProfiles(const std::filesystem::path& programData) {
    auto folder = programData / "Kelvarn Scales" / "profiles";
    std::filesystem::create_directories(folder);
    auto write = [&](const std::string& key, const std::string& body) {
        std::ofstream(folder / (key + ".kvscale"), std::ios::binary)
            << R"({"format":"kelvarn-scale-profile","key":")" << key << "\"," << body << "}";
    };
    write("acme-w200",
          R"("name":"Acme W-200","match":{"vendor":"acme"},)"
          R"("config":{"weight":{"fn":3,"address":50,"type":"float32"}})");
    write("int16-at-5", R"("name":"Int16 at 5, one decimal",)"
                        R"("config":{"weight":{"fn":3,"address":5,"type":"int16","decimals":1}})");
    write("int32-at-0", R"("name":"Int32 at 0",)"
                        R"("config":{"weight":{"fn":3,"address":0,"type":"int32"}})");
}

// The lines of a candidate: its name padded to 50 characters.
inline std::string readsLine(const std::string& name, const std::string& reads) {
    return "   " + name + std::string(50 - name.size(), ' ') + " reads " + reads + "\n";
}

inline const std::string closingAdvice =
    "\nCompare each weight with the indicator's display: the profile that shows the same weight "
    "is the right one. You can also do this in Kelvarn under Settings, Scales, Find scales.\n";

}  // namespace kelvarn::e2e
