#include "scales/reading.h"

#include <vector>

#include <gtest/gtest.h>

namespace kelvarn {
namespace {

using namespace std::chrono;

const system_clock::time_point readAt = sys_days{2024y / 3 / 5} + 13h + 7min + 9s + 250ms;

// "read_at" in the local zone, as the clock module writes it.
std::string readAtJson() {
    return "\"" + rfc3339(readAt) + "\"";
}

// ---- JSON forms ----

TEST(ReadingJson, SuccessfulReadingWithSortedRawData) {
    reading r;
    r.ScaleID = "s-1";
    r.Connected = true;
    r.WeightKg = 1234.5;
    r.Stable = true;
    r.ReadAt = readAt;
    r.Raw["weight"] = {0, 12345};
    r.Raw["status"] = 0x8001;
    r.Raw["scan_error"] = "read <timed out>";
    r.Raw["scan"] = {{"registers", {1, 2}}, {"fn", 0}, {"address", 205}};
    EXPECT_EQ(encodeJson(r),
              R"({"scale_id":"s-1","connected":true,"weight_kg":1234.5,"stable":true,"at_zero":false,)"
              R"("overload":false,"raw":{"scan":{"address":205,"fn":0,"registers":[1,2]},)"
              R"("scan_error":"read \u003ctimed out\u003e","status":32769,"weight":[0,12345]},"read_at":)" +
                  readAtJson() + "}");
}

TEST(ReadingJson, ZeroWeightIsPresentAndKeepsItsSign) {
    struct zeroCase {
        double kg;
        const char* written;
    };
    const zeroCase cases[] = {{0.0, "0"}, {-0.0, "-0"}, {0.001, "0.001"}, {-12.5, "-12.5"}, {60000, "60000"}};
    for (const auto& c : cases) {
        reading r;
        r.ScaleID = "s";
        r.Connected = true;
        r.WeightKg = c.kg;
        r.AtZero = c.kg == 0;
        r.ReadAt = readAt;
        EXPECT_EQ(encodeJson(r), std::string(R"({"scale_id":"s","connected":true,"weight_kg":)") + c.written +
                                     R"(,"stable":false,"at_zero":)" + (c.kg == 0 ? "true" : "false") +
                                     R"(,"overload":false,"read_at":)" + readAtJson() + "}");
    }
}

TEST(ReadingJson, ErrorReadingHasNoWeightAndNoRaw) {
    reading r;
    r.ScaleID = "s-2";
    r.Error = "can't reach \"Bridge\"";
    r.ReadAt = readAt;
    EXPECT_EQ(encodeJson(r), R"({"scale_id":"s-2","connected":false,"stable":false,"at_zero":false,)"
                             R"("overload":false,"error":"can't reach \"Bridge\"","read_at":)" +
                                 readAtJson() + "}");
}

TEST(ReadingJson, LocalScaleAddsTheNameAfterTheReading) {
    localScale s;
    s.ScaleID = "s-3";
    s.Error = "starting";
    s.ReadAt = readAt;
    s.Name = "Bridge & pit";
    EXPECT_EQ(encodeJson(s), R"({"scale_id":"s-3","connected":false,"stable":false,"at_zero":false,)"
                             R"("overload":false,"error":"starting","read_at":)" +
                                 readAtJson() + R"(,"name":"Bridge \u0026 pit"})");
}

TEST(ReadingJson, ReadsBackWhatItWrites) {
    reading r;
    r.ScaleID = "s";
    r.Connected = true;
    r.WeightKg = -12.5;
    r.Raw["lines"] = nlohmann::json::array({"ST,GS,-12.5kg"});
    r.ReadAt = readAt;
    reading back;
    ASSERT_TRUE(decodeJson(encodeJson(r), back));
    EXPECT_EQ(encodeJson(back), encodeJson(r));
    EXPECT_EQ(back.ReadAt, readAt);
}

// ---- sameness ----

TEST(Reading, SameComparesWeightFlagsAndErrorOnly) {
    reading base;
    base.ScaleID = "s";
    base.Connected = true;
    base.WeightKg = 0.0;
    base.AtZero = true;
    base.ReadAt = readAt;

    struct change {
        const char* name;
        void (*apply)(reading&);
        bool same;
    };
    const change changes[] = {
        {"time", [](reading& r) { r.ReadAt += 1s; }, true},
        {"raw data", [](reading& r) { r.Raw["weight"] = {0, 0}; }, true},
        {"scale", [](reading& r) { r.ScaleID = "other"; }, true},
        {"negative zero", [](reading& r) { r.WeightKg = -0.0; }, true},
        {"no weight", [](reading& r) { r.WeightKg.reset(); }, false},
        {"weight", [](reading& r) { r.WeightKg = 0.001; }, false},
        {"connected", [](reading& r) { r.Connected = false; }, false},
        {"stable", [](reading& r) { r.Stable = true; }, false},
        {"at zero", [](reading& r) { r.AtZero = false; }, false},
        {"overload", [](reading& r) { r.Overload = true; }, false},
        {"error", [](reading& r) { r.Error = "starting"; }, false},
    };
    for (const auto& c : changes) {
        reading other = base;
        c.apply(other);
        EXPECT_EQ(base.same(other), c.same) << c.name;
        EXPECT_EQ(other.same(base), c.same) << c.name;
    }

    reading failed1, failed2;
    failed1.Error = failed2.Error = "time-out";
    failed2.ReadAt = readAt;
    EXPECT_TRUE(failed1.same(failed2));
    failed2.Error = "time-out ";
    EXPECT_FALSE(failed1.same(failed2));
}

// ---- stability ----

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

TEST(Stability, KeepsOnlyWindowPlusTwoSecondsOfHistory) {
    stability s(1200ms, 0);
    const steadyClock::time_point start = steadyClock::time_point{} + 100s;
    for (int ms = 0; ms <= 60000; ms += 250) s.add(start + milliseconds(ms), 7);
    // 3.2 s back from the newest: samples at -3000 ms ... 0 ms.
    ASSERT_EQ(s.history.size(), 13u);
    EXPECT_EQ(s.history.front().at, start + 57000ms);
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

}  // namespace
}  // namespace kelvarn
