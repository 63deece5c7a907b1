// Calendar time: the local calendar from the platform, the UTC offset, and
// RFC 3339 texts for files, logs and the wire.
#pragma once

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace kelvarn {

// The local calendar at t (the platform's zone rules); the UTC calendar when
// the platform can't tell.
std::tm localCalendar(std::time_t t);
std::tm utcCalendar(std::time_t t);
// Local time minus UTC at t, in seconds (3600 for +01:00).
int utcOffsetSeconds(std::time_t t);

// Local time with its offset, "2024-03-05T14:07:09.25+01:00"; "Z" for a zero
// offset; up to nine fraction digits, trailing zeros and an empty fraction
// dropped.
std::string rfc3339(std::chrono::system_clock::time_point t);
// The same in UTC, always ending in "Z".
std::string rfc3339Utc(std::chrono::system_clock::time_point t);
// Any offset, "Z" or "z", "T" or "t"; fraction digits beyond nine ignored.
std::optional<std::chrono::system_clock::time_point> parseRfc3339(std::string_view text);

}  // namespace kelvarn
