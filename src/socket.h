// A TCP client connection with a connect time-out and a deadline that covers
// every read and write after it. Twins: socket_posix.cpp, socket_windows.cpp.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "context.h"
#include "errors.h"

namespace kelvarn {

class tcpConn {
public:
    tcpConn() = default;
    tcpConn(tcpConn&& other) noexcept : handle_(other.handle_), deadline_(other.deadline_) {
        other.handle_ = invalid;
    }
    tcpConn& operator=(tcpConn&& other) noexcept;
    ~tcpConn() { close(); }

    // Connects to host and port within the time-out, with send coalescing
    // off and keep-alive on. The error's message is the cause alone
    // ("connection refused", "timed out"), for the caller to put in context.
    static result<tcpConn> dial(const std::string& host, long long port,
                                clock::duration timeout);

    bool isOpen() const { return handle_ != invalid; }
    void setDeadline(clock::time_point at) { deadline_ = at; }
    // Sends every byte before the deadline.
    result<> writeAll(std::span<const std::uint8_t> bytes);
    // Reads exactly as many bytes as the buffer holds before the deadline;
    // a closed connection is errorKind::closed, the deadline errorKind::timeout.
    result<> readFull(std::span<std::uint8_t> buffer);
    void close();

private:
    static constexpr std::intptr_t invalid = -1;
    explicit tcpConn(std::intptr_t handle) : handle_(handle) {}
    std::intptr_t handle_ = invalid;
    clock::time_point deadline_ = clock::time_point::max();
};

// The messages for the common causes, the same on every platform.
inline error timedOut() { return error("timed out", errorKind::timeout); }
inline error connectionClosed() {
    return error("the connection was closed", errorKind::closed);
}
inline error connectionRefused() { return error("connection refused"); }
inline error connectionReset() {
    return error("the connection was reset", errorKind::closed);
}

}  // namespace kelvarn
