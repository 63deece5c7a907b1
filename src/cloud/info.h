// What the back end learns about the PC besides readings: its networks, its
// serial ports and the profile files added on it, sent with a report only
// when one of them changed since it was last delivered, looked at no more
// than every 30 s; and the local profiles merged with the back end's.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "net/network.h"
#include "scales/profiles.h"
#include "serial/port.h"

namespace kelvarn {

inline constexpr steadyClock::duration infoCheckEvery = std::chrono::seconds(30);

// loadLocalProfiles for a caller that looks again and again: an invalid
// file is logged when it turns up invalid (or invalid in a new way), not at
// every look.
std::function<localProfiles()> profilesLoggedOnce();

// Where the facts come from, and the clock the checks are spaced by;
// replaceable so that tests can change the PC and move time.
struct infoSources {
    std::function<std::vector<netInfo>()> networks = localNetworks;
    std::function<std::vector<serialPortInfo>()> ports = listSerialPorts;
    std::function<localProfiles()> profiles = profilesLoggedOnce();
    std::function<steadyClock::time_point()> now = [] { return steadyClock::now(); };
};

// A report's "p_info": each member present only when it changed. The
// networks and ports are kept as the JSON text they were judged on.
struct infoBlock {
    std::optional<rawJson> Networks;     // null when the PC is on no network
    std::optional<rawJson> SerialPorts;  // [] when it has no port
    std::optional<std::vector<profileDef>> Profiles;  // [] when none is left

    bool empty() const { return !Networks && !SerialPorts && !Profiles; }

    template <class F>
    void fields(F& f) {
        f("networks", Networks, omitEmpty);
        f("serial_ports", SerialPorts, omitEmpty);
        f("profiles", Profiles, omitEmpty | emptyAsList);
    }
};

// The agent's record of what it told the back end about the PC. Used on the
// agent's main task only.
class infoReports {
public:
    explicit infoReports(infoSources sources = {}) : sources_(std::move(sources)) {}

    // The block for the next report, or nothing when nothing changed or the
    // last check is less than 30 s old.
    std::optional<infoBlock> pendingInfo();
    // Records what an accepted report delivered; a report without a block
    // records nothing.
    void infoSent(const std::optional<infoBlock>& delivered);
    // The local profiles, then the back end's whose key no local one uses.
    std::vector<profileDef> allProfiles(const std::vector<profileDef>& backEnd) const;

private:
    infoSources sources_;
    std::optional<steadyClock::time_point> infoSentAt_;
    std::string netsSent_;
    std::string portsSent_;
    std::string localHash_;
    std::string localSent_;
};

}  // namespace kelvarn
