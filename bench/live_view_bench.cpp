// What the live view costs the agent: the real agent process reading one
// simulated indicator every 100 ms, its CPU measured in windows without the
// page and with headless Chromium showing it (one /live a second), the two
// kinds in turn and in the same run, so drift falls on both (goal: the page
// adds under 0.05 % of a core). CPU is summed from every thread's scheduler
// time in nanoseconds (/proc/PID/task/*/schedstat); the process's CPU clock,
// which also keeps the time of threads that ended, is printed beside it. The
// handler of /live alone is BM_liveHandler in local_bench.cpp.
// KELVARN_BENCH_LIVE_SECONDS sets each window's length (default 20 s).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "bench_env.h"
#include "modbus_sim.h"
#include "ratio.h"
#include "support/chromium_posix.h"
#include "support/netns_posix.h"
#include "support/process_posix.h"
#include "support/support.h"
#include "test_backend.h"

namespace {

using namespace std::chrono_literals;
using steadyClock = std::chrono::steady_clock;
using kelvarn::test::process;

constexpr int rounds = 3;
constexpr int endpointPort = 47100;
constexpr const char* token = "live-bench-token";
constexpr const char* code = "LIVE-2345";

std::chrono::seconds windowLength() {
    return kelvarn::bench::secondsFromEnv("KELVARN_BENCH_LIVE_SECONDS", std::chrono::seconds(20));
}

// The CPU time of the threads seen over a window: for each, its last sample
// less its first (all of it for one started in the window). Sampled every
// 10 ms, so only threads that start and end between two samples are missed.
class threadClock {
public:
    explicit threadClock(pid_t pid) : pid_(pid), first_(kelvarn::test::threadCpuSeconds(pid)) {
        last_ = first_;
    }

    void sample() {
        for (const auto& [tid, seconds] : kelvarn::test::threadCpuSeconds(pid_)) {
            last_[tid] = seconds;
            if (!first_.contains(tid)) {
                first_[tid] = 0;
                ++started_;
            }
        }
    }
    double cpuSeconds() const {
        double seconds = 0;
        for (const auto& [tid, t] : last_) seconds += t - first_.at(tid);
        return seconds;
    }
    int started() const { return started_; }

private:
    pid_t pid_;
    std::map<pid_t, double> first_;
    std::map<pid_t, double> last_;
    int started_ = 0;
};

struct window {
    double percent = 0;      // from the threads' scheduler times
    double processPercent = 0;  // from the process's CPU clock
    int threadsStarted = 0;
};

window measure(process& agent, std::chrono::seconds length) {
    threadClock threads(agent.pid());
    auto processBefore = agent.usage();
    auto from = steadyClock::now();
    for (auto end = from + length; steadyClock::now() < end;) {
        std::this_thread::sleep_for(10ms);
        threads.sample();
    }
    auto processAfter = agent.usage();
    double wall = std::chrono::duration<double>(steadyClock::now() - from).count();
    window w{100 * threads.cpuSeconds() / wall, 0, threads.started()};
    if (processBefore && processAfter)
        w.processPercent = 100 * (processAfter->cpuSeconds - processBefore->cpuSeconds) / wall;
    return w;
}

// The agent paired with the test back end and serving one scale's weight.
struct runningAgent {
    kelvarn::test::testBackend backend;
    kelvarn::test::tempFolder scratch;
    kelvarn::test::modbusSim sim;
    std::optional<process> agent;

    std::expected<void, std::string> start() {
        if (!backend.ok()) return std::unexpected("the test back end: " + backend.startError());
        if (!sim.start()) return std::unexpected("the simulated indicator can't listen");
        sim.setHolding(0, {0, 24680});
        nlohmann::json scale = {
            {"id", "s1"}, {"name", "Weighbridge"}, {"host", "127.0.0.1"}, {"port", sim.port()},
            {"unit_id", 1},
            {"config", {{"weight", {{"fn", 3}, {"address", 0}, {"type", "int32"}}},
                        {"poll_ms", 100}}}};
        backend.addPairing(code, {"live-bench", token, "North Yard", "Gate 2", "Bench PC"});
        backend.setScales(token, {"r1", nlohmann::json::array({scale})});
        kelvarn::test::envAdditions env = {{"ProgramData", (scratch.path() / "data").string()},
                                           {"ProgramFiles", (scratch.path() / "bin").string()},
                                           {"KELVARN_URL", backend.url()}};
        process pairing({KELVARN_EXE, "pair", code}, env, scratch.path() / "pair.txt");
        if (pairing.waitForExit(20s) != 0)
            return std::unexpected("pairing failed:\n" +
                                   kelvarn::test::lastLines(scratch.path() / "pair.txt", 10));
        agent.emplace(std::vector<std::string>{KELVARN_EXE, "run"}, env, scratch.path() / "agent.txt");
        httplib::Client client("127.0.0.1", endpointPort);
        client.set_connection_timeout(1);
        for (auto until = steadyClock::now() + 30s; steadyClock::now() < until;
             std::this_thread::sleep_for(100ms)) {
            auto got = client.Get("/weights");
            if (got && got->status == 200 && got->body.find("\"weight_kg\":24680") != std::string::npos)
                return {};
        }
        return std::unexpected("the endpoint served no weight:\n" +
                               kelvarn::test::lastLines(scratch.path() / "agent.txt", 10));
    }

    ~runningAgent() {
        if (!agent) return;
        agent->sendSignal(SIGINT);
        agent->waitOrKill(10s);
    }
};

struct liveFigures {
    window without;
    window with;
    int windows = 0;
};

void addWindow(window& sum, const window& w) {
    sum.percent += w.percent;
    sum.processPercent += w.processPercent;
    sum.threadsStarted += w.threadsStarted;
}

// In turn: without, with, with, without, ... so a slow drift cancels out.
std::expected<liveFigures, std::string> measureLiveView(runningAgent& site,
                                                        const kelvarn::test::headlessChromium& chromium,
                                                        std::chrono::seconds length) {
    liveFigures f;
    for (int i = 0; i < 2 * rounds; ++i) {
        const bool withPage = i % 4 == 1 || i % 4 == 2;
        if (!withPage) {
            std::this_thread::sleep_for(2s);  // the last page's connection is gone
            addWindow(f.without, measure(*site.agent, length));
            continue;
        }
        kelvarn::test::openBrowser page(chromium, "http://127.0.0.1:47100/");
        if (!page.problem().empty()) return std::unexpected(page.problem());
        if (page.waitFor("document.body.dataset.state", "shown", 10s) != "shown")
            return std::unexpected("the page showed no weights");
        addWindow(f.with, measure(*site.agent, length));
    }
    f.windows = rounds;
    for (window* w : {&f.without, &f.with}) {
        w->percent /= rounds;
        w->processPercent /= rounds;
    }
    return f;
}

}  // namespace

static void BM_liveViewAgentCpu(benchmark::State& state) {
    if (const auto& why = kelvarn::test::whyNoFreshNetns(); !why.empty()) {
        state.SkipWithError(("the agent runs only in a fresh network namespace: " + why).c_str());
        return;
    }
    kelvarn::test::headlessChromium chromium;
    if (!chromium.found()) {
        state.SkipWithError(kelvarn::test::headlessChromium::missing);
        return;
    }
    const auto length = windowLength();
    for (auto _ : state) {
        runningAgent site;
        if (auto started = site.start(); !started) {
            state.SkipWithError(started.error().c_str());
            return;
        }
        auto f = measureLiveView(site, chromium, length);
        if (!f) {
            state.SkipWithError(f.error().c_str());
            return;
        }
        const double added = f->with.percent - f->without.percent;
        state.counters["agent_cpu_pct_without_page"] = f->without.percent;
        state.counters["agent_cpu_pct_with_page"] = f->with.percent;
        state.counters["page_added_cpu_pct"] = added;
        kelvarn::bench::addGoal(
            "agent CPU added by the live view's page, one refresh a second", added, 0.05,
            "% of a core",
            fmt::format("the agent with one scale every 100 ms: {:.4f} % without the page, "
                        "{:.4f} % with it ({} windows of {} s each; on the process's clock {:.3f} % "
                        "and {:.3f} %; threads started {} and {})",
                        f->without.percent, f->with.percent, f->windows, length.count(),
                        f->without.processPercent, f->with.processPercent, f->without.threadsStarted,
                        f->with.threadsStarted));
        state.SetIterationTime(double(2 * rounds * length.count()));
    }
}
BENCHMARK(BM_liveViewAgentCpu)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
