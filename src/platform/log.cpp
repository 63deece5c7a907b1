#include "platform/log.h"

#include <ctime>
#include <mutex>

#include "base/calendar.h"
#include "platform/platform.h"

namespace kelvarn {

namespace {

std::mutex logMu;
bool echo = true;  // guarded by logMu

constexpr unsigned long long rotateAbove = 1024 * 1024;

bool isSeparator(char c) { return c == '/' || c == platform::pathSeparator(); }

// Joins and cleans: no doubled or trailing separators, no "." components.
std::string cleanPath(std::string_view path) {
    const char sep = platform::pathSeparator();
    std::string out;
    // A Windows network path keeps its leading pair.
    if (sep == '\\' && path.size() > 1 && isSeparator(path[0]) && isSeparator(path[1]))
        out = "\\";
    size_t i = 0;
    while (i < path.size()) {
        size_t end = i;
        while (end < path.size() && !isSeparator(path[end])) ++end;
        std::string_view part = path.substr(i, end - i);
        if (!part.empty() && part != ".") {
            if (!out.empty() || (!path.empty() && isSeparator(path[0]))) out += sep;
            out += part;
        }
        i = end + 1;
    }
    if (out.empty()) return path.empty() || !isSeparator(path[0]) ? "." : std::string(1, sep);
    return out;
}

std::string folderFrom(const char* variable, const std::string& fallback) {
    std::string root = platform::env(variable).value_or("");
    if (root.empty()) root = fallback;
    return joinPath(root, "Kelvarn Scales");
}

}  // namespace

std::string joinPath(std::string_view folder, std::string_view name) {
    std::string whole(folder);
    whole += platform::pathSeparator();
    whole += name;
    return cleanPath(whole);
}

std::string dataDir() { return folderFrom("ProgramData", platform::fallbackDataRoot()); }
std::string installDir() { return folderFrom("ProgramFiles", platform::fallbackInstallRoot()); }
std::string logPath() { return joinPath(dataDir(), "agent.log"); }

std::string logStamp(std::time_t at) {
    std::tm t = localCalendar(at);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", t.tm_year + 1900, t.tm_mon + 1,
                       t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
}

void setLogToConsole(bool on) {
    std::lock_guard lock(logMu);
    echo = on;
}

bool logToConsole() {
    std::lock_guard lock(logMu);
    return echo;
}

void logLine(std::string_view message) {
    std::string line = logStamp(std::time(nullptr));
    line += "  ";
    line += message;
    line += "\r\n";
    std::string folder = dataDir();
    std::string path = joinPath(folder, "agent.log");

    std::lock_guard lock(logMu);
    if (echo) platform::writeStdout(line);
    if (!platform::makeDirs(folder)) return;
    if (auto size = platform::fileSize(path); size && *size > rotateAbove) {
        platform::removeFile(path + ".1");
        platform::renameFile(path, path + ".1");
    }
    platform::appendOnce(path, line);
}

void protectFile(const std::string& path) { platform::protectFile(path); }

}  // namespace kelvarn
