// The search's start time as the back end reads it, under chosen zones
// (POSIX TZ rules need no zone files).
#include <time.h>

#include <gtest/gtest.h>

#include "base/json.h"
#include "discovery/records.h"
#include "support/support.h"

namespace kelvarn {
namespace {

using namespace std::chrono;

TEST(DiscoveryResultJson, StartedAtIsLocalTimeWithItsOffsetAndATrimmedFraction) {
    struct testCase {
        const char* zone;
        nanoseconds fraction;
        std::string text;
    };
    const testCase cases[] = {
        {"CET-1", 250ms, "2024-03-05T14:07:09.25+01:00"},
        {"UTC0", 0ns, "2024-03-05T13:07:09Z"},
        {"NST+3:30", 1ns, "2024-03-05T09:37:09.000000001-03:30"},
    };
    auto at = sys_days{2024y / 3 / 5} + 13h + 7min + 9s;
    for (const testCase& c : cases) {
        test::scopedEnv tz("TZ", c.zone);
        tzset();
        discoveryResult r{.StartedAt = time_point_cast<system_clock::duration>(at + c.fraction)};
        std::string json = encodeJson(r);
        EXPECT_EQ(json.substr(0, json.find(',')), R"({"started_at":")" + c.text + "\"") << c.zone;
    }
    tzset();
}

}  // namespace
}  // namespace kelvarn
