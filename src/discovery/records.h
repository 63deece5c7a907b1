// What a network search found, in the JSON forms the back end reads: every
// list is null when empty, and a present weight or status of 0 is written.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "net/network.h"

namespace kelvarn {

// How one profile fared against one device.
struct candidate {
    std::string Key;
    std::string Name;
    std::int64_t Score = 0;
    std::optional<double> WeightKg;         // present exactly when the weight was decoded
    std::optional<std::uint16_t> Status;    // present exactly when the status register was read
    std::string Reason;

    template <class F>
    void fields(F& f) {
        f("key", Key);
        f("name", Name);
        f("score", Score);
        f("weight_kg", WeightKg, omitEmpty);
        f("status", Status, omitEmpty);
        f("reason", Reason);
    }
};

// One device that accepted a connection.
struct foundDevice {
    std::string IP;  // as searched: dotted IPv4, or a configured scale's host text
    std::int64_t Port = 0;
    std::int64_t UnitID = 0;  // the unit that answered, else the fallback
    std::string Vendor;
    std::string Product;
    std::string Revision;
    std::string Configured;  // the configured scale at this host and port
    std::vector<candidate> Candidates;  // best first

    template <class F>
    void fields(F& f) {
        f("ip", IP);
        f("port", Port);
        f("unit_id", UnitID);
        f("vendor", Vendor, omitEmpty);
        f("product", Product, omitEmpty);
        f("revision", Revision, omitEmpty);
        f("configured", Configured, omitEmpty);
        f("candidates", Candidates);
    }
};

// One finished search.
struct discoveryResult {
    std::chrono::system_clock::time_point StartedAt;
    double Seconds = 0;  // rounded to one decimal
    std::vector<netInfo> Networks;
    std::int64_t Searched = 0;  // addresses swept; revisited scales don't count
    std::vector<foundDevice> Devices;
    std::string AgentVersion;

    template <class F>
    void fields(F& f) {
        f("started_at", StartedAt);
        f("seconds", Seconds);
        f("networks", Networks);
        f("searched", Searched);
        f("devices", Devices);
        f("agent_version", AgentVersion);
    }
};

}  // namespace kelvarn
