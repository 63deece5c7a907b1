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

// Where the questions read their answers: standard input, or for tests a
// source of their own (an empty one restores standard input). Lines typed
// ahead for the old source are dropped.
void setConsoleInput(lineReader::source source);

}  // namespace kelvarn

namespace kelvarn::platform {

// Prepares standard output for exact line ends. The console's code page
// stays as the user had it: text reaches a console as characters, not bytes.
void initConsole();

// Writes UTF-8 text to standard output at once: as characters to a console
// window, as the UTF-8 bytes themselves to a file or a pipe.
void writeStdout(std::string_view bytes);

// Reads what standard input has ready into buffer, as UTF-8 whatever the
// console's code page; 0 or less at the end of input.
long readStdin(char* buffer, std::size_t n);

// Whether the console window closes as this process ends, because it was
// opened for this process alone (Windows); never on Linux, where a terminal
// outlives the programs run in it.
bool ownsConsoleWindow();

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
