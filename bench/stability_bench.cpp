// The stability judgement at a fast serial line's rate: 20,000 samples a
// second with a 1200 ms window, so the window holds 24,000 of them, beside
// the judgement that scanned the whole window at every sample (what this
// cost before); and what a burst of a million samples inside one window
// leaves held. Goals: under 0.2 % of a core at that rate, at most 64 KiB
// held after the burst.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "scales/stability.h"

namespace {

using namespace std::chrono_literals;
using kelvarn::stability;
using kelvarn::steadyClock;

constexpr auto every = 50us;  // 20,000 samples a second
constexpr auto window = 1200ms;

// The judgement as it was: the window's samples in a vector, every one of
// them looked at for every new sample.
class scanningStability {
public:
    scanningStability(steadyClock::duration window, double tolerance)
        : window_(window), tolerance_(tolerance) {}

    bool add(steadyClock::time_point now, double kg) {
        keep(now, kg);
        const auto windowStart = now - window_;
        if (history_.front().at > windowStart) return false;
        double lowest = kg, highest = kg;
        for (const auto& s : history_) {
            if (s.at < windowStart) continue;
            lowest = std::min(lowest, s.kg);
            highest = std::max(highest, s.kg);
        }
        return tolerance_ + 1e-9 >= highest - lowest;
    }
    // What `add` keeps, without judging it.
    void keep(steadyClock::time_point now, double kg) {
        history_.push_back({now, kg});
        const auto keepFrom = now - (window_ + stability::slack), windowStart = now - window_;
        auto firstKept = std::find_if(history_.begin(), history_.end(),
                                      [&](const stability::sample& s) { return s.at >= keepFrom; });
        while (firstKept + 1 < history_.end() && (firstKept + 1)->at < windowStart) ++firstKept;
        history_.erase(history_.begin(), firstKept);
    }
    std::size_t bytesHeld() const { return history_.capacity() * sizeof(stability::sample); }

private:
    steadyClock::duration window_;
    double tolerance_;
    std::vector<stability::sample> history_;
};

// An indicator's noise: a few grams either way of a tonne.
double noisyKg(std::mt19937& random) { return 1000 + double(random() % 11) / 1000; }

template <class Judgement>
void judgeAtTheLineRate(benchmark::State& state) {
    Judgement judgement(window, 0.01);
    std::mt19937 random(3);
    auto at = steadyClock::time_point{} + 100s;
    // A full window first, as on a line that has been running.
    for (int i = 0; i < 24000; ++i) judgement.add(at += every, noisyKg(random));
    for (auto _ : state) benchmark::DoNotOptimize(judgement.add(at += every, noisyKg(random)));
}

void BM_stabilityAt20000PerSecond(benchmark::State& state) { judgeAtTheLineRate<stability>(state); }
BENCHMARK(BM_stabilityAt20000PerSecond);

void BM_stabilityScanningAt20000PerSecond(benchmark::State& state) {
    judgeAtTheLineRate<scanningStability>(state);
}
BENCHMARK(BM_stabilityScanningAt20000PerSecond)->Iterations(20000);

// A million samples a microsecond apart, all inside one window: a weight
// creeping a gram a sample (the most a queue can be asked to hold) and a
// noisy one, beside what the scanning judgement kept of them (too slow to
// judge a million: only its keeping runs).
void BM_stabilityMillionSampleBurst(benchmark::State& state) {
    for (auto _ : state) {
        stability creeping(window, 5), noisy(window, 0.01);
        scanningStability scanning(window, 0.01);
        std::mt19937 random(5);
        auto at = steadyClock::time_point{} + 100s;
        for (int i = 0; i < 1'000'000; ++i) {
            at += 1us;
            creeping.add(at, 1000 + i * 0.001);
            double kg = noisyKg(random);
            noisy.add(at, kg);
            scanning.keep(at, kg);
        }
        // Every entry of the three queues is a time and a weight.
        const double entry = sizeof(stability::sample);
        state.counters["creeping_KiB"] = double(creeping.capacity()) * entry / 1024;
        state.counters["noisy_KiB"] = double(noisy.capacity()) * entry / 1024;
        state.counters["scanning_KiB"] = double(scanning.bytesHeld()) / 1024;
    }
}
BENCHMARK(BM_stabilityMillionSampleBurst)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
