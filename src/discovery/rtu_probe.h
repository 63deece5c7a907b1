// Probing a silent serial port for Modbus RTU units: a few common line
// settings, units 1 to 10, a unit's identity, and how each register-map
// profile reads its weight, scored as a network device's are.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/context.h"
#include "discovery/records.h"
#include "modbus/frame.h"
#include "scales/profiles.h"
#include "scales/scale.h"
#include "serial/port.h"

namespace kelvarn {

// The settings a silent port is probed at, the commonest for Modbus RTU
// first: 9600 and 19200 baud, each with 8E1 (the protocol's default) and
// 8N1.
const std::vector<serialSpec>& rtuProbeSettings();
// The units asked at each setting: indicators leave the factory on 1 and
// a site numbers a bus's few from there.
inline constexpr int firstProbedUnit = 1, lastProbedUnit = 10;

struct rtuFound {
    serialSpec line;
    std::uint8_t unit = 0;
    deviceIdentity identity;  // empty when the unit didn't identify itself
};

// The first unit that answers a read of holding register 0 (with data or
// a Modbus exception) at the first setting where one does, with its
// identity; none when nothing answers. Failures of the port are errors.
result<std::optional<rtuFound>> findRtuUnit(serialPort& port, const std::string& name,
                                            const context& cancel);

// Every register-map profile's candidate for the unit, best first: the
// profiles that read text lines (with a weight pattern or a request) are
// left out, and one whose line settings aren't the unit's scores -10.
std::vector<candidate> scoreRtuProfiles(serialPort& port, const std::string& name,
                                        const rtuFound& found,
                                        const std::vector<profileDef>& profiles);

}  // namespace kelvarn
