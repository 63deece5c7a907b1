// The real agent process with Modbus scales polled every 100 ms, paired with
// and reporting to the test back end, beside a bare libmodbus client that
// polls the same indicators from one thread in the same window: the agent's
// share of one core as a ratio to it (goal: at most 1.0x, and 0.6 % at ten
// scales), its private memory (USS: 2.5 MiB at ten scales, 5 MiB at 200),
// threads and descriptors, and how soon a weight change reaches the back end
// (99th percentile under 300 ms). A scaling run at 1, 10, 50 and 200 scales
// gives what one more scale costs (0.05 % of a core, 10 KiB, no thread). Then one serial indicator on a
// pty streaming 20 lines a second: the agent's share of a core beyond its
// share with no scales at all (goal: under 0.05 %), beside a plain blocking
// reader of the same lines on another pty in the same window (goal: at most
// 1.5x its share). Then four Modbus RTU units on one pty every 100 ms,
// beside libmodbus's RTU client polling four units from one thread (goal:
// at most 1.0x its share).
// KELVARN_BENCH_AGENT_SECONDS shortens each measurement (default 60 s).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <modbus/modbus.h>
#include <stdlib.h>
#include <unistd.h>
#include <time.h>

#include <algorithm>
#include <csignal>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <fcntl.h>
#include <pthread.h>
#include <termios.h>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_env.h"
#include "modbus_sim.h"
#include "ratio.h"
#include "support/footprint_posix.h"
#include "support/netns_posix.h"
#include "support/process_posix.h"
#include "support/pty_posix.h"
#include "support/rtu_indicators_posix.h"
#include "test_backend.h"

namespace {

using namespace std::chrono_literals;
using steadyClock = std::chrono::steady_clock;
using kelvarn::test::footprint;
using kelvarn::test::footprintOf;
using kelvarn::test::process;

constexpr int tenScales = 10;
constexpr auto pollEvery = 100ms;
constexpr auto changeEvery = 700ms;
// The last change comes this long before the end, so its report is in too.
constexpr auto lastChangeMargin = 1s;
constexpr std::uint32_t firstChangeKg = 20000;  // above every initialKg
constexpr const char* agentToken = "bench-token";
constexpr const char* pairingCode = "BENCH-2345";

std::chrono::seconds measuredTime() {
    return kelvarn::bench::secondsFromEnv("KELVARN_BENCH_AGENT_SECONDS", std::chrono::seconds(60));
}

double seconds(steadyClock::duration d) {
    return std::chrono::duration<double>(d).count();
}

std::string scaleId(int scale) {
    return "scale-" + std::to_string(scale);
}

// Each scale's weight until the first change; changes use other values.
std::uint32_t initialKg(int scale) {
    return 10000 + std::uint32_t(scale);
}

// Simulated indicators, ten scales to each (one port, each scale's weight at
// its own registers), and a connection a scale, as at a site. Sharing keeps
// this process's descriptors low enough for libmodbus's select() at 200.
class indicators {
public:
    static constexpr int scalesPerSim = 10;

    explicit indicators(int count) : count_(count) {}
    std::expected<void, std::string> start() {
        for (int sim = 0; sim * scalesPerSim < count_; ++sim) {
            sims_.push_back(std::make_unique<kelvarn::test::modbusSim>());
            if (auto started = sims_.back()->start(); !started)
                return std::unexpected("a simulated indicator can't listen: " + started.error().message());
        }
        for (int scale = 0; scale < count_; ++scale) setWeight(scale, initialKg(scale));
        return {};
    }
    int count() const { return count_; }
    // Kilograms as an int32 register pair, high word first.
    void setWeight(int scale, std::uint32_t kg) {
        sims_[scale / scalesPerSim]->setHolding(
            address(scale), {std::uint16_t(kg >> 16), std::uint16_t(kg & 0xffff)});
    }
    std::uint16_t port(int scale) const { return sims_[scale / scalesPerSim]->port(); }
    static int address(int scale) { return 2 * (scale % scalesPerSim); }

    nlohmann::json definitions() const {
        nlohmann::json list = nlohmann::json::array();
        for (int scale = 0; scale < count_; ++scale) {
            nlohmann::json weight = {{"fn", 3}, {"address", address(scale)}, {"type", "int32"}};
            list.push_back({{"id", scaleId(scale)}, {"name", "Weighbridge " + std::to_string(scale)},
                            {"host", "127.0.0.1"}, {"port", port(scale)}, {"unit_id", 1},
                            {"config", {{"weight", weight}, {"poll_ms", pollEvery.count()}}}});
        }
        return list;
    }

private:
    int count_;
    std::vector<std::unique_ptr<kelvarn::test::modbusSim>> sims_;
};

// ProgramData and ProgramFiles for the agent, removed at the end.
class scratchFolder {
public:
    scratchFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kelvarn-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data())) path_ = pattern;
    }
    ~scratchFolder() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

struct arrivedReport {
    steadyClock::time_point at;
    nlohmann::json readings;

    bool carries(const std::string& scale, double kg) const {
        if (readings.is_array())
            for (const auto& r : readings)
                if (r.value("scale_id", "") == scale && r.value("weight_kg", -1.0) == kg) return true;
        return false;
    }
};

// Stamps each report the moment the back end has answered it, on the
// server's thread, keeping only its readings: copying every call so far at
// each new one would hold the back end's lock longer with every report.
class reportRecorder {
public:
    void heard(const kelvarn::test::recordedCall& call) {
        if (call.function != kelvarn::test::reportFunction) return;
        auto now = steadyClock::now();
        nlohmann::json readings;
        if (call.params.is_object()) readings = call.params.value("p_readings", nlohmann::json());
        std::lock_guard lock(mu_);
        arrived_.push_back({now, std::move(readings)});
    }

    std::vector<arrivedReport> arrived() const {
        std::lock_guard lock(mu_);
        return arrived_;
    }

private:
    mutable std::mutex mu_;
    std::vector<arrivedReport> arrived_;
};

bool everyScaleWeighed(const std::vector<arrivedReport>& reports, int count) {
    if (reports.empty()) return false;
    for (int scale = 0; scale < count; ++scale)
        if (!reports.back().carries(scaleId(scale), initialKg(scale))) return false;
    return true;
}

struct weightChange {
    int scale;
    std::uint32_t kg;
    steadyClock::time_point at;
};

// Milliseconds from each change to the first report with the new weight;
// infinite for a change that never arrived.
std::vector<double> reportDelaysMs(const std::vector<weightChange>& changes,
                                   const std::vector<arrivedReport>& reports) {
    std::vector<double> delays;
    for (const auto& change : changes) {
        auto first = std::ranges::find_if(reports, [&](const arrivedReport& r) {
            return r.at >= change.at && r.carries(scaleId(change.scale), change.kg);
        });
        delays.push_back(first == reports.end() ? std::numeric_limits<double>::infinity()
                                                : 1000 * seconds(first->at - change.at));
    }
    std::ranges::sort(delays);
    return delays;
}

// Nearest rank of sorted values.
double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return std::numeric_limits<double>::quiet_NaN();
    size_t rank = size_t(std::ceil(p * double(sorted.size())));
    return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}


// The changes, one every changeEvery on the next scale in turn, until the
// margin before `end`.
std::vector<weightChange> changeWeights(indicators& sims, steadyClock::time_point from,
                                        steadyClock::time_point end) {
    std::vector<weightChange> changes;
    for (int n = 0;; ++n) {
        auto at = from + (n + 1) * changeEvery;
        if (at > end - lastChangeMargin) return changes;
        std::this_thread::sleep_until(at);
        weightChange change{n % sims.count(), firstChangeKg + 10 * std::uint32_t(n), steadyClock::now()};
        sims.setWeight(change.scale, change.kg);
        changes.push_back(change);
    }
}

// The back end programmed for one paired agent, and the agent's folders.
struct site {
    reportRecorder recorder;  // before the back end, which tells it of every call
    kelvarn::test::testBackend backend{
        {.keepAliveSeconds = 30,  // as a hosted gateway keeps them
         .answered = [this](const kelvarn::test::recordedCall& call, int, const std::string&) {
             recorder.heard(call);
         }}};
    scratchFolder scratch;
    kelvarn::test::envAdditions env;

    std::filesystem::path file(const char* name) const { return scratch.path() / name; }
};

// Programs the back end and pairs with it as a site does, with the pair command.
std::expected<void, std::string> pairSite(site& s, const nlohmann::json& scales) {
    if (!s.backend.ok()) return std::unexpected("the test back end: " + s.backend.startError());
    if (s.scratch.path().empty()) return std::unexpected("no scratch folder");
    s.backend.addPairing(pairingCode, {"bench-agent", agentToken, "North Yard", "Gate 2", "Bench PC"});
    s.backend.setScales(agentToken, {"r1", scales});
    s.env = {{"ProgramData", s.file("ProgramData").string()},
             {"ProgramFiles", s.file("ProgramFiles").string()},
             {"KELVARN_URL", s.backend.url()}};
    process pairing({KELVARN_EXE, "pair", pairingCode}, s.env, s.file("pair.txt"));
    auto code = pairing.waitForExit(20s);
    if (code == 0) return {};
    return std::unexpected(fmt::format("pairing ended with {}:\n{}", code.value_or(-1),
                                       kelvarn::test::lastLines(s.file("pair.txt"), 10)));
}

std::expected<void, std::string> waitForFullReport(const reportRecorder& recorder,
                                                   process& agent, const site& s, int count) {
    auto deadline = steadyClock::now() + 30s;
    while (!everyScaleWeighed(recorder.arrived(), count)) {
        if (steadyClock::now() > deadline || agent.waitForExit(0ms))
            return std::unexpected("no report with every scale:\n" +
                                   kelvarn::test::lastLines(s.file("agent.txt"), 10));
        std::this_thread::sleep_for(20ms);
    }
    return {};
}

// The agent runs only in a fresh network namespace: a skip says why not.
bool skippedOutsideFreshNetns(benchmark::State& state) {
    const auto& why = kelvarn::test::whyNoFreshNetns();
    if (why.empty()) return false;
    state.SkipWithError(("the agent runs only in a fresh network namespace: " + why).c_str());
    return true;
}

// The agent's threads' shares of a core over the window, busiest first.
std::vector<double> threadShares(const std::map<pid_t, double>& before,
                                 const std::map<pid_t, double>& after, double wall) {
    std::vector<double> shares;
    for (const auto& [tid, seconds] : after) {
        auto was = before.find(tid);
        shares.push_back(100 * (seconds - (was == before.end() ? 0 : was->second)) / wall);
    }
    std::ranges::sort(shares, std::greater<>());
    return shares;
}

struct modbusClose {
    void operator()(modbus_t* ctx) const {
        modbus_close(ctx);
        modbus_free(ctx);
    }
};

// A thread's CPU clock (pthread_getcpuclockid) read in seconds.
double secondsOn(clockid_t clock) {
    timespec t{};
    ::clock_gettime(clock, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// The reference: a bare libmodbus client on one thread of this process,
// polling a connection a scale every pollEvery with one timer for them all,
// for as long as it lives.
class pacedLibmodbus {
public:
    std::expected<void, std::string> start(const indicators& sims) {
        for (int scale = 0; scale < sims.count(); ++scale) {
            conns_.emplace_back(modbus_new_tcp("127.0.0.1", sims.port(scale)));
            addresses_.push_back(indicators::address(scale));
            if (!conns_.back() || modbus_connect(conns_.back().get()) != 0)
                return std::unexpected("libmodbus could not connect");
            modbus_set_slave(conns_.back().get(), 1);
        }
        thread_ = std::jthread([this](std::stop_token stop) { poll(stop); });
        if (::pthread_getcpuclockid(thread_.native_handle(), &clock_) != 0)
            return std::unexpected("no CPU clock for the libmodbus thread");
        return {};
    }
    // The polling thread's CPU time so far.
    double cpuSeconds() const { return secondsOn(clock_); }
    bool failed() const { return failed_; }
    ~pacedLibmodbus() { thread_ = {}; }

private:
    void poll(const std::stop_token& stop) {
        for (auto next = steadyClock::now(); !stop.stop_requested(); next += pollEvery) {
            std::this_thread::sleep_until(next);
            std::uint16_t words[2];
            for (std::size_t i = 0; i < conns_.size(); ++i)
                if (modbus_read_registers(conns_[i].get(), addresses_[i], 2, words) != 2) failed_ = true;
        }
    }

    std::vector<std::unique_ptr<modbus_t, modbusClose>> conns_;
    std::vector<int> addresses_;
    std::atomic<bool> failed_ = false;
    clockid_t clock_{};
    std::jthread thread_;  // last: stops before the connections go
};

struct runFigures {
    int scales = 0;
    double cpuPercent = 0;
    double referencePercent = 0;  // the paced libmodbus client in the same window
    footprint at;                 // at the end of the window
    std::vector<double> threadPercents;  // each thread's share, busiest first
    std::vector<double> delaysMs; // sorted
    std::optional<footprint> libraryFloor;  // libcurl and OpenSSL alone, after the agent
    double ratio() const { return cpuPercent / referencePercent; }
    std::ptrdiff_t unreported() const {
        return std::ranges::count(delaysMs, std::numeric_limits<double>::infinity());
    }
};

// Over `length` of changing weights, with the reference polling alongside:
// both CPU shares, the agent's footprint and the changes' report delays.
std::expected<runFigures, std::string> measureRunning(const process& agent, indicators& sims,
                                                      const reportRecorder& recorder,
                                                      std::chrono::seconds length) {
    pacedLibmodbus reference;
    if (auto started = reference.start(sims); !started) return std::unexpected(started.error());
    std::this_thread::sleep_for(2 * pollEvery);  // both at their pace
    auto before = agent.usage();
    auto threadsBefore = kelvarn::test::threadCpuSeconds(agent.pid());
    double referenceBefore = reference.cpuSeconds();
    auto from = steadyClock::now();
    auto changes = changeWeights(sims, from, from + length);
    std::this_thread::sleep_until(from + length);
    auto after = agent.usage();
    auto threadsAfter = kelvarn::test::threadCpuSeconds(agent.pid());
    double referenceAfter = reference.cpuSeconds();
    auto wall = seconds(steadyClock::now() - from);
    auto at = footprintOf(agent.pid());
    if (!before || !after || !at) return std::unexpected("can't read the agent's /proc entries");
    if (reference.failed()) return std::unexpected("a libmodbus read failed");
    return runFigures{sims.count(), 100 * (after->cpuSeconds - before->cpuSeconds) / wall,
                      100 * (referenceAfter - referenceBefore) / wall, *at,
                      threadShares(threadsBefore, threadsAfter, wall),
                      reportDelaysMs(changes, recorder.arrived())};
}

// The footprint of a program holding only the agent's HTTP and digest
// libraries, initialised and used for a few calls to `url`.
std::optional<footprint> libraryFloor(const std::string& url) {
    process floor({KELVARN_LIBRARY_FLOOR_EXE, url});
    if (!floor.waitForLines(1, 10s)) return std::nullopt;
    auto at = footprintOf(floor.pid());
    floor.sendSignal(SIGTERM);
    floor.waitForExit(5s);
    return at;
}

// The agent reading `count` indicators, measured from its first full report,
// so start-up isn't in the CPU share.
std::expected<runFigures, std::string> measureAgent(int count, std::chrono::seconds length) {
    // A program fresh from the build has its own pages counted as written
    // until the kernel writes them back.
    if (!kelvarn::test::writtenToDisk(KELVARN_EXE)) return std::unexpected("can't write the agent to disk");
    indicators sims(count);
    if (auto started = sims.start(); !started) return std::unexpected(started.error());
    site s;
    if (auto paired = pairSite(s, sims.definitions()); !paired) return std::unexpected(paired.error());
    const reportRecorder& recorder = s.recorder;
    process agent({KELVARN_EXE, "run"}, s.env, s.file("agent.txt"));
    if (auto ready = waitForFullReport(recorder, agent, s, count); !ready)
        return std::unexpected(ready.error());
    auto figures = measureRunning(agent, sims, recorder, length);
    agent.sendSignal(SIGINT);  // as Ctrl+C sends it
    if (agent.waitForExit(10s) != 0)
        fmt::print(stderr, "the agent didn't end with 0 on Ctrl+C:\n{}",
                   kelvarn::test::lastLines(s.file("agent.txt"), 10));
    // Not while the agent runs: pages both map would count as shared.
    if (figures) figures->libraryFloor = libraryFloor(s.backend.url() + "/rest/v1/rpc/" +
                                                      kelvarn::test::reportFunction);
    return figures;
}

std::string delaysText(const runFigures& f) {
    const auto& d = f.delaysMs;
    return fmt::format("p50 {:.0f} ms, max {:.0f} ms over {} changes ({} never reported)",
                       percentile(d, 0.5), d.empty() ? 0.0 : d.back(), d.size(), f.unreported());
}

std::string footprintText(const runFigures& f) {
    return fmt::format("{} scales: of it written {:.2f} MiB, RSS {:.1f} MiB (mostly shared "
                       "library code), {} threads, {} descriptors",
                       f.scales, f.at.writtenKib / 1024, f.at.rssKib / 1024, f.at.threads, f.at.descriptors);
}

std::string libraryFloorText(const runFigures& f) {
    if (!f.libraryFloor) return "; the libcurl and OpenSSL program couldn't be measured";
    return fmt::format("; libcurl and OpenSSL alone, in a program of their own after five calls "
                       "to the same back end: USS {:.2f} MiB, of it written {:.2f} MiB",
                       f.libraryFloor->ussKib / 1024, f.libraryFloor->writtenKib / 1024);
}

void reportTenScales(const runFigures& f) {
    using kelvarn::bench::addGoal;
    addGoal("agent CPU / paced libmodbus client, 10 scales every 100 ms, same window", f.ratio(),
            1.0, "x",
            fmt::format("agent {:.3f} %, libmodbus {:.3f} % of a core; the agent's threads "
                        "{:.3f} %",
                        f.cpuPercent, f.referencePercent, fmt::join(f.threadPercents, " % / ")));
    addGoal("agent CPU, 10 Modbus scales every 100 ms", f.cpuPercent, 0.6, "% of a core",
            fmt::format("beside: the libmodbus client in the same window {:.3f} %",
                        f.referencePercent));
    addGoal("agent private memory (USS), 10 scales", f.at.ussKib / 1024, 2.5, "MiB",
            footprintText(f) + libraryFloorText(f));
    addGoal("weight change to back end, 99th percentile, 10 scales", percentile(f.delaysMs, 0.99),
            300, "ms", delaysText(f));
}

void setCounters(benchmark::State& state, const runFigures& f, const std::string& prefix) {
    state.counters[prefix + "agent_cpu_pct"] = f.cpuPercent;
    state.counters[prefix + "libmodbus_cpu_pct"] = f.referencePercent;
    state.counters[prefix + "cpu_ratio"] = f.ratio();
    state.counters[prefix + "uss_MiB"] = f.at.ussKib / 1024;
    state.counters[prefix + "written_MiB"] = f.at.writtenKib / 1024;
    state.counters[prefix + "rss_MiB"] = f.at.rssKib / 1024;
    state.counters[prefix + "threads"] = f.at.threads;
    state.counters[prefix + "fds"] = f.at.descriptors;
    state.counters[prefix + "report_p99_ms"] = percentile(f.delaysMs, 0.99);
    state.counters[prefix + "unreported"] = double(f.unreported());
    if (f.libraryFloor) {
        state.counters[prefix + "floor_uss_MiB"] = f.libraryFloor->ussKib / 1024;
        state.counters[prefix + "floor_written_MiB"] = f.libraryFloor->writtenKib / 1024;
    }
}

}  // namespace

static void BM_agentTenScales(benchmark::State& state) {
    if (skippedOutsideFreshNetns(state)) return;
    const std::chrono::seconds length = measuredTime();
    for (auto _ : state) {
        auto figures = measureAgent(tenScales, length);
        if (!figures) {
            state.SkipWithError(figures.error().c_str());
            break;
        }
        setCounters(state, *figures, "");
        state.counters["report_p50_ms"] = percentile(figures->delaysMs, 0.5);
        state.counters["weight_changes"] = double(figures->delaysMs.size());
        reportTenScales(*figures);
        state.SetIterationTime(double(length.count()));
    }
}
BENCHMARK(BM_agentTenScales)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

namespace {

void reportScaling(const std::vector<runFigures>& runs) {
    using kelvarn::bench::addGoal;
    const runFigures& fewest = runs.front();
    const runFigures& most = runs.back();
    double added = double(most.scales - fewest.scales);
    std::string table;
    for (const auto& f : runs)
        table += fmt::format("\n    {:>3} scales: CPU {:.3f} % ({:.2f}x libmodbus {:.3f} %), USS "
                             "{:.2f} MiB (written {:.2f} MiB), RSS {:.1f} MiB, {} threads, {} "
                             "descriptors, report p99 {:.0f} ms",
                             f.scales, f.cpuPercent, f.ratio(), f.referencePercent, f.at.ussKib / 1024,
                             f.at.writtenKib / 1024, f.at.rssKib / 1024, f.at.threads, f.at.descriptors,
                             percentile(f.delaysMs, 0.99));
    addGoal(fmt::format("agent CPU per added scale, {} to {} scales", fewest.scales, most.scales),
            (most.cpuPercent - fewest.cpuPercent) / added, 0.05, "% of a core", table);
    addGoal(fmt::format("agent private memory per added scale, {} to {} scales (written pages)",
                        fewest.scales, most.scales),
            (most.at.writtenKib - fewest.at.writtenKib) / added, 10, "KiB",
            fmt::format("USS per added scale {:.1f} KiB (clean pages count as private only "
                        "while no other process maps them)",
                        (most.at.ussKib - fewest.at.ussKib) / added));
    addGoal(fmt::format("agent threads added from {} to {} scales", fewest.scales, most.scales),
            double(most.at.threads - fewest.at.threads), 1, "threads (0 meets it)");
    addGoal(fmt::format("agent private memory (USS), {} scales", most.scales), most.at.ussKib / 1024, 5,
            "MiB", footprintText(most));
    addGoal(fmt::format("weight changes never reported, {} scales", most.scales),
            double(most.unreported()), 1, "changes (0 meets it)");
    addGoal(fmt::format("weight change to back end, 99th percentile, {} scales", most.scales),
            percentile(most.delaysMs, 0.99), 300, "ms", delaysText(most));
}

}  // namespace

// The same workload at 1, 10, 50 and 200 scales, the reference alongside
// each: what one more scale costs.
static void BM_agentScaling(benchmark::State& state) {
    if (skippedOutsideFreshNetns(state)) return;
    const std::chrono::seconds length = measuredTime();
    for (auto _ : state) {
        std::vector<runFigures> runs;
        for (int count : {1, 10, 50, 200}) {
            auto figures = measureAgent(count, length);
            if (!figures) {
                state.SkipWithError(figures.error().c_str());
                return;
            }
            setCounters(state, *figures, fmt::format("s{}_", count));
            runs.push_back(std::move(*figures));
        }
        reportScaling(runs);
        state.SetIterationTime(double(4 * length.count()));
    }
}
BENCHMARK(BM_agentScaling)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

namespace {

constexpr auto serialLineEvery = 50ms;  // 20 lines a second
constexpr const char* serialLine = "ST,GS,+0001234kg\r\n";

nlohmann::json serialScaleOn(const std::string& port) {
    return nlohmann::json::array(
        {{{"id", "serial-0"}, {"name", "Line scale"}, {"connection", "serial"},
          {"serial_port", port}, {"config", {{"poll_ms", 100}}}}});
}

// The reference for a serial line: what a minimal C program does, on a
// thread of this process. Blocking reads (VMIN 1) of a pty's slave, each
// line cut at its LF and its number read with strtod, until the line hangs
// up.
class plainSerialReader {
public:
    explicit plainSerialReader(kelvarn::test::ptyPair& line) : line_(line) {}
    std::expected<void, std::string> start() {
        fd_ = ::open(line_.slave().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd_ < 0) return std::unexpected("the plain reader can't open its pty");
        termios tio{};
        ::tcgetattr(fd_, &tio);
        ::cfmakeraw(&tio);
        tio.c_cc[VMIN] = 1;
        tio.c_cc[VTIME] = 0;
        ::tcsetattr(fd_, TCSANOW, &tio);
        thread_ = std::jthread([this] { read(); });
        if (::pthread_getcpuclockid(thread_.native_handle(), &clock_) != 0)
            return std::unexpected("no CPU clock for the plain reader");
        return {};
    }
    // The reading thread's CPU time so far.
    double cpuSeconds() const { return secondsOn(clock_); }
    long lines() const { return lines_; }
    // Hangs the line up, which ends the blocking read.
    ~plainSerialReader() {
        line_.closeMaster();
        thread_ = {};
        if (fd_ >= 0) ::close(fd_);
    }

private:
    void read() {
        char buf[256], pending[1024];
        size_t held = 0;
        for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) {
            for (ssize_t i = 0; i < n; ++i) {
                if (buf[i] != '\n') {
                    if (held < sizeof pending - 1) pending[held++] = buf[i];
                    continue;
                }
                pending[held] = '\0';
                const char* digits = std::strpbrk(pending, "+-0123456789");
                if (digits && std::strtod(digits, nullptr) > 0) ++lines_;
                held = 0;
            }
        }
    }
    kelvarn::test::ptyPair& line_;
    int fd_ = -1;
    std::atomic<long> lines_{0};
    clockid_t clock_{};
    std::jthread thread_;
};

// The agent's share of one core in percent over `length`, measured once a
// report satisfies `ready`, so start-up isn't in it; `beside`, when given,
// is the CPU seconds of a reference running meanwhile, measured in the same
// window (its share lands in `besidePercent`). Each thread's share, busiest
// first, lands in `threads`.
struct agentShare {
    double percent = 0;
    std::vector<double> threads;
};

std::expected<agentShare, std::string> agentCpu(
    const nlohmann::json& scales, std::chrono::seconds length,
    const std::function<bool(const std::vector<arrivedReport>&)>& ready,
    const std::function<double()>& beside = {}, double* besidePercent = nullptr) {
    site s;
    if (auto paired = pairSite(s, scales); !paired) return std::unexpected(paired.error());
    const reportRecorder& recorder = s.recorder;
    process agent({KELVARN_EXE, "run"}, s.env, s.file("agent.txt"));
    for (auto deadline = steadyClock::now() + 30s; !ready(recorder.arrived());
         std::this_thread::sleep_for(20ms))
        if (steadyClock::now() > deadline || agent.waitForExit(0ms))
            return std::unexpected("no report to start from:\n" +
                                   kelvarn::test::lastLines(s.file("agent.txt"), 10));
    auto before = agent.usage();
    auto threadsBefore = kelvarn::test::threadCpuSeconds(agent.pid());
    const double besideBefore = beside ? beside() : 0;
    auto from = steadyClock::now();
    std::this_thread::sleep_for(length);
    auto after = agent.usage();
    auto threadsAfter = kelvarn::test::threadCpuSeconds(agent.pid());
    const double besideAfter = beside ? beside() : 0;
    auto wall = steadyClock::now() - from;
    agent.sendSignal(SIGINT);
    agent.waitForExit(10s);
    if (!before || !after) return std::unexpected("can't read the agent's /proc entries");
    if (besidePercent) *besidePercent = 100 * (besideAfter - besideBefore) / seconds(wall);
    return agentShare{100 * (after->cpuSeconds - before->cpuSeconds) / seconds(wall),
                      threadShares(threadsBefore, threadsAfter, seconds(wall))};
}

struct serialFigures {
    agentShare idle;              // no scales at all
    agentShare silent;            // the serial scale on a line that stays silent
    agentShare streaming;         // the serial scale on a streaming indicator
    double plainPercent = 0;      // the plain reader on its own streaming pty, same window
    long plainLines = 0;          // the lines it read
};

bool anyReport(const std::vector<arrivedReport>& r) { return !r.empty(); }

std::expected<serialFigures, std::string> measureSerial(std::chrono::seconds length) {
    serialFigures figures;
    auto idle = agentCpu(nlohmann::json::array(), length, anyReport);
    if (!idle) return std::unexpected(idle.error());
    figures.idle = *idle;
    kelvarn::test::ptyPair quiet;
    if (!quiet.ok()) return std::unexpected("no pty for the indicator");
    auto silent = agentCpu(serialScaleOn(quiet.slave()), length, anyReport);
    if (!silent) return std::unexpected(silent.error());
    figures.silent = *silent;
    kelvarn::test::ptyPair line;
    if (!line.ok()) return std::unexpected("no pty for the indicator");
    kelvarn::test::ptyPair plainLine;
    if (!plainLine.ok()) return std::unexpected("no pty for the plain reader");
    plainSerialReader plain(plainLine);
    if (auto started = plain.start(); !started) return std::unexpected(started.error());
    kelvarn::test::streamingIndicator indicator(line, serialLine, serialLineEvery);
    kelvarn::test::streamingIndicator plainIndicator(plainLine, serialLine, serialLineEvery);
    auto streaming = agentCpu(
        serialScaleOn(line.slave()), length,
        [](const std::vector<arrivedReport>& r) {
            return !r.empty() && r.back().carries("serial-0", 1234);
        },
        [&] { return plain.cpuSeconds(); }, &figures.plainPercent);
    if (!streaming) return std::unexpected(streaming.error());
    figures.streaming = *streaming;
    figures.plainLines = plain.lines();
    return figures;
}

}  // namespace

static void BM_agentSerialIndicator(benchmark::State& state) {
    if (skippedOutsideFreshNetns(state)) return;
    const std::chrono::seconds length = measuredTime();
    for (auto _ : state) {
        auto figures = measureSerial(length);
        if (!figures) {
            state.SkipWithError(figures.error().c_str());
            break;
        }
        double beyond = figures->streaming.percent - figures->idle.percent;
        state.counters["agent_idle_cpu_pct"] = figures->idle.percent;
        state.counters["agent_silent_serial_cpu_pct"] = figures->silent.percent;
        state.counters["agent_serial_cpu_pct"] = figures->streaming.percent;
        state.counters["plain_reader_cpu_pct"] = figures->plainPercent;
        // Each thread's share shows where the rest goes: the serial task is
        // the busiest while the line streams, the report loop beside it.
        auto threads = [](const agentShare& a) {
            return fmt::format("{:.4f}", fmt::join(a.threads, " / "));
        };
        kelvarn::bench::addGoal(
            "agent CPU beyond idle, one serial indicator streaming 20 lines a second", beyond,
            0.05, "% of a core",
            fmt::format("beside: the agent with no scales {:.3f} % (threads {} %), with the scale "
                        "on a silent line {:.3f} % ({} %), with the streaming indicator {:.3f} % "
                        "({} %)",
                        figures->idle.percent, threads(figures->idle), figures->silent.percent,
                        threads(figures->silent), figures->streaming.percent,
                        threads(figures->streaming)));
        kelvarn::bench::addGoal(
            "agent CPU beyond idle / a plain blocking reader, 20 lines a second, same window",
            figures->plainPercent > 0 ? beyond / figures->plainPercent : 0, 1.5, "x",
            fmt::format("the plain reader {:.4f} % of a core ({} lines), the agent beyond idle "
                        "{:.4f} %",
                        figures->plainPercent, figures->plainLines, beyond));
        state.SetIterationTime(double(3 * length.count()));
    }
}
BENCHMARK(BM_agentSerialIndicator)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

namespace {

constexpr int rtuUnits = 4;
constexpr int rtuBaud = 19200;

// Unit N holds 1000 + N kg as an int32 at register 0.
void loadRtuUnits(kelvarn::test::rtuIndicators& units) {
    for (int unit = 1; unit <= rtuUnits; ++unit)
        units.setRegisters(std::uint8_t(unit), 0, {0, std::uint16_t(1000 + unit)});
}

nlohmann::json rtuScalesOn(const std::string& port) {
    nlohmann::json list = nlohmann::json::array();
    for (int unit = 1; unit <= rtuUnits; ++unit)
        list.push_back({{"id", "rtu-" + std::to_string(unit)},
                        {"name", "Bridge " + std::to_string(unit)},
                        {"connection", "modbus_rtu"},
                        {"serial_port", port},
                        {"unit_id", unit},
                        {"config", {{"poll_ms", pollEvery.count()},
                                    {"weight", {{"type", "int32"}}},
                                    {"serial", {{"baud", rtuBaud}}}}}});
    return list;
}

// The reference: libmodbus's RTU client on one thread of this process,
// reading every unit on its own pty in turn every pollEvery.
class pacedLibmodbusRtu {
public:
    std::expected<void, std::string> start(const std::string& port) {
        ctx_.reset(modbus_new_rtu(port.c_str(), rtuBaud, 'N', 8, 1));
        if (!ctx_ || modbus_connect(ctx_.get()) != 0)
            return std::unexpected("libmodbus can't open " + port);
        thread_ = std::jthread([this](std::stop_token stop) { poll(stop); });
        if (::pthread_getcpuclockid(thread_.native_handle(), &clock_) != 0)
            return std::unexpected("no CPU clock for the libmodbus thread");
        return {};
    }
    double cpuSeconds() const { return secondsOn(clock_); }
    long reads() const { return reads_; }
    ~pacedLibmodbusRtu() { thread_ = {}; }

private:
    void poll(const std::stop_token& stop) {
        for (auto next = steadyClock::now(); !stop.stop_requested(); next += pollEvery) {
            std::this_thread::sleep_until(next);
            std::uint16_t words[2];
            for (int unit = 1; unit <= rtuUnits; ++unit) {
                modbus_set_slave(ctx_.get(), unit);
                if (modbus_read_registers(ctx_.get(), 0, 2, words) == 2) ++reads_;
            }
        }
    }

    std::unique_ptr<modbus_t, modbusClose> ctx_;
    std::atomic<long> reads_{0};
    clockid_t clock_{};
    std::jthread thread_;  // last: stops before the port closes
};

}  // namespace

// The agent polling four RTU units every 100 ms on one pty, beside
// libmodbus's RTU client doing the same from one thread on another pty, in
// the same window: the agent's whole share of a core as a ratio to it.
static void BM_agentFourRtuUnits(benchmark::State& state) {
    if (skippedOutsideFreshNetns(state)) return;
    const std::chrono::seconds length = measuredTime();
    for (auto _ : state) {
        kelvarn::test::ptyPair agentLine, referenceLine;
        if (!agentLine.ok() || !referenceLine.ok()) {
            state.SkipWithError("no ptys for the units");
            break;
        }
        kelvarn::test::rtuIndicators agentUnits(agentLine.master()), referenceUnits(referenceLine.master());
        loadRtuUnits(agentUnits);
        loadRtuUnits(referenceUnits);
        pacedLibmodbusRtu reference;
        if (auto started = reference.start(referenceLine.slave()); !started) {
            state.SkipWithError(started.error().c_str());
            break;
        }
        double referencePercent = 0;
        auto agent = agentCpu(
            rtuScalesOn(agentLine.slave()), length,
            [](const std::vector<arrivedReport>& r) {
                if (r.empty()) return false;
                for (int unit = 1; unit <= rtuUnits; ++unit)
                    if (!r.back().carries("rtu-" + std::to_string(unit), 1000 + unit)) return false;
                return true;
            },
            [&] { return reference.cpuSeconds(); }, &referencePercent);
        if (!agent) {
            state.SkipWithError(agent.error().c_str());
            break;
        }
        const double ratio = referencePercent > 0 ? agent->percent / referencePercent : 0;
        state.counters["agent_rtu_cpu_pct"] = agent->percent;
        state.counters["libmodbus_rtu_cpu_pct"] = referencePercent;
        state.counters["rtu_cpu_ratio"] = ratio;
        state.counters["agent_unit_requests"] = double(agentUnits.requests(1).size());
        kelvarn::bench::addGoal(
            "agent CPU / libmodbus RTU client, 4 units every 100 ms on one pty, same window", ratio,
            1.0, "x",
            fmt::format("agent {:.3f} % of a core (threads {:.4f} %), libmodbus {:.3f} % ({} reads)",
                        agent->percent, fmt::join(agent->threads, " / "), referencePercent,
                        reference.reads()));
        state.SetIterationTime(double(length.count()));
    }
}
BENCHMARK(BM_agentFourRtuUnits)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
