#include "discovery/probe.h"

#include <algorithm>
#include <cmath>

#include "net/network.h"
#include "scales/weight.h"

namespace kelvarn {

namespace {

// Exception replies are known by this text alone, so it must stay in step with the client's
// messages. Otherwise a unit that refuses both test reads would count as silent.
constexpr std::string_view exceptionPrefix = "Modbus exception";

// Addresses are narrowed to 16 bits for the request, where 65536 would turn into 0 and read the
// wrong register.
bool fitsRegister(std::int64_t address) { return address >= 0 && address <= 65535; }

// A read with a configured function code, refused whole when it isn't 3 or
// 4 (259 would otherwise pass as 3 once narrowed to a byte).
result<std::vector<std::uint16_t>> readWith(const registerReadFn& read, std::int64_t fn,
                                            std::int64_t address, std::uint16_t count) {
    if (auto ok = checkReadFunction(fn); !ok) return fail(std::move(ok.error()));
    return read(std::uint8_t(fn), std::uint16_t(address), count);
}

std::unique_ptr<modbusConn> probeConnection(const std::string& address, std::int64_t port,
                                            std::uint8_t unit, const context& cancel) {
    auto conn = newModbus(address, port, unit);
    conn->timeout = probeTimeout;
    conn->cancelWith(cancel);
    return conn;
}

// Whether anything answers on the unit: an identification, a register or a
// Modbus exception reply to either read. The identity is empty when the
// device gave none.
bool unitAnswers(const std::string& address, std::int64_t port, std::uint8_t unit,
                 const context& cancel, deviceIdentity& identity) {
    auto conn = probeConnection(address, port, unit, cancel);
    auto id = conn->deviceID();
    auto holding = conn->readRegisters(3, 0, 1);
    auto input = conn->readRegisters(4, 0, 1);
    conn->close();
    // A refusal counts as an answer because a device may have no register 0 and still be there.
    // Only the two reads are checked for it, not the identification.
    bool answered = id || holding || input || isModbusException(holding) || isModbusException(input);
    if (answered && id) identity = *id;
    return answered;
}

// The weight read, decoded and its status read; the score and the reason
// before any identity bonus.
void scoreReads(const registerReadFn& read, const scaleConfig& config, std::int64_t weightFn,
                std::size_t words, candidate& c) {
    auto registers = readWith(read, weightFn, config.Weight.Address, std::uint16_t(words));
    if (!registers) {
        c.Score = -10;
        c.Reason = "can't read its weight register: " + registers.error().message();
        return;
    }
    auto kg = decodeWeight(*registers, config.Weight);
    if (!kg) {
        c.Score = -5;
        c.Reason = kg.error().message();
        return;
    }
    c.WeightKg = *kg;
    bool tooBig = std::abs(*kg) > plausibleKg;
    c.Score = tooBig ? 2 : 10;
    c.Reason = tooBig ? "reads, but the weight looks too big to be right"
                      : "its weight register can be read";
    if (!config.Status) return;
    std::int64_t statusFn = config.Status->Fn == 0 ? weightFn : config.Status->Fn;
    auto status = readWith(read, statusFn, config.Status->Address, 1);
    if (status) {
        c.Status = (*status)[0];
        c.Score += 3;
    } else {
        c.Score -= 3;
    }
}

}  // namespace

std::optional<candidate> scoreProfile(modbusConn& conn, const profileDef& profile,
                                      const deviceIdentity& device) {
    return scoreProfile(
        [&](std::uint8_t fn, std::uint16_t address, std::uint16_t count) {
            return conn.readRegisters(fn, address, count);
        },
        profile, device);
}

std::optional<candidate> scoreProfile(const registerReadFn& read, const profileDef& profile,
                                      const deviceIdentity& device) {
    if (profile.Key == blankProfileKey) return std::nullopt;
    auto config = profile.Config.withOffset();
    if (!config) return std::nullopt;
    // An offset of 0 leaves the addresses unchecked; they must still fit.
    if (!fitsRegister(config->Weight.Address) ||
        (config->Status && !fitsRegister(config->Status->Address)))
        return std::nullopt;
    auto type = numberTypeOf(config->Weight.Type);
    if (!type) return std::nullopt;

    candidate c{.Key = profile.Key, .Name = profile.Name};
    std::int64_t weightFn = config->Weight.Fn == 0 ? 3 : config->Weight.Fn;
    scoreReads(read, *config, weightFn, wordsOf(*type), c);
    if (profile.matchesDevice(device.vendor, device.product)) {
        c.Score += 100;
        c.Reason = "the indicator identifies itself as " + device.vendor + " " + device.product +
                   "; " + c.Reason;
    }
    return c;
}

foundDevice probeDevice(const std::string& address, std::int64_t port,
                        const std::vector<profileDef>& profiles,
                        const std::vector<scaleDef>& scales, const context& cancel) {
    foundDevice device{.IP = address, .Port = port, .UnitID = 1};
    for (const scaleDef& scale : scales) {
        if (scale.kind() != scaleKind::modbusTcp || scale.Host != address || scale.Port != port) continue;
        device.Configured = scale.Name;
        device.UnitID = scale.UnitID;
    }

    // A configured unit that doesn't fit a byte is not asked (256 would ask
    // unit 0); the record keeps it when no other unit answers, and then no
    // profile is read through a unit the record doesn't name.
    std::vector<std::uint8_t> units;
    if (fitsUnitId(device.UnitID)) units.push_back(std::uint8_t(device.UnitID));
    units.insert(units.end(), {1, 0, 255});
    for (std::uint8_t unit : units) {
        if (cancel.cancelled()) return device;
        deviceIdentity identity;
        if (!unitAnswers(address, port, unit, cancel, identity)) continue;
        device.UnitID = unit;
        device.Vendor = std::move(identity.vendor);
        device.Product = std::move(identity.product);
        device.Revision = std::move(identity.revision);
        break;
    }

    if (!fitsUnitId(device.UnitID)) return device;
    auto conn = probeConnection(address, port, std::uint8_t(device.UnitID), cancel);
    deviceIdentity identity{device.Vendor, device.Product, device.Revision};
    for (const profileDef& profile : profiles) {
        if (cancel.cancelled()) break;
        if (auto c = scoreProfile(*conn, profile, identity)) device.Candidates.push_back(std::move(*c));
    }
    conn->close();
    std::ranges::stable_sort(device.Candidates, std::ranges::greater(), &candidate::Score);
    return device;
}

bool ipLess(std::string_view a, std::string_view b) {
    auto x = ipv4Of(a);
    auto y = ipv4Of(b);
    if (!x || !y) return a < b;
    return *x < *y;
}

bool isModbusException(const error& e) {
    // Follows the causes because a wrapped error may carry the device's reply further down. The
    // prefix has to start a message and have text after it.
    for (const error* at = &e; at; at = at->cause()) {
        const std::string& text = at->message();
        if (text.size() > exceptionPrefix.size() && text.starts_with(exceptionPrefix)) return true;
    }
    return false;
}

}  // namespace kelvarn
