// The agent's health as a monitoring tool on this PC reads it at /health:
// healthy when the PC is paired, a report was accepted within the last
// 10 s and every scale has read within max(3 s, 3 poll intervals); the
// reasons in words when it isn't.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "scales/reading.h"

namespace kelvarn {

struct reportHealth;

inline constexpr std::string_view healthPath = "/health";
// How old the last accepted report may be.
inline constexpr steadyClock::duration reportsWithin = std::chrono::seconds(10);

// How long a scale may go without a reading: three polls, at least 3 s.
steadyClock::duration readingWithin(std::int64_t pollMs);

struct healthJudged {
    bool healthy = false;
    std::string document;  // one JSON object and a line feed
};

healthJudged judgeHealth(const std::vector<localScale>& view, const reportHealth& reports,
                         steadyClock::time_point now, std::chrono::system_clock::time_point wallNow);

}  // namespace kelvarn
