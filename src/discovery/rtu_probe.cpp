#include "discovery/rtu_probe.h"

#include <algorithm>
#include <array>

#include "discovery/probe.h"
#include "modbus/rtu_frame.h"
#include "serial/parser.h"
#include "serial/rtu_line.h"

namespace kelvarn {

namespace {

serialSpec rtuSetting(std::int64_t baud, const char* parity) {
    serialSpec s;
    s.Baud = baud;
    s.DataBits = 8;
    s.Parity = parity;
    s.StopBits = 1;
    return s;
}

// Read Device Identification, the basic objects from the first.
constexpr std::array<std::uint8_t, 4> identityRequest = {0x2B, 0x0E, 0x01, 0x00};

// The unit's identity over the line: the request framed as any other, the
// reply taken whole once the line falls silent, its CRC and unit checked.
result<deviceIdentity> rtuIdentity(serialPort& port, std::uint8_t unit, const serialSpec& line) {
    std::array<std::uint8_t, identityRequest.size() + 3> out;
    auto request = putRtuFrame(out, unit, identityRequest);
    auto wrote = port.write(request);
    if (!wrote) return fail(std::move(wrote.error()));
    const rtuSilence silence = rtuSilenceAt(line.Baud);
    std::array<std::uint8_t, rtuReadRequestSize + maxRtuFrame> rx;
    std::size_t got = 0;
    const steadyClock::time_point deadline = steadyClock::now() + rtuResponseTimeout;
    while (got < rx.size()) {
        auto wait = got == 0 ? std::chrono::ceil<std::chrono::microseconds>(deadline - steadyClock::now())
                             : silence.betweenFrames;
        if (wait <= std::chrono::microseconds::zero()) break;
        auto n = port.readWithin(std::span(rx).subspan(got), std::min(wait, std::chrono::microseconds(200'000)));
        if (!n) return fail(std::move(n.error()));
        if (*n == 0 && got > 0) break;
        got += *n;
    }
    auto frame = skipEcho(std::span<const std::uint8_t>(rx.data(), got), request);
    if (frame.size() < 5 || frame[0] != unit) return fail("no identification");
    std::uint16_t crc = std::uint16_t(frame[frame.size() - 2] | frame[frame.size() - 1] << 8);
    if (rtuCrc(frame.first(frame.size() - 2)) != crc) return fail("no identification");
    return identityReply(frame.subspan(1, frame.size() - 3));
}

bool readsTextLines(const profileDef& p) {
    return p.Config.Serial && (!p.Config.Serial->Pattern.empty() || !p.Config.Serial->Request.empty());
}

}  // namespace

const std::vector<serialSpec>& rtuProbeSettings() {
    static const std::vector<serialSpec> settings = {rtuSetting(9600, "even"), rtuSetting(9600, "none"),
                                                     rtuSetting(19200, "even"), rtuSetting(19200, "none")};
    return settings;
}

result<std::optional<rtuFound>> findRtuUnit(serialPort& port, const std::string& name,
                                            const context& cancel) {
    for (const serialSpec& line : rtuProbeSettings()) {
        if (cancel.done()) return fail(cancelledError());
        if (auto set = port.setLine(line); !set) return fail(std::move(set.error()));
        rtuLine bus(port, line, name);
        for (int unit = firstProbedUnit; unit <= lastProbedUnit; ++unit) {
            if (cancel.done()) return fail(cancelledError());
            auto read = bus.read(std::uint8_t(unit), {.fn = 3, .start = 0, .count = 1});
            if (!read && bus.portFailed()) return fail(std::move(read.error()));
            if (!read && read.error().kind() != errorKind::modbusException) continue;
            rtuFound found{.line = line, .unit = std::uint8_t(unit)};
            auto identity = rtuIdentity(port, found.unit, line);
            if (!identity && identity.error().kind() == errorKind::portLost)
                return fail(std::move(identity.error()));
            if (identity) found.identity = std::move(*identity);
            // A unit that doesn't know the request can take it for a shorter
            // frame and what is left of it for the start of the next one, so
            // that request goes unanswered: the profiles' reads wait until
            // the unit has dropped the rest on a silent line.
            else if (!sleepCtx(cancel, rtuResponseTimeout)) return fail(cancelledError());
            return std::optional(std::move(found));
        }
    }
    return std::optional<rtuFound>();
}

std::vector<candidate> scoreRtuProfiles(serialPort& port, const std::string& name,
                                        const rtuFound& found,
                                        const std::vector<profileDef>& profiles) {
    rtuLine bus(port, found.line, name);
    auto read = [&](std::uint8_t fn, std::uint16_t address,
                    std::uint16_t count) -> result<std::vector<std::uint16_t>> {
        auto bytes = bus.read(found.unit, {.fn = fn, .start = address, .count = count});
        if (!bytes) return fail(std::move(bytes.error()));
        std::vector<std::uint16_t> words(bytes->size() / 2);
        unpackWords(*bytes, words);
        return words;
    };
    std::vector<candidate> out;
    for (const profileDef& profile : profiles) {
        if (readsTextLines(profile)) continue;
        if (profile.Config.Serial && !sameLine(withDefaults(profile.Config.Serial), found.line)) {
            if (profile.Key == blankProfileKey) continue;
            out.push_back({.Key = profile.Key, .Name = profile.Name, .Score = -10,
                           .Reason = "its line settings aren't the unit's"});
            continue;
        }
        if (auto c = scoreProfile(read, profile, found.identity)) out.push_back(std::move(*c));
    }
    std::ranges::stable_sort(out, std::ranges::greater(), &candidate::Score);
    return out;
}

}  // namespace kelvarn
