// One full poll (weight and status in one request, decoding, status bits,
// stability, the reading) beside the bare register read it is built on; and
// what a poller on the Modbus loop allocates for polls whose reply didn't
// change (goal: nothing).
#include <benchmark/benchmark.h>

#include <csignal>
#include <regex>
#include <thread>

#include "allocations.h"
#include "ratio.h"
#include "scales/modbus_reader.h"
#include "scales/poller.h"
#include "shared_sim.h"
#include "support/process_posix.h"

namespace {

kelvarn::scaleDef benchScale() {
    kelvarn::scaleDef def;
    def.ID = "bench-scale-with-a-long-identifier";
    def.Host = "127.0.0.1";
    def.Port = kelvarn::bench::sharedSim().port();
    def.UnitID = 1;
    def.Config.Weight = {.Address = 0, .Type = "int32", .Decimals = 1};
    def.Config.Status = kelvarn::statusSpec{.Address = 9, .StableBit = 0, .ZeroBit = 1};
    return def;
}

}  // namespace

static void BM_readOnce(benchmark::State& state) {
    kelvarn::modbusReader reader(kelvarn::withPollerDefaults(benchScale()));
    for (auto _ : state) {
        auto r = reader.readOnce();
        if (!r) state.SkipWithError(r.error().message().c_str());
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_readOnce)->UseRealTime();

KELVARN_BENCH_RATIO(BM_readOnce, BM_readRegisters, 1.05);

// A poller on the loop, polling every 100 ms an indicator whose words stay
// put, once its stability history has reached its full length. The
// indicator is the simulator program, so that only the poller's allocations
// are in this process's count.
static void BM_unchangedPollAllocations(benchmark::State& state) {
    using namespace std::chrono_literals;
    kelvarn::test::process sim({KELVARN_SIM_EXE, "--holding", "0=1,2,3,4,5,6,7,8,9,10"});
    std::smatch port;
    if (!sim.waitForLine(std::regex("modbus-sim listening on 127\\.0\\.0\\.1:[0-9]+"), 5000ms) ||
        !std::regex_search(sim.out(), port, std::regex(":([0-9]+)"))) {
        state.SkipWithError("the simulator program didn't start");
        return;
    }
    kelvarn::scaleDef def = benchScale();
    def.Port = std::stoi(port[1]);
    def.Config.PollMs = 100;
    kelvarn::scalePoller poller(def, [](const kelvarn::scaleDef& d) {
        return std::make_unique<kelvarn::modbusReader>(d);
    });
    poller.start();
    std::this_thread::sleep_for(4s);  // the window and its slack filled
    if (!poller.current().Connected) {
        state.SkipWithError(("the poller isn't reading: " + poller.current().Error).c_str());
        poller.shutdown();
        return;
    }
    constexpr auto window = 3s;
    double perPoll = 0;
    for (auto _ : state) {
        auto firstRead = poller.current().ReadAt;
        std::uint64_t before = kelvarn::bench::allocationsSoFar();
        std::this_thread::sleep_for(window);
        std::uint64_t made = kelvarn::bench::allocationsSoFar() - before;
        auto lastRead = poller.current().ReadAt;  // its copy allocates after the count
        double polls = double((lastRead - firstRead) / std::chrono::milliseconds(def.Config.PollMs));
        perPoll = polls > 0 ? double(made) / polls : -1;
        state.counters["polls"] = polls;
        state.counters["allocations"] = double(made);
        state.SetIterationTime(3);
    }
    poller.shutdown();
    sim.sendSignal(SIGTERM);
    state.counters["allocations_per_poll"] = perPoll;
    kelvarn::bench::addGoal("heap allocations per unchanged poll", perPoll, 0.01, "allocations");
}
BENCHMARK(BM_unchangedPollAllocations)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
