/*
 * Carries out the platform functions with direct Linux system calls. The file functions that
 * return a result turn a failure into an error holding the errno value and strerror's text, while
 * helpers such as renameFile and protectFile drop failures. Elevation runs the executable again
 * under sudo and waits for it. An interrupt travels from the signal handler through a pipe to a
 * watcher thread, which cancels the context. That path hangs on the single global `active`, so
 * only one interruptGuard may be alive at a time.
 */
#include "platform/platform.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/text.h"

extern char** environ;

namespace kelvarn::platform {

const char* const executableName = "KelvarnScales";

// Skips the program name: argc 3 gives argv[1] and argv[2]. With argc 0 nothing is added to argv,
// so the range is empty instead of running backwards.
std::vector<std::string> arguments(int argc, char** argv) {
    return std::vector<std::string>(argv + (argc > 0), argv + argc);
}

void initConsole() {}

// A variable set to nothing gives an empty string, not nullopt. The value is copied because a
// later change to the environment may invalidate getenv's pointer.
std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

char pathSeparator() { return '/'; }

std::string fallbackDataRoot() { return "/var/lib"; }
std::string fallbackInstallRoot() { return "/opt"; }

bool makeDirs(const std::string& path) {
    // Starting at index 1 passes over a leading slash: "/var/lib/x" tries "/var", then "/var/lib",
    // and the whole path once `at` is npos.
    for (size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
        std::string part = path.substr(0, at);
        if (!part.empty()) ::mkdir(part.c_str(), 0700);
        if (at == std::string::npos) break;
    }
    // The mkdir results are ignored, since existing parents fail with EEXIST. This check alone
    // decides the answer, and a plain file at the path gives false.
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool appendOnce(const std::string& path, std::string_view bytes) {
    // O_APPEND moves to the end of the file as part of the write, so lines from several processes
    // don't overwrite one another.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    [[maybe_unused]] ssize_t written = ::write(fd, bytes.data(), bytes.size());
    ::close(fd);
    return true;
}

std::optional<unsigned long long> fileSize(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<unsigned long long>(st.st_size);
}

void removeFile(const std::string& path) { ::unlink(path.c_str()); }

void renameFile(const std::string& from, const std::string& to) {
    ::rename(from.c_str(), to.c_str());
}

void protectFile(const std::string& path) { ::chmod(path.c_str(), 0600); }

namespace {

std::string osMessage(int code) {
    return lowerFirst(std::strerror(code));
}

error fileError(const char* doing, const std::string& path, int code) {
    return std::move(error(std::string(doing) + " " + path + ": " + osMessage(code))).withCode(code);
}

}  // namespace

result<std::string> readWholeFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(fileError("can't read", path, errno));
    std::string bytes;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // close may change errno, so the reason is saved first.
            int code = errno;
            ::close(fd);
            return fail(fileError("can't read", path, code));
        }
        if (n == 0) break;
        bytes.append(buffer, size_t(n));
    }
    ::close(fd);
    return bytes;
}

result<> writeNewFile(const std::string& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return fail(fileError("can't write", path, errno));
    // write may take fewer bytes than offered, so the view is trimmed by what was taken until
    // nothing is left.
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int code = errno;
            ::close(fd);
            return fail(fileError("can't write", path, code));
        }
        bytes.remove_prefix(size_t(n));
    }
    int synced = ::fsync(fd);
    // Saved before close, which could replace fsync's reason.
    int code = errno;
    if (::close(fd) != 0 || synced != 0) return fail(fileError("can't write", path, code));
    return {};
}

result<> replaceFile(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(fileError("can't write", to, errno));
    return {};
}

std::string hostName() {
    // The extra zeroed byte isn't offered to gethostname, so a name cut to fit still ends in a
    // null.
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

result<std::string> executablePath() {
    char path[PATH_MAX + 1] = {};
    // readlink adds no terminating null, so the string is built from the returned length.
    ssize_t n = ::readlink("/proc/self/exe", path, PATH_MAX);
    if (n <= 0) return fail("can't find this program's own file: " + osMessage(errno));
    return std::string(path, size_t(n));
}

bool isAdmin() { return ::geteuid() == 0; }

const char* const elevationNotice = "This needs administrator rights. sudo will ask for permission.";
const char* const elevationAdvice = "Run the command again as root, for example with sudo.";
const bool elevationWaitsForEnter = false;

result<int> relaunchAsAdmin(const std::vector<std::string>& args) {
    auto exe = executablePath();
    if (!exe) return fail(std::move(exe.error()));
    // Each argument is its own argv entry, so spaces keep their boundaries.
    // The agent's own settings survive sudo's clean environment.
    std::vector<std::string> words = {
        "sudo", "--preserve-env=ProgramData,ProgramFiles,KELVARN_URL,KELVARN_KEY,KELVARN_ORIGIN",
        "--", *exe};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers lead into the strings of `words`, which must not change until the spawn has
    // returned.
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawnp returns the error number itself, so errno isn't consulted here.
    if (int rc = ::posix_spawnp(&pid, "sudo", nullptr, nullptr, argv.data(), environ); rc != 0)
        return fail("can't start sudo: " + osMessage(rc));
    // The copy shares this terminal: Ctrl+C reaches it directly.
    struct sigaction ignore{}, oldInt{};
    // This process must outlive Ctrl+C to collect the copy's exit code. The signal is ignored only
    // after the spawn, because an ignored signal would be inherited by sudo.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGINT, &ignore, &oldInt);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    ::sigaction(SIGINT, &oldInt, nullptr);
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // Follows the shell's convention for a process ended by a signal: SIGTERM, number 15, gives
    // 143.
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

void writeStdout(std::string_view bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
}

// The signal handler may only write to a pipe; a watcher thread reads it and
// cancels the context, which is not safe to do inside the handler.
namespace {

struct interruptState {
    int pipe[2] = {-1, -1};
    struct sigaction oldInt{}, oldTerm{};
    bool terminate = false;
    std::thread watcher;
};

interruptState* active = nullptr;

// Reads `active` and makes one write call, which is allowed inside a signal handler; locking or
// allocating memory is not.
void onSignal(int) {
    if (active) [[maybe_unused]] ssize_t n = ::write(active->pipe[1], "i", 1);
}

}  // namespace

interruptGuard::interruptGuard(context ctx, bool alsoTerminate) {
    auto* s = new interruptState;
    if (::pipe2(s->pipe, O_CLOEXEC) != 0) {
        delete s;
        return;
    }
    s->terminate = alsoTerminate;
    s->watcher = std::thread([fd = s->pipe[0], ctx] {
        for (;;) {
            char c = 0;
            ssize_t n = ::read(fd, &c, 1);
            if (n < 0 && errno == EINTR) continue;
            // The destructor's 'q' ends the thread. An 'i' cancels the context and the loop goes
            // on, so that later interrupts are still drained from the pipe.
            if (n != 1 || c == 'q') return;
            ctx.cancel();
        }
    });
    // Set before the handlers are installed, so the first signal already finds the pipe.
    active = s;
    struct sigaction sa{};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, &s->oldInt);
    if (alsoTerminate) ::sigaction(SIGTERM, &sa, &s->oldTerm);
}

interruptGuard::~interruptGuard() {
    interruptState* s = active;
    // Null when pipe2 failed in the constructor: no handler was installed and there is nothing to
    // undo.
    if (!s) return;
    ::sigaction(SIGINT, &s->oldInt, nullptr);
    if (s->terminate) ::sigaction(SIGTERM, &s->oldTerm, nullptr);
    active = nullptr;
    // Sent only after the old handlers are back. The thread must be joined before the pipe is
    // closed, since it may still be reading from it.
    [[maybe_unused]] ssize_t n = ::write(s->pipe[1], "q", 1);
    s->watcher.join();
    ::close(s->pipe[0]);
    ::close(s->pipe[1]);
    delete s;
}

}  // namespace kelvarn::platform
