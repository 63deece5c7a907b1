#include "discovery/serial_search.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <semaphore>
#include <thread>

#include <fmt/format.h>

#include "base/text.h"
#include "discovery/probe.h"
#include "discovery/rtu_probe.h"
#include "serial/parser.h"
#include "serial/port_rules.h"

namespace kelvarn {

using namespace std::chrono_literals;

namespace {

serialSpec lineSetting(std::int64_t baud, std::int64_t bits, const char* parity) {
    serialSpec s;
    s.Baud = baud;
    s.DataBits = bits;
    s.Parity = parity;
    s.StopBits = 1;
    return s;
}

bool isPrintableByte(unsigned char c) { return (c >= 0x20 && c < 0x7f) || c == '\t'; }
// Line ends and STX/ETX are the framing, as good as text.
bool isFramingByte(unsigned char c) { return c == '\r' || c == '\n' || c == 0x02 || c == 0x03; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

const std::vector<serialSpec>& listenSettings() {
    static const std::vector<serialSpec> settings = [] {
        std::vector<serialSpec> all;
        for (std::int64_t baud : {9600, 2400, 4800, 19200, 38400, 115200}) {
            all.push_back(lineSetting(baud, 8, "none"));
            all.push_back(lineSetting(baud, 7, "even"));
            all.push_back(lineSetting(baud, 7, "odd"));
        }
        return all;
    }();
    return settings;
}

std::string settingText(const serialSpec& spec) {
    char parity = spec.Parity == "even" ? 'E' : spec.Parity == "odd" ? 'O' : 'N';
    return fmt::format("{} {}{}{}", spec.Baud, spec.DataBits, parity, spec.StopBits == 2 ? 2 : 1);
}

std::string lineShape(std::string_view line) {
    std::string shape;
    bool inRun = false;
    for (char c : line) {
        bool runChar = isDigit(c) || c == ' ' || c == '.' || c == ',';
        if (runChar && !inRun) shape.push_back('#');
        if (!runChar) shape.push_back(c);
        inRun = runChar;
    }
    return shape;
}

// ---- judging what a setting gave ----

void lineJudge::take(std::string_view bytes, steadyClock::time_point at) {
    bytes_ += bytes.size();
    for (char c : bytes) {
        auto u = static_cast<unsigned char>(c);
        if (isPrintableByte(u) || isFramingByte(u)) ++printable_;
    }
    framer_.take(bytes, [&](std::string_view text, bool cut) { takeLine(text, cut, at); });
}

void lineJudge::takeLine(std::string_view text, bool cut, steadyClock::time_point at) {
    if (cut || text.size() > longestLine) {
        ++cutLines_;
        return;
    }
    bool clean = std::ranges::all_of(text, [](char c) { return isPrintableByte(static_cast<unsigned char>(c)); }) &&
                 std::ranges::any_of(text, isDigit);
    if (!clean) return;
    std::string shape = lineShape(text);
    if (shape == shape_) {
        ++shapeCount_;
    } else if (shapeCount_ <= 1) {
        shape_ = std::move(shape);  // a first shape, or one seen once, gives way
        shapeCount_ = 1;
    } else {
        --shapeCount_;
    }
    if (lines_.size() == keptLines) lines_.erase(lines_.begin());
    lines_.push_back({std::string(text), at});
}

double lineJudge::printableShare() const {
    return bytes_ == 0 ? 1.0 : double(printable_) / double(bytes_);
}

bool lineJudge::clean() const {
    return shapeCount_ >= cleanLinesNeeded && printableShare() >= 0.9;
}

bool lineJudge::garbage() const {
    if (clean()) return false;
    // A line longer than any indicator's is no line of one.
    if (bytes_ >= mostBytes || cutLines_ > 0 || framer_.pending() > longestLine) return true;
    return bytes_ >= 64 && printableShare() < 0.9;
}

bool lineJudge::promising() const { return !garbage() && !lines_.empty(); }

// The mean over the kept lines: a driver may hand over two lines in one
// read, which gives them one arrival time between them.
std::optional<steadyClock::duration> lineJudge::interval() const {
    if (lines_.size() < 2) return std::nullopt;
    return (lines_.back().at - lines_.front().at) / std::int64_t(lines_.size() - 1);
}

bool samePort(std::string_view a, std::string_view b) {
    std::string x = serialDevicePath(std::string(a)), y = serialDevicePath(std::string(b));
    if (x == y) return true;
    // Windows names its ports in any case.
    return isComDevicePath(x) && isComDevicePath(y) && equalFoldAscii(x, y);
}

// ---- one port ----

namespace {

constexpr std::string_view silentAdvice = "check the cable and that the indicator's serial output is on";
constexpr std::size_t shownLines = 2;
constexpr auto longestRead = std::chrono::milliseconds(200);

// A request of the serial profiles: as configured, and as sent.
struct request {
    std::string text;
    std::string bytes;
};

std::vector<request> profileRequests(const std::vector<profileDef>& profiles) {
    std::vector<request> out;
    for (const profileDef& p : profiles) {
        if (!p.Config.Serial || p.Config.Serial->Request.empty()) continue;
        std::string bytes = unescape(p.Config.Serial->Request);
        if (std::ranges::any_of(out, [&](const request& r) { return r.bytes == bytes; })) continue;
        out.push_back({p.Config.Serial->Request, std::move(bytes)});
    }
    return out;
}

class portSearch {
public:
    portSearch(const context& cancel, const serialPortInfo& port, const std::vector<profileDef>& profiles)
        : cancel_(cancel), profiles_(profiles) {
        found_.Name = port.Name;
        found_.Description = port.Description;
    }

    foundPort run() {
        auto port = open(listenSettings().front());
        if (!port) return std::move(found_);
        step next = listen(*port);
        if (next == step::silent) next = ask(*port);
        if (next == step::silent) next = probeRtu(*port);
        if (next == step::silent) silent();
        port->close();
        return std::move(found_);
    }

private:
    // Where a port stands after a step: judged (found, failed or stopped),
    // or still silent for the next step.
    enum class step { judged, silent };

    // Listens at each setting in turn until one gives clean lines.
    step listen(serialPort& port) {
        std::size_t heardBytes = 0;
        int tried = 0;
        for (const serialSpec& spec : listenSettings()) {
            if (tried == silentAfterSettings && heardBytes == 0) break;
            lineJudge judge;
            auto listened = setLine(port, spec);
            if (listened) listened = listenAt(port, judge);
            if (!listened) return lost(listened.error(), "listening at " + settingText(spec));
            ++tried;
            heardBytes += judge.bytes();
            if (judge.clean()) {
                foundLines(spec, judge, "lines");
                if (auto every = judge.interval()) found_.IntervalS = tenthsOfSeconds(*every);
                found_.Summary = settingText(spec) + ", a line every " +
                                 formatG(found_.IntervalS.value_or(0)) + " s";
                matchLines();
                return step::judged;
            }
        }
        if (heardBytes == 0) return step::silent;
        found_.Outcome = "unreadable";
        found_.Summary = "bytes arrive but never a clean line at any setting tried (9600 to "
                         "115200 baud, 8N1, 7E1 and 7O1): check the indicator's baud rate "
                         "and parity, and the cable";
        return step::judged;
    }

    // Asks with each request of the profiles at each setting until one is
    // answered with a clean line, then once more for a second line.
    step ask(serialPort& port) {
        requests_ = profileRequests(profiles_);
        if (requests_.empty()) return step::silent;
        for (const serialSpec& spec : listenSettings()) {
            if (auto set = setLine(port, spec); !set) return lost(set.error(), "asking at " + settingText(spec));
            for (const request& r : requests_) {
                lineJudge judge;
                auto asked = askAt(port, judge, r);
                if (asked && judge.answered()) asked = askAt(port, judge, r);
                if (!asked) return lost(asked.error(), "asking at " + settingText(spec));
                if (!judge.answered()) continue;
                serialSpec with = spec;
                with.Request = r.text;
                foundLines(with, judge, "answers");
                found_.Summary = settingText(spec) + ", answers the request " + quote(r.text);
                asked_ = r.bytes;
                matchLines();
                return step::judged;
            }
        }
        return step::silent;
    }

    step probeRtu(serialPort& port) {
        auto unit = findRtuUnit(port, found_.Name, cancel_);
        if (!unit) return lost(unit.error(), "asking for Modbus RTU units");
        if (!*unit) return step::silent;
        const rtuFound& rtu = **unit;
        found_.Outcome = "modbus_rtu";
        found_.Serial = rtu.line;
        found_.UnitID = rtu.unit;
        found_.Vendor = rtu.identity.vendor;
        found_.Product = rtu.identity.product;
        found_.Revision = rtu.identity.revision;
        std::string who = trimSpace(rtu.identity.vendor + " " + rtu.identity.product);
        found_.Summary = fmt::format("Modbus RTU at {}, unit {}{}", settingText(rtu.line), rtu.unit,
                                     who.empty() ? "" : " (" + who + ")");
        found_.Candidates = scoreRtuProfiles(port, found_.Name, rtu, profiles_);
        return step::judged;
    }

    result<> setLine(serialPort& port, const serialSpec& spec) {
        if (cancel_.done()) return fail(cancelledError());
        return port.setLine(spec);
    }

    result<serialPort> open(const serialSpec& spec) {
        if (cancel_.done()) {
            stopped();
            return fail(cancelledError());
        }
        auto port = openSerial(found_.Name, spec, cancel_);
        if (port) return port;
        if (port.error().message() == portInUseMessage) {
            found_.Outcome = "in_use";
            found_.Summary = port.error().message();
        } else {
            found_.Outcome = "failed";
            found_.Summary = "can't open it: " + port.error().message();
        }
        return fail(std::move(port.error()));
    }

    result<> listenAt(serialPort& port, lineJudge& judge) {
        steadyClock::time_point began = steadyClock::now();
        for (;;) {
            steadyClock::time_point now = steadyClock::now();
            auto window = judge.promising() ? promisingWindow : listenWindow;
            if (now - began >= window) return {};
            auto got = readUntil(port, judge, began + window);
            if (!got) return fail(std::move(got.error()));
            if (judge.clean() || judge.garbage()) return {};
        }
    }

    // One request and what comes back within answerWindow.
    result<> askAt(serialPort& port, lineJudge& judge, const request& r) {
        std::size_t before = judge.lines().size();
        auto sent = port.write({reinterpret_cast<const std::uint8_t*>(r.bytes.data()), r.bytes.size()});
        if (!sent) return fail(std::move(sent.error()));
        steadyClock::time_point until = steadyClock::now() + answerWindow;
        while (steadyClock::now() < until) {
            auto got = readUntil(port, judge, until);
            if (!got) return fail(std::move(got.error()));
            if (judge.garbage() || (judge.answered() && judge.lines().size() > before)) return {};
        }
        return {};
    }

    // One read that ends by `until` (and within a read's usual 200 ms, so
    // that a stop is seen), its bytes judged.
    result<> readUntil(serialPort& port, lineJudge& judge, steadyClock::time_point until) {
        auto left = std::chrono::ceil<std::chrono::microseconds>(until - steadyClock::now());
        auto wait = std::clamp(left, std::chrono::microseconds::zero(), std::chrono::microseconds(longestRead));
        auto got = port.readWithin(buffer_, wait);
        if (!got) return fail(std::move(got.error()));
        judge.take({reinterpret_cast<const char*>(buffer_.data()), *got}, steadyClock::now());
        return {};
    }

    step lost(const error& e, const std::string& doing) {
        if (e.kind() == errorKind::cancelled || cancel_.done()) {
            stopped();
            return step::judged;
        }
        found_.Outcome = "failed";
        found_.Summary = fmt::format("lost it while {}: {} (is the USB converter still plugged in?)",
                                     doing, e.message());
        return step::judged;
    }

    void stopped() {
        found_.Outcome = "stopped";
        found_.Summary = "the search was stopped before this port was judged";
    }

    void silent() {
        found_.Outcome = "silent";
        std::string tried = "silent at every speed";
        if (!requests_.empty()) {
            std::vector<std::string> asked;
            for (const request& r : requests_) asked.push_back(quote(r.text));
            tried += fmt::format(", no clean answer to {}", fmt::join(asked, ", "));
        }
        found_.Summary = fmt::format("{}, no Modbus RTU unit {} to {} at 9600 or 19200 baud: {}", tried,
                                     firstProbedUnit, lastProbedUnit, silentAdvice);
    }

    void foundLines(const serialSpec& spec, const lineJudge& judge, const char* outcome) {
        found_.Outcome = outcome;
        found_.Serial = spec;
        const auto& lines = judge.lines();
        for (size_t i = lines.size() - std::min(lines.size(), shownLines); i < lines.size(); ++i)
            found_.Lines.push_back(printable(lines[i].text));
        latest_ = lines.back().text;
    }

    // Every serial profile's reading of the latest clean line, scored as a
    // network device's profiles are; the default number rule's weight
    // when none reads it.
    void matchLines() {
        for (const profileDef& profile : profiles_)
            if (auto c = scoreLines(profile)) found_.Candidates.push_back(std::move(*c));
        std::ranges::stable_sort(found_.Candidates, std::ranges::greater(), &candidate::Score);
        if (std::ranges::any_of(found_.Candidates, [](const candidate& c) { return c.Score > 0; }))
            return;
        auto plain = serialParser::make(scaleConfig{});
        if (!plain) return;
        if (auto got = plain->parse(latest_)) found_.DefaultKg = got->weight;
    }

    std::optional<candidate> scoreLines(const profileDef& profile) const {
        if (profile.Key == blankProfileKey || !profile.Config.Serial) return std::nullopt;
        auto parser = serialParser::make(profile.Config);
        if (!parser) return std::nullopt;
        candidate c{.Key = profile.Key, .Name = profile.Name};
        serialSpec own = withDefaults(profile.Config.Serial);
        if (!sameLine(own, *found_.Serial)) {
            c.Score = -10;
            c.Reason = "it reads at " + settingText(own) + ", the indicator sends at " +
                       settingText(*found_.Serial);
            return c;
        }
        if (found_.Outcome == "answers" && unescape(own.Request) != asked_) {
            c.Score = -10;
            c.Reason = own.Request.empty() ? "it doesn't ask, and the indicator sends only when asked"
                                           : "it asks with " + quote(own.Request) +
                                                 ", the indicator answers " + quote(found_.Serial->Request);
            return c;
        }
        auto got = parser->parse(latest_);
        if (!got) {
            c.Score = -10;
            c.Reason = "can't read a weight from its lines: " + got.error().message();
            return c;
        }
        c.WeightKg = got->weight;
        bool tooBig = std::abs(got->weight) > plausibleKg;
        c.Score = tooBig ? 2 : 10;
        c.Reason = tooBig ? "reads, but the weight looks too big to be right" : "its lines give a weight";
        // Its stable or motion pattern read the line's state, as a status register would.
        if (got->stable) c.Score += 3;
        return c;
    }

    const context& cancel_;
    const std::vector<profileDef>& profiles_;
    foundPort found_;
    std::vector<request> requests_;
    std::string asked_;   // the request's bytes that were answered
    std::string latest_;  // the latest clean line as it came
    std::array<std::uint8_t, 256> buffer_;
};

}  // namespace

foundPort searchPort(const context& cancel, const serialPortInfo& port,
                     const std::vector<profileDef>& profiles) {
    return portSearch(cancel, port, profiles).run();
}

std::vector<foundPort> searchSerialPorts(const context& cancel,
                                         const std::vector<serialPortInfo>& ports,
                                         const std::vector<profileDef>& profiles,
                                         const std::vector<scaleDef>& scales) {
    std::vector<foundPort> found(ports.size());
    std::counting_semaphore<portsAtOnce> turns(portsAtOnce);
    {
        std::vector<std::jthread> tasks;
        for (size_t i = 0; i < ports.size(); ++i) {
            auto reader = std::ranges::find_if(scales, [&](const scaleDef& s) {
                return onLocalPort(s.kind()) && samePort(s.SerialPort, ports[i].Name);
            });
            if (reader != scales.end()) {
                // The agent's own scale: never opened, so never disturbed.
                found[i] = {.Name = ports[i].Name, .Description = ports[i].Description,
                            .Outcome = "read_by_scale", .Configured = reader->Name,
                            .Summary = "read by scale " + quote(reader->Name)};
                continue;
            }
            tasks.emplace_back([&, i] {
                bool turn = false;
                while (!(turn = turns.try_acquire_for(50ms)) && !cancel.done()) {
                }
                found[i] = searchPort(cancel, ports[i], profiles);
                if (turn) turns.release();
            });
        }
    }  // every task has ended, and every port it opened is closed
    return found;
}

}  // namespace kelvarn
