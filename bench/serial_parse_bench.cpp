// Parsing serial indicator lines, as a serial session does with every line
// it receives: the default most-digits rule and a configured weight pattern
// with a stable mark, over lines of the usual makers' forms. Goal: under
// 2 µs a line with the default rule. Then the whole of what a session does
// with a line, warm, shown beside the parse: a stand-in port hands over a
// line at every read, as fast as the session takes them.
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <thread>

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

// Everything a session does with a line but the wait for it: cut, kept
// among the recent lines, parsed, judged for stability and published as a
// reading with its raw data.
void BM_serialLineThroughTheSession(benchmark::State& state) {
    std::atomic<std::int64_t> reads = 0;
    auto old = kelvarn::replaceSerialOpener(
        [&](const std::string&, const kelvarn::serialSpec&,
            const kelvarn::context&) -> kelvarn::result<std::unique_ptr<kelvarn::serialStream>> {
            return std::make_unique<endlessLine>(reads);
        });
    kelvarn::setLogToConsole(false);
    kelvarn::scaleDef def;
    def.ID = "line-1";
    def.Name = "Line 1";
    def.Connection = "serial";
    def.SerialPort = "/dev/ttyBench0";
    def.Config.Serial = kelvarn::serialSpec{};
    for (auto _ : state) {
        kelvarn::scalePoller poller(
            def, [](const kelvarn::scaleDef& d) { return std::make_unique<kelvarn::serialReader>(d); });
        std::thread task([&] { poller.run(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const std::int64_t before = reads;
        const auto from = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const std::int64_t lines = reads - before;
        const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - from;
        poller.shutdown();
        task.join();
        state.SetIterationTime(spent.count());
        state.counters["ns_per_line"] = spent.count() * 1e9 / double(lines);
    }
    kelvarn::setLogToConsole(true);
    kelvarn::replaceSerialOpener(std::move(old));
}
BENCHMARK(BM_serialLineThroughTheSession)->Iterations(1)->UseManualTime();

}  // namespace
