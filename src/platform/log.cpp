#include "platform/log.h"

#include <algorithm>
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

// The text from its first whole line on, for a text cut at its start.
std::string_view fromFirstWholeLine(std::string_view text) {
    size_t end = text.find('\n');
    return end == std::string_view::npos ? text : text.substr(end + 1);
}

// Makes the log the previous generation and starts a fresh one. A viewer
// that holds the log open without sharing deletion (Windows) makes every
// rename fail: then the log is copied over the previous generation and
// emptied in place. Where the previous generation can't be written either,
// the log keeps only its newer half. Each way the log stays within its bound.
void rotate(const std::string& path) {
    std::string previous = path + ".1";
    platform::removeFile(previous);
    if (platform::renameFile(path, previous)) return;
    // A log that grew past its bound before (held open while an older
    // version ran) is cut to a generation's worth, from a whole line on.
    const size_t generation = rotateAbove + maxLineBytes;
    std::optional<std::string> kept = platform::readFileTail(path, generation);
    if (!kept) return;
    std::string_view lines = kept->size() == generation ? fromFirstWholeLine(*kept) : *kept;
    if (platform::overwriteFile(previous, lines)) {
        platform::overwriteFile(path, "");
        return;
    }
    size_t half = std::min<size_t>(lines.size(), rotateAbove / 2);
    platform::overwriteFile(path, fromFirstWholeLine(lines.substr(lines.size() - half)));
}

void appendToFile(const std::string& folder, const std::string& path, const std::string& line) {
    if (!platform::makeDirs(folder)) return;
    // Checked once per folder: once it is owner-only nobody else can change it.
    if (folder != trustedFolder) {
        if (!platform::guardFolder(folder)) return;
        trustedFolder = folder;
    }
    if (auto size = platform::fileSize(path); size && *size > rotateAbove) rotate(path);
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
