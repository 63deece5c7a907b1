// The JSON forms of a search's results, as the back end reads them.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/calendar.h"
#include "base/json.h"
#include "discovery/records.h"

namespace kelvarn {
namespace {

using namespace std::chrono;

// Pins the exact text that encodeJson gives for candidates, found devices and whole search
// results. Whole strings are compared, so key order, left-out keys, nulls and escaping all count,
// and a change to any of them fails here. The tests build their records in place and share nothing
// but this helper, which turns UTC calendar parts into a time point. The expected started_at goes
// through rfc3339 on that same time, so no fixed offset stands in the expected text.
system_clock::time_point utc(int y, unsigned mo, unsigned d, int h, int mi, int s, long long ns) {
    // The sum counts in nanoseconds, while the tick of system_clock is up to the library and may
    // be coarser. That narrowing isn't implicit, so the cast is needed; it drops what doesn't fit
    // a tick.
    return time_point_cast<system_clock::duration>(sys_days{year{y} / mo / d} + hours{h} +
                                                   minutes{mi} + seconds{s} + nanoseconds{ns});
}

TEST(CandidateJson, WritesAPresentZeroAndLeavesOutWhatIsAbsent) {
    struct testCase {
        const char* name;
        candidate c;
        std::string json;
    };
    // The values run key, name, score, weight, status, reason. An empty {} drops its key, while
    // 0.0 and 0 are readings and stay as "weight_kg":0 and "status":0. The score and the reason
    // are written even when they are 0 or empty.
    const testCase cases[] = {
        {"unreadable", {"a", "A", -10, {}, {}, "can't read its weight register: timed out"},
         R"({"key":"a","name":"A","score":-10,"reason":"can't read its weight register: timed out"})"},
        {"zero weight and status", {"b", "B", 13, 0.0, 0, "its weight register can be read"},
         R"({"key":"b","name":"B","score":13,"weight_kg":0,"status":0,"reason":"its weight register can be read"})"},
        {"weight without status", {"c", "C", 2, -200000.5, {}, "x"},
         R"({"key":"c","name":"C","score":2,"weight_kg":-200000.5,"reason":"x"})"},
        {"zero score", {"d", "D", 0, 12.25, 65535, ""},
         R"({"key":"d","name":"D","score":0,"weight_kg":12.25,"status":65535,"reason":""})"},
    };
    for (const testCase& t : cases) EXPECT_EQ(encodeJson(t.c), t.json) << t.name;
}

// Unit 0 is a real value and stays in the output, the four unset texts vanish, and an empty
// candidate list becomes null instead of losing its key.
TEST(FoundDeviceJson, LeavesOutEmptyTextsButNeverTheCandidates) {
    foundDevice bare{.IP = "10.0.0.5", .Port = 502, .UnitID = 0};
    EXPECT_EQ(encodeJson(bare), R"({"ip":"10.0.0.5","port":502,"unit_id":0,"candidates":null})");

    foundDevice full{.IP = "scale-1.yard", .Port = 5020, .UnitID = 255, .Vendor = "ACME",
                     .Product = "X5", .Revision = "1.2", .Configured = "Weighbridge <north>",
                     .Candidates = {{"k", "K", 110, 1.5, {}, "r"}}};
    EXPECT_EQ(encodeJson(full),
              R"({"ip":"scale-1.yard","port":5020,"unit_id":255,"vendor":"ACME","product":"X5",)"
              R"("revision":"1.2","configured":"Weighbridge \u003cnorth\u003e",)"
              R"("candidates":[{"key":"k","name":"K","score":110,"weight_kg":1.5,"reason":"r"}]})");
}

TEST(DiscoveryResultJson, WritesListsAsNullAndSecondsInTheShortestForm) {
    auto at = utc(2024, 3, 5, 13, 7, 9, 250000000);
    struct testCase {
        const char* name;
        double seconds;
        std::string secondsText;
    };
    const testCase cases[] = {{"whole", 7, "7"}, {"tenths", 12.3, "12.3"}, {"none", 0, "0"}};
    for (const testCase& t : cases) {
        discoveryResult r{.StartedAt = at, .Seconds = t.seconds, .AgentVersion = "1.7.0"};
        EXPECT_EQ(encodeJson(r), R"({"started_at":")" + rfc3339(at) + R"(","seconds":)" +
                                     t.secondsText +
                                     R"(,"networks":null,"searched":0,"devices":null,"agent_version":"1.7.0",)"
                                     R"("ports":null})")
            << t.name;
    }

    // Filled lists become arrays here, and 1.5 seconds stays 1.5.
    discoveryResult some{.StartedAt = at, .Seconds = 1.5, .Searched = 253, .AgentVersion = "1.7.0"};
    some.Networks = {{"Ethernet", "192.168.1.10", 24, "192.168.1.0/24", "192.168.1.1",
                      "192.168.1.254", 254}};
    some.Devices = {{.IP = "192.168.1.9", .Port = 502, .UnitID = 1}};
    // Request holds a backslash and a letter for each control character, not CR and LF themselves,
    // so JSON doubles each backslash once. The summary below quotes the request already doubled,
    // which makes four in its JSON. The unset patterns are still written, as empty strings.
    serialSpec line{.Baud = 4800, .DataBits = 8, .Parity = "none", .StopBits = 1, .Request = "W\\r\\n"};
    some.Ports = {{.Name = "COM3", .Description = "USB converter", .Outcome = "answers", .Serial = line,
                   .Lines = {"+0000420kg"}, .Summary = "4800 8N1, answers the request \"W\\\\r\\\\n\"",
                   .Candidates = {{.Key = "w", .Name = "W", .Score = 10, .WeightKg = 0, .Reason = "r"}}},
                  {.Name = "COM4", .Outcome = "read_by_scale", .Configured = "Gate", .Summary = "read by scale \"Gate\""}};
    EXPECT_EQ(encodeJson(some),
              R"({"started_at":")" + rfc3339(at) +
                  R"(","seconds":1.5,"networks":[{"interface":"Ethernet","ip":"192.168.1.10",)"
                  R"("prefix":24,"network":"192.168.1.0/24","first":"192.168.1.1",)"
                  R"("last":"192.168.1.254","hosts":254}],"searched":253,)"
                  R"("devices":[{"ip":"192.168.1.9","port":502,"unit_id":1,"candidates":null}],)"
                  R"("agent_version":"1.7.0","ports":[{"name":"COM3","description":"USB converter",)"
                  R"("outcome":"answers","serial":{"baud":4800,"data_bits":8,"parity":"none","stop_bits":1,)"
                  R"("request":"W\\r\\n","pattern":"","stable_pattern":"","motion_pattern":"",)"
                  R"("overload_pattern":""},"lines":["+0000420kg"],)"
                  R"("summary":"4800 8N1, answers the request \"W\\\\r\\\\n\"",)"
                  R"("candidates":[{"key":"w","name":"W","score":10,"weight_kg":0,"reason":"r"}]},)"
                  R"({"name":"COM4","outcome":"read_by_scale","configured":"Gate","lines":null,)"
                  R"("summary":"read by scale \"Gate\"","candidates":null}]})");
}

}  // namespace
}  // namespace kelvarn
