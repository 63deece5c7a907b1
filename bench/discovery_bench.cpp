// The sweep of a full /22 where nothing answers: 1,021 addresses on a veth
// whose far end is silent, inside a namespace of the benchmark's own. The
// bound is the connection attempts' own: 96 at a time of at most 500 ms,
// about 11 waves. Beside the time, what the sweep costs the processor.
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <string>
#include <thread>

#include "discovery/discover.h"
#include "discovery/sweep.h"
#include "ratio.h"
#include "support/netns_posix.h"

namespace {

double processCpuSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

struct sweepFigures {
    std::size_t addresses = 0;
    std::size_t found = 0;
    double seconds = 0;
    double cpuSeconds = 0;
};

// In a namespace of its own, on a thread of its own: the benchmark's other
// namespace (and the machine's networks) never see the sweep.
std::string sweepSilent22(sweepFigures& figures) {
    std::string why;
    std::thread([&] {
        why = kelvarn::test::enterFreshNetns();
        if (!why.empty()) return;
        why = kelvarn::test::silentVeth("yard", "10.88.5.1/22");
        if (!why.empty()) return;
        kelvarn::netInfo network{"yard0", "10.88.5.1", 22, "10.88.4.0/22", "10.88.4.1",
                                 "10.88.7.254", 1022};
        kelvarn::searchPlan plan{{network}, kelvarn::searchAddresses({network})};
        double cpuBefore = processCpuSeconds();
        auto began = std::chrono::steady_clock::now();
        kelvarn::discoveryResult r = kelvarn::discover(kelvarn::context(), plan, {}, {});
        figures.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        figures.cpuSeconds = processCpuSeconds() - cpuBefore;
        figures.addresses = std::size_t(r.Searched);
        figures.found = r.Devices.size();
    }).join();
    return why;
}

}  // namespace

static void BM_sweepSilent22(benchmark::State& state) {
    if (::geteuid() != 0) {
        state.SkipWithError("the sweep runs only in a network namespace of its own: needs root");
        return;
    }
    sweepFigures figures;
    for (auto _ : state) {
        if (std::string why = sweepSilent22(figures); !why.empty()) {
            state.SkipWithError(why.c_str());
            return;
        }
        state.SetIterationTime(figures.seconds);
    }
    double waves = std::ceil(double(figures.addresses) / kelvarn::sweepWorkers);
    double waveSeconds = std::chrono::duration<double>(kelvarn::sweepTimeout).count();
    state.counters["addresses"] = double(figures.addresses);
    state.counters["answered"] = double(figures.found);
    state.counters["cpu_s"] = figures.cpuSeconds;
    double boundSeconds = waves * waveSeconds + 0.5;  // the waves, and half a second to start
    using kelvarn::bench::addGoal;
    addGoal("sweep of a silent /22 (1,021 addresses)", figures.seconds, boundSeconds, "s",
            fmt::format("{:.0f} waves of {:.1f} s are {:.1f} s", waves, waveSeconds,
                        waves * waveSeconds));
    addGoal("CPU of that sweep", figures.cpuSeconds * 1000, 0.05 * boundSeconds * 1000, "ms",
            fmt::format("the goal is 5% of one core over the bound; {:.0f} us per address",
                        figures.cpuSeconds * 1e6 / double(figures.addresses)));
}
BENCHMARK(BM_sweepSilent22)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
