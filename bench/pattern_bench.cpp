// Patterns on serial lines: the weight taken from a typical indicator line,
// as each line a serial scale sends is read, and the stability mark checked.
// Goal: a few microseconds a line. The long and nested cases show the time
// stays linear in the text.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "base/pattern.h"
#include "pattern_cases.h"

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

using kelvarn::bench::indicatorLine;
using kelvarn::bench::weightPattern;

void BM_pattern_indicatorLine(benchmark::State& state) {
    findEach(state, weightPattern, indicatorLine);
}
BENCHMARK(BM_pattern_indicatorLine);

void BM_pattern_stableMark(benchmark::State& state) {
    const kelvarn::pattern p = compiled("^ST,", state);
    for (auto _ : state) benchmark::DoNotOptimize(p.matches(indicatorLine));
}
BENCHMARK(BM_pattern_stableMark);

void BM_pattern_200000CharacterLine(benchmark::State& state) {
    findEach(state, weightPattern, kelvarn::bench::longLine());
}
BENCHMARK(BM_pattern_200000CharacterLine);

void BM_pattern_nestedRepetition768Digits(benchmark::State& state) {
    findEach(state, kelvarn::bench::nestedPattern, kelvarn::bench::digits768());
}
BENCHMARK(BM_pattern_nestedRepetition768Digits);

}  // namespace
