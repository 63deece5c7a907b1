/*
 * Implements the platform layer on POSIX calls: arguments, environment, default folders, small
 * file operations, standard output, and turning interrupt signals into a cancelled context. For
 * signals, the guard's constructor starts a watcher thread on a pipe before it installs the
 * handlers, and the destructor restores the old handlers before it stops the thread. Guard and
 * handler share one process-wide pointer, so the design is for one live guard at a time.
 */
#include "platform.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace kelvarn::platform {

const char* const executableName = "KelvarnScales";

std::vector<std::string> arguments(int argc, char** argv) {
    return std::vector<std::string>(argv + (argc > 0), argv + argc);
}

void initConsole() {}

std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

char pathSeparator() { return '/'; }

std::string fallbackDataRoot() { return "/var/lib"; }
std::string fallbackInstallRoot() { return "/opt"; }

bool makeDirs(const std::string& path) {
    // Starting at 1 passes over a leading slash: "/a/b" gives "/a", then "/a/b" when no further
    // slash is found.
    for (size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
        std::string part = path.substr(0, at);
        // A part that already exists makes mkdir fail harmlessly; the stat below decides the
        // result.
        if (!part.empty()) ::mkdir(part.c_str(), 0700);
        if (at == std::string::npos) break;
    }
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool appendOnce(const std::string& path, std::string_view bytes) {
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

void onSignal(int) {
    if (active) [[maybe_unused]] ssize_t n = ::write(active->pipe[1], "i", 1);
}

}  // namespace

interruptGuard::interruptGuard(context ctx, bool alsoTerminate) {
    auto* s = new interruptState;
    // Without a pipe no handler is installed, so signals keep their earlier effect.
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
            // A 'q', a closed pipe or a read error ends the thread; any other byte cancels, and
            // the loop waits for more.
            if (n != 1 || c == 'q') return;
            ctx.cancel();
        }
    });
    // Set before the handlers are installed, so the first signal already finds the pipe.
    active = s;
    struct sigaction sa{};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    // Interrupted system calls that can be restarted resume instead of failing with EINTR.
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, &s->oldInt);
    if (alsoTerminate) ::sigaction(SIGTERM, &sa, &s->oldTerm);
}

interruptGuard::~interruptGuard() {
    interruptState* s = active;
    if (!s) return;
    ::sigaction(SIGINT, &s->oldInt, nullptr);
    if (s->terminate) ::sigaction(SIGTERM, &s->oldTerm, nullptr);
    active = nullptr;
    // The watcher must be joined before the pipe is closed, as it may still be reading from it.
    [[maybe_unused]] ssize_t n = ::write(s->pipe[1], "q", 1);
    s->watcher.join();
    ::close(s->pipe[0]);
    ::close(s->pipe[1]);
    delete s;
}

}  // namespace kelvarn::platform
