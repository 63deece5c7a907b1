// The soak run: the built agent, run as the service host runs it, for a
// chosen number of minutes against twenty simulated indicators and the test
// back end, with faults on a schedule, inside a network namespace of its own.
// It writes a markdown report of reports accepted, changes lost, reconnects,
// the agent's private memory, threads and descriptors, and its log's size.
//   soak [--minutes N] [--report FILE] [--command TEXT]
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "soak_ledger.h"
#include "soak_report.h"
#include "soak_site.h"
#include "serial/port.h"
#include "support/footprint_posix.h"
#include "support/netns_posix.h"
#include "support/process_posix.h"
#include "support/support.h"

namespace kelvarn::soak {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using seconds = std::chrono::seconds;
using test::footprintOf;
using test::medianFootprint;

constexpr auto sampleEvery = 10s;
constexpr auto holdFor = 1500ms;
// How long the agent may take to be back in step after each kind of fault:
// an indicator's reconnect pauses grow to 16 s, a failed report pauses 2 s
// within an 8 s deadline, a refused token pauses a minute.
constexpr seconds indicatorSettle{20};
constexpr seconds backendSettle{12};
constexpr seconds tokenSettle{70};
constexpr seconds agentSettle{20};

struct options {
    int minutes = 30;
    fs::path report;
    std::string command;
};

std::optional<options> parse(int argc, char** argv) {
    options o;
    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i];
        if (i + 1 >= argc) return std::nullopt;
        if (word == "--minutes") o.minutes = std::atoi(argv[++i]);
        else if (word == "--report") o.report = argv[++i];
        else if (word == "--command") o.command = argv[++i];
        else return std::nullopt;
    }
    if (o.minutes < 3) return std::nullopt;
    return o;
}

// ProgramData, ProgramFiles, the CA and the ptys' links, removed at the end.
class scratchFolder {
public:
    scratchFolder() {
        std::string pattern = (fs::temp_directory_path() / "kelvarn-soak-XXXXXX").string();
        if (::mkdtemp(pattern.data())) path_ = pattern;
    }
    ~scratchFolder() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// The agent as systemd runs the unit: the word "service", INVOCATION_ID set,
// SIGTERM to stop; a stop and a new start is the service stopped and started.
class serviceAgent {
public:
    serviceAgent(const fs::path& folder, test::envAdditions env) : folder_(folder), env_(std::move(env)) {
        env_["INVOCATION_ID"] = "50a650a650a650a650a650a650a650a6";
    }
    void start() {
        process_ = std::make_unique<test::process>(std::vector<std::string>{KELVARN_EXE, "service"}, env_,
                                                   folder_ / "service-output.txt");
        ++starts_;
        up_ = true;
    }
    // The exit code, or -1 when it outlived 15 s and was killed.
    int stop() {
        up_ = false;
        process_->sendSignal(SIGTERM);
        int code = process_->waitOrKill(15s).value_or(-1);
        if (code != 0) ++badStops_;
        return code;
    }
    // False once the agent ended without being stopped.
    bool healthy() { return !up_ || !process_->waitForExit(0ms); }
    pid_t pid() const { return process_->pid(); }
    int starts() const { return starts_; }
    int badStops() const { return badStops_; }

private:
    fs::path folder_;
    test::envAdditions env_;
    std::unique_ptr<test::process> process_;
    int starts_ = 0;
    int badStops_ = 0;
    bool up_ = false;
};

// One thing to do at a second of the run.
struct step {
    double at;
    std::function<void()> act;
};

class soakRun {
public:
    soakRun(const options& o, const fs::path& folder)
        : options_(o), folder_(folder), site_(folder, ledger_) {}

    std::string run();
    const soakFigures& figures() const { return figures_; }

private:
    fs::path dataFolder() const { return folder_ / "ProgramData" / "Kelvarn Scales"; }
    double elapsed() const { return std::chrono::duration<double>(soakClock::now() - begun_).count(); }
    test::envAdditions agentEnv() const;
    std::string pair();
    void plan();
    // No fault lasts less than `shortest` seconds, so a short pass still
    // meets each one in the agent's next poll or report.
    void planCycle(int cycle, double from, double length, bool refuseToken, double shortest);
    // A fault from `at` for `lasting` seconds on these scales' paths.
    void fault(double at, double lasting, std::string what, std::vector<int> scales, seconds settle,
               std::function<void()> begin, std::function<void()> end);
    void note(std::string what) { figures_.events.push_back({elapsed(), std::move(what)}); }
    void sample();
    std::uint64_t logBytes() const;

    options options_;
    fs::path folder_;
    soakLedger ledger_;
    soakSite site_;
    std::unique_ptr<serviceAgent> agent_;
    soakTime begun_;
    std::vector<step> steps_;
    soakFigures figures_;
};

test::envAdditions soakRun::agentEnv() const {
    return {{"ProgramData", (folder_ / "ProgramData").string()},
            {"ProgramFiles", (folder_ / "ProgramFiles").string()},
            {"KELVARN_SYSTEMD_UNITS", (folder_ / "no-systemd").string()},
            {"KELVARN_URL", site_.url()},
            {"CURL_CA_BUNDLE", site_.caCert().string()},
            // The search it is asked for sees none of the machine's serial ports.
            {kelvarn::serialPortsSetting, "none"}};
}

std::string soakRun::pair() {
    test::process pairing({KELVARN_EXE, "pair", pairingCode}, agentEnv(), folder_ / "pair.txt");
    auto code = pairing.waitOrKill(30s);
    if (code == 0) return "";
    return fmt::format("pairing ended with {}:\n{}", code.value_or(-1), test::lastLines(folder_ / "pair.txt", 10));
}

void soakRun::fault(double at, double lasting, std::string what, std::vector<int> scales, seconds settle,
                    std::function<void()> begin, std::function<void()> end) {
    auto ids = std::make_shared<std::vector<size_t>>();
    steps_.push_back({at, [=, this] {
                          note(fmt::format("{} ({:.0f} s)", what, lasting));
                          for (int scale : scales)
                              ids->push_back(ledger_.faultBegins(what, scale, settle, soakClock::now()));
                          begin();
                      }});
    steps_.push_back({at + lasting, [=, this] {
                          end();
                          for (size_t id : *ids) ledger_.faultEnds(id, soakClock::now());
                          note("over: " + what);
                      }});
    figures_.schedule.push_back({at, lasting, what});
}

// Faults in one cycle of the run, their lengths scaled to it: a cycle of ten
// minutes drops indicators for 40 s, takes the back end away for a minute
// and refuses the token for a minute.
void soakRun::planCycle(int cycle, double from, double length, bool refuseToken, double shortest) {
    double f = length / 600;
    auto lasting = [&](double seconds) { return std::max(seconds, shortest); };
    auto at = [&](double share) { return from + share * length; };
    std::vector<int> dropped;
    for (int i = 0; i < 3; ++i) dropped.push_back((3 * cycle + i) % modbusScales);
    fault(at(0.03), lasting(40 * f), fmt::format("Modbus indicators {} drop off the network", fmt::join(dropped, ", ")),
          dropped, indicatorSettle,
          [=, this] { for (int s : dropped) site_.modbus(s).stop(); },
          [=, this] { for (int s : dropped) (void)site_.modbus(s).start(); });
    int cut = (3 * cycle + 3) % modbusScales, stalled = (cut + 1) % modbusScales,
        sporadic = (cut + 2) % modbusScales;
    fault(at(0.12), lasting(30 * f),
          fmt::format("replies cut short: indicator {} closes mid-reply, {} stalls mid-reply, {} "
                      "cuts three replies",
                      cut, stalled, sporadic),
          {cut, stalled, sporadic}, indicatorSettle,
          [=, this] {
              site_.modbus(cut).failAlways(test::fault::shortFrameThenClose());
              site_.modbus(stalled).failAlways(test::fault::shortFrameThenStall());
              site_.modbus(sporadic).failNext(test::fault::shortFrameThenClose(), 3);
          },
          [=, this] {
              for (int s : {cut, stalled, sporadic}) site_.modbus(s).clearFaults();
          });
    int line = modbusScales + cycle % serialScales;
    fault(at(0.20), lasting(30 * f), fmt::format("serial line of scale {} unplugged", line), {line}, indicatorSettle,
          [=, this] { site_.serial(line).unplug(); },
          [=, this] { (void)site_.serial(line).plugIn(); });
    fault(at(0.28), lasting(std::min(60.0, 0.1 * length)), "back end down", {everyScale}, backendSettle,
          [this] { site_.stopBackend(); },
          [this] {
              if (auto why = site_.startBackend(); !why.empty()) note("the back end didn't come back: " + why);
          });
    const std::pair<const char*, test::cannedAnswer> unusable[] = {
        {"a proxy's HTML error page", test::cannedAnswer::htmlError(502)},
        {"200 with an empty body", test::cannedAnswer::emptyBody()},
        {"200 with JSON cut short", test::cannedAnswer::fixed(200, R"({"rev":"r1","disc)")},
        {"200 with an answer over 1 MiB", test::cannedAnswer::jsonOfSize((1 << 20) + 100)},
    };
    double kindAt = at(0.42);
    for (const auto& [what, answer] : unusable) {
        fault(kindAt, lasting(10 * f), std::string("back end answers reports with ") + what, {everyScale}, backendSettle,
              [this, answer] {
                  if (auto* b = site_.backend()) b->setOverride(test::reportFunction, answer);
              },
              [this] {
                  if (auto* b = site_.backend()) b->clearOverride(test::reportFunction);
              });
        kindAt += lasting(10 * f) + 2 * f + 1;
    }
    double searchAt = std::max(at(0.52), kindAt);
    steps_.push_back({searchAt, [this] {
                          note("back end asks for a network search");
                          if (auto* b = site_.backend()) b->setReportAnswer({.discover = true});
                      }});
    steps_.push_back({searchAt + 3, [this] {
                          if (auto* b = site_.backend()) b->setReportAnswer({});
                      }});
    figures_.schedule.push_back({searchAt, 3, "back end asks for a network search"});
    if (!refuseToken) return;
    fault(std::max(at(0.60), searchAt + 5), lasting(60 * f), "back end refuses the token", {everyScale}, tokenSettle,
          [this] {
              if (auto* b = site_.backend()) b->refuseToken(agentToken);
          },
          [this] {
              if (auto* b = site_.backend()) b->acceptToken(agentToken);
          });
}

// The service is stopped and started once early on; its memory is measured
// from a minute after that start, so one process serves the whole run. That
// minute holds a short pass of every fault but the refused token (whose
// minute-long pause would still run then), so what each fault's first
// occurrence allocates is in the baseline and the goal measures growth over
// the faults that follow. The baseline is taken a minute after that pass
// ends, when the agent has also handed freed memory back once (it does so a
// minute after its start, then every minute): the first minute's peak is not
// the value the process keeps.
void soakRun::plan() {
    double total = options_.minutes * 60.0;
    auto stopped = std::make_shared<size_t>();
    steps_.push_back({15, [this, stopped] {
                          note("service stopped (SIGTERM)");
                          *stopped = ledger_.faultBegins("service stopped", everyScale, agentSettle, soakClock::now());
                          int code = agent_->stop();
                          note(fmt::format("service ended with exit code {}", code));
                      }});
    steps_.push_back({20, [this, stopped] {
                          agent_->start();
                          ledger_.faultEnds(*stopped, soakClock::now());
                          note("service started");
                      }});
    figures_.schedule.push_back({15, 5, "service stopped and started"});
    planCycle(3, 22, 50, false, 3);
    figures_.baselineAt = 130;
    steps_.push_back({figures_.baselineAt, [this] {
                          if (auto f = medianFootprint(agent_->pid(), 5, 1s)) figures_.atStart = *f;
                          note("a minute after the first pass of faults: footprint taken");
                      }});
    double from = figures_.baselineAt + 5, span = total - 60 - from;
    int cycles = span >= 900 ? 3 : 1;
    for (int c = 0; c < cycles; ++c) planCycle(c, from + c * span / cycles, span / cycles, true, 0);
    std::ranges::stable_sort(steps_, {}, &step::at);
}

std::uint64_t soakRun::logBytes() const {
    std::uint64_t bytes = 0;
    for (const char* name : {"agent.log", "agent.log.1"}) {
        std::error_code ec;
        auto size = fs::file_size(dataFolder() / name, ec);
        if (!ec) bytes += size;
    }
    return bytes;
}

void soakRun::sample() {
    if (auto* b = site_.backend()) b->clearCalls();  // the ledger has what they carried
    auto f = footprintOf(agent_->pid());
    if (!f) return;
    figures_.samples.push_back({elapsed(), *f, logBytes()});
    // A line a minute, so a long run shows where it is and how it holds up.
    constexpr std::size_t samplesAMinute = std::chrono::minutes(1) / sampleEvery;
    if (figures_.samples.size() % samplesAMinute == 1)
        fmt::print(stderr, "soak {:.0f} s: written {:.0f} KiB, USS {:.0f} KiB, {} threads, {} descriptors\n",
                   elapsed(), f->writtenKib, f->ussKib, f->threads, f->descriptors);
    figures_.largestLog = std::max(figures_.largestLog, logBytes());
}

std::string soakRun::run() {
    // Else the program's own pages, fresh from the build, count as memory
    // it wrote until the kernel writes them back, minutes into the run.
    if (!test::writtenToDisk(KELVARN_EXE)) return std::string("can't write ") + KELVARN_EXE + " to disk";
    if (auto why = site_.start(); !why.empty()) return why;
    if (auto why = pair(); !why.empty()) return why;
    agent_ = std::make_unique<serviceAgent>(folder_, agentEnv());
    begun_ = soakClock::now();
    auto starting = ledger_.faultBegins("service starting", everyScale, agentSettle, begun_);
    agent_->start();
    ledger_.faultEnds(starting, soakClock::now());
    site_.startChanging();
    plan();
    double total = options_.minutes * 60.0;
    auto nextSample = begun_;
    size_t next = 0;
    while (elapsed() < total) {
        while (next < steps_.size() && steps_[next].at <= elapsed()) steps_[next++].act();
        if (soakClock::now() >= nextSample) {
            sample();
            nextSample += sampleEvery;
        }
        if (!agent_->healthy()) return "the agent ended by itself:\n" + test::lastLines(dataFolder() / "agent.log", 20);
        std::this_thread::sleep_for(50ms);
    }
    site_.stopChanging();
    std::this_thread::sleep_for(3s);  // the last changes reported
    sample();
    if (auto f = medianFootprint(agent_->pid(), 5, 1s)) figures_.atEnd = *f;
    auto ended = soakClock::now();
    figures_.stopCode = agent_->stop();
    ledger_.close(ended);
    figures_.lengthSeconds = std::chrono::duration<double>(ended - begun_).count();
    figures_.changes = ledger_.judge(holdFor);
    figures_.holdForMs = int(holdFor.count());
    figures_.begun = begun_;
    figures_.faults = ledger_.faults();
    figures_.reportsAccepted = ledger_.reportsAccepted();
    figures_.statuses = ledger_.reportStatuses();
    figures_.reconnects = ledger_.reconnects();
    figures_.modbusConnections = site_.connectionsAccepted();
    figures_.logAtEnd = logBytes();
    figures_.largestLog = std::max(figures_.largestLog, figures_.logAtEnd);
    figures_.log = test::readFile(dataFolder() / "agent.log");
    figures_.serviceStarts = agent_->starts();
    figures_.badStops = agent_->badStops();
    return "";
}

}  // namespace
}  // namespace kelvarn::soak

int main(int argc, char** argv) {
    using namespace kelvarn;
    auto o = soak::parse(argc, argv);
    if (!o) {
        std::fprintf(stderr, "usage: soak [--minutes N (3 or more)] [--report FILE] [--command TEXT]\n");
        return 2;
    }
    if (std::string why = test::enterFreshNetnsAtStart(); !why.empty()) {
        std::fprintf(stderr, "the soak runs the agent only in a network namespace of its own: %s\n", why.c_str());
        return 1;
    }
    // A network of the namespace's own for the search to sweep; nobody answers there.
    if (std::string why = test::silentVeth("soak", "10.89.0.1/24"); !why.empty())
        std::fprintf(stderr, "no network for the search (%s); it sweeps nothing\n", why.c_str());
    test::noProxyVariables direct;
    soak::scratchFolder folder;
    soak::soakRun run(*o, folder.path());
    std::fprintf(stderr, "soak: %d minutes\n", o->minutes);
    if (std::string why = run.run(); !why.empty()) {
        std::fprintf(stderr, "soak: %s\n", why.c_str());
        return 1;
    }
    std::string report = soak::markdownReport(run.figures(), o->command.empty() ? "soak" : o->command);
    if (o->report.empty()) std::cout << report;
    else kelvarn::test::writeFile(o->report, report);
    return soak::passed(run.figures()) ? 0 : 3;
}
