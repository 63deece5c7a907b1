/*
 * One thread plays the indicator from the pty's master: each pass reads what the agent wrote,
 * counts opens of the slave, then acts by the chosen mode. The modes that depend on the line
 * setting ask settingsAreOwn() anew for each sending, so a change by the agent takes effect with
 * the next bytes. The test's thread looks in through received(), opens() and free(). Of these,
 * received_ is guarded by a small spin lock and opens_ is atomic.
 */
#include "support/uart_indicator_posix.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <termios.h>
#include <unistd.h>

namespace kelvarn::test {

using namespace std::chrono_literals;

namespace {

// termios speeds are codes, not numbers, so the baud has to be translated before it is compared. A
// baud not listed gives B0, which matches none of the listed speeds.
speed_t speedOf(int baud) {
    switch (baud) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 115200: return B115200;
    default: return B0;
    }
}

}  // namespace

// The slave is opened before the inotify watch is added, so this open isn't counted in opens_. The
// thread starts last, as run() uses both descriptors.
uartIndicator::uartIndicator(behaviour b) : b_(std::move(b)) {
    if (!pty_.ok()) return;
    const std::string& slave = pty_.slave();
    termios tio{};
    slaveFd_ = ::open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (slaveFd_ >= 0 && ::tcgetattr(slaveFd_, &tio) == 0) {
        // A setting no search tries: nothing is clean until the agent sets the line.
        ::cfmakeraw(&tio);
        ::cfsetispeed(&tio, B300);
        ::cfsetospeed(&tio, B300);
        ::tcsetattr(slaveFd_, TCSANOW, &tio);
    }
    watch_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch_ >= 0) ::inotify_add_watch(watch_, slave.c_str(), IN_OPEN);
    ok_ = pty_.ok() && slaveFd_ >= 0;
    task_ = std::thread([this] { run(); });
}

uartIndicator::~uartIndicator() {
    stop_ = true;
    // Joined before the closes, because run() uses these descriptors. If it has hung up by itself,
    // slaveFd_ is already -1 and isn't closed twice.
    if (task_.joinable()) task_.join();
    for (int fd : {slaveFd_, watch_})
        if (fd >= 0) ::close(fd);
}

// A pty keeps the speed, the parity check (INPCK) and PARODD the agent set,
// but forces 8 bits without PARENB: the parity is read from the first two,
// and 7 bits go with parity among the settings a search tries.
bool uartIndicator::settingsAreOwn() const {
    termios tio{};
    if (::tcgetattr(slaveFd_, &tio) != 0) return false;
    // INPCK with PARODD clear reads as 'E', with PARODD set as 'O'; without INPCK it is 'N'
    // whatever PARODD says. Two stop bits never match.
    bool checked = tio.c_iflag & INPCK, odd = tio.c_cflag & PARODD;
    char p = !checked ? 'N' : odd ? 'O' : 'E';
    return ::cfgetospeed(&tio) == speedOf(b_.own.baud) && p == b_.own.parity &&
           !(tio.c_cflag & CSTOPB);
}

std::string uartIndicator::garbage(std::size_t n) {
    std::string bytes(n, '\0');
    // The high bit is set on every byte, so the values run from 0x80 to 0xFF: 0x0D becomes 0x8D,
    // and garbage never holds a digit, CR or LF. The seed is fixed, so the sequence is the same in
    // each run.
    for (char& c : bytes) c = static_cast<char>(0x80 | (::rand_r(&seed_) & 0x7f));
    return bytes;
}

void uartIndicator::send(const std::string& bytes) {
    // A line that won't take more drops it, as a UART's buffer would.
    [[maybe_unused]] ssize_t n = ::write(pty_.master(), bytes.data(), bytes.size());
}

std::string uartIndicator::received() const {
    while (receivedLock_.test_and_set()) std::this_thread::yield();
    std::string copy = received_;
    receivedLock_.clear();
    return copy;
}

bool uartIndicator::free() const {
    int fd = ::open(path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    // flock works per open of the file, so this new descriptor conflicts with a lock held through
    // any other, even in the same process. The close below gives the lock up again. The open
    // itself counts in opens(), and a failed open is taken as not free.
    bool unlocked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return unlocked;
}

void uartIndicator::run() {
    termios first{};
    ::tcgetattr(slaveFd_, &first);
    // What the current mode hasn't dealt with yet, private to this thread and cleared as it is
    // used; received_ keeps everything for the test.
    std::string heard;
    auto next = std::chrono::steady_clock::now();
    constexpr std::size_t hugeLine = 10 * 1024 * 1024;
    std::size_t hugeSent = 0;
    while (!stop_) {
        char buf[512];
        pollfd fd{pty_.master(), POLLIN, 0};
        int wait = b_.how == mode::floods || b_.how == mode::sendsHugeLine ? 1 : 10;
        if (::poll(&fd, 1, wait) > 0 && (fd.revents & POLLIN)) {
            ssize_t n = ::read(pty_.master(), buf, sizeof buf);
            if (n > 0) {
                while (receivedLock_.test_and_set()) std::this_thread::yield();
                received_.append(buf, static_cast<std::size_t>(n));
                receivedLock_.clear();
                heard.append(buf, static_cast<std::size_t>(n));
            }
        }
        inotify_event events[8];
        // The watch is on the slave itself, not on a folder, so events carry no name and the bytes
        // read divide evenly by the struct's size. The descriptor doesn't block, and an empty
        // queue ends the loop.
        for (ssize_t n; watch_ >= 0 && (n = ::read(watch_, events, sizeof events)) > 0;)
            opens_ += static_cast<int>(static_cast<std::size_t>(n) / sizeof(inotify_event));
        switch (b_.how) {
        case mode::streams:
            if (std::chrono::steady_clock::now() >= next) {
                send(settingsAreOwn() ? b_.line : garbage(b_.line.size()));
                // Counted from the planned time, not from now: with 100 ms, a line sent at 108 is
                // still followed by one due at 200, so delays don't add up.
                next += b_.every;
            }
            break;
        case mode::answers:
            // Searched in all that has gathered, as a request may arrive over several reads.
            // Clearing it afterwards means two requests found together get one answer.
            if (!b_.request.empty() && heard.find(b_.request) != std::string::npos) {
                // A request that arrived at another setting was garbled on the way.
                if (settingsAreOwn()) send(b_.line);
                heard.clear();
            }
            if (heard.size() > 4096) heard.clear();
            break;
        case mode::silent: break;
        case mode::floods: send(garbage(256)); break;
        case mode::sendsHugeLine:
            // 10 MB in pieces of 4096 makes 2560 sends before the line end. The count is of bytes
            // offered, including those the line dropped.
            if (hugeSent >= hugeLine) {
                send("\r\n");
                hugeSent = 0;
            } else {
                send(std::string(4096, '7'));
                hugeSent += 4096;
            }
            break;
        case mode::answersGarbage:
            if (!heard.empty()) {
                send(garbage(heard.size() + 10));
                heard.clear();
            }
            break;
        case mode::relays: {
            // What the agent sent arrived through `heard`; the peer's answer
            // comes back the same way, both garbled off the indicator's setting.
            if (!heard.empty()) {
                std::string bytes = settingsAreOwn() ? heard : garbage(heard.size());
                [[maybe_unused]] ssize_t n = ::write(far_.master(), bytes.data(), bytes.size());
                heard.clear();
            }
            // The poll above doesn't watch this descriptor, so the peer's bytes may wait for its
            // 10 ms. The read mustn't block, or the loop would miss both the agent and stop_.
            ssize_t n = ::read(far_.master(), buf, sizeof buf);
            if (n > 0) {
                std::string back(buf, static_cast<std::size_t>(n));
                send(settingsAreOwn() ? back : garbage(back.size()));
            }
            break;
        }
        case mode::closesAtOnce: {
            termios now{};
            // Only a changed output speed counts as the agent's setup; the same speed with another
            // parity doesn't hang up.
            if (::tcgetattr(slaveFd_, &now) == 0 && ::cfgetospeed(&now) != ::cfgetospeed(&first)) {
                pty_.closeMaster();
                ::close(slaveFd_);
                slaveFd_ = -1;
                return;
            }
            break;
        }
        }
    }
}

}  // namespace kelvarn::test
