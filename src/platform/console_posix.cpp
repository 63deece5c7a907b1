#include "platform/console.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

namespace kelvarn::platform {

void initConsole() {}

void writeStdout(std::string_view bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
}

// What has arrived, as soon as a line is typed: a buffered read of the C
// stream would wait for the whole buffer to fill.
long readStdin(char* buffer, std::size_t n) {
    for (;;) {
        ssize_t got = ::read(STDIN_FILENO, buffer, n);
        if (got < 0 && errno == EINTR) continue;
        return long(got);
    }
}

bool ownsConsoleWindow() { return false; }

// The signal handler may only write to a pipe; a watcher thread reads it and
// cancels the context, which is not safe to do inside the handler.
namespace {

struct interruptState {
    int pipe[2] = {-1, -1};
    struct sigaction oldInt{}, oldTerm{};
    sigset_t oldMask{};
    bool terminate = false;
    std::thread watcher;
};

interruptState* active = nullptr;

void onSignal(int) {
    int saved = errno;  // a failed write mustn't change what the interrupted code reads
    if (active) [[maybe_unused]] ssize_t n = ::write(active->pipe[1], "i", 1);
    errno = saved;
}

// The next byte of the pipe, waiting in poll first: poll ends with EINTR at
// every signal this thread takes, where SA_RESTART would restart a read.
// ThreadSanitizer runs a program's handler only at the thread's next call
// into the C library, so a restarted read would keep the handler, and the
// byte it writes, waiting for ever.
char nextByte(int fd) {
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, -1) < 0) {
            if (errno == EINTR) continue;
            return 0;
        }
        char c = 0;
        ssize_t n = ::read(fd, &c, 1);
        if (n == 1) return c;
        if (n < 0 && errno == EINTR) continue;
        return 0;
    }
}

}  // namespace

// The signals are blocked in the thread that makes the guard, and so in
// every thread it starts meanwhile: only the watcher, which opens them for
// itself, takes them. No other thread has a call cut short with EINTR, and
// none that is just starting or ending takes one, where ThreadSanitizer can
// lose it. Threads started before keep them open, and the handler serves
// them too.
interruptGuard::interruptGuard(context ctx, bool alsoTerminate) {
    auto* s = new interruptState;
    if (::pipe2(s->pipe, O_CLOEXEC) != 0) {
        delete s;
        return;
    }
    s->terminate = alsoTerminate;
    active = s;
    struct sigaction sa{};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, &s->oldInt);
    if (alsoTerminate) ::sigaction(SIGTERM, &sa, &s->oldTerm);

    sigset_t taken;
    sigemptyset(&taken);
    sigaddset(&taken, SIGINT);
    if (alsoTerminate) sigaddset(&taken, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &taken, &s->oldMask);
    s->watcher = std::thread([fd = s->pipe[0], ctx, taken] {
        ::pthread_sigmask(SIG_UNBLOCK, &taken, nullptr);
        for (char c = nextByte(fd); c == 'i'; c = nextByte(fd)) ctx.cancel();
    });
}

// Released on the thread that made it, whose signal mask it gives back.
interruptGuard::~interruptGuard() {
    interruptState* s = active;
    if (!s) return;
    ::sigaction(SIGINT, &s->oldInt, nullptr);
    if (s->terminate) ::sigaction(SIGTERM, &s->oldTerm, nullptr);
    active = nullptr;
    [[maybe_unused]] ssize_t n = ::write(s->pipe[1], "q", 1);
    s->watcher.join();
    ::close(s->pipe[0]);
    ::close(s->pipe[1]);
    ::pthread_sigmask(SIG_SETMASK, &s->oldMask, nullptr);
    delete s;
}

}  // namespace kelvarn::platform
