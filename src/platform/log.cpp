#include "platform/log.h"

#include <ctime>
#include <mutex>

#include "base/calendar.h"
#include "base/text.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/folders.h"

namespace kelvarn {

namespace {

std::mutex logMu;
bool echo = true;  // guarded by logMu
std::string trustedFolder;  // guarded by logMu: the last folder found safe to write in

constexpr unsigned long long rotateAbove = 1024 * 1024;
// Stamp, message and CRLF of one line together, so a generation of the log
// stays within its bound whatever a message holds.
constexpr size_t maxLineBytes = 4096;
constexpr size_t stampBytes = 19;

void appendToFile(const std::string& folder, const std::string& path, const std::string& line) {
    if (!platform::makeDirs(folder)) return;
    // Checked once per folder: once it is owner-only nobody else can change it.
    if (folder != trustedFolder) {
        if (!platform::guardFolder(folder)) return;
        trustedFolder = folder;
    }
    if (auto size = platform::fileSize(path); size && *size > rotateAbove) {
        platform::removeFile(path + ".1");
        platform::renameFile(path, path + ".1");
    }
    platform::appendOnce(path, line);
}

}  // namespace

std::string logPath() { return joinPath(dataDir(), "agent.log"); }

std::string logStamp(std::time_t at) {
    std::tm t = localCalendar(at);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", t.tm_year + 1900, t.tm_mon + 1,
                       t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
}

void setLogToConsole(bool on) {
    {
        std::lock_guard lock(logMu);
        echo = on;
    }
    // What was logged before goes out; the writer thread ends.
    if (!on) platform::finishQueuedStdout();
}

bool logToConsole() {
    std::lock_guard lock(logMu);
    return echo;
}

void logLine(std::string_view message) {
    std::string line = logStamp(std::time(nullptr));
    line += "  ";
    // Messages carry texts from outside (the back end's answers, names,
    // indicators' lines): escaped, none can end the line early or forge one.
    line += printableWithin(message, maxLineBytes - stampBytes - 4);
    line += "\r\n";
    std::string folder = dataDir();
    std::string path = joinPath(folder, "agent.log");

    std::lock_guard lock(logMu);
    // Queued under the log lock, so the console shows the lines in the
    // file's order, and written by the console's own writer thread: a
    // console that doesn't take output (a selection in its window, a pager
    // that waits) holds up no thread that logs, not even the Modbus loop.
    if (echo) platform::queueStdout(line);
    appendToFile(folder, path, line);  // trustedFolder is guarded by logMu
}

void setLogEchoWriter(std::function<void(std::string_view)> writer) {
    platform::setQueuedStdoutWriter(std::move(writer));
}


}  // namespace kelvarn
