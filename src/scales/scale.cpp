#include "scales/scale.h"

#include <fmt/format.h>

#include "net/socket.h"

namespace kelvarn {

namespace {

constexpr std::int64_t highestAddress = 65535;

// The shifted address, or the error naming the block. Sums that overflow
// 64 bits are out of range too.
result<std::int64_t> shifted(std::string_view block, std::int64_t address, std::int64_t offset) {
    std::int64_t sum = 0;
    // The builtin returns true on overflow, so sum is compared only when it is exact: 65530 with
    // +10 gives 65540 and fails.
    if (__builtin_add_overflow(address, offset, &sum) || sum < 0 || sum > highestAddress)
        return fail(fmt::format("the {} address {} with offset {:+d} is outside 0-65535", block,
                                address, offset));
    return sum;
}

}  // namespace

std::optional<int> statusSpec::readBit(const std::optional<std::int64_t>& bit, std::uint16_t word) {
    // Checked before the shift, because a negative or too large shift count is undefined.
    if (!bit || *bit < 0 || *bit > 15) return std::nullopt;
    return (word >> *bit) & 1;
}

result<scaleConfig> scaleConfig::withOffset() const {
    if (AddressOffset == 0) return *this;
    scaleConfig out = *this;
    // With the offset cleared, a second call returns the copy as it is instead of shifting twice.
    out.AddressOffset = 0;

    auto weight = shifted("weight", Weight.Address, AddressOffset);
    if (!weight) return fail(std::move(weight.error()));
    out.Weight.Address = *weight;

    if (Status) {
        auto status = shifted("status", Status->Address, AddressOffset);
        if (!status) return fail(std::move(status.error()));
        out.Status->Address = *status;
    }
    // Count is not looked at, so even a switched-off scan fails the call when its address leaves
    // the range.
    if (RawBlock) {
        auto scan = shifted("scan", RawBlock->Address, AddressOffset);
        if (!scan) return fail(std::move(scan.error()));
        out.RawBlock->Address = *scan;
    }
    return out;
}

scaleKind scaleDef::kind() const {
    if (Connection == "serial") return scaleKind::serialLines;
    if (Connection == "modbus_rtu") return scaleKind::modbusRtu;
    if (Connection == "modbus_rtu_tcp") return scaleKind::modbusRtuOverTcp;
    if (Connection == "serial_tcp") return scaleKind::serialLinesOverTcp;
    return scaleKind::modbusTcp;
}

bool readsTextLines(scaleKind kind) {
    return kind == scaleKind::serialLines || kind == scaleKind::serialLinesOverTcp;
}

bool onLocalPort(scaleKind kind) {
    return kind == scaleKind::serialLines || kind == scaleKind::modbusRtu;
}

bool throughSerialServer(scaleKind kind) {
    return kind == scaleKind::modbusRtuOverTcp || kind == scaleKind::serialLinesOverTcp;
}

std::string whereReached(const scaleDef& def) {
    if (onLocalPort(def.kind())) return def.SerialPort;
    return joinHostPort(def.Host, def.Port);
}

std::string reachInWords(const scaleDef& def) {
    const std::string where = whereReached(def);
    switch (def.kind()) {
    case scaleKind::modbusTcp:
        return fmt::format("Modbus TCP at {}, unit {}", where, def.UnitID);
    case scaleKind::serialLines:
        return "text lines on " + where;
    case scaleKind::modbusRtu:
        return fmt::format("Modbus RTU on {}, unit {}", where, def.UnitID);
    case scaleKind::modbusRtuOverTcp:
        return fmt::format("Modbus RTU through {}, unit {}", where, def.UnitID);
    case scaleKind::serialLinesOverTcp:
        return "text lines from " + where;
    }
    return where;
}

bool sameDef(const scaleDef& a, const scaleDef& b) {
    return encodeJson(a) == encodeJson(b);
}

}  // namespace kelvarn
