#include "support/process_posix.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace kelvarn::test {

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

std::string systemError(const std::string& doing) {
    return doing + ": " + std::strerror(errno);
}

// The map lets an addition replace an inherited variable of the same name instead of appearing
// beside it.
std::vector<std::string> mergedEnvironment(const envAdditions& additions) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        // Only the first '=' separates, so "A=b=c" is the variable A with the value "b=c".
        size_t eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        vars[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
    }
    for (const auto& [name, value] : additions) vars[name] = value;
    std::vector<std::string> out;
    for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
    return out;
}

// The null-ended array of pointers that execve takes, made before the fork.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Between fork and exec in a process with threads (simulators, back ends):
// async-signal-safe calls only.
[[noreturn]] void execChild(pid_t parent, int in, int out, int err, int report, char** argv,
                            char** envp, int fdLimit) {
    // A test or benchmark killed midway must not leave the program running.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Had the parent died before prctl took effect, the death signal would never come; a changed
    // parent pid shows that.
    if (::getppid() != parent) ::_exit(127);
    // The signal mask survives exec, so a signal blocked in the calling thread would stay blocked
    // in the program.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    // exec resets handlers but keeps ignored signals ignored, so these are put back to their
    // defaults by hand.
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGPIPE, SIGHUP}) ::sigaction(sig, &dfl, nullptr);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // Only the three standard streams pass on: libraries in the caller
    // (Asio's sockets, the simulators' listeners) don't ask for close-on-exec.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
        for (int fd = 3; fd < fdLimit; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::execve(argv[0], argv, envp);
    // Reached only when execve failed. The errno goes to start(), which is waiting on the other
    // end.
    int e = errno;
    [[maybe_unused]] ssize_t n = ::write(report, &e, sizeof e);
    ::_exit(127);
}

void setNonBlocking(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Rounds up, so that 0.4 ms left waits 1 ms instead of spinning with 0. A deadline already past
// gives 0, since poll takes a negative timeout as forever.
std::chrono::milliseconds until(steady::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady::now());
    return std::max(left, 0ms);
}

}  // namespace

process::process(std::vector<std::string> argv, const envAdditions& env,
                 std::optional<std::filesystem::path> outputFile) {
    // With a file, both streams are appended to it and nothing is collected in out_ or err_.
    if (outputFile) {
        int file = ::open(outputFile->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (file < 0) {
            notStarted(systemError("can't open " + outputFile->string()));
            return;
        }
        start(argv, env, file, file);
        ::close(file);
        return;
    }
    int outPipe[2], errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0) {
        notStarted(systemError("can't make pipes"));
        return;
    }
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        notStarted(systemError("can't make pipes"));
        // outFd_ isn't set yet, so closeFds() wouldn't reach this first pair.
        for (int fd : outPipe) ::close(fd);
        return;
    }
    // Stored before start(), so that notStarted() can close them if the start fails.
    outFd_ = outPipe[0];
    errFd_ = errPipe[0];
    start(argv, env, outPipe[1], errPipe[1]);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    // A failed start has already closed these and set them to -1. Only the reading ends become
    // non-blocking; the program's own ends still block as usual.
    if (outFd_ >= 0) setNonBlocking(outFd_);
    if (errFd_ >= 0) setNonBlocking(errFd_);
}

void process::start(std::vector<std::string>& argv, const envAdditions& env, int outFd,
                    int errFd) {
    std::vector<std::string> envStrings = mergedEnvironment(env);
    // Both arrays point into argv and envStrings, which must stay unchanged until the fork.
    std::vector<char*> argp = pointers(argv);
    std::vector<char*> envp = pointers(envStrings);
    int report[2];
    int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (in < 0) return notStarted(systemError("can't open /dev/null"));
    if (::pipe2(report, O_CLOEXEC) != 0) {
        ::close(in);
        return notStarted(systemError("can't make pipes"));
    }
    pid_t parent = ::getpid();
    // The bound for execChild's fallback loop, worked out before the fork and capped so that a
    // huge limit doesn't cost a call for each number.
    int fdLimit = int(std::min(::sysconf(_SC_OPEN_MAX), 65536L));
    pid_ = ::fork();
    // Kept at once, because the calls below may overwrite errno.
    int forkErrno = errno;
    if (pid_ == 0) execChild(parent, in, outFd, errFd, report[1], argp.data(), envp.data(), fdLimit);
    ::close(in);
    ::close(report[1]);
    int execErrno = 0;
    ssize_t n;
    // Returns 0 when exec succeeds, or the child's errno when it fails. It can only end because
    // the parent closed its own writing end just above.
    do n = ::read(report[0], &execErrno, sizeof execErrno);  // ends at exec (close-on-exec)
    while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (pid_ < 0 || n > 0) {
        // The child is ending after its failed exec and is reaped here, so it doesn't stay a
        // zombie.
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
        errno = pid_ < 0 ? forkErrno : execErrno;
        return notStarted(systemError("can't start " + argv[0]));
    }
    // A pidfd becomes readable when the process ends, which lets one poll wait for output and exit
    // together. Where the kernel has none, it is -1 and pump() looks often instead.
    pidFd_ = int(::syscall(SYS_pidfd_open, pid_, 0));
}

// Gives a failed start the exit code 127, which shells use for a command they can't find.
void process::notStarted(std::string why) {
    startError_ = std::move(why);
    exitCode_ = 127;
    closeFds();
}

process::~process() {
    // A program still running is killed and reaped, so it doesn't outlive its object.
    if (running()) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    closeFds();
}

void process::closeFds() {
    // Setting each to -1 makes a second call harmless.
    for (int* fd : {&outFd_, &errFd_, &pidFd_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

void process::readAvailable() {
    char buf[4096];
    // Reads both streams until they are empty. A stream at its end is closed and set to -1, which
    // also takes it out of pump()'s poll; a closed pipe left there would wake it at once every
    // time. An interrupted read simply goes round again.
    for (auto [fd, into] : {std::pair{&outFd_, &out_}, std::pair{&errFd_, &err_}}) {
        while (*fd >= 0) {
            ssize_t n = ::read(*fd, buf, sizeof buf);
            if (n > 0) {
                into->append(buf, size_t(n));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                ::close(*fd);
                *fd = -1;
            } else if (errno == EAGAIN) {
                break;
            }
        }
    }
}

void process::reapIfEnded() {
    int status = 0;
    if (!running() || ::waitpid(pid_, &status, WNOHANG) != pid_) return;
    // Death by a signal is reported the way shells do it: SIGKILL, 9, gives 137.
    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // What it wrote before ending is in the pipes already; a child it left
    // behind (wine's server) may hold them open, so don't wait for their end.
    readAvailable();
    closeFds();
}

// One round of waiting, reading and reaping; the timeout is an upper limit, as output or the end
// cuts it short. False means the process had ended before the call, so no more output will come.
bool process::pump(std::chrono::milliseconds timeout) {
    if (!running()) return false;
    std::vector<pollfd> fds;
    for (int fd : {outFd_, errFd_, pidFd_})
        if (fd >= 0) fds.push_back({fd, POLLIN, 0});
    // Without a pidfd (old kernels) the end is noticed by looking often.
    if (pidFd_ < 0) timeout = std::min(timeout, 20ms);
    ::poll(fds.data(), fds.size(), int(timeout.count()));
    readAvailable();
    reapIfEnded();
    return true;
}

// done gets all output since the start, not only the new part. A timeout of 0 judges what has been
// collected already, without reading more.
bool process::waitForOutput(const std::function<bool(std::string_view)>& done,
                            std::chrono::milliseconds timeout) {
    auto deadline = steady::now() + timeout;
    for (;;) {
        if (done(out_)) return true;
        if (steady::now() >= deadline || !pump(until(deadline))) return done(out_);
    }
}

// The pattern must match a whole line, and a last line without its line end isn't looked at yet.
// skipLines counts from the first line of output, so a caller can pass over lines it has seen.
bool process::waitForLine(const std::regex& line, std::chrono::milliseconds timeout,
                          size_t skipLines) {
    return waitForOutput(
        [&](std::string_view out) {
            auto lines = wholeLines(out);
            for (size_t i = skipLines; i < lines.size(); ++i)
                if (std::regex_match(lines[i], line)) return true;
            return false;
        },
        timeout);
}

bool process::waitForLines(size_t count, std::chrono::milliseconds timeout) {
    return waitForOutput([&](std::string_view out) { return wholeLines(out).size() >= count; },
                         timeout);
}

void process::sendSignal(int signal) {
    if (running()) ::kill(pid_, signal);
}

// Pumps at least once, so even with no time given a program that has already ended is noticed.
std::optional<int> process::waitForExit(std::chrono::milliseconds within) {
    auto deadline = steady::now() + within;
    do pump(until(deadline));
    while (running() && steady::now() < deadline);
    return exitCode_;
}

// Returns nothing when it had to kill, though the object then records 137 as its exit code. What
// the program wrote before that is still collected.
std::optional<int> process::waitOrKill(std::chrono::milliseconds within) {
    if (auto code = waitForExit(within)) return code;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    readAvailable();
    closeFds();
    exitCode_ = 128 + SIGKILL;
    return std::nullopt;
}

std::vector<std::string> process::outLines() const {
    return wholeLines(out_);
}

std::optional<processUsage> process::usage() const {
    if (!running()) return std::nullopt;
    // The process's CPU clock counts in nanoseconds, and keeps the time of
    // threads that ended; /proc/PID/stat counts in 10 ms ticks.
    clockid_t clock{};
    timespec used{};
    if (::clock_getcpuclockid(pid_, &clock) != 0 || ::clock_gettime(clock, &used) != 0)
        return std::nullopt;
    processUsage usage{double(used.tv_sec) + double(used.tv_nsec) / 1e9, 0};

    std::string folder = "/proc/" + std::to_string(pid_);
    std::ifstream status(folder + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:")) usage.peakRssMb = std::stod(line.substr(6)) / 1024;
    return usage;
}

std::optional<std::string> findOnPath(const std::vector<std::string>& names) {
    const char* path = std::getenv("PATH");
    if (!path) return std::nullopt;
    std::string dirs = path;
    for (const auto& name : names) {
        size_t start = 0;
        while (start <= dirs.size()) {
            size_t end = dirs.find(':', start);
            if (end == std::string::npos) end = dirs.size();
            std::string candidate = dirs.substr(start, end - start) + "/" + name;
            if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
            start = end + 1;
        }
    }
    return std::nullopt;
}

std::map<pid_t, double> threadCpuSeconds(pid_t pid) {
    std::map<pid_t, double> seconds;
    std::error_code ec;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (auto it = std::filesystem::directory_iterator(tasks, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::ifstream schedstat(it->path() / "schedstat");
        double ns = 0;
        if (schedstat >> ns) seconds[pid_t(std::stoi(it->path().filename().string()))] = ns / 1e9;
    }
    return seconds;
}

// Text after the last line end is left out as unfinished: "a\nb\nc" gives "a" and "b".
std::vector<std::string> wholeLines(std::string_view text) {
    std::vector<std::string> lines;
    for (size_t end; (end = text.find('\n')) != std::string_view::npos;) {
        lines.emplace_back(text.substr(0, end));
        text.remove_prefix(end + 1);
    }
    return lines;
}

// Gives the whole file when it has fewer lines than asked for, and "" when it can't be opened.
// With 5 lines and a count of 2 it starts at index 3; the comparison keeps the unsigned
// subtraction from wrapping.
std::string lastLines(const std::filesystem::path& file, size_t count) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::string out;
    for (size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i)
        out += lines[i] + "\n";
    return out;
}

// Gives nothing when the variable is unset, empty or doesn't name a regular file, so the caller
// can tell that there is no Windows program to run.
std::optional<windowsRun> windowsCommand(const std::vector<std::string>& args) {
    const char* exe = std::getenv("KELVARN_WINDOWS_EXE");
    std::error_code ec;
    if (!exe || !*exe || !std::filesystem::is_regular_file(exe, ec)) return std::nullopt;
    windowsRun run;
    run.argv = {"/usr/lib/wine/wine64", exe};
    run.argv.insert(run.argv.end(), args.begin(), args.end());
    // Turns off Wine's own debug messages, which would otherwise mix with the program's standard
    // error.
    run.env["WINEDEBUG"] = "-all";
    // Each fresh wine server boots the prefix; its menu builder costs seconds
    // and would write desktop entries into the home folder.
    const char* overrides = std::getenv("WINEDLLOVERRIDES");
    // Overrides already in the environment are kept and this one is added after a semicolon: "a=b"
    // becomes "a=b;winemenubuilder.exe=d".
    run.env["WINEDLLOVERRIDES"] =
        std::string(overrides && *overrides ? std::string(overrides) + ";" : "") +
        "winemenubuilder.exe=d";
    return run;
}

}  // namespace kelvarn::test
