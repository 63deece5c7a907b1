// Probing one device a search found: the unit ID it answers on, who it says
// it is, and how well each scale profile reads a plausible weight from it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "discovery/records.h"
#include "modbus/client.h"
#include "scales/profiles.h"
#include "scales/scale.h"

namespace kelvarn {

// Each request of a probe waits this long for its answer.
inline constexpr auto probeTimeout = std::chrono::milliseconds(800);
// A weight above this many kilograms (either sign) is taken as misread.
inline constexpr double plausibleKg = 200000;
// The profile staff start from by hand; it reads nothing of its own.
inline constexpr std::string_view blankProfileKey = "custom-blank";

// The record for a device at address and port: the unit that answers (the
// configured scale's unit, then 1, 0 and 255 are tried), its identity, and
// a candidate per applicable profile, best first. Never fails: a device
// that answers nothing gets a record all the same. Every connection it
// makes is closed before it returns. Once `cancel` ends, what is left is
// skipped and the record is incomplete.
foundDevice probeDevice(const std::string& address, std::int64_t port,
                        const std::vector<profileDef>& profiles,
                        const std::vector<scaleDef>& scales,
                        const context& cancel = context());

// Reads `count` registers at `address` with function code `fn` (3 or 4),
// over whatever carries the device's requests.
using registerReadFn = std::function<result<std::vector<std::uint16_t>>(
    std::uint8_t fn, std::uint16_t address, std::uint16_t count)>;

// How one profile reads from the device through `read`; none when the
// profile can't apply (the blank profile, an address out of range with its
// offset, a number type that isn't one).
std::optional<candidate> scoreProfile(const registerReadFn& read, const profileDef& profile,
                                      const deviceIdentity& device);
// The same over a Modbus TCP connection.
std::optional<candidate> scoreProfile(modbusConn& conn, const profileDef& profile,
                                      const deviceIdentity& device);

// True when a sorts before b: IPv4 addresses by their four numbers
// (192.168.1.9 before 192.168.1.10), anything else by its text.
bool ipLess(std::string_view a, std::string_view b);

// True when the error (or a cause it wraps) is a device's Modbus exception
// reply: the device answered, only not with data.
bool isModbusException(const error& e);
template <class T>
bool isModbusException(const result<T>& r) {
    return !r && isModbusException(r.error());
}

}  // namespace kelvarn
