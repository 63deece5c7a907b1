// The real agent process with ten Modbus scales polled every 100 ms, paired
// with and reporting to the test back end: its share of one core and its peak
// resident memory (goals: under 0.6 % and 6 MiB) beside a bare libmodbus
// client making the same reads, and how soon a weight change reaches the back
// end (goal: 99th percentile under 300 ms). Then one serial indicator on a
// pty streaming 20 lines a second: the agent's share of a core beyond its
// share with no scales at all (goal: under 0.05 %).
// KELVARN_BENCH_AGENT_SECONDS shortens each measurement (default 60 s).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <modbus/modbus.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <csignal>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "modbus_sim.h"
#include "ratio.h"
#include "support/netns_posix.h"
#include "support/process_posix.h"
#include "support/pty_posix.h"
#include "test_backend.h"

namespace {

using namespace std::chrono_literals;
using steadyClock = std::chrono::steady_clock;
using kelvarn::test::process;

constexpr int scaleCount = 10;
constexpr auto pollEvery = 100ms;
constexpr auto changeEvery = 700ms;
// The last change comes this long before the end, so its report is in too.
constexpr auto lastChangeMargin = 1s;
constexpr std::uint32_t firstChangeKg = 20000;  // above every initialKg
constexpr const char* agentToken = "bench-token";
constexpr const char* pairingCode = "BENCH-2345";

std::chrono::seconds measuredTime() {
    const char* text = std::getenv("KELVARN_BENCH_AGENT_SECONDS");
    int seconds = text ? std::atoi(text) : 0;
    return std::chrono::seconds(seconds > 0 ? seconds : 60);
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

// Ten indicators on ports of their own: ten connections, as at a site.
class indicators {
public:
    std::expected<void, std::string> start() {
        for (int scale = 0; scale < scaleCount; ++scale) {
            sims_.push_back(std::make_unique<kelvarn::test::modbusSim>());
            if (auto started = sims_.back()->start(); !started)
                return std::unexpected("a simulated indicator can't listen: " + started.error().message());
            setWeight(scale, initialKg(scale));
        }
        return {};
    }
    // Kilograms as the int32 register pair at 0, high word first.
    void setWeight(int scale, std::uint32_t kg) {
        sims_[scale]->setHolding(0, {std::uint16_t(kg >> 16), std::uint16_t(kg & 0xffff)});
    }
    std::uint16_t port(int scale) const { return sims_[scale]->port(); }

    nlohmann::json definitions() const {
        nlohmann::json weight = {{"fn", 3}, {"address", 0}, {"type", "int32"}};
        nlohmann::json list = nlohmann::json::array();
        for (int scale = 0; scale < scaleCount; ++scale)
            list.push_back({{"id", scaleId(scale)}, {"name", "Weighbridge " + std::to_string(scale)},
                            {"host", "127.0.0.1"}, {"port", port(scale)}, {"unit_id", 1},
                            {"config", {{"weight", weight}, {"poll_ms", pollEvery.count()}}}});
        return list;
    }

private:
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

// Stamps each report the moment the back end records it: a thread waits for
// the next call and takes the new ones at once.
class reportRecorder {
public:
    explicit reportRecorder(const kelvarn::test::testBackend& backend)
        : backend_(backend), thread_([this](std::stop_token stop) { record(stop); }) {}

    std::vector<arrivedReport> arrived() const {
        std::lock_guard lock(mu_);
        return arrived_;
    }

private:
    void record(const std::stop_token& stop) {
        size_t seen = 0;
        while (!stop.stop_requested()) {
            if (!backend_.waitForCalls(kelvarn::test::reportFunction, seen + 1, 50ms)) continue;
            auto now = steadyClock::now();
            auto calls = backend_.calls(kelvarn::test::reportFunction);
            std::lock_guard lock(mu_);
            for (; seen < calls.size(); ++seen)
                arrived_.push_back({now, calls[seen].params["p_readings"]});
        }
    }

    const kelvarn::test::testBackend& backend_;
    mutable std::mutex mu_;
    std::vector<arrivedReport> arrived_;
    std::jthread thread_;  // last: stops before the members it uses go
};

bool everyScaleWeighed(const std::vector<arrivedReport>& reports) {
    if (reports.empty()) return false;
    for (int scale = 0; scale < scaleCount; ++scale)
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

struct agentFigures {
    double cpuPercent = 0;
    double peakRssMb = 0;
    std::vector<double> delaysMs;  // sorted
};

// The changes, one every changeEvery on the next scale in turn, until the
// margin before `end`.
std::vector<weightChange> changeWeights(indicators& sims, steadyClock::time_point from,
                                        steadyClock::time_point end) {
    std::vector<weightChange> changes;
    for (int n = 0;; ++n) {
        auto at = from + (n + 1) * changeEvery;
        if (at > end - lastChangeMargin) return changes;
        std::this_thread::sleep_until(at);
        weightChange change{n % scaleCount, firstChangeKg + 10 * std::uint32_t(n), steadyClock::now()};
        sims.setWeight(change.scale, change.kg);
        changes.push_back(change);
    }
}

// The back end programmed for one paired agent, and the agent's folders.
struct site {
    kelvarn::test::testBackend backend{{.keepAliveSeconds = 30}};  // as a hosted gateway keeps them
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
                                                   process& agent, const site& s) {
    auto deadline = steadyClock::now() + 30s;
    while (!everyScaleWeighed(recorder.arrived())) {
        if (steadyClock::now() > deadline || agent.waitForExit(0ms))
            return std::unexpected("no report with every scale:\n" +
                                   kelvarn::test::lastLines(s.file("agent.txt"), 10));
        std::this_thread::sleep_for(20ms);
    }
    return {};
}

// The CPU share over `length` of changing weights, and the delays of the
// changes' reports; the peak memory is the whole run's.
std::expected<agentFigures, std::string> measureRunning(const process& agent, indicators& sims,
                                                        const reportRecorder& recorder,
                                                        std::chrono::seconds length) {
    auto before = agent.usage();
    auto from = steadyClock::now();
    auto changes = changeWeights(sims, from, from + length);
    std::this_thread::sleep_until(from + length);
    auto after = agent.usage();
    auto wall = steadyClock::now() - from;
    if (!before || !after) return std::unexpected("can't read the agent's /proc entries");
    return agentFigures{100 * (after->cpuSeconds - before->cpuSeconds) / seconds(wall),
                        after->peakRssMb, reportDelaysMs(changes, recorder.arrived())};
}

// Measured from the agent's first full report, so start-up isn't in the CPU share.
std::expected<agentFigures, std::string> measureAgent(indicators& sims, std::chrono::seconds length) {
    site s;
    if (auto paired = pairSite(s, sims.definitions()); !paired) return std::unexpected(paired.error());
    reportRecorder recorder(s.backend);
    process agent({KELVARN_EXE, "run"}, s.env, s.file("agent.txt"));
    if (auto ready = waitForFullReport(recorder, agent, s); !ready) return std::unexpected(ready.error());
    auto figures = measureRunning(agent, sims, recorder, length);
    agent.sendSignal(SIGINT);  // as Ctrl+C sends it
    if (agent.waitForExit(10s) != 0)
        fmt::print(stderr, "the agent didn't end with 0 on Ctrl+C:\n{}",
                   kelvarn::test::lastLines(s.file("agent.txt"), 10));
    return figures;
}

double threadCpuSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

struct modbusClose {
    void operator()(modbus_t* ctx) const {
        modbus_close(ctx);
        modbus_free(ctx);
    }
};

// The same reads from this thread with libmodbus: a connection a scale, each
// read every pollEvery. Returns this thread's share of one core in percent.
std::expected<double, std::string> measureLibmodbus(const indicators& sims, std::chrono::seconds length) {
    std::vector<std::unique_ptr<modbus_t, modbusClose>> conns;
    for (int scale = 0; scale < scaleCount; ++scale) {
        conns.emplace_back(modbus_new_tcp("127.0.0.1", sims.port(scale)));
        if (!conns.back() || modbus_connect(conns.back().get()) != 0)
            return std::unexpected("libmodbus could not connect");
        modbus_set_slave(conns.back().get(), 1);
    }
    double cpuBefore = threadCpuSeconds();
    auto from = steadyClock::now();
    for (auto next = from; next < from + length; next += pollEvery) {
        std::this_thread::sleep_until(next);
        std::uint16_t words[2];
        for (auto& conn : conns)
            if (modbus_read_registers(conn.get(), 0, 2, words) != 2)
                return std::unexpected("a libmodbus read failed");
    }
    return 100 * (threadCpuSeconds() - cpuBefore) / seconds(steadyClock::now() - from);
}

void reportGoals(const agentFigures& agent, double libmodbusPercent) {
    using kelvarn::bench::addGoal;
    addGoal("agent CPU, 10 Modbus scales every 100 ms", agent.cpuPercent, 0.6, "% of a core",
            fmt::format("beside: libmodbus client here {:.3f} %; earlier on this workload a "
                        "Node.js agent 2.75 %, a Python agent 2.85 %, bare libmodbus ~0.36 %",
                        libmodbusPercent));
    addGoal("agent peak resident memory (VmHWM)", agent.peakRssMb, 6, "MiB",
            "beside: earlier a Node.js agent 73 MB, a Python agent 25 MB");
    const auto& d = agent.delaysMs;
    addGoal("weight change to back end, 99th percentile", percentile(d, 0.99), 300, "ms",
            fmt::format("p50 {:.0f} ms, max {:.0f} ms over {} changes ({} never reported)",
                        percentile(d, 0.5), d.empty() ? 0.0 : d.back(), d.size(),
                        std::ranges::count(d, std::numeric_limits<double>::infinity())));
}

void setCounters(benchmark::State& state, const agentFigures& agent, double libmodbusPercent) {
    state.counters["agent_cpu_pct"] = agent.cpuPercent;
    state.counters["agent_peak_rss_MiB"] = agent.peakRssMb;
    state.counters["libmodbus_cpu_pct"] = libmodbusPercent;
    state.counters["report_p50_ms"] = percentile(agent.delaysMs, 0.5);
    state.counters["report_p99_ms"] = percentile(agent.delaysMs, 0.99);
    state.counters["report_max_ms"] = percentile(agent.delaysMs, 1.0);
    state.counters["weight_changes"] = double(agent.delaysMs.size());
}

// One run of both workloads on the same indicators, one after the other.
std::expected<void, std::string> measure(benchmark::State& state, std::chrono::seconds length) {
    indicators sims;
    if (auto started = sims.start(); !started) return started;
    auto agent = measureAgent(sims, length);
    if (!agent) return std::unexpected(agent.error());
    auto reference = measureLibmodbus(sims, length);
    if (!reference) return std::unexpected(reference.error());
    setCounters(state, *agent, *reference);
    reportGoals(*agent, *reference);
    return {};
}

}  // namespace

static void BM_agentTenScales(benchmark::State& state) {
    if (const auto& why = kelvarn::test::whyNoFreshNetns(); !why.empty()) {
        state.SkipWithError(("the agent runs only in a fresh network namespace: " + why).c_str());
        return;
    }
    const std::chrono::seconds length = measuredTime();
    for (auto _ : state) {
        if (auto measured = measure(state, length); !measured) {
            state.SkipWithError(measured.error().c_str());
            break;
        }
        state.SetIterationTime(double(length.count()));
    }
}
BENCHMARK(BM_agentTenScales)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

namespace {

constexpr auto serialLineEvery = 50ms;  // 20 lines a second
constexpr const char* serialLine = "ST,GS,+0001234kg\r\n";

nlohmann::json serialScaleOn(const std::string& port) {
    return nlohmann::json::array(
        {{{"id", "serial-0"}, {"name", "Line scale"}, {"connection", "serial"},
          {"serial_port", port}, {"config", {{"poll_ms", 100}}}}});
}

// The agent's share of one core in percent over `length`, measured once a
// report satisfies `ready`, so start-up isn't in it.
std::expected<double, std::string> agentCpu(
    const nlohmann::json& scales, std::chrono::seconds length,
    const std::function<bool(const std::vector<arrivedReport>&)>& ready) {
    site s;
    if (auto paired = pairSite(s, scales); !paired) return std::unexpected(paired.error());
    reportRecorder recorder(s.backend);
    process agent({KELVARN_EXE, "run"}, s.env, s.file("agent.txt"));
    for (auto deadline = steadyClock::now() + 30s; !ready(recorder.arrived());
         std::this_thread::sleep_for(20ms))
        if (steadyClock::now() > deadline || agent.waitForExit(0ms))
            return std::unexpected("no report to start from:\n" +
                                   kelvarn::test::lastLines(s.file("agent.txt"), 10));
    auto before = agent.usage();
    auto from = steadyClock::now();
    std::this_thread::sleep_for(length);
    auto after = agent.usage();
    auto wall = steadyClock::now() - from;
    agent.sendSignal(SIGINT);
    agent.waitForExit(10s);
    if (!before || !after) return std::unexpected("can't read the agent's /proc entries");
    return 100 * (after->cpuSeconds - before->cpuSeconds) / seconds(wall);
}

struct serialFigures {
    double idlePercent = 0;       // no scales at all
    double silentPercent = 0;     // the serial scale on a line that stays silent
    double streamingPercent = 0;  // the serial scale on a streaming indicator
};

bool anyReport(const std::vector<arrivedReport>& r) { return !r.empty(); }

std::expected<serialFigures, std::string> measureSerial(std::chrono::seconds length) {
    serialFigures figures;
    auto idle = agentCpu(nlohmann::json::array(), length, anyReport);
    if (!idle) return std::unexpected(idle.error());
    figures.idlePercent = *idle;
    kelvarn::test::ptyPair quiet;
    if (!quiet.ok()) return std::unexpected("no pty for the indicator");
    auto silent = agentCpu(serialScaleOn(quiet.slave()), length, anyReport);
    if (!silent) return std::unexpected(silent.error());
    figures.silentPercent = *silent;
    kelvarn::test::ptyPair line;
    if (!line.ok()) return std::unexpected("no pty for the indicator");
    kelvarn::test::streamingIndicator indicator(line, serialLine, serialLineEvery);
    auto streaming = agentCpu(serialScaleOn(line.slave()), length,
                              [](const std::vector<arrivedReport>& r) {
                                  return !r.empty() && r.back().carries("serial-0", 1234);
                              });
    if (!streaming) return std::unexpected(streaming.error());
    figures.streamingPercent = *streaming;
    return figures;
}

}  // namespace

static void BM_agentSerialIndicator(benchmark::State& state) {
    if (const auto& why = kelvarn::test::whyNoFreshNetns(); !why.empty()) {
        state.SkipWithError(("the agent runs only in a fresh network namespace: " + why).c_str());
        return;
    }
    const std::chrono::seconds length = measuredTime();
    for (auto _ : state) {
        auto figures = measureSerial(length);
        if (!figures) {
            state.SkipWithError(figures.error().c_str());
            break;
        }
        double beyond = figures->streamingPercent - figures->idlePercent;
        state.counters["agent_idle_cpu_pct"] = figures->idlePercent;
        state.counters["agent_silent_serial_cpu_pct"] = figures->silentPercent;
        state.counters["agent_serial_cpu_pct"] = figures->streamingPercent;
        kelvarn::bench::addGoal(
            "agent CPU beyond idle, one serial indicator streaming 20 lines a second", beyond,
            0.05, "% of a core",
            fmt::format("beside: the agent with no scales {:.3f} %, with the scale on a silent "
                        "line {:.3f} %, with the streaming indicator {:.3f} %",
                        figures->idlePercent, figures->silentPercent, figures->streamingPercent));
        state.SetIterationTime(double(3 * length.count()));
    }
}
BENCHMARK(BM_agentSerialIndicator)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
