// The console: output written at once, questions answered a line at a time,
// and the console interrupt turned into a cancelled context. Twins:
// console_posix.cpp, console_windows.cpp.
#pragma once

#include <cstddef>
#include <functional>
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

}  // namespace kelvarn

namespace kelvarn::platform {

// Prepares the console (UTF-8 output on Windows).
void initConsole();

// Writes to standard output at once.
void writeStdout(std::string_view bytes);

// While alive, the console interrupt (Ctrl+C, Ctrl+Break; SIGINT, and
// SIGTERM when asked) cancels the context instead of ending the process.
class interruptGuard {
public:
    explicit interruptGuard(context ctx, bool alsoTerminate = false);
    ~interruptGuard();
    interruptGuard(const interruptGuard&) = delete;
    interruptGuard& operator=(const interruptGuard&) = delete;
};

}  // namespace kelvarn::platform
