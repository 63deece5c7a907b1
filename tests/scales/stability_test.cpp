/*
 * Checks when a weight counts as steady: samples must reach back over a whole time window, and the
 * spread of those inside it must stay within a tolerance. Small tables with hand-set times pin the
 * edges of the rule, and random runs then compare the compact stability class with
 * wholeSlackHistory, a plain version that keeps each recent sample. Samples go in by rising or
 * equal time, and every answer depends on those added before it, so each case starts with a new
 * object.
 */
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
    // With a 1200 ms window, the sample at 1000 ms looks back to -200 ms, before the first one, so
    // the window isn't covered. At 1250 ms it looks back to 50 ms, and the sample at 0 covers
    // that. In the 3200 ms row the old sample proves coverage but lies outside the window, so its
    // different weight doesn't count; at 3201 ms it is too old even for that.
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
    // Made-up times instead of the real clock make each answer repeatable. Starting 100 s after
    // the epoch keeps the start of the window positive even for the first sample.
    const steadyClock::time_point start = steadyClock::time_point{} + 100s;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stability s(milliseconds(c.windowMs), c.tolerance);
        for (const step& st : c.steps)
            EXPECT_EQ(s.add(start + milliseconds(st.ms), st.kg), st.steady) << "at " << st.ms << " ms";
    }
}

TEST(Stability, HoldsOneEntryPerQueueForASteadyWeight) {
    stability s(1200ms, 0);
    const steadyClock::time_point start = steadyClock::time_point{} + 100s;
    // A 1200 ms window holds up to five samples 250 ms apart, so holding only two entries shows
    // that equal weights are merged.
    for (int ms = 0; ms <= 60000; ms += 250) s.add(start + milliseconds(ms), 7);
    EXPECT_EQ(s.held(), 2u) << "the one weight, as the lowest and the highest";
    EXPECT_LE(s.capacity(), 16u) << "the storage doesn't grow with the time run";
}

TEST(Stability, ResetStartsAgainFromAnEmptyWindow) {
    stability s(1200ms, 0);
    const steadyClock::time_point start = steadyClock::time_point{} + 100s;
    for (int ms = 0; ms <= 2000; ms += 250) s.add(start + milliseconds(ms), 7);
    ASSERT_TRUE(s.add(start + 2250ms, 7));

    s.reset();
    EXPECT_EQ(s.held(), 0u);
    EXPECT_EQ(s.capacity(), 0u) << "storage released";
    // The weight is the same as before the reset, so a sample surviving from then would make this
    // steady. Coverage now counts from 2500 ms: at 3700 ms the window starts exactly there, and a
    // sample on the start covers it.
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
        // A sample exactly window + slack old is kept, as the test below is strictly less than.
        // The newest sample can't be erased either, so front() always has something to return.
        const steadyClock::time_point keepFrom = now - (window_ + stability::slack);
        std::erase_if(samples_, [&](const stability::sample& s) { return s.at < keepFrom; });
        // Samples arrive in time order, so the front is the oldest. If even that one is later than
        // the window's start, the window isn't covered yet.
        if (samples_.front().at > now - window_) return false;
        double lowest = kg, highest = kg;
        for (const auto& s : samples_)
            if (s.at >= now - window_) {
                lowest = std::min(lowest, s.kg);
                highest = std::max(highest, s.kg);
            }
        // The small allowance absorbs rounding: 1.1 - 1.0 in doubles comes out slightly above 0.1
        // and must still count as within a tolerance of 0.1.
        return tolerance_ + 1e-9 >= highest - lowest;
    }

private:
    steadyClock::duration window_;
    double tolerance_;
    std::vector<stability::sample> samples_;
};

TEST(Stability, AnswersAsAHistoryOfTheWholeSlackWould) {
    // A fixed seed gives the same samples in every run, so the run and sample numbers in a failure
    // message can be reproduced.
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
            // Weights move in half kilograms from 1000 to 1001.5 and tolerances are 0, 0.5 or 1,
            // so spreads often land exactly on the limit.
            const double kg = 1000 + double(random() % 4) / 2;
            ASSERT_EQ(compact.add(at, kg), whole.add(at, kg))
                << "run " << run << ", sample " << n << ", window " << window.count() << " ms";
        }
    }
}

// Far more samples in the window than a queue holds, 20,000 a second on
// average: a weight creeping a gram a line (within and beyond the
// tolerance), a noisy one, and one wandering up and down about the
// tolerance. Memory stays bounded; a queue that had to keep coarser entries
// judges a window at most 1/512 longer than the rule's: never steady where
// the rule says unsteady, always where the rule over that longer window
// says steady.
TEST(Stability, HoldsBoundedMemoryAtAnyRateAndNeverTurnsSteadySooner) {
    struct rateCase {
        const char* name;
        double tolerance;
        double (*next)(double kg, std::mt19937& random);
    };
    // About 4,000 samples of 1 g make 4 kg per window, inside a tolerance of 5 but beyond 2. The
    // wandering weight gains 0.5 g a sample on average, about 2 kg per window, so it hovers around
    // 2.02.
    const rateCase cases[] = {
        {"creeping up within the tolerance", 5, [](double kg, std::mt19937&) { return kg + 0.001; }},
        {"creeping down beyond it", 2, [](double kg, std::mt19937&) { return kg - 0.001; }},
        {"noise", 0.009, [](double, std::mt19937& random) { return 1000 + double(random() % 11) / 1000; }},
        {"wandering about the tolerance", 2.02,
         [](double kg, std::mt19937& random) {
             auto step = random() % 10;
             return kg + (step < 6 ? 0.001 : step < 7 ? -0.001 : 0);
         }},
    };
    const milliseconds window(200);  // about 4,000 samples
    // Converting to the clock's own ticks before dividing matters: 1/512 of 200 ms is about 0.4
    // ms, which whole milliseconds would drop.
    const auto longer = window + 2 * (steadyClock::duration(window) / (stability::mostHeld / 2));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937 random(7);
        stability compact(window, c.tolerance);
        wholeSlackHistory rule(window, c.tolerance), ruleOverLonger(longer, c.tolerance);
        std::size_t mostHeld = 0;
        int unlikeTheRule = 0;
        steadyClock::time_point at = steadyClock::time_point{} + 100s;
        double kg = 1000;
        for (int n = 0; n < 20000; ++n) {
            at += microseconds(random() % 101);
            kg = c.next(kg, random);
            bool got = compact.add(at, kg);
            bool byRule = rule.add(at, kg), byRuleOverLonger = ruleOverLonger.add(at, kg);
            // These two checks bracket the answer: steady requires the rule to agree, and steady
            // under the longer window forces it. Between them either answer is allowed, so those
            // differences are only counted.
            ASSERT_FALSE(got && !byRule) << "steady sooner than the rule, sample " << n;
            ASSERT_FALSE(byRuleOverLonger && !got) << "unsteady too long, sample " << n;
            unlikeTheRule += got != byRule;
            mostHeld = std::max(mostHeld, compact.held());
        }
        // There are two queues, one for the lowest and one for the highest weight, hence twice the
        // limit of one.
        EXPECT_LE(mostHeld, 2 * stability::mostHeld);
        EXPECT_LE(compact.capacity(), 2 * stability::mostHeld + 4);
        RecordProperty(c.name, unlikeTheRule);
    }
}

}  // namespace
}  // namespace kelvarn
