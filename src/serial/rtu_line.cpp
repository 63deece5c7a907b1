#include "serial/rtu_line.h"

#include <algorithm>

#include <fmt/format.h>

#include "net/socket.h"
#include "serial/parser.h"
#include "serial/port_rules.h"

namespace kelvarn {

namespace {

using std::chrono::microseconds;

// The longest single wait of a read, so that a stop is seen as quickly as
// a serial session sees it.
constexpr microseconds longestWait = std::chrono::milliseconds(200);

microseconds byteTimeAt(std::int64_t baud) {
    return microseconds((11'000'000 + std::max<std::int64_t>(baud, 1) - 1) / std::max<std::int64_t>(baud, 1));
}

// A partial echo: the bytes so far are the start of the request itself.
bool echoUnderWay(std::span<const std::uint8_t> got, std::span<const std::uint8_t> request) {
    return got.size() < request.size() && std::equal(got.begin(), got.end(), request.begin());
}

}  // namespace

serialSpec rtuLineSettings(const scaleDef& def) {
    serialSpec full = withDefaults(def.Config.Serial);
    serialSpec line;
    line.Baud = full.Baud;
    line.DataBits = full.DataBits;
    line.Parity = full.Parity;
    line.StopBits = full.StopBits;
    return line;
}

std::string lineSettingsText(const serialSpec& spec) {
    return fmt::format("{} baud, {} data bits, {} parity, {} stop bits", spec.Baud, spec.DataBits,
                       spec.Parity, spec.StopBits);
}

rtuLine::rtuLine(serialStream& port, const serialSpec& spec, std::string portName)
    : port_(port), portName_(std::move(portName)), silence_(rtuSilenceAt(spec.Baud)),
      byteTime_(byteTimeAt(spec.Baud)) {}

error rtuLine::portFailure(error cause) {
    portFailed_ = true;
    return cause;
}

result<std::span<const std::uint8_t>> rtuLine::read(std::uint8_t unit, const registerRequest& r) {
    portFailed_ = false;
    // Whatever is still arriving (a late reply, noise) ends before the
    // request goes, so it can't be taken for the answer.
    rxLen_ = overflow_ = 0;
    if (auto quiet = untilSilent(false); !quiet) return fail(std::move(quiet.error()));

    std::array<std::uint8_t, rtuReadRequestSize> out;
    auto request = putRtuReadRequest(out, unit, r.fn, r.start, r.count);
    auto wrote = port_.write(request);
    if (wrote && *wrote < request.size()) wrote = fail(timedOut());
    if (!wrote)
        return fail(portFailure(wrap(std::move(wrote.error()), "can't send the request to " + portName_)));
    // The request and the reply take their time on the line on top of the
    // unit's own.
    const std::size_t onLine = request.size() * 2 + 5 + 2u * r.count;
    const steadyClock::time_point deadline =
        steadyClock::now() + rtuResponseTimeout + byteTime_ * std::int64_t(onLine);

    rxLen_ = overflow_ = 0;
    if (auto got = collect(request, r.fn, deadline); !got) return fail(std::move(got.error()));
    if (skipEcho(received(), request).empty())
        return fail(wrapAs(timedOut(),
                           fmt::format("no answer from unit {} on {} (check the unit ID, the line "
                                       "settings and the wiring)",
                                       unit, portName_),
                           errorKind::timeout));
    // Bytes that came with the frame make it too long; any later are the
    // next request's drain's, never an answer.
    if (auto quiet = untilSilent(true); !quiet) return fail(std::move(quiet.error()));
    std::span<const std::uint8_t> frame = skipEcho(received(), request);
    if (overflow_ > 0) {
        std::string message = fmt::format("{} stray bytes came after the indicator's reply (check "
                                          "the wiring and its termination)",
                                          frame.size() + overflow_);
        return fail(std::move(message));
    }
    return rtuRegisterBytes(frame, unit, r.fn, r.count);
}

result<> rtuLine::collect(std::span<const std::uint8_t> request, std::uint8_t fn,
                          steadyClock::time_point deadline) {
    for (;;) {
        std::span<const std::uint8_t> got = received();
        if (!echoUnderWay(got, request)) {
            std::span<const std::uint8_t> frame = skipEcho(got, request);
            std::optional<std::size_t> length = rtuFrameLength(frame, fn);
            // A frame whose length can't be known is whole once the line
            // falls silent.
            if (length ? frame.size() >= *length : frame.size() >= 3) return {};
        }
        if (rxLen_ == rx_.size()) return {};
        const steadyClock::time_point now = steadyClock::now();
        if (now >= deadline) return {};
        auto wait = std::min(std::chrono::ceil<microseconds>(deadline - now), longestWait);
        auto n = port_.readWithin(std::span(rx_).subspan(rxLen_), wait);
        if (!n) return fail(portFailure(lostPortError(portName_, std::move(n.error()))));
        rxLen_ += *n;
    }
}

// What is there now, and while bytes keep coming until t3.5 passes without
// one. A quiet line costs no wait: the bus reads a reply, and drains before
// a request, without sleeping on a timer each time. A line that keeps
// sending for longer than a unit may take to answer has something else
// talking on it; the bound keeps a flood from holding the bus.
result<> rtuLine::untilSilent(bool keep) {
    const steadyClock::time_point giveUp = steadyClock::now() + rtuResponseTimeout;
    std::array<std::uint8_t, 256> scratch;
    for (bool first = true;; first = false) {
        const bool intoRx = keep && rxLen_ < rx_.size();
        std::span<std::uint8_t> into = intoRx ? std::span(rx_).subspan(rxLen_)
                                              : std::span<std::uint8_t>(scratch);
        auto n = port_.readWithin(into, first ? microseconds(0) : silence_.betweenFrames);
        if (!n) return fail(portFailure(lostPortError(portName_, std::move(n.error()))));
        if (*n == 0) return {};
        if (intoRx) rxLen_ += *n;
        else if (keep) overflow_ += *n;
        if (steadyClock::now() >= giveUp)
            return fail(fmt::format("{} never falls silent: bytes keep arriving (is another "
                                    "master on the line? check the wiring)",
                                    portName_));
    }
}

}  // namespace kelvarn
