// Runs a program as a user does: its arguments, a few environment changes,
// standard output and standard error captured apart, signals, and a bounded
// wait for the end. Every started program is reaped, killed first if need be.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace kelvarn::e2e {

using namespace std::chrono_literals;

// Variables added to (or replacing those in) the test's own environment.
using envAdditions = std::map<std::string, std::string>;

class process {
public:
    // Starts argv[0] (a path, not looked up in PATH) with stdin from /dev/null.
    // A program that can't be started fails the test and exits 127.
    explicit process(std::vector<std::string> argv, const envAdditions& env = {});
    ~process();
    process(const process&) = delete;
    process& operator=(const process&) = delete;

    // Reads what has arrived until `done` holds for standard output or the
    // time runs out (also when the program has ended). False on time-out.
    bool waitForOutput(const std::function<bool(std::string_view out)>& done,
                       std::chrono::milliseconds timeout);
    // Until a whole line of standard output after the first `skipLines`
    // matches the pattern.
    bool waitForLine(const std::regex& line, std::chrono::milliseconds timeout,
                     size_t skipLines = 0);
    // Until standard output holds at least `count` whole lines.
    bool waitForLines(size_t count, std::chrono::milliseconds timeout);

    void sendSignal(int signal);

    // The exit code (128 + signal when a signal ended it). After the time-out
    // the program is killed with SIGKILL, the test fails, and -1 is returned.
    int wait(std::chrono::milliseconds timeout);

    // Everything captured so far.
    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }
    std::vector<std::string> outLines() const;

    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0 && !exitCode_; }

private:
    // Waits up to `timeout` for output or the program's end and takes in
    // whatever is there. False when nothing can happen any more.
    bool pump(std::chrono::milliseconds timeout);
    void readAvailable();
    void reapIfEnded();
    void closeFds();

    pid_t pid_ = -1;
    int pidFd_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    std::string out_;
    std::string err_;
    std::optional<int> exitCode_;
};

// The path of the built Linux program.
std::string kelvarnExe();

// Argument vector and environment for the Windows build under wine, from
// KELVARN_WINDOWS_EXE and the WINEPREFIX of the environment; nothing when the
// executable isn't there (the caller skips).
struct windowsRun {
    std::vector<std::string> argv;
    envAdditions env;
};
std::optional<windowsRun> windowsCommand(const std::vector<std::string>& args);

// Lines of text without their line feeds; a last line without one is left out.
std::vector<std::string> wholeLines(std::string_view text);

}  // namespace kelvarn::e2e
