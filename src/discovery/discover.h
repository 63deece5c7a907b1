// The network search: sweep the PC's networks for devices on the Modbus TCP
// port, probe each one found, then revisit every configured Modbus scale
// the sweep did not reach.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "discovery/records.h"
#include "net/network.h"
#include "scales/profiles.h"
#include "scales/scale.h"

namespace kelvarn {

inline constexpr std::int64_t modbusPort = 502;

// Where a search looks: the networks it reports and the addresses it sweeps.
struct searchPlan {
    std::vector<netInfo> networks;
    std::vector<std::string> addresses;
};

// The PC's own networks now, and the addresses searchAddresses makes of them.
searchPlan localSearchPlan();

// Told one line at a time how the search goes.
using progressFn = std::function<void(const std::string&)>;

// Sweeps the plan's addresses on port 502, probes every device found in
// address order, then the configured Modbus scales not yet probed (by their
// host text as configured). Never fails: once `cancel` ends it hands out no
// more addresses, probes no more devices, and returns what it has.
discoveryResult discover(const context& cancel, const searchPlan& plan,
                         const std::vector<profileDef>& profiles,
                         const std::vector<scaleDef>& scales, const progressFn& progress = {});

// The order devices found by the sweep are probed in: by ipLess.
std::vector<std::string> probeOrder(std::vector<std::string> found);

}  // namespace kelvarn
