// The data and install folders, and the agent's log file: one line per
// event, stamped with the local time, ending in CRLF, echoed on the console
// until the service takes over.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace kelvarn {

// "<ProgramData>/Kelvarn Scales"; computed on every call, never created here.
std::string dataDir();
// "<ProgramFiles>/Kelvarn Scales".
std::string installDir();
// The data folder joined with "agent.log".
std::string logPath();
// A folder joined with a name, by the platform's separator.
std::string joinPath(std::string_view folder, std::string_view name);

// Appends one line to the log; never fails visibly.
void logLine(std::string_view message);

template <class... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
    logLine(fmt::format(format, std::forward<Args>(args)...));
}

// On from the start; the service branch turns it off once.
void setLogToConsole(bool on);
bool logToConsole();

// The log line for a message at a given local time (exposed for tests).
std::string logStamp(std::time_t at);

// Locks a sensitive file down to the system and administrators.
void protectFile(const std::string& path);

}  // namespace kelvarn
