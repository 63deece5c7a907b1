// The console: output written at once or, for threads that must never wait
// for it, queued for a writer of its own; questions answered a line at a
// time, and the console interrupt turned into a cancelled context. Twins:
// console_posix.cpp, console_windows.cpp.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"

namespace kelvarn {

// Lines from a byte source, buffered so that lines typed ahead of a
// question wait for the next one.
class lineReader {
public:
    // read fills up to n bytes and returns how many; 0 or less ends input.
    using source = std::function<long(char* buffer, std::size_t n)>;
    explicit lineReader(source read) : read_(std::move(read)) {}
    // One line up to and including its line feed, or what was left at the
    // end of input.
    std::string readLine();
    // True once the source has ended and every line from it was taken.
    bool exhausted() const { return ended_ && buffered_.empty(); }

private:
    source read_;
    std::string buffered_;
    bool ended_ = false;
};

// Trims spaces, tabs, line ends and the other Unicode white space.
std::string trimUnicodeSpace(std::string_view text);

// Prints the prompt without a line end and returns the answer, trimmed;
// the end of input is an empty answer.
std::string ask(std::string_view prompt);

// True once the console input has ended (a closed pipe, Ctrl+D, Ctrl+Z):
// every later question reads an empty answer.
bool consoleInputEnded();

// Log lines waiting for the console, at most a given number of bytes: a line
// that doesn't fit is dropped, and a note standing where it would have been
// says how many were dropped there.
class echoQueue {
public:
    explicit echoQueue(std::size_t maxBytes) : maxBytes_(maxBytes) {}
    // True when the line, or a note for it, joined the end of the queue;
    // false when it was counted in the note already there.
    bool push(std::string line);
    // The next text to write, notes included; nothing when the queue is empty.
    std::optional<std::string> pop();
    bool empty() const { return entries_.empty(); }

private:
    struct entry {
        std::string line;
        std::size_t dropped = 0;  // a note for this many lines when the line is empty
    };
    std::deque<entry> entries_;
    std::size_t bytes_ = 0;
    std::size_t maxBytes_;
};

// The note for lines a full queue dropped; they are all in the log file.
std::string droppedLinesNote(std::size_t count);

// Where the questions read their answers: standard input, or for tests a
// source of their own (an empty one restores standard input). Lines typed
// ahead for the old source are dropped.
void setConsoleInput(lineReader::source source);

}  // namespace kelvarn

namespace kelvarn::platform {

// Prepares standard output for exact line ends. The console's code page
// stays as the user had it: text reaches a console as characters, not bytes.
void initConsole();

// Writes UTF-8 text to standard output: as characters to a console window,
// as the UTF-8 bytes themselves to a file or a pipe. Lines queued before it
// with queueStdout are written first, so a command's own lines never pass
// its log lines.
void writeStdout(std::string_view bytes);

// The twins' write behind both, for console.cpp alone: it waits for no queue.
void writeStdoutDirect(std::string_view bytes);

// Queues a line for standard output and returns at once, whatever the
// console does: a thread of its own, started with the first line, writes
// the queue out. A console that takes no output (a selection in its window,
// Ctrl+S, a pager that waits) stalls only that thread; while it stays
// stuck, what doesn't fit in the queue is dropped and a note says so.
void queueStdout(std::string line);
// Writes the queue out and ends its thread, waiting as a direct write to
// standard output would: before the process ends, so that a command's last
// lines are shown, and when the console stops taking log lines. A later
// line starts the thread again.
void finishQueuedStdout();
// Where queued lines go: standard output, or for tests a writer of their own
// (an empty one restores standard output).
void setQueuedStdoutWriter(std::function<void(std::string_view)> writer);

// Reads what standard input has ready into buffer, as UTF-8 whatever the
// console's code page; 0 or less at the end of input.
long readStdin(char* buffer, std::size_t n);

// Whether the console window closes as this process ends, because it was
// opened for this process alone (Windows); never on Linux, where a terminal
// outlives the programs run in it.
bool ownsConsoleWindow();

// While alive, selecting text in the console window doesn't pause the
// program's output: Windows's QuickEdit mode is turned off for the console
// and restored at the end. A terminal on Linux has no such mode; its pause,
// flow control (Ctrl+S), is the user's to keep, and holds up only the
// thread that writes the queued lines.
class consoleSelectionGuard {
public:
    consoleSelectionGuard();
    ~consoleSelectionGuard();
    consoleSelectionGuard(const consoleSelectionGuard&) = delete;
    consoleSelectionGuard& operator=(const consoleSelectionGuard&) = delete;

private:
    [[maybe_unused]] bool changed_ = false;  // QuickEdit was on and is turned off (Windows only)
};

// While alive, the console interrupt (Ctrl+C, Ctrl+Break; SIGINT, and
// SIGTERM when asked) cancels the context instead of ending the process.
// On Windows, closing the console window, logging off or shutting down
// cancels it too, and the process is held for the few seconds Windows
// allows, until the guard is released once the work has wound down.
class interruptGuard {
public:
    explicit interruptGuard(context ctx, bool alsoTerminate = false);
    ~interruptGuard();
    interruptGuard(const interruptGuard&) = delete;
    interruptGuard& operator=(const interruptGuard&) = delete;
};

}  // namespace kelvarn::platform
