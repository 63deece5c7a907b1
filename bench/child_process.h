// A program the benchmark starts and measures: its output goes to a file,
// its CPU time and peak memory are read from /proc while it runs, and it is
// killed and reaped if still running when this object goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kelvarn::bench {

// Variables added to (or replacing those in) the benchmark's environment.
using envAdditions = std::map<std::string, std::string>;

class childProcess {
public:
    // argv[0] is a path, not looked up in PATH; stdin is /dev/null, stdout and
    // stderr go to `output`. A program that can't be started ends with 127.
    childProcess(const std::vector<std::string>& argv, const envAdditions& env,
                 const std::filesystem::path& output);
    ~childProcess();
    childProcess(const childProcess&) = delete;
    childProcess& operator=(const childProcess&) = delete;

    pid_t pid() const { return pid_; }
    void interrupt() const;  // SIGINT, as Ctrl+C sends it
    // The exit code (128 + signal when a signal ended it), or nothing when it
    // is still running after `within`.
    std::optional<int> waitForExit(std::chrono::milliseconds within);

private:
    pid_t pid_ = -1;
    std::optional<int> exitCode_;
};

// What a running process has used so far, all its threads together.
struct processUsage {
    double cpuSeconds = 0;  // user and system time, /proc/PID/stat
    double peakRssMb = 0;   // VmHWM, /proc/PID/status
};
std::optional<processUsage> usageOf(pid_t pid);

// The last lines of a text file, for saying why a program failed.
std::string lastLines(const std::filesystem::path& file, size_t count);

}  // namespace kelvarn::bench
