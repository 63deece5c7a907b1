// One full poll (weight and status in one request, decoding, status bits,
// stability, the reading) beside the bare register read it is built on.
#include <benchmark/benchmark.h>

#include "ratio.h"
#include "scales/modbus_reader.h"
#include "scales/poller.h"
#include "shared_sim.h"

static void BM_readOnce(benchmark::State& state) {
    kelvarn::scaleDef def;
    def.ID = "bench";
    def.Host = "127.0.0.1";
    def.Port = kelvarn::bench::sharedSim().port();
    def.UnitID = 1;
    def.Config.Weight = {.Address = 0, .Type = "int32", .Decimals = 1};
    def.Config.Status = kelvarn::statusSpec{.Address = 9, .StableBit = 0, .ZeroBit = 1};
    kelvarn::modbusReader reader(kelvarn::withPollerDefaults(def));
    for (auto _ : state) {
        auto r = reader.readOnce();
        if (!r) state.SkipWithError(r.error().message().c_str());
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_readOnce)->UseRealTime();

KELVARN_BENCH_RATIO(BM_readOnce, BM_readRegisters, 1.05);
