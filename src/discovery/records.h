// What a search found, in the JSON forms the back end reads: every
// list is null when empty, and a present weight or status of 0 is written.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "net/network.h"
#include "scales/scale.h"

namespace kelvarn {

// A duration in seconds rounded to one decimal, as results carry them.
inline double tenthsOfSeconds(std::chrono::steady_clock::duration d) {
    return std::round(std::chrono::duration<double>(d).count() * 10) / 10;
}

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

// What the search made of one serial port of the PC.
struct foundPort {
    std::string Name;
    std::string Description;  // "USB converter", or empty
    // "lines" (it sends on its own), "answers" (to a profile's request),
    // "modbus_rtu" (a unit answers Modbus RTU),
    // "read_by_scale" (never opened), "in_use", "silent", "unreadable"
    // (bytes, never a clean line), "failed" (couldn't be opened or was
    // lost), "stopped" (the search ended first).
    std::string Outcome;
    std::string Configured;  // the configured scale that reads it
    // The line settings and the request that gave clean lines, in the form
    // of a scale's config.serial.
    std::optional<serialSpec> Serial;
    std::optional<std::int64_t> UnitID;  // the Modbus RTU unit that answered
    std::string Vendor;                  // what that unit says it is
    std::string Product;
    std::string Revision;
    std::optional<double> IntervalS;  // between lines sent on its own, one decimal
    std::vector<std::string> Lines;   // the last two clean lines, printable
    std::optional<double> DefaultKg;  // the default number rule's weight
    std::string Summary;              // the outcome in words for staff
    std::vector<candidate> Candidates;  // best first

    template <class F>
    void fields(F& f) {
        f("name", Name);
        f("description", Description, omitEmpty);
        f("outcome", Outcome);
        f("configured", Configured, omitEmpty);
        f("serial", Serial, omitEmpty);
        f("unit_id", UnitID, omitEmpty);
        f("vendor", Vendor, omitEmpty);
        f("product", Product, omitEmpty);
        f("revision", Revision, omitEmpty);
        f("interval_s", IntervalS, omitEmpty);
        f("lines", Lines);
        f("default_kg", DefaultKg, omitEmpty);
        f("summary", Summary);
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
    std::vector<foundPort> Ports;  // the PC's serial ports, in the listing's order

    template <class F>
    void fields(F& f) {
        f("started_at", StartedAt);
        f("seconds", Seconds);
        f("networks", Networks);
        f("searched", Searched);
        f("devices", Devices);
        f("agent_version", AgentVersion);
        f("ports", Ports);
    }
};

}  // namespace kelvarn
