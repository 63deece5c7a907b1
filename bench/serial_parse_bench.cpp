// Parsing serial indicator lines, as a serial session does with every line
// it receives: the default most-digits rule and a configured weight pattern
// with a stable mark, over lines of the usual makers' forms. Goal: under
// 2 µs a line with the default rule.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "ratio.h"
#include "serial/parser.h"

namespace {

constexpr std::array<std::string_view, 5> indicatorLines{
    "ST,GS,+0001234kg",
    "US,NT,-  12.50 kg",
    "\x02" "W 01 +00123.4 kg\x03",
    "S S     1520 kg",
    "G: 00012,5 t  ST",
};

void parseEach(benchmark::State& state, const kelvarn::scaleConfig& config, bool goal) {
    auto parser = kelvarn::newSerialParser(config);
    if (!parser) {
        state.SkipWithError(parser.error().message().c_str());
        return;
    }
    size_t i = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        auto reading = parser->parse(indicatorLines[i]);
        benchmark::DoNotOptimize(reading);
        i = (i + 1) % indicatorLines.size();
    }
    const std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - start;
    state.SetItemsProcessed(std::int64_t(state.iterations()));
    // Run once with a fixed count, so the goal is registered once.
    if (goal && state.iterations() > 0)
        kelvarn::bench::addGoal("serial line parsed with the default rule",
                                spent.count() / double(state.iterations()), 2, "µs",
                                "typical indicator lines, STX/ETX framed and plain");
}

void BM_serialParse_defaultRule(benchmark::State& state) {
    parseEach(state, kelvarn::scaleConfig{.Weight = {.Decimals = 1}}, true);
}
BENCHMARK(BM_serialParse_defaultRule)->Iterations(500'000);

void BM_serialParse_weightPattern(benchmark::State& state) {
    parseEach(state,
              kelvarn::scaleConfig{.Serial = kelvarn::serialSpec{
                                       .Pattern = R"(([+-]?\s*\d+(?:[.,]\d+)?)\s*(?:kg|t)\b)",
                                       .StablePattern = R"(^ST|ST$)", .MotionPattern = "^US"}},
              false);
}
BENCHMARK(BM_serialParse_weightPattern);

}  // namespace
