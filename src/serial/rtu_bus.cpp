#include "serial/rtu_bus.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "modbus/rtu_frame.h"
#include "platform/log.h"
#include "scales/modbus_reader.h"
#include "scales/poller.h"
#include "serial/port.h"
#include "serial/port_rules.h"
#include "serial/rtu_line.h"

namespace kelvarn {

using namespace std::chrono_literals;

namespace {

// A line no unit has answered on for this long is asked whether its port is
// still there, as often: a converter moved to another USB socket leaves the
// old device open and silent.
constexpr steadyClock::duration lookAgainAfter = 10s;
// A unit due this soon is read now, after the one before it.
constexpr steadyClock::duration dueSoon = 2ms;

}  // namespace

// One scale's unit on a bus. Its poller is published to only by the bus's
// task, while the unit is on the bus or its poll is under way.
struct rtuUnit {
    explicit rtuUnit(const scaleDef& d, scalePoller& p)
        : def(d), poller(&p), steps(d) {}

    const scaleDef def;
    scalePoller* const poller;
    pollSteps steps;
    steadyClock::time_point due = steadyClock::now();
    steadyClock::duration pause = 1s;
    std::string logged;  // the failure logged last, until it reads again
};

class rtuBus {
public:
    rtuBus(std::string port, serialSpec spec, std::string firstScale)
        : port_(std::move(port)), spec_(std::move(spec)), firstScale_(std::move(firstScale)) {}

    const serialSpec& spec() const { return spec_; }
    const std::string& firstScale() const { return firstScale_; }

    void add(const std::shared_ptr<rtuUnit>& u) {
        {
            std::lock_guard lock(mu_);
            units_.push_back(u);
            changed_ = true;
        }
        cv_.notify_all();
        std::call_once(started_, [this] { task_ = std::thread([this] { run(); }); });
    }
    // Takes the unit off the bus: true when none is left.
    bool remove(const std::shared_ptr<rtuUnit>& u) {
        std::lock_guard lock(mu_);
        std::erase(units_, u);
        changed_ = true;
        cv_.notify_all();
        return units_.empty();
    }
    // Until a poll of the unit under way has ended (at most one
    // transaction or two).
    void waitOut(const std::shared_ptr<rtuUnit>& u) {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return current_ != u; });
    }
    void end() {
        stop_.cancel();
        cv_.notify_all();
        if (task_.joinable()) task_.join();
    }

private:
    void run();
    std::shared_ptr<rtuUnit> nextDue();
    // One poll of the unit: the port's failure, when that ended it.
    std::optional<error> pollUnit(rtuUnit& u, rtuLine& line);
    void unitFailed(rtuUnit& u, const error& why);
    void unitRead(rtuUnit& u);
    // The next turn after `now` at the pace of units polled every `pollMs`:
    // units of one interval keep one pace, as on the Modbus loop, so they
    // go one after another without a sleep between them.
    steadyClock::time_point nextTurn(std::int64_t pollMs, steadyClock::time_point now);
    // Every unit's reading says why; logged once for the port.
    void portFailed(const std::string& message);
    result<> lookAtPort(serialStream& port);

    const std::string port_;
    const serialSpec spec_;
    const std::string firstScale_;
    context stop_;
    std::once_flag started_;
    std::thread task_;

    std::mutex mu_;
    std::condition_variable_any cv_;
    std::vector<std::shared_ptr<rtuUnit>> units_;
    std::shared_ptr<rtuUnit> current_;  // the unit whose poll is under way
    bool changed_ = false;

    // The task's own.
    std::map<std::int64_t, steadyClock::time_point> paces_;  // each interval's first turn
    std::string portLogged_;
    steadyClock::time_point heardAt_, lookedAt_;
};

namespace {

std::mutex busesMu;
std::map<std::string, std::shared_ptr<rtuBus>>& buses() {
    static auto* all = new std::map<std::string, std::shared_ptr<rtuBus>>;
    return *all;
}

}  // namespace

void rtuBus::run() {
    steadyClock::duration pause = 1s;
    while (!stop_.done()) {
        auto port = openThroughSerialOpener(port_, spec_, stop_);
        if (!port) {
            if (stop_.done()) return;
            portFailed(fmt::format("can't open {}: {}", port_, port.error().message()));
            if (!sleepCtx(stop_, pause)) return;
            pause = scalePoller::nextPause(pause);
            continue;
        }
        pause = 1s;
        heardAt_ = lookedAt_ = steadyClock::now();
        rtuLine line(**port, spec_, port_);
        std::optional<error> lost;
        while (!stop_.done() && !lost) {
            std::shared_ptr<rtuUnit> u = nextDue();
            if (!u) break;
            lost = pollUnit(*u, line);
            if (auto looked = lookAtPort(**port); !lost && !looked) lost = looked.error();
            std::lock_guard lock(mu_);
            current_.reset();
            cv_.notify_all();
        }
        (void)(*port)->close();
        if (!lost || stop_.done()) return;
        portFailed(lost->message());
        if (!sleepCtx(stop_, 1s)) return;
    }
}

// The unit due first (the one that joined first of those due together),
// waited for; none once the bus is stopped.
std::shared_ptr<rtuUnit> rtuBus::nextDue() {
    std::unique_lock lock(mu_);
    for (;;) {
        if (stop_.done()) return nullptr;
        auto first = std::ranges::min_element(units_, {}, &rtuUnit::due);
        steadyClock::time_point until =
            first == units_.end() ? steadyClock::time_point::max() : (*first)->due;
        if (until <= steadyClock::now() + dueSoon) {
            current_ = *first;
            return current_;
        }
        changed_ = false;
        cv_.wait_until(lock, stop_.token(), until, [&] { return changed_; });
    }
}

std::optional<error> rtuBus::pollUnit(rtuUnit& u, rtuLine& line) {
    u.due = nextTurn(u.def.Config.PollMs, steadyClock::now());
    auto request = u.steps.begin();
    if (!request) {
        unitFailed(u, request.error());
        return std::nullopt;
    }
    result<std::optional<registerRequest>> step = *request;
    while (step && *step) {
        auto bytes = line.read(std::uint8_t(u.def.UnitID), **step);
        // The port's failure is every unit's, this one's poll with them.
        if (line.portFailed()) return std::move(bytes.error());
        if (bytes || bytes.error().is(errorKind::modbusException)) heardAt_ = steadyClock::now();
        step = bytes ? u.steps.answered(*bytes) : u.steps.failed(std::move(bytes.error()));
    }
    if (!step) unitFailed(u, step.error());
    else unitRead(u);
    return std::nullopt;
}

steadyClock::time_point rtuBus::nextTurn(std::int64_t pollMs, steadyClock::time_point now) {
    const std::chrono::milliseconds every(pollMs);
    const steadyClock::time_point first = paces_.try_emplace(pollMs, now).first->second;
    return first + every * ((now - first) / every + 1);
}

void rtuBus::unitFailed(rtuUnit& u, const error& why) {
    const std::string& text = why.message();
    u.poller->set(u.poller->failedReading(text));
    if (text != u.logged) {
        logf("{}: {}", u.def.Name, text);
        u.logged = text;
    }
    // Paused alone: the others keep their turns.
    u.due = steadyClock::now() + u.pause;
    u.pause = scalePoller::nextPause(u.pause);
}

void rtuBus::unitRead(rtuUnit& u) {
    if (!u.logged.empty()) {
        logf("{}: reading again", u.def.Name);
        u.logged.clear();
    }
    portLogged_.clear();
    u.poller->setPolled(u.steps.polled(), u.steps.raw());
    u.pause = 1s;
}

void rtuBus::portFailed(const std::string& message) {
    std::lock_guard lock(mu_);
    for (const auto& u : units_) {
        u->steps.resetStability();
        u->poller->set(u->poller->failedReading(message));
        // Each says it reads again once it does.
        u->logged = message;
        u->due = steadyClock::now();
        u->pause = 1s;
    }
    if (message == portLogged_) return;
    logf("{}", message);
    portLogged_ = message;
}

result<> rtuBus::lookAtPort(serialStream& port) {
    const steadyClock::time_point now = steadyClock::now();
    if (now - heardAt_ < lookAgainAfter || now - lookedAt_ < lookAgainAfter) return {};
    lookedAt_ = now;
    if (auto there = port.stillThere(); !there)
        return fail(lostPortError(port_, std::move(there.error())));
    return {};
}

rtuReader::rtuReader(const scaleDef& def) : def_(def) {}

rtuReader::~rtuReader() { detach(); }

void rtuReader::run(scalePoller& poller, const context& stop) {
    attach(poller);
    sleepCtx(stop, steadyClock::duration::max());
    detach();
}

// A unit no RTU request can go to is refused before any port is opened.
bool rtuReader::attach(scalePoller& poller) {
    if (auto unit = checkRtuUnit(def_.UnitID); !unit) {
        poller.set(poller.failedReading(unit.error().message()));
        return true;
    }
    const serialSpec spec = rtuLineSettings(def_);
    const std::string key = serialDevicePath(def_.SerialPort);
    std::lock_guard lock(busesMu);
    std::shared_ptr<rtuBus>& bus = buses()[key];
    if (!bus) bus = std::make_shared<rtuBus>(def_.SerialPort, spec, def_.Name);
    if (encodeJson(bus->spec()) != encodeJson(spec)) {
        poller.set(poller.failedReading(fmt::format(
            "{} is read by {} at {} (give every scale on one port the same line settings)",
            def_.SerialPort, quote(bus->firstScale()), lineSettingsText(bus->spec()))));
        return true;
    }
    bus_ = bus;
    unit_ = std::make_shared<rtuUnit>(def_, poller);
    bus_->add(unit_);
    return true;
}

void rtuReader::detach() {
    if (!bus_) return;
    std::shared_ptr<rtuBus> bus = std::move(bus_);
    std::shared_ptr<rtuUnit> unit = std::exchange(unit_, nullptr);
    bool last;
    {
        // Held only while the registry changes: a transaction under way
        // holds up no other port's scales.
        std::lock_guard lock(busesMu);
        last = bus->remove(unit);
        if (last) {
            auto found = buses().find(serialDevicePath(def_.SerialPort));
            if (found != buses().end() && found->second == bus) buses().erase(found);
        }
    }
    bus->waitOut(unit);
    if (last) bus->end();
}

std::map<std::string, std::string> portClashes(std::span<const scaleDef> scales) {
    std::map<std::string, std::string> refused;
    for (const scaleDef& a : scales) {
        if (!onLocalPort(a.kind())) continue;
        for (const scaleDef& b : scales) {
            if (&a == &b || !onLocalPort(b.kind())) continue;
            if (serialDevicePath(a.SerialPort) != serialDevicePath(b.SerialPort)) continue;
            const bool rtuA = a.kind() == scaleKind::modbusRtu, rtuB = b.kind() == scaleKind::modbusRtu;
            if (rtuA != rtuB) {
                refused.emplace(a.ID, fmt::format("{} is also named by {}, which reads {} (give "
                                                  "each port one kind of scale)",
                                                  a.SerialPort, quote(b.Name),
                                                  rtuB ? "Modbus RTU" : "text lines"));
                break;
            }
            if (rtuA && encodeJson(rtuLineSettings(a)) != encodeJson(rtuLineSettings(b))) {
                refused.emplace(a.ID, fmt::format("{} is also named by {} at {} (give every "
                                                  "scale on one port the same line settings)",
                                                  a.SerialPort, quote(b.Name),
                                                  lineSettingsText(rtuLineSettings(b))));
                break;
            }
        }
    }
    return refused;
}

}  // namespace kelvarn
