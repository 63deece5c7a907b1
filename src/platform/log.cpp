#include "platform/log.h"

#include <ctime>
#include <deque>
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

// The console echo runs outside the log lock: a console that doesn't take
// output (a selection in its window, a pager that waits) holds up only the
// thread that is writing to it, never the others' lines to the file. Lines
// are queued under the log lock, so the console shows them in file order.
struct echoState {
    std::mutex mu;
    std::deque<std::string> queue;  // guarded by mu
    size_t queuedBytes = 0;         // guarded by mu
    size_t dropped = 0;             // guarded by mu: lines left out of a full queue
    bool writing = false;           // guarded by mu: a thread is writing the queue out
    std::function<void(std::string_view)> writer;  // guarded by mu; empty: standard output
};

// Never destroyed: a thread stuck on the console may still come back to it
// while the process ends.
echoState& echoes() {
    static echoState* state = new echoState;
    return *state;
}

// What a console that stays stuck may keep waiting; the file has every line.
constexpr size_t maxEchoQueued = 256 * 1024;

// Queues the line; true when the caller is the one to write the queue out.
bool queueEcho(const std::string& line) {
    echoState& e = echoes();
    std::lock_guard lock(e.mu);
    if (e.queuedBytes + line.size() > maxEchoQueued) {
        ++e.dropped;
    } else {
        if (e.dropped > 0) {
            std::string note = fmt::format("{}  ({} log lines not shown here: see {})\r\n",
                                           logStamp(std::time(nullptr)),
                                           std::exchange(e.dropped, 0), logPath());
            e.queuedBytes += note.size();
            e.queue.push_back(std::move(note));
        }
        e.queuedBytes += line.size();
        e.queue.push_back(line);
    }
    return !std::exchange(e.writing, true);
}

// Writes the queue out, with the lines other threads queue meanwhile.
void writeEchoQueue() {
    echoState& e = echoes();
    std::unique_lock lock(e.mu);
    while (!e.queue.empty()) {
        std::string line = std::move(e.queue.front());
        e.queue.pop_front();
        e.queuedBytes -= line.size();
        auto writer = e.writer;
        lock.unlock();
        if (writer) writer(line);
        else platform::writeStdout(line);
        lock.lock();
    }
    e.writing = false;
}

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
    // Messages carry texts from outside (the back end's answers, names,
    // indicators' lines): escaped, none can end the line early or forge one.
    line += printableWithin(message, maxLineBytes - stampBytes - 4);
    line += "\r\n";
    std::string folder = dataDir();
    std::string path = joinPath(folder, "agent.log");

    bool writesEcho = false;
    {
        std::lock_guard lock(logMu);
        if (echo) writesEcho = queueEcho(line);
        appendToFile(folder, path, line);  // trustedFolder is guarded by logMu
    }
    if (writesEcho) writeEchoQueue();
}

void setLogEchoWriter(std::function<void(std::string_view)> writer) {
    echoState& e = echoes();
    std::lock_guard lock(e.mu);
    e.writer = std::move(writer);
}


}  // namespace kelvarn
