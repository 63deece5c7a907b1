/*
 * Plays the device's side of a serial line through the master end of a kernel pty. The master is
 * non-blocking, so send and receive bound their waits with poll and a deadline. A streaming
 * indicator runs send on its own thread until its destructor stops and joins it.
 */
#include "support/pty_posix.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

namespace kelvarn::test {

using namespace std::chrono_literals;

ptyPair::ptyPair() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    termios tio{};
    if (::tcgetattr(master_, &tio) == 0) {
        ::cfmakeraw(&tio);
        ::tcsetattr(master_, TCSANOW, &tio);
    }
    if (const char* name = ::ptsname(master_)) slave_ = name;
}

ptyPair::~ptyPair() { closeMaster(); }

bool ptyPair::send(std::string_view bytes) {
    auto until = std::chrono::steady_clock::now() + 1s;
    while (!bytes.empty()) {
        ssize_t n = ::write(master_, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        // A full buffer or an interrupted call is retried until the deadline; other errors end the
        // send at once.
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        if (std::chrono::steady_clock::now() > until) return false;
        pollfd fd{master_, POLLOUT, 0};
        ::poll(&fd, 1, 20);
    }
    return true;
}

std::string ptyPair::receive(std::chrono::milliseconds within) {
    using clock = std::chrono::steady_clock;
    std::string got;
    for (auto until = clock::now() + within; clock::now() < until;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - clock::now());
        pollfd fd{master_, POLLIN, 0};
        // Rounding up by 1 ms keeps a remainder below a millisecond from becoming a zero timeout.
        if (::poll(&fd, 1, static_cast<int>(left.count()) + 1) <= 0) break;
        char buf[256];
        ssize_t n = (fd.revents & POLLIN) ? ::read(master_, buf, sizeof buf) : -1;
        if (n > 0) {
            got.append(buf, static_cast<size_t>(n));
            // Data replaces the deadline, so it can also shorten the wait: with 500 ms allowed and
            // the last bytes at 100 ms, the loop ends near 150 ms.
            until = clock::now() + 50ms;
            continue;
        }
        std::this_thread::sleep_for(10ms);  // nobody holds the slave just now
    }
    return got;
}

void ptyPair::closeMaster() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
}

// The thread holds pty by reference, so pty must outlive this object. Due times advance by a fixed
// step, so time spent in send doesn't stretch the period.
streamingIndicator::streamingIndicator(ptyPair& pty, std::string line,
                                       std::chrono::milliseconds every)
    : task_([this, &pty, line = std::move(line), every] {
          for (auto next = std::chrono::steady_clock::now(); !stop_; next += every) {
              pty.send(line);
              std::this_thread::sleep_until(next + every);
          }
      }) {}

streamingIndicator::~streamingIndicator() {
    stop_ = true;
    task_.join();
}

}  // namespace kelvarn::test
