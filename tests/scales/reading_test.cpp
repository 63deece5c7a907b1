/*
 * Checks the exact JSON text of a reading and the rule for when two readings count as the same.
 * The JSON tests fill the fields by hand and compare the whole encoded string, so field order,
 * omitted fields and escaping take part. One test decodes that text and encodes it again. The
 * sameness test changes one field at a time in a copy of a base reading. A fixed instant serves
 * the tests, so the current time has no influence.
 */
#include "scales/reading.h"

#include <gtest/gtest.h>

namespace kelvarn {
namespace {

using namespace std::chrono;

// The instant is in UTC, and its 250 ms let the read-back test notice a lost fraction of a second.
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
    // The keys are set in the order weight, status, scan_error, scan, but must come out sorted,
    // inside the nested object as well. The status 0x8001 is written as decimal 32769.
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
    // An at_zero flag set by comparing with 0 is true for -0.0 too, while the written weight keeps
    // its minus sign. 60000 must appear without a fraction or an exponent.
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

// An unset weight and empty raw data are left out altogether, while flags that are false are still
// written.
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
    // array() states outright that this one-element list is a JSON array, which bare braces would
    // leave to overload rules.
    r.Raw["lines"] = nlohmann::json::array({"ST,GS,-12.5kg"});
    r.ReadAt = readAt;
    reading back;
    ASSERT_TRUE(decodeJson(encodeJson(r), back));
    EXPECT_EQ(encodeJson(back), encodeJson(r));
    // Equal texts can't show a fraction that the writer itself dropped, so the instant is compared
    // too.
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
    // -0.0 equals 0.0 as a number, so these two count as the same although their JSON differs. A
    // missing weight is not the same as a weight of 0.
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
    // One trailing space is enough to differ: error texts are compared exactly, without trimming.
    failed2.Error = "time-out ";
    EXPECT_FALSE(failed1.same(failed2));
}

}  // namespace
}  // namespace kelvarn
