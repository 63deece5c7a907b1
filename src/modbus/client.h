// The Modbus TCP client: one connection to one indicator and unit, opened on
// demand, kept between requests and dropped after any transport or framing
// failure.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "modbus/frame.h"
#include "net/socket.h"

namespace kelvarn {

class modbusConn {
public:
    modbusConn(std::string host, long long port, std::uint8_t unit);

    // Reads `count` holding (3) or input (4) registers from a zero-based
    // address. Blocks for at most about twice the time-out.
    result<std::vector<std::uint16_t>> readRegisters(std::uint8_t fn, std::uint16_t start,
                                                     std::uint16_t count);
    // Asks the device who it is (Read Device Identification, basic objects,
    // one request). The first frame that comes back is the answer. Transport
    // failures are returned as the system gave them; a device that answers
    // with anything but an identification is "device identification not
    // supported", and the connection stays open for register reads.
    result<deviceIdentity> deviceID();
    // Closes the connection; the next request connects again.
    void close();
    // Connecting (the name look-up and the connect) ends early when `ctx`
    // ends; the request's error is then of kind cancelled.
    void cancelWith(context ctx) {
        std::lock_guard lock(mu_);
        cancel_ = std::move(ctx);
    }

    // Sets the transaction counter; the next request carries value + 1.
    void setCounter(std::uint16_t value) {
        std::lock_guard lock(mu_);
        txID_ = value;
    }

    const std::string& addr() const { return addr_; }
    std::uint8_t unit() const { return unit_; }
    // Connect time-out and per-request deadline; change before use.
    steadyClock::duration timeout = std::chrono::milliseconds(1500);

private:
    // Sends one request's protocol data and returns the matching reply's
    // protocol data. Called with mu_ held.
    result<std::span<const std::uint8_t>> transact(std::span<const std::uint8_t> pdu);
    result<> connect(steadyClock::duration within);
    // The first reply frame's protocol data after the request, whatever its
    // transaction; errors unchanged. Called with mu_ held.
    result<std::span<const std::uint8_t>> askOnce(std::span<const std::uint8_t> pdu);
    // The request frame for the protocol data, with the next transaction id.
    std::span<const std::uint8_t> nextFrame(std::span<const std::uint8_t> pdu);
    // Writes the request and reads the first byte of its answer; the error
    // names what failed.
    result<> sendAndAwait(std::span<const std::uint8_t> frame, std::uint8_t& firstByte);
    void drop() { conn_.close(); }

    std::string host_;
    long long port_;
    std::string addr_;
    std::uint8_t unit_;
    std::mutex mu_;
    tcpConn conn_;
    context cancel_;
    std::uint16_t txID_ = 0;
    std::uint8_t reply_[maxReplyData];
    std::uint8_t request_[mbapHeaderSize + 253];
};

std::unique_ptr<modbusConn> newModbus(const std::string& host, long long port,
                                      std::uint8_t unit);

}  // namespace kelvarn
