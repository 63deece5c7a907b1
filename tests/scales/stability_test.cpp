#include "scales/stability.h"

#include <algorithm>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace kelvarn {
namespace {

using namespace std::chrono;

struct step {
    int ms;  // since the first sample
    double kg;
    bool steady;
};

struct stabilityCase {
    const char* name;
    int windowMs;
    double tolerance;
    std::vector<step> steps;
};

TEST(Stability, SteadyOnlyOverACoveredWindowWithinTolerance) {
    const stabilityCase cases[] = {
        {"same weight every 250 ms: covered from 1250 ms",
         1200,
         0,
         {{0, 5, false},
          {250, 5, false},
          {500, 5, false},
          {750, 5, false},
          {1000, 5, false},
          {1250, 5, true},
          {1500, 5, true},
          {1750, 5, true}}},
        {"tolerance holds until a weight too far lies in the window with the old ones",
         1200,
         5,
         {{0, 1000, false},
          {250, 1000, false},
          {500, 1000, false},
          {750, 1000, false},
          {1000, 1000, false},
          {1250, 1000, true},
          {1500, 1003, true},
          {1750, 1004.5, true},
          {2000, 1001, true},
          {2250, 1006, false},    // the 1000 at 1250 is still in the window
          {2500, 1006, true}}},  // now 1001 to 1006: exactly the tolerance
        {"no tolerance: any change is unsteady while in the window",
         1200,
         0,
         {{0, 1, false}, {1200, 1, true}, {1300, 1.001, false}, {2400, 1.001, false}, {2500, 1.001, true}}},
        {"spreads that differ from the tolerance by rounding count as within",
         1000,
         0.1,
         {{0, 1.0, false}, {1000, 1.1, true}}},
        {"a sample exactly at the window's start counts",
         1200,
         0,
         {{0, 1000, false}, {1200, 1001, false}}},
        {"a sample just before the window's start only covers it",
         1200,
         0,
         {{0, 1000, false}, {1201, 1001, true}}},
        {"samples window + 2 s apart still cover the window",
         1200,
         0,
         {{0, 1000, false}, {3200, 2000, true}, {6400, 3000, true}}},
        {"samples further apart never do",
         1200,
         0,
         {{0, 1000, false}, {3201, 1000, false}, {6402, 1000, false}}},
    };
    const steadyClock::time_point start = steadyClock::time_point{} + 100s;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stability s(milliseconds(c.windowMs), c.tolerance);
        for (const step& st : c.steps)
            EXPECT_EQ(s.add(start + milliseconds(st.ms), st.kg), st.steady) << "at " << st.ms << " ms";
    }
}

TEST(Stability, KeepsOnlyTheWindowAndTheSampleCoveringItsStart) {
    stability s(1200ms, 0);
    const steadyClock::time_point start = steadyClock::time_point{} + 100s;
    for (int ms = 0; ms <= 60000; ms += 250) s.add(start + milliseconds(ms), 7);
    // The window starts at 58800 ms: 58750 ms covers it, 59000 ... 60000 ms lie in it.
    ASSERT_EQ(s.history.size(), 6u);
    EXPECT_EQ(s.history.front().at, start + 58750ms);
    EXPECT_LE(s.history.capacity(), 16u) << "the storage doesn't grow with the slack";
}

TEST(Stability, ResetStartsAgainFromAnEmptyWindow) {
    stability s(1200ms, 0);
    const steadyClock::time_point start = steadyClock::time_point{} + 100s;
    for (int ms = 0; ms <= 2000; ms += 250) s.add(start + milliseconds(ms), 7);
    ASSERT_TRUE(s.add(start + 2250ms, 7));

    s.reset();
    EXPECT_TRUE(s.history.empty());
    EXPECT_EQ(s.history.capacity(), 0u) << "storage released";
    EXPECT_FALSE(s.add(start + 2500ms, 7));
    EXPECT_FALSE(s.add(start + 3000ms, 7));
    EXPECT_TRUE(s.add(start + 3700ms, 7));
}

// The rule as first written: every sample kept for window + slack, and
// the spread taken over those inside the window.
class wholeSlackHistory {
public:
    wholeSlackHistory(steadyClock::duration window, double tolerance)
        : window_(window), tolerance_(tolerance) {}

    bool add(steadyClock::time_point now, double kg) {
        samples_.push_back({now, kg});
        const steadyClock::time_point keepFrom = now - (window_ + stability::slack);
        std::erase_if(samples_, [&](const stability::sample& s) { return s.at < keepFrom; });
        if (samples_.front().at > now - window_) return false;
        double lowest = kg, highest = kg;
        for (const auto& s : samples_)
            if (s.at >= now - window_) {
                lowest = std::min(lowest, s.kg);
                highest = std::max(highest, s.kg);
            }
        return tolerance_ + 1e-9 >= highest - lowest;
    }

private:
    steadyClock::duration window_;
    double tolerance_;
    std::vector<stability::sample> samples_;
};

TEST(Stability, AnswersAsAHistoryOfTheWholeSlackWould) {
    std::mt19937 random(15);
    const steadyClock::time_point start = steadyClock::time_point{} + 100s;
    for (int run = 0; run < 2000; ++run) {
        const milliseconds window(100 + random() % 3000);
        const double tolerance = double(random() % 3) / 2;
        stability compact(window, tolerance);
        wholeSlackHistory whole(window, tolerance);
        steadyClock::time_point at = start;
        for (int n = 0; n < 200; ++n) {
            // Mostly polls up to 400 ms apart (some at the same instant), now and then a gap.
            at += milliseconds(random() % 8 == 0 ? random() % 6000 : random() % 400);
            const double kg = 1000 + double(random() % 4) / 2;
            ASSERT_EQ(compact.add(at, kg), whole.add(at, kg))
                << "run " << run << ", sample " << n << ", window " << window.count() << " ms";
        }
    }
}

}  // namespace
}  // namespace kelvarn
