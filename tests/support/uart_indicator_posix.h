// A simulated indicator on a kernel pty that answers as a UART would: it
// reads the line settings the agent put on the pty (through a second
// descriptor of the slave) and sends its clean bytes only when they are its
// own, garbage of the same length otherwise.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "support/pty_posix.h"

namespace kelvarn::test {

// Line settings as the indicator's own: baud, data bits, 'N', 'E' or 'O'.
struct uartSetting {
    int baud = 9600;
    int dataBits = 8;
    char parity = 'N';
};

class uartIndicator {
public:
    enum class mode {
        streams,         // `line` every `every`
        answers,         // `line` after each `request` at its own setting
        silent,          // never sends
        floods,          // random bytes as fast as the line takes them, at every setting
        sendsHugeLine,   // 10 MB of digits without a line end, then CR LF, again and again
        answersGarbage,  // garbage to anything the agent writes
        closesAtOnce,    // hangs up as soon as the agent sets the line up
        relays,          // carries bytes both ways to a peer on farPath(), garbled off its setting
    };
    struct behaviour {
        mode how = mode::streams;
        uartSetting own;
        std::string line = "ST,GS,+0001234kg\r\n";
        std::chrono::milliseconds every{100};
        std::string request;  // for mode::answers
    };

    explicit uartIndicator(behaviour b);
    ~uartIndicator();
    uartIndicator(const uartIndicator&) = delete;
    uartIndicator& operator=(const uartIndicator&) = delete;

    // Judged before its thread starts: one that hangs up closes its end at once.
    bool ok() const { return ok_; }
    const std::string& path() const { return pty_.slave(); }
    // Where a peer of mode::relays opens its end (a Modbus RTU server).
    const std::string& farPath() const { return far_.slave(); }
    // How often another descriptor of the slave was opened (inotify).
    int opens() const { return opens_; }
    // What the agent wrote, all of it.
    std::string received() const;
    // Whether nobody but the indicator holds the line (no lock on it).
    bool free() const;

private:
    void run();
    bool settingsAreOwn() const;
    void send(const std::string& bytes);
    std::string garbage(std::size_t n);

    behaviour b_;
    ptyPair pty_;
    ptyPair far_;  // mode::relays only
    int slaveFd_ = -1;  // read for the settings, never for bytes
    bool ok_ = false;
    int watch_ = -1;    // inotify on the slave's path
    std::atomic<int> opens_{0};
    mutable std::atomic<bool> stop_{false};
    std::string received_;
    mutable std::atomic_flag receivedLock_;
    unsigned seed_ = 12345;
    std::thread task_;
};

}  // namespace kelvarn::test
