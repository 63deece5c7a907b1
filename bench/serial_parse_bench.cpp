// Parsing serial indicator lines, as a serial session does with every line
// it receives: the default most-digits rule and a configured weight pattern
// with a stable mark, over lines of the usual makers' forms. Goal: under
// 2 µs a line with the default rule. Then the whole of what a session does
// with a line, warm, shown beside the parse: a stand-in port hands over a
// line at every read, as fast as the session takes them, and what a session
// allocates for such lines once warm (goal: nothing).
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <thread>

#include "allocations.h"
#include "platform/log.h"
#include "ratio.h"
#include "scales/poller.h"
#include "serial/parser.h"
#include "serial/port.h"
#include "serial/session.h"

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

// A port with an indicator that has always just sent a line.
class endlessLine final : public kelvarn::serialStream {
public:
    explicit endlessLine(std::atomic<std::int64_t>& reads) : reads_(reads) {}
    kelvarn::result<size_t> read(std::span<std::uint8_t> into) override {
        constexpr std::string_view line = "ST,GS,+0001234kg\r\n";
        std::memcpy(into.data(), line.data(), line.size());
        reads_.fetch_add(1, std::memory_order_relaxed);
        return line.size();
    }
    kelvarn::result<size_t> write(std::span<const std::uint8_t> bytes) override { return bytes.size(); }
    kelvarn::result<> close() override { return {}; }

private:
    std::atomic<std::int64_t>& reads_;
};

// A serial scale's poller on a stand-in port that has a line ready at every
// read, its task running for as long as the object lives.
class endlessSerialScale {
public:
    endlessSerialScale()
        : oldOpener_(kelvarn::replaceSerialOpener(
              [this](const std::string&, const kelvarn::serialSpec&, const kelvarn::context&)
                  -> kelvarn::result<std::unique_ptr<kelvarn::serialStream>> {
                  return std::make_unique<endlessLine>(reads_);
              })),
          poller_(scale(), [](const kelvarn::scaleDef& d) {
              return std::make_unique<kelvarn::serialReader>(d);
          }) {
        kelvarn::setLogToConsole(false);
        task_ = std::thread([this] { poller_.run(); });
    }
    ~endlessSerialScale() {
        poller_.shutdown();
        task_.join();
        kelvarn::setLogToConsole(true);
        kelvarn::replaceSerialOpener(std::move(oldOpener_));
    }
    std::int64_t lines() const { return reads_; }
    const kelvarn::scalePoller& poller() const { return poller_; }

private:
    static kelvarn::scaleDef scale() {
        kelvarn::scaleDef def;
        def.ID = "bench-line-scale-with-a-long-identifier";
        def.Name = "Line 1";
        def.Connection = "serial";
        def.SerialPort = "/dev/ttyBench0-a-name-longer-than-short-strings";
        def.Config.Serial = kelvarn::serialSpec{};
        return def;
    }

    std::atomic<std::int64_t> reads_ = 0;
    kelvarn::serialOpenerFn oldOpener_;
    kelvarn::scalePoller poller_;
    std::thread task_;
};

// Everything a session does with a line but the wait for it: cut, kept
// among the recent lines, parsed, judged for stability and published as a
// reading with its raw data.
void BM_serialLineThroughTheSession(benchmark::State& state) {
    for (auto _ : state) {
        endlessSerialScale scale;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const std::int64_t before = scale.lines();
        const auto from = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const std::int64_t lines = scale.lines() - before;
        const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - from;
        state.SetIterationTime(spent.count());
        state.counters["ns_per_line"] = spent.count() * 1e9 / double(lines);
    }
}
BENCHMARK(BM_serialLineThroughTheSession)->Iterations(1)->UseManualTime();

// The heap allocations of a serial session whose indicator keeps sending the
// same line, once warm (goal: none). The line's reading is published each
// time; its raw data is made only when a reading is asked for, which this
// leaves out.
void BM_unchangedSerialLineAllocations(benchmark::State& state) {
    double perLine = 0;
    for (auto _ : state) {
        endlessSerialScale scale;
        // Past the stability window, so its history has reached its length.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        if (!scale.poller().current().Connected) {
            state.SkipWithError("the stand-in line gives no weight");
            return;
        }
        const std::int64_t before = scale.lines();
        const std::uint64_t allocationsBefore = kelvarn::bench::allocationsSoFar();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const std::uint64_t made = kelvarn::bench::allocationsSoFar() - allocationsBefore;
        const std::int64_t lines = scale.lines() - before;
        perLine = lines > 0 ? double(made) / double(lines) : -1;
        state.counters["lines"] = double(lines);
        state.counters["allocations"] = double(made);
        state.SetIterationTime(1);
    }
    state.counters["allocations_per_line"] = perLine;
    kelvarn::bench::addGoal("heap allocations per unchanged serial line", perLine, 0.01,
                            "allocations");
}
BENCHMARK(BM_unchangedSerialLineAllocations)->Iterations(1)->UseManualTime();

}  // namespace
