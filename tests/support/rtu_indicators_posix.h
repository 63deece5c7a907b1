// Modbus RTU indicators on the master of a kernel pty, for the tests of the
// RTU bus: every unit on the line answered by one task, each unit told how
// to misbehave. Linux only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/pty_posix.h"

namespace kelvarn::test {

// How a unit answers a register read.
enum class rtuFault {
    none,
    silent,        // no answer at all
    badCrc,        // the reply with its CRC's last bit flipped
    wrongUnit,     // the reply as from the next unit up
    cutShort,      // the reply less its last byte
    tooLong,       // one word more than asked, with a good CRC
    trailing,      // the reply, then two bytes of garbage
    echo,          // the request first, as a half-duplex converter does
    exception2,    // exception 2, illegal data address
};

struct rtuBehaviour {
    rtuFault fault = rtuFault::none;
    // How long the unit takes to answer.
    std::chrono::milliseconds delay{0};
};

class rtuIndicators {
public:
    // Serves on the pty's master until destroyed; units answer only once
    // they have registers.
    explicit rtuIndicators(int master);
    ~rtuIndicators();
    rtuIndicators(const rtuIndicators&) = delete;
    rtuIndicators& operator=(const rtuIndicators&) = delete;

    // Ends the answering task, before the test closes the master.
    void stop();

    // Holding and input registers alike, from `address` on.
    void setRegisters(std::uint8_t unit, std::uint16_t address, std::vector<std::uint16_t> words);
    void behave(std::uint8_t unit, rtuBehaviour how);
    // When the unit was sent a request, whole and with a good CRC.
    std::vector<std::chrono::steady_clock::time_point> requests(std::uint8_t unit) const;

private:
    struct pending {
        std::chrono::steady_clock::time_point at;
        std::string bytes;
    };
    void serve();
    void answer(const std::uint8_t* request);
    std::string replyTo(const std::uint8_t* request, rtuBehaviour how) const;

    const int master_;
    mutable std::mutex mu_;
    std::map<std::uint8_t, std::map<std::uint16_t, std::uint16_t>> registers_;
    std::map<std::uint8_t, rtuBehaviour> behaviour_;
    std::map<std::uint8_t, std::vector<std::chrono::steady_clock::time_point>> requests_;
    std::vector<pending> pending_;
    std::atomic<bool> stop_{false};
    std::thread task_;
};

// Two kernel ptys joined at their masters, as a null-modem cable joins two
// ports: what one side's program writes to its slave the other side's
// program reads from its own. For peers that open a port by its path.
class ptyLink {
public:
    ptyLink();
    ~ptyLink();
    bool ok() const { return a_.ok() && b_.ok(); }
    const std::string& near() const { return a_.slave(); }
    const std::string& far() const { return b_.slave(); }

private:
    ptyPair a_, b_;
    std::atomic<bool> stop_{false};
    std::thread relay_;
};

}  // namespace kelvarn::test
