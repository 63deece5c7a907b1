#include "platform/console.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

namespace kelvarn::platform {

void initConsole() {}

void writeStdoutDirect(std::string_view bytes) {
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

// A terminal has no selection that pauses the program: nothing to change.
consoleSelectionGuard::consoleSelectionGuard() = default;
consoleSelectionGuard::~consoleSelectionGuard() = default;

// The guard blocks the signals in the thread that makes it, and so in every
// thread it starts meanwhile: they wait for the watcher, which reads them
// from a signalfd. No thread runs a handler or has a call cut short with
// EINTR by them. Threads started before the guard still take them; there
// the handler may only write to a pipe, which the watcher reads too.
namespace {

struct interruptState {
    int pipe[2] = {-1, -1};
    int signals = -1;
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

// Waits for an interrupt, from the signalfd or the handler's pipe: true for
// one, false once the guard is released.
bool nextInterrupt(int pipeIn, int signals) {
    for (;;) {
        pollfd p[2] = {{pipeIn, POLLIN, 0}, {signals, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (p[1].revents & POLLIN) {
            signalfd_siginfo info{};
            if (::read(signals, &info, sizeof info) == sizeof info) return true;
        }
        if (p[0].revents & POLLIN) {
            char c = 0;
            ssize_t n = ::read(pipeIn, &c, 1);
            if (n == 1) return c == 'i';
            if (n == 0 || errno != EINTR) return false;
        }
    }
}

sigset_t interruptSignals(bool alsoTerminate) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    if (alsoTerminate) sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

interruptGuard::interruptGuard(context ctx, bool alsoTerminate) {
    auto* s = new interruptState;
    sigset_t taken = interruptSignals(alsoTerminate);
    if (::pipe2(s->pipe, O_CLOEXEC) != 0) {
        delete s;
        return;
    }
    s->signals = ::signalfd(-1, &taken, SFD_CLOEXEC | SFD_NONBLOCK);
    if (s->signals < 0) {
        ::close(s->pipe[0]);
        ::close(s->pipe[1]);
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
    ::pthread_sigmask(SIG_BLOCK, &taken, &s->oldMask);
    s->watcher = std::thread([pipeIn = s->pipe[0], signals = s->signals, ctx] {
        while (nextInterrupt(pipeIn, signals)) ctx.cancel();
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
    ::close(s->signals);
    ::close(s->pipe[0]);
    ::close(s->pipe[1]);
    ::pthread_sigmask(SIG_SETMASK, &s->oldMask, nullptr);
    delete s;
}

}  // namespace kelvarn::platform
