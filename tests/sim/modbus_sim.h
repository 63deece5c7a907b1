// A Modbus TCP weighing indicator for tests and demos: it serves holding and
// input register reads to any number of connections, records what it was
// asked, misbehaves on demand, and can vanish and come back on the same port.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>

#include "base/errors.h"
#include "sim_fault.h"
#include "sim_frames.h"

namespace kelvarn::test {

struct seenRequest {
    std::uint16_t txId = 0;
    std::uint8_t unit = 0;
    bytes raw;  // header and protocol data as received; empty before the first
};

// start, stop and port belong to the owning thread; everything else may be
// called from any thread while the simulator serves.
class modbusSim {
public:
    // Port 0 picks a free port at the first start.
    explicit modbusSim(std::string address = "127.0.0.1", std::uint16_t port = 0);
    ~modbusSim();
    modbusSim(const modbusSim&) = delete;
    modbusSim& operator=(const modbusSim&) = delete;

    // Listens and serves on a thread of its own. After a stop it listens
    // again on the port it had.
    result<> start();
    // Closes the listener and every connection, waiting for both. Registers,
    // faults and counters stay as they are.
    void stop();
    bool running() const;
    const std::string& address() const { return address_; }
    std::uint16_t port() const { return port_; }

    void setHolding(std::uint16_t address, std::span<const std::uint16_t> values);
    void setHolding(std::uint16_t address, std::initializer_list<std::uint16_t> values) {
        setHolding(address, std::span(values.begin(), values.size()));
    }
    void setInput(std::uint16_t address, std::span<const std::uint16_t> values);
    void setInput(std::uint16_t address, std::initializer_list<std::uint16_t> values) {
        setInput(address, std::span(values.begin(), values.size()));
    }

    // Answers Read Device Identification with these objects; without one
    // (as at the start) the device refuses function 43 with exception 1.
    void setIdentity(identityAnswer answer);
    void clearIdentity();

    // Answers requests for this unit only; every other unit's go unanswered,
    // as behind a gateway with one device. At the start every unit answers.
    void answerOnlyUnit(std::uint8_t unit);

    // Faults shape replies, any function's: first the planned ones in the
    // order planned, each for its number of replies, then the standing one.
    void failNext(fault f, int replies = 1);
    void failAlways(fault f);
    void clearFaults();

    std::uint64_t requests(std::uint8_t function) const;
    std::uint64_t requestsTotal() const;
    seenRequest lastRequest() const;
    std::uint64_t connectionsAccepted() const;
    int openConnections() const;
    // True once every connection is closed; a peer's close reaches the
    // simulator's thread a moment after the peer made it.
    bool waitForAllClosed(std::chrono::milliseconds within) const;
    // True once `total` requests in all have arrived; false after `within`.
    bool waitForRequests(std::uint64_t total, std::chrono::milliseconds within) const;

private:
    struct state;
    struct server;
    std::string address_;
    std::uint16_t port_;
    std::shared_ptr<state> state_;
    std::unique_ptr<server> server_;
};

}  // namespace kelvarn::test
