// Decoding and correcting one weight, as every poll of every scale does
// (decodeWeight runs correctWeight as its last step), with the weight format
// made once as a poller makes it. Goal: under 50 ns.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>

#include "scales/weight.h"

namespace {

void decodeEach(benchmark::State& state, const kelvarn::regSpec& spec, std::array<std::uint16_t, 2> words) {
    const kelvarn::weightFormat format(spec);
    for (auto _ : state) {
        benchmark::DoNotOptimize(words);
        auto kg = kelvarn::decodeWeight(words, format);
        if (!kg) state.SkipWithError(kg.error().message().c_str());
        benchmark::DoNotOptimize(kg);
    }
}

// Every correction step at work: decimals, unit, maximum, band and step.
void BM_decodeWeight_int32(benchmark::State& state) {
    const kelvarn::regSpec spec{.Type = "int32", .Decimals = 2, .Unit = "kg", .MaxKg = 60000,
                                .ZeroBandKg = 0.5, .RoundKg = 20};
    decodeEach(state, spec, {0x0001, 0x3039});
}
BENCHMARK(BM_decodeWeight_int32);

void BM_decodeWeight_float32_swapped(benchmark::State& state) {
    const kelvarn::regSpec spec{.Type = "FLOAT32", .WordOrder = "low_first", .Unit = "lb", .ByteSwap = true};
    decodeEach(state, spec, {0x0000, 0x4441});
}
BENCHMARK(BM_decodeWeight_float32_swapped);

}  // namespace