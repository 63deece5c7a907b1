// The Windows build's pattern timings beside the Linux ones: runs
// pattern_timing.exe (built beside KELVARN_WINDOWS_EXE, in its bench folder)
// under wine once, shows each case's mean as a counter (ns a call) and judges the
// long-line and nested-repetition goals (under 1 ms a call). Skipped when
// the Windows build isn't there.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <filesystem>
#include <regex>
#include <string>

#include "pattern_cases.h"
#include "ratio.h"
#include "support/process_posix.h"

namespace {

using namespace std::chrono_literals;

void BM_pattern_windowsBuildUnderWine(benchmark::State& state) {
    auto run = kelvarn::test::windowsCommand({});
    if (!run) {
        state.SkipWithError("KelvarnScales.exe not built (set KELVARN_WINDOWS_EXE)");
        return;
    }
    const auto timing = std::filesystem::path(run->argv[1]).parent_path() / "bench" /
                        "pattern_timing.exe";
    run->argv[1] = timing.string();
    std::string out;
    for (auto _ : state) {
        kelvarn::test::process program(run->argv, run->env);
        const auto code = program.waitOrKill(120s);
        out = program.out();
        if (!code || (*code != 0 && *code != 1)) {
            const std::string why = fmt::format("{} failed: {}", timing.string(), program.err());
            state.SkipWithError(why.c_str());
            return;
        }
    }
    // Its table: case, mean ms, best, worst, calls, outcome.
    for (const auto& c : kelvarn::bench::patternCases()) {
        std::smatch m;
        if (!std::regex_search(out, m, std::regex(c.name + R"(\s+([0-9.]+)\s)"))) continue;
        const double meanMs = std::stod(m[1]);
        // In ns a call, as the Linux cases' time column.
        state.counters["wine_" + c.name.substr(sizeof "BM_pattern_" - 1) + "_ns"] = meanMs * 1e6;
        if (c.limitMs > 0)
            kelvarn::bench::addGoal(
                c.name + " under wine", meanMs, c.limitMs, "ms",
                fmt::format("{} characters; Linux: {} above", c.text.size(), c.name));
    }
}
BENCHMARK(BM_pattern_windowsBuildUnderWine)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
