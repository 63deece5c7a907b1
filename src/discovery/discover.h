// The search: sweep the PC's networks for devices on the Modbus TCP port,
// probe each one found, then revisit every configured Modbus scale the
// sweep did not reach; beside it, examine every serial port of the PC.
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
#include "serial/port.h"

namespace kelvarn {

inline constexpr std::int64_t modbusPort = 502;

// Where a search looks: the networks it reports, the addresses it sweeps
// and the serial ports it examines.
struct searchPlan {
    std::vector<netInfo> networks;
    std::vector<std::string> addresses;
    std::vector<serialPortInfo> ports;
};

// The PC's own networks now, the addresses searchAddresses makes of them,
// and the port listing's serial ports.
searchPlan localSearchPlan();

// Told one line at a time how the search goes.
using progressFn = std::function<void(const std::string&)>;

// Sweeps the plan's addresses on port 502, probes every device found in
// address order, then the configured Modbus scales not yet probed (by their
// host text as configured); meanwhile examines the plan's serial ports.
// Never fails: once `cancel` ends it hands out no more addresses, probes no
// more devices, and returns what it has once every port is closed.
discoveryResult discover(const context& cancel, const searchPlan& plan,
                         const std::vector<profileDef>& profiles,
                         const std::vector<scaleDef>& scales, const progressFn& progress = {});

// The order devices found by the sweep are probed in: by ipLess.
std::vector<std::string> probeOrder(std::vector<std::string> found);

}  // namespace kelvarn
