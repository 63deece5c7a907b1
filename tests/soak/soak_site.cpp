/*
 * Plays everything the agent talks to during the soak run: indicators that show weights, and a
 * back end that hands out the scale definitions and takes the reports. Weights leave through
 * setWeight, which sets the indicator and notes the change in the ledger; they return through the
 * back end's answered callback into tally, which notes the accepted readings in the same ledger.
 * start has to build the indicators before the back end, because the definitions contain their
 * ports and links. Random changes run on a thread of their own, and each serial indicator has
 * another for its stream, so the pty pointer is guarded by a mutex.
 */
#include "soak_site.h"

#include <charconv>

#include <fmt/format.h>

namespace kelvarn::soak {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto lineEvery = 100ms;
constexpr const char* idPrefix = "soak-";

std::string scaleId(int scale) { return idPrefix + std::to_string(scale); }

// Accepts nothing but the prefix and a number that runs to the end of the text: "soak-7" gives 7,
// while "soak-7x" and "soak-" give -1.
int scaleOfId(const std::string& id) {
    if (!id.starts_with(idPrefix)) return -1;
    int scale = -1;
    auto digits = std::string_view(id).substr(std::string_view(idPrefix).size());
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), scale);
    return ec == std::errc() && end == digits.data() + digits.size() ? scale : -1;
}

// Scales 0 to 15 are Modbus and 16 to 19 serial, so scale 17 is entry 1 of lines_.
bool isSerial(int scale) { return scale >= modbusScales; }

// The thread starts here, before the first plugIn, and sends nothing until there is a pty. As the
// last member it starts after the mutex, the weight and the pointer it uses have been constructed.
serialIndicator::serialIndicator(fs::path link)
    : link_(std::move(link)), streamer_([this](std::stop_token stop) { stream(stop); }) {}

// Assigning an empty jthread asks the old one to stop and joins it.
serialIndicator::~serialIndicator() { streamer_ = {}; }

bool serialIndicator::plugIn() {
    auto pty = std::make_unique<test::ptyPair>();
    if (!pty->ok()) return false;
    std::error_code ec;
    // create_symlink fails on an existing name, so a link left from before has to go first.
    fs::remove(link_, ec);
    fs::create_symlink(pty->slave(), link_, ec);
    if (ec) return false;
    // The lock covers just the handover. On the failures above, the new pty is dropped and pty_
    // stays as it was.
    std::lock_guard lock(mu_);
    pty_ = std::move(pty);
    return true;
}

void serialIndicator::unplug() {
    // Declared outside the locked block so that the pty is destroyed on return, after the link is
    // gone and without holding up the stream.
    std::unique_ptr<test::ptyPair> gone;
    {
        std::lock_guard lock(mu_);
        gone = std::move(pty_);
    }
    std::error_code ec;
    fs::remove(link_, ec);
}

void serialIndicator::stream(const std::stop_token& stop) {
    // Steps from the planned time and not from the time of sending, so delays don't add up; after
    // a stall the missed lines follow at once.
    for (auto next = soakClock::now(); !stop.stop_requested(); next += lineEvery) {
        std::this_thread::sleep_until(next);
        // Pads to seven digits, so 10016 goes out as "ST,GS,+0010016kg". The plus is fixed, so
        // weights are expected not to be negative.
        std::string line = fmt::format("ST,GS,+{:07}kg\r\n", kg_.load());
        // Held while sending, so unplug can't take the pty away in the middle of a line.
        std::lock_guard lock(mu_);
        if (pty_) pty_->send(line);
    }
}

// The ledger is kept by reference and must outlive the site.
soakSite::soakSite(const fs::path& folder, soakLedger& ledger) : folder_(folder), ledger_(ledger) {}

// The changing thread uses the indicators and the back end calls into tally, so both are stopped
// while the members they reach still exist.
soakSite::~soakSite() {
    stopChanging();
    if (backend_) backend_->stop();
}

std::string soakSite::start() {
    auto ca = test::makeTestCa(folder_);
    if (!ca) return "no test CA: " + ca.error();
    ca_ = *ca;
    for (int scale = 0; scale < modbusScales; ++scale) {
        sims_.push_back(std::make_unique<test::modbusSim>());
        if (auto started = sims_.back()->start(); !started)
            return "a simulated indicator can't listen: " + started.error().message();
    }
    for (int scale = modbusScales; scale < scaleCount; ++scale) {
        lines_.push_back(std::make_unique<serialIndicator>(folder_ / fmt::format("ttySOAK{}", scale)));
        if (!lines_.back()->plugIn()) return "no pty for a serial indicator";
    }
    // First weights are 10000 to 10019, clear of nextKg_, which counts up from 20000. They go
    // through setWeight so that the ledger knows them before the back end can take a report.
    for (int scale = 0; scale < scaleCount; ++scale) setWeight(scale, 10000 + scale);
    return startBackend();
}

void soakSite::setWeight(int scale, std::int64_t kg) {
    if (isSerial(scale)) {
        serial(scale).setWeight(kg);
    } else {
        // High word first, as the int32 at address 0 in definitions is laid out: 70000 becomes the
        // registers 1 and 4464.
        auto words = std::uint32_t(kg);
        modbus(scale).setHolding(0, {std::uint16_t(words >> 16), std::uint16_t(words & 0xffff)});
    }
    ledger_.changed(scale, kg, soakClock::now());
}

void soakSite::startChanging() {
    changer_ = std::jthread([this](std::stop_token stop) { change(stop); });
}

void soakSite::stopChanging() { changer_ = {}; }

void soakSite::change(const std::stop_token& stop) {
    // The fixed seed gives the same sequence of draws in each run with the same standard library.
    std::mt19937 random(20261221);
    std::uniform_int_distribution<int> holdMs(500, 8000);
    std::vector<soakTime> due(scaleCount);
    for (auto& at : due) at = soakClock::now() + std::chrono::milliseconds(holdMs(random));
    while (!stop.stop_requested()) {
        auto next = std::ranges::min_element(due);
        // Sleeps until the earliest change is due, but 100 ms at most, so that a stop request is
        // noticed soon.
        std::this_thread::sleep_until(std::min(*next, soakClock::now() + 100ms));
        if (soakClock::now() < *next) continue;
        // The position in due is the scale number. The counter goes up by one with each change, so
        // a weight seen in a report points to one change alone.
        setWeight(int(next - due.begin()), nextKg_++);
        *next = soakClock::now() + std::chrono::milliseconds(holdMs(random));
    }
}

// Needs sims_ and lines_ filled. A serial scale is given the link and not the pty behind it, so
// its definition still holds after the line was unplugged and plugged in again.
nlohmann::json soakSite::definitions() const {
    nlohmann::json list = nlohmann::json::array();
    for (int scale = 0; scale < scaleCount; ++scale) {
        std::string name = fmt::format("{} scale {}", isSerial(scale) ? "Line" : "Weighbridge", scale);
        if (isSerial(scale)) {
            list.push_back({{"id", scaleId(scale)}, {"name", name}, {"connection", "serial"},
                            {"serial_port", lines_[scale - modbusScales]->port().string()},
                            {"config", {{"serial", {{"baud", 9600}}}, {"poll_ms", 100}}}});
        } else {
            list.push_back({{"id", scaleId(scale)}, {"name", name}, {"host", "127.0.0.1"},
                            {"port", sims_[scale]->port()}, {"unit_id", 1},
                            {"config", {{"weight", {{"fn", 3}, {"address", 0}, {"type", "int32"}}},
                                        {"poll_ms", 100}}}});
        }
    }
    return list;
}

void soakSite::stopBackend() {
    // A second call finds no back end and does nothing. backendPort_ is kept for the next start.
    if (!backend_) return;
    backend_->stop();
    backend_.reset();
}

// The first start passes port 0 and remembers the port it was given; later starts ask for that one
// again, so url stays the same. Pairing and scales are entered each time because the back end
// object is new.
std::string soakSite::startBackend() {
    backend_ = std::make_unique<test::testBackend>(test::backendOptions{
        .port = backendPort_,
        .tls = test::tlsIdentity{ca_.serverCert.string(), ca_.serverKey.string()},
        .keepAliveSeconds = 30,  // as a hosted gateway keeps them
        .answered = [this](const test::recordedCall& call, int status, const std::string& body) {
            tally(call, status, body);
        }});
    if (!backend_->ok()) return "the test back end: " + backend_->startError();
    backendPort_ = backend_->port();
    backend_->addPairing(pairingCode, {"soak-agent", agentToken, "North Yard", "Gate 2", "Soak PC"});
    backend_->setScales(agentToken, {"r1", definitions()});
    return "";
}

std::string soakSite::url() const { return fmt::format("https://127.0.0.1:{}", backendPort_); }

std::uint64_t soakSite::connectionsAccepted() const {
    std::uint64_t n = 0;
    for (const auto& sim : sims_) n += sim->connectionsAccepted();
    return n;
}

// A report counts as accepted only with an answer the agent can read (a
// JSON object under 1 MiB); what each accepted one carried goes into the
// ledger. Unusable answers count under status 0.
void soakSite::tally(const test::recordedCall& call, int status, const std::string& body) {
    if (call.function != test::reportFunction) return;
    if (status != 200) {
        ledger_.answered(status);
        return;
    }
    // With exceptions turned off, malformed JSON parses to a discarded value, which is no object
    // either, so one test covers both cases.
    if (body.size() >= (1u << 20) || !nlohmann::json::parse(body, nullptr, false).is_object()) {
        ledger_.answered(0);
        return;
    }
    std::vector<seenReading> readings;
    // Without a list of readings this is null, and the ledger is still told of an accepted report,
    // with no readings in it.
    const auto& list = call.params.is_object() ? call.params.value("p_readings", nlohmann::json())
                                               : nlohmann::json();
    if (list.is_array())
        for (const auto& r : list) {
            int scale = scaleOfId(r.value("scale_id", ""));
            if (scale < 0) continue;
            auto kg = r.find("weight_kg");
            // A missing or null weight becomes noWeight. Others are rounded to whole kilograms,
            // the unit in which setWeight enters them, so that the two compare equal.
            readings.push_back({scale, kg != r.end() && kg->is_number() ? std::llround(kg->get<double>()) : noWeight,
                                r.value("connected", false)});
        }
    ledger_.accepted(readings);
}

}  // namespace kelvarn::soak
