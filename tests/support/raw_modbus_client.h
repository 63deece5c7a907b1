// A raw Modbus TCP client for tests: bytes out, bytes in, every wait bounded,
// so a test can check a peer's replies byte for byte and see it close or stall.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/errors.h"
#include "sim_frames.h"

namespace kelvarn::test {

class rawClient {
public:
    rawClient();
    ~rawClient();
    rawClient(const rawClient&) = delete;
    rawClient& operator=(const rawClient&) = delete;

    // `address` is an IP address literal; tests talk to loopback only.
    result<> connect(std::uint16_t port, const std::string& address = "127.0.0.1",
                     std::chrono::milliseconds within = std::chrono::seconds(5));
    result<> send(std::span<const std::uint8_t> data,
                  std::chrono::milliseconds within = std::chrono::seconds(5));
    // Exactly `count` bytes. A timeout error (the connection stays usable)
    // when they don't all arrive in time, a closed error when the peer closes.
    result<bytes> read(std::size_t count,
                       std::chrono::milliseconds within = std::chrono::seconds(5));
    // One frame as its header announces it: the header and length - 1 bytes.
    result<bytes> readFrame(std::chrono::milliseconds within = std::chrono::seconds(5));
    // Sends a request and reads one frame back.
    result<bytes> exchange(std::span<const std::uint8_t> request,
                           std::chrono::milliseconds within = std::chrono::seconds(5));
    void close();

private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

}  // namespace kelvarn::test
