#include "serial/session.h"

#include <array>
#include <optional>

#include <fmt/format.h>

#include "platform/log.h"
#include "scales/poller.h"
#include "serial/port_rules.h"
#include "serial/server_stream.h"

namespace kelvarn {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr size_t readSize = 256;
// No weight for this long (and open this long) is a fault worth showing.
constexpr steadyClock::duration quietFor = seconds(3);
// Back-dating the last weight by this much repeats the diagnosis about once
// a second while the fault lasts.
constexpr steadyClock::duration diagnosisEvery = seconds(1);
// Once the nothing-arriving diagnosis has stood this long, and then as often
// while it stands, the port is asked whether its name still leads to it: a
// converter moved to another USB socket leaves the old device open and
// silent, and some Windows drivers keep completing reads with no bytes after
// an unplug. Long enough that the check costs nothing on a line that is
// merely idle, short enough that staff see the scale back soon.
constexpr steadyClock::duration lookAgainAfter = seconds(10);
// How long a serial server may take to accept the connection.
constexpr steadyClock::duration connectWithin = milliseconds(1500);

// The line's reading; none when it holds no weight (why is not shown).
std::optional<serialReading> parsed(const serialParser& parser, std::string_view line) {
    auto got = parser.parse(line);
    if (!got) return std::nullopt;
    return *got;
}

}  // namespace

serialReader::serialReader(const scaleDef& def)
    : def_(def),
      stab_(milliseconds(def_.Config.Stability.WindowMs), def_.Config.Stability.ToleranceKg),
      overTcp_(!onLocalPort(def_.kind())), where_(whereReached(def_)), raw_{.port = where_} {}

void serialReader::run(scalePoller& poller, const context& stop) {
    poller_ = &poller;
    stop_ = stop;
    const serialSpec spec = withDefaults(def_.Config.Serial);
    auto parser = newSerialParser(def_.Config);
    if (!parser) {
        // Nothing to open until the definition changes; not logged.
        publishProblem(parser.error().message());
        sleepCtx(stop_, steadyClock::duration::max());
        return;
    }
    steadyClock::duration pause = seconds(1);
    for (;;) {
        auto port = openLine(spec);
        if (!port) {
            if (stop_.done()) return;
            poller_->counters().failed(port.error());
            reportFailure(port.error().message());
            if (!sleepCtx(stop_, pause)) return;
            pause = scalePoller::nextPause(pause);
            continue;
        }
        poller_->counters().opened();
        auto ended = serialSession(**port, *parser, milliseconds(def_.Config.PollMs), spec);
        (void)(*port)->close();
        if (ended) return;
        poller_->counters().failed(ended.error());
        reportFailure(ended.error().message());
        if (!sleepCtx(stop_, seconds(1))) return;
        pause = seconds(1);
    }
}

result<std::unique_ptr<serialStream>> serialReader::openLine(const serialSpec& spec) {
    auto line = overTcp_ ? dialSerialServer(def_.Host, def_.Port, connectWithin, stop_)
                         : openThroughSerialOpener(def_.SerialPort, spec, stop_);
    if (line) return line;
    return fail(wrap(std::move(line.error()),
                     (overTcp_ ? "can't connect to " : "can't open ") + where_));
}

// The state of one session, made afresh each time the port is opened.
struct serialReader::session {
    std::string request;  // bytes to send; empty: the indicator sends on its own
    lineFramer framer;
    steadyClock::time_point start = steadyClock::now();
    std::optional<steadyClock::time_point> lastRequest, lastData, lastLook;
    steadyClock::time_point lastWeight = start;
    std::string lastUnreadable;  // the latest line that gave no weight
    bool answered = true;        // a line came since the last request
    bool quietCounted = false;   // this silence is counted as a time-out
};

result<> serialReader::serialSession(serialStream& port, const serialParser& parser,
                                     steadyClock::duration requestEvery, const serialSpec& spec) {
    session s{.request = unescape(spec.Request)};
    std::array<std::uint8_t, readSize> buffer;
    while (!stop_.done()) {
        if (auto sent = sendRequestIfDue(port, s, requestEvery); !sent) {
            if (stop_.done()) break;
            return sent;
        }
        auto n = port.read(buffer);
        if (!n) {
            if (stop_.done()) break;
            return fail(lostPort(std::move(n.error())));
        }
        // One clock reading serves the whole wake-up.
        const steadyClock::time_point now = steadyClock::now();
        if (*n > 0) takeBytes(s, parser, {reinterpret_cast<const char*>(buffer.data()), *n}, now);
        if (auto looked = diagnoseIfQuiet(port, s, now); !looked)
            return fail(lostPort(std::move(looked.error())));
    }
    return {};
}

error serialReader::lostPort(error cause) const {
    if (!overTcp_) return lostPortError(where_, std::move(cause));
    std::string message = fmt::format("lost {}: {} (is the serial server switched on and on the "
                                      "network?)",
                                      where_, cause.message());
    return wrapAs(std::move(cause), std::move(message), errorKind::portLost);
}

result<> serialReader::sendRequestIfDue(serialStream& port, session& s,
                                        steadyClock::duration every) {
    if (s.request.empty() || (s.lastRequest && steadyClock::now() - *s.lastRequest < every))
        return {};
    // One write; a short count is not told apart.
    auto wrote = port.write(
        {reinterpret_cast<const std::uint8_t*>(s.request.data()), s.request.size()});
    if (!wrote)
        return fail(wrap(std::move(wrote.error()), "can't send the request to " + where_));
    s.lastRequest = steadyClock::now();
    s.answered = false;
    poller_->counters().polled();
    return {};
}

void serialReader::takeBytes(session& s, const serialParser& parser, std::string_view bytes,
                             steadyClock::time_point arrived) {
    scaleCounters& counters = poller_->counters();
    s.framer.take(bytes, [&](std::string_view line, bool cut) {
        raw_.lines.add(line);
        // An indicator that sends on its own makes a poll of every line.
        if (s.request.empty()) counters.polled();
        if (!s.answered && s.lastRequest) counters.roundTrip(arrived - *s.lastRequest);
        s.answered = true;
        auto got = cut ? std::nullopt : parsed(parser, line);
        if (got) {
            setSerialReading(*got, arrived);
            counters.read(std::chrono::system_clock::now());
            s.lastWeight = arrived;
        } else {
            counters.failed(cut ? failureClass::badFrame : failureClass::noWeight);
            s.lastUnreadable = line;
        }
    });
    s.lastData = arrived;
    s.quietCounted = false;
}

// Open for 3 s without a weight: says why, about once a second while it
// lasts; a line silent for long is looked at again.
result<> serialReader::diagnoseIfQuiet(serialStream& port, session& s,
                                       steadyClock::time_point now) {
    if (now - s.lastWeight <= quietFor || now - s.start <= quietFor) return {};
    const bool nothingArriving = !s.lastData || now - *s.lastData > quietFor;
    if (nothingArriving && !s.quietCounted) poller_->counters().failed(failureClass::timeout);
    s.quietCounted = s.quietCounted || nothingArriving;
    publishProblem(nothingArriving ? nothingArrivingMessage(where_, !s.request.empty())
                                   : noWeightMessage(where_, s.lastUnreadable));
    s.lastWeight = now - (quietFor - diagnosisEvery);
    const steadyClock::time_point silentFrom = s.lastData.value_or(s.start);
    if (!nothingArriving || now - silentFrom < quietFor + lookAgainAfter) return {};
    if (s.lastLook && now - *s.lastLook < lookAgainAfter) return {};
    s.lastLook = now;
    return port.stillThere();
}

void serialReader::setSerialReading(const serialReading& got, steadyClock::time_point arrived) {
    const auto readAt = std::chrono::system_clock::now();
    const bool steady = stab_.add(arrived, got.weight);
    poller_->setPolled({.WeightKg = got.weight,
                        .Stable = steady && got.stable.value_or(true) && !got.overload,
                        .AtZero = got.weight == 0,
                        .Overload = got.overload,
                        .ReadAt = readAt},
                       raw_);
}

void serialReader::publishProblem(std::string message) {
    stab_.reset();
    poller_->set(poller_->failedReading(std::move(message)), raw_);
}

void serialReader::reportFailure(const std::string& message) {
    publishProblem(message);
    // Only the last logged text is compared: the same failure after a recovery stays out of the
    // log, while failures A, B, A give three entries.
    if (message == lastLogged_) return;
    logf("{}: {}", def_.Name, message);
    lastLogged_ = message;
}

}  // namespace kelvarn
