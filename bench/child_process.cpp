/*
 * Starts a program with fork and execve, polls for its end, and reads its CPU time and peak memory
 * from /proc. The constructor prepares strings, environment and output descriptor before the fork,
 * leaving the child little more than system calls. Once exitCode_ holds a value the process has
 * been reaped or never existed, so the destructor and interrupt no longer signal its pid.
 */
#include "child_process.h"

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kelvarn::bench {

namespace {

// Inherited entries whose name is in additions are dropped first, so an added name appears once,
// with the added value.
std::vector<std::string> environmentWith(const envAdditions& additions) {
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        if (!additions.contains(entry.substr(0, entry.find('=')))) vars.push_back(entry);
    }
    for (const auto& [name, value] : additions) vars.push_back(name + "=" + value);
    return vars;
}

// Strings and the null-ended array of pointers to them that execve takes,
// made before the fork.
struct execStrings {
    explicit execStrings(std::vector<std::string> texts) : strings(std::move(texts)) {
        for (auto& text : strings) pointers.push_back(text.data());
        pointers.push_back(nullptr);
    }
    // The pointers lead into this object's own strings, so a copy's would still point into the
    // original.
    execStrings(const execStrings&) = delete;
    char** data() { return pointers.data(); }

    std::vector<std::string> strings;
    std::vector<char*> pointers;
};

// Between fork and exec in a process with threads: async-signal-safe calls only.
[[noreturn]] void becomeProgram(pid_t parent, int output, char** argv, char** envp) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // a benchmark killed midway leaves no agent behind
    // If the parent died before prctl took effect, no death signal would come; a changed parent
    // pid shows it.
    if (::getppid() != parent) ::_exit(127);
    // The signal mask survives execve, so signals blocked in the forking thread would stay blocked
    // in the program.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int in = ::open("/dev/null", O_RDONLY);
    if (in < 0 || output < 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(output, 1);
    ::dup2(output, 2);
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);  // the simulators' sockets stay here
    ::execve(argv[0], argv, envp);
    ::_exit(127);
}

}  // namespace

childProcess::childProcess(const std::vector<std::string>& argv, const envAdditions& env,
                           const std::filesystem::path& output) {
    execStrings args(argv), vars(environmentWith(env));
    int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) becomeProgram(parent, out, args.data(), vars.data());
    if (out >= 0) ::close(out);
    // With no child to wait for, the preset code makes waitForExit return at once.
    if (pid_ < 0) exitCode_ = 127;
}

childProcess::~childProcess() {
    if (pid_ <= 0 || exitCode_) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

void childProcess::interrupt() const {
    if (pid_ > 0 && !exitCode_) ::kill(pid_, SIGINT);
}

// Polls every 10 ms, and at least once even when `within` is zero. The code is kept because a
// reaped pid can't be waited for again. SIGKILL, signal 9, gives 137.
std::optional<int> childProcess::waitForExit(std::chrono::milliseconds within) {
    auto deadline = std::chrono::steady_clock::now() + within;
    while (!exitCode_) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_)
            exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        else if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return exitCode_;
}

std::optional<processUsage> usageOf(pid_t pid) {
    std::string folder = "/proc/" + std::to_string(pid);
    std::ifstream statFile(folder + "/stat");
    std::string stat((std::istreambuf_iterator<char>(statFile)), {});
    // utime and stime are fields 14 and 15; the 2nd, the command, may hold spaces.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    // Past the ')' and its space comes field 3; skipping 3 to 13 leaves utime next.
    std::istringstream fields(stat.substr(close + 2));
    std::string skipped;
    for (int field = 3; field < 14; ++field) fields >> skipped;
    unsigned long long utime = 0, stime = 0;
    if (!(fields >> utime >> stime)) return std::nullopt;
    processUsage usage{double(utime + stime) / double(::sysconf(_SC_CLK_TCK)), 0};

    std::ifstream status(folder + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:")) usage.peakRssMb = std::stod(line.substr(6)) / 1024;
    return usage;
}

std::string lastLines(const std::filesystem::path& file, size_t count) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::string out;
    // Ten lines with a count of 3 start at index 7; comparing first keeps the unsigned subtraction
    // from wrapping on shorter files.
    for (size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i)
        out += lines[i] + "\n";
    return out;
}

}  // namespace kelvarn::bench
