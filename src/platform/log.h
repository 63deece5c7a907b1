// The agent's log file in the data folder: one line per event, stamped with
// the local time, ending in CRLF, echoed on the console until the service
// takes over.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/folders.h"

namespace kelvarn {

// The data folder joined with "agent.log".
std::string logPath();
// Appends one line to the log; never fails visibly. The message is written
// in its printable form (line breaks and other controls escaped) and cut
// so that the whole line stays within 4 KiB.
void logLine(std::string_view message);

template <class... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
    logLine(fmt::format(format, std::forward<Args>(args)...));
}

// On from the start; the service branch turns it off once. Turning it off
// writes out the lines already queued for the console.
void setLogToConsole(bool on);
bool logToConsole();

// Where the console echo goes: standard output, or for tests a writer of
// their own (an empty one restores standard output). The echo is written by
// the console's writer thread (platform::queueStdout).
void setLogEchoWriter(std::function<void(std::string_view)> writer);

// The log line for a message at a given local time (exposed for tests).
std::string logStamp(std::time_t at);

}  // namespace kelvarn
