#include "platform/console.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/text.h"

namespace kelvarn {

bool echoQueue::push(std::string line) {
    if (bytes_ + line.size() <= maxBytes_) {
        bytes_ += line.size();
        entries_.push_back({std::move(line)});
        return true;
    }
    if (!entries_.empty() && entries_.back().dropped > 0) {
        ++entries_.back().dropped;
        return false;
    }
    entries_.push_back({{}, 1});
    return true;
}

std::optional<std::string> echoQueue::pop() {
    if (entries_.empty()) return std::nullopt;
    entry next = std::move(entries_.front());
    entries_.pop_front();
    if (next.dropped > 0) return droppedLinesNote(next.dropped);
    bytes_ -= next.line.size();
    return std::move(next.line);
}

std::string droppedLinesNote(std::size_t count) {
    if (count == 1) return "(1 log line was not shown here; it is in the log file)\r\n";
    return fmt::format("({} log lines were not shown here; they are in the log file)\r\n", count);
}

std::string lineReader::readLine() {
    for (;;) {
        if (auto end = buffered_.find('\n'); end != std::string::npos) {
            std::string line = buffered_.substr(0, end + 1);
            buffered_.erase(0, end + 1);
            return line;
        }
        // Hands out a last line that has no line feed; after that, each call returns an empty
        // string.
        if (ended_) return std::exchange(buffered_, {});
        char chunk[4096];
        long n = read_(chunk, sizeof chunk);
        if (n <= 0) ended_ = true;
        else buffered_.append(chunk, size_t(n));
    }
}

namespace {

bool isUnicodeSpace(char32_t c) {
    switch (c) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

// The one reader of standard input for the life of the process.
lineReader& consoleInput() {
    static lineReader reader(platform::readStdin);
    return reader;
}

}  // namespace

std::string trimUnicodeSpace(std::string_view text) {
    size_t start = 0;
    while (start < text.size()) {
        // Bytes that aren't valid UTF-8 stop the trimming and are kept.
        utf8Rune r = decodeRune(text.substr(start));
        if (!r.valid || !isUnicodeSpace(r.value)) break;
        start += r.size;
    }
    size_t end = text.size();
    while (end > start) {
        // Step back to the start of the last character.
        size_t at = end - 1;
        while (at > start && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
        utf8Rune r = decodeRune(text.substr(at, end - at));
        // The size check rejects stray continuation bytes: the decoded character must reach
        // exactly to end.
        if (!r.valid || r.size != end - at || !isUnicodeSpace(r.value)) break;
        end = at;
    }
    return std::string(text.substr(start, end - start));
}

std::string ask(std::string_view prompt) {
    platform::writeStdout(prompt);
    return trimUnicodeSpace(consoleInput().readLine());
}

bool consoleInputEnded() { return consoleInput().exhausted(); }

void setConsoleInput(lineReader::source source) {
    if (!source) source = platform::readStdin;
    // Replaces the ended flag too, so questions work again after an earlier source ran out.
    consoleInput() = lineReader(std::move(source));
}

}  // namespace kelvarn

namespace kelvarn::platform {

namespace {

// What a console that stays stuck may keep waiting; the log file has every
// line.
constexpr std::size_t maxQueuedBytes = 256 * 1024;

struct queuedOutput {
    std::mutex mu;
    std::condition_variable changed;
    echoQueue queue{maxQueuedBytes};  // guarded by mu
    std::uint64_t entered = 0;        // guarded by mu: entries that joined the queue
    std::uint64_t written = 0;        // guarded by mu: entries written out since
    bool finishing = false;           // guarded by mu: the writer ends once the queue is out
    std::thread writer;               // guarded by mu
    std::function<void(std::string_view)> target;  // guarded by mu; empty: standard output
    std::mutex outputMu;  // one write on standard output at a time
};

// Never destroyed: a writer stuck on the console may still come back to it
// while the process ends.
queuedOutput& output() {
    static queuedOutput* state = new queuedOutput;
    return *state;
}

void writeQueue() {
    queuedOutput& o = output();
    std::unique_lock lock(o.mu);
    for (;;) {
        o.changed.wait(lock, [&] { return o.finishing || !o.queue.empty(); });
        std::optional<std::string> text = o.queue.pop();
        if (!text) return;
        auto target = o.target;
        lock.unlock();
        {
            std::lock_guard out(o.outputMu);
            if (target) target(*text);
            else writeStdoutDirect(*text);
        }
        lock.lock();
        ++o.written;
        o.changed.notify_all();
    }
}

// With mu held.
void startWriterIfNeeded(queuedOutput& o) {
    if (!o.queue.empty() && !o.writer.joinable() && !o.finishing) o.writer = std::thread(writeQueue);
}

}  // namespace

void writeStdout(std::string_view bytes) {
    queuedOutput& o = output();
    {
        std::unique_lock lock(o.mu);
        std::uint64_t before = o.entered;
        o.changed.wait(lock, [&] { return o.written >= before; });
    }
    std::lock_guard out(o.outputMu);
    writeStdoutDirect(bytes);
}

void queueStdout(std::string line) {
    queuedOutput& o = output();
    std::lock_guard lock(o.mu);
    if (o.queue.push(std::move(line))) ++o.entered;
    startWriterIfNeeded(o);
    o.changed.notify_all();
}

void finishQueuedStdout() {
    queuedOutput& o = output();
    std::thread writer;
    {
        std::lock_guard lock(o.mu);
        if (!o.writer.joinable()) return;
        o.finishing = true;
        o.changed.notify_all();
        writer = std::move(o.writer);
    }
    writer.join();
    std::lock_guard lock(o.mu);
    o.finishing = false;
    startWriterIfNeeded(o);  // for lines queued after the writer had ended
}

void setQueuedStdoutWriter(std::function<void(std::string_view)> writer) {
    queuedOutput& o = output();
    std::lock_guard lock(o.mu);
    o.target = std::move(writer);
}

}  // namespace kelvarn::platform
