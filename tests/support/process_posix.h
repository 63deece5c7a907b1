// A program run by a test or benchmark as a user runs it: its arguments, a
// few environment changes, standard output and standard error captured in
// memory (apart) or appended to one file, signals, bounded waits, and its CPU
// time and peak memory from /proc. Every started program is reaped, killed
// first if need be. Linux only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace kelvarn::test {

// Variables added to (or replacing those in) the caller's own environment.
using envAdditions = std::map<std::string, std::string>;

// The first of the programs found in a folder of PATH, as a whole path;
// none when PATH holds none of them.
std::optional<std::string> findOnPath(const std::vector<std::string>& names);

// Each thread's time on a CPU so far, in seconds, by thread id: the
// scheduler's count in nanoseconds (/proc/PID/task/*/schedstat), where
// /proc/PID/task/*/stat counts 10 ms ticks. Empty once the process has gone.
std::map<pid_t, double> threadCpuSeconds(pid_t pid);

// What a running program has used so far, all its threads together.
struct processUsage {
    double cpuSeconds = 0;  // user and system time, from the process's CPU clock
    double peakRssMb = 0;   // VmHWM, /proc/PID/status
};

class process {
public:
    // Starts argv[0] (a path, not looked up in PATH) with stdin from /dev/null.
    // Without `outputFile` standard output and standard error are captured
    // apart in memory (see out() and err()); with it both are appended to that
    // file. A program that can't be started has exit code 127 and says why in
    // startError().
    explicit process(std::vector<std::string> argv, const envAdditions& env = {},
                     std::optional<std::filesystem::path> outputFile = std::nullopt);
    ~process();
    process(const process&) = delete;
    process& operator=(const process&) = delete;

    // "" when the program started, else why it didn't.
    const std::string& startError() const { return startError_; }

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

    // The exit code (128 + signal when a signal ended it), or nothing while it
    // is still running after `within`.
    std::optional<int> waitForExit(std::chrono::milliseconds within);
    // The same, but a program still running then is killed with SIGKILL and
    // reaped, and nothing is returned.
    std::optional<int> waitOrKill(std::chrono::milliseconds within);

    // Everything captured in memory so far.
    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }
    std::vector<std::string> outLines() const;

    // Nothing once the program has ended or when /proc can't be read.
    std::optional<processUsage> usage() const;

    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0 && !exitCode_; }

private:
    void start(std::vector<std::string>& argv, const envAdditions& env, int outFd, int errFd);
    // Waits up to `timeout` for output or the program's end and takes in
    // whatever is there. False when nothing can happen any more.
    bool pump(std::chrono::milliseconds timeout);
    void readAvailable();
    void reapIfEnded();
    void closeFds();
    void notStarted(std::string why);

    pid_t pid_ = -1;
    int pidFd_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    std::string out_;
    std::string err_;
    std::string startError_;
    std::optional<int> exitCode_;
};

// Lines of text without their line feeds; a last line without one is left out.
std::vector<std::string> wholeLines(std::string_view text);

// The last `count` lines of a text file, for saying why a program failed.
std::string lastLines(const std::filesystem::path& file, size_t count);

// Argument vector and environment for the Windows build under wine, from
// KELVARN_WINDOWS_EXE and the WINEPREFIX of the environment; nothing when the
// executable isn't there (the caller skips).
struct windowsRun {
    std::vector<std::string> argv;
    envAdditions env;
};
std::optional<windowsRun> windowsCommand(const std::vector<std::string>& args);

}  // namespace kelvarn::test
