// Patterns on serial lines: the weight taken from a typical indicator line,
// as each line a serial scale sends is read, and the stability mark checked.
// Goal: a few microseconds a line. The long and nested cases show the time
// stays linear in the text.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "base/pattern.h"

namespace {

kelvarn::pattern compiled(const std::string& expression, benchmark::State& state) {
    auto p = kelvarn::pattern::compile(expression);
    if (!p) {
        state.SkipWithError(p.error().message().c_str());
        return *kelvarn::pattern::compile("");
    }
    return *p;
}

void findEach(benchmark::State& state, const std::string& expression, const std::string& line) {
    const kelvarn::pattern p = compiled(expression, state);
    for (auto _ : state) {
        auto found = p.find(line);
        benchmark::DoNotOptimize(found);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(line.size()));
}

const std::string weightPattern = R"(([+-]?\s*\d+(?:[.,]\d+)?)\s*(kg|lb|t)\b)";

void BM_pattern_indicatorLine(benchmark::State& state) {
    findEach(state, weightPattern, "ST,GS,  +0012.50 kg\r\n");
}
BENCHMARK(BM_pattern_indicatorLine);

void BM_pattern_stableMark(benchmark::State& state) {
    const kelvarn::pattern p = compiled("^ST,", state);
    const std::string line = "ST,GS,  +0012.50 kg\r\n";
    for (auto _ : state) benchmark::DoNotOptimize(p.matches(line));
}
BENCHMARK(BM_pattern_stableMark);

void BM_pattern_200000CharacterLine(benchmark::State& state) {
    const std::string reading = "ST,GS,+1.50kg";
    findEach(state, weightPattern, std::string(200'000 - reading.size(), 'x') + reading);
}
BENCHMARK(BM_pattern_200000CharacterLine);

void BM_pattern_nestedRepetition768Digits(benchmark::State& state) {
    findEach(state, R"((\d+)+kg)", std::string(768, '7'));
}
BENCHMARK(BM_pattern_nestedRepetition768Digits);

}  // namespace
