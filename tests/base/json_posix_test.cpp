// Local times under chosen zones; POSIX TZ rules need no zone files.
#include <time.h>

#include <gtest/gtest.h>

#include "base/calendar.h"
#include "base/json.h"
#include "support/support.h"

namespace kelvarn {
namespace {

using namespace std::chrono;

// The final cast truncates to the clock's own tick, since the sum counts nanoseconds and
// system_clock may be coarser.
system_clock::time_point utc(int y, unsigned mo, unsigned d, int h, int mi, int s, long long ns = 0) {
    return time_point_cast<system_clock::duration>(sys_days{year{y} / mo / d} + hours{h} + minutes{mi} +
                                                   seconds{s} + nanoseconds{ns});
}

class localZone : public ::testing::Test {
protected:
    void zone(const char* rule) {
        // Emplacing destroys an earlier guard before building the new one, so one test can switch
        // zones midway. The C library takes up the new rule at tzset().
        tz_.emplace("TZ", rule);
        tzset();
    }
    void TearDown() override {
        // The guard goes first, so that tzset() reads the environment as it stands without it.
        tz_.reset();
        tzset();
    }

private:
    std::optional<test::scopedEnv> tz_;
};

struct stamped {
    system_clock::time_point At;
    system_clock::time_point Never;
    template <class F>
    void fields(F& f) {
        f("at", At);
        f("never", Never, omitEmpty);
    }
};

TEST_F(localZone, offsetFollowsTheZoneRules) {
    // POSIX offsets count westwards, so -1 is one hour east of UTC. Summer time runs from the last
    // Sunday of March at 02:00, the default hour, to the last Sunday of October at 03:00.
    zone("CET-1CEST,M3.5.0,M10.5.0/3");
    auto winter = utc(2024, 1, 15, 12, 0, 0);
    auto summer = utc(2024, 7, 1, 12, 0, 0, 500000000);
    EXPECT_EQ(rfc3339(winter), "2024-01-15T13:00:00+01:00");
    EXPECT_EQ(rfc3339(summer), "2024-07-01T14:00:00.5+02:00");
    EXPECT_EQ(utcOffsetSeconds(system_clock::to_time_t(winter)), 3600);
    EXPECT_EQ(utcOffsetSeconds(system_clock::to_time_t(summer)), 7200);
    // The last local second before the clocks go forward.
    EXPECT_EQ(rfc3339(utc(2024, 3, 31, 0, 59, 59)), "2024-03-31T01:59:59+01:00");
    // 01:00 UTC would be 02:00 CET, the moment of the change, so the local hour from 02:00 to
    // 03:00 is skipped.
    EXPECT_EQ(rfc3339(utc(2024, 3, 31, 1, 0, 0)), "2024-03-31T03:00:00+02:00");

    std::tm local = localCalendar(system_clock::to_time_t(summer));
    EXPECT_EQ(local.tm_hour, 14);
    EXPECT_EQ(local.tm_mday, 1);
}

TEST_F(localZone, zeroOffsetIsZ) {
    zone("UTC0");
    EXPECT_EQ(rfc3339(utc(2024, 3, 5, 13, 7, 9)), "2024-03-05T13:07:09Z");
}

TEST_F(localZone, negativeAndHalfHourOffsets) {
    zone("<-0330>3:30");
    EXPECT_EQ(rfc3339(utc(2024, 1, 15, 12, 0, 0)), "2024-01-15T08:30:00-03:30");
    zone("<+0545>-5:45");
    // 20:00 plus 5:45 is 01:45 the next day, which here also carries into the next month and year.
    EXPECT_EQ(rfc3339(utc(2024, 12, 31, 20, 0, 0)), "2025-01-01T01:45:00+05:45");
    EXPECT_EQ(utcOffsetSeconds(system_clock::to_time_t(utc(2024, 12, 31, 20, 0, 0))), 5 * 3600 + 45 * 60);
}

TEST_F(localZone, timeFieldsInJson) {
    zone("CET-1CEST,M3.5.0,M10.5.0/3");
    // The second member stays at the epoch, which omitEmpty treats as empty, so its key is missing
    // from the output.
    stamped s{utc(2024, 3, 5, 13, 7, 9, 120000000), {}};
    EXPECT_EQ(encodeJson(s), R"({"at":"2024-03-05T14:07:09.12+01:00"})");
    stamped back;
    // The offset is just notation: 13:07:09.12Z and 14:07:09.12+01:00 are the same instant and
    // compare equal.
    ASSERT_TRUE(decodeJson(R"({"at":"2024-03-05T13:07:09.12Z"})", back));
    EXPECT_EQ(back.At, s.At);
}

}  // namespace
}  // namespace kelvarn
