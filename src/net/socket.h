// A TCP client connection with a connect time-out and a deadline that covers
// every read and write after it. Twins: socket_posix.cpp, socket_windows.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "base/context.h"
#include "base/errors.h"

namespace kelvarn {

// How a new connection is set up: for requests and their replies (send
// coalescing off, keep-alive on), as a stream that may stay silent for long
// (a serial server's line: the same, with keep-alive probes after 10 s idle
// and every 3 s, so a peer that vanished without closing is noticed within
// about half a minute on Linux and 40 s on Windows), or as the system makes it.
enum class tcpSetup { requests, stream, plain };

class tcpConn {
public:
    tcpConn() = default;
    tcpConn(tcpConn&& other) noexcept
        : handle_(other.handle_), deadline_(other.deadline_), buffer_(other.buffer_),
          begin_(other.begin_), end_(other.end_) {
        other.handle_ = invalid;
        other.begin_ = other.end_ = 0;
    }
    tcpConn& operator=(tcpConn&& other) noexcept;
    ~tcpConn() { close(); }

    // Looks the host up and connects to it within the time-out, set up as
    // `setup` says; `cancel` ends the look-up and the connect early. The
    // error's message is the cause alone ("connection refused", "timed
    // out"), for the caller to put in context.
    static result<tcpConn> dial(const std::string& host, long long port,
                                steadyClock::duration timeout, const context& cancel = context(),
                                tcpSetup setup = tcpSetup::requests);

    bool isOpen() const { return handle_ != invalid; }
    // Hands the system's handle to the caller, who closes it; the object is
    // left closed. Whatever was received but not read is dropped.
    std::intptr_t release() {
        std::intptr_t handle = handle_;
        handle_ = invalid;
        begin_ = end_ = 0;
        return handle;
    }
    // The system's handle (a SOCKET on Windows, a descriptor on Linux).
    std::intptr_t nativeHandle() const { return handle_; }
    // True when the peer has closed or reset the connection and nothing it
    // sent before is left to read. Does not wait.
    bool peerHasClosed();
    // Drops whatever was received but not read: what is buffered here and
    // what the system holds now. Before a request, so that nothing the peer
    // sent unasked is taken for its answer. False when the peer has closed
    // the connection or it failed. Does not wait.
    bool discardUnread();
    void setDeadline(steadyClock::time_point at) { deadline_ = at; }
    // Sends every byte before the deadline.
    result<> writeAll(std::span<const std::uint8_t> bytes);
    // Reads exactly as many bytes as `out` holds before the deadline; a
    // closed connection is errorKind::closed, the deadline errorKind::timeout.
    // Bytes are taken from the socket a buffer at a time, so a short reply
    // costs one wait and one receive however it is read.
    result<> readFull(std::span<std::uint8_t> out);
    // Reads what has come, at most `into.size()` bytes, waiting until the
    // deadline for the first; never returns 0 (errors as readFull's).
    result<size_t> readSome(std::span<std::uint8_t> into);
    void close();

private:
    static constexpr std::intptr_t invalid = -1;
    explicit tcpConn(std::intptr_t handle) : handle_(handle) {}
    // Waits until bytes arrive (or the deadline), then receives what is
    // there, at most `into.size()` bytes; never returns 0.
    result<size_t> receiveSome(std::span<std::uint8_t> into);
    void closeHandle();

    std::intptr_t handle_ = invalid;
    steadyClock::time_point deadline_ = steadyClock::time_point::max();
    std::array<std::uint8_t, 512> buffer_{};  // received, not yet read: [begin_, end_)
    size_t begin_ = 0;
    size_t end_ = 0;
};

// "host:port", with an IPv6 literal (any host holding a ":") in brackets:
// "[fe80::1]:502".
std::string joinHostPort(const std::string& host, long long port);

// Refuses a port outside 1-65535: the system would take 70000 as 4464.
result<> checkPort(long long port);

// The messages for the common causes, the same on every platform.
inline error timedOut() { return error("timed out", errorKind::timeout); }
inline error connectionClosed() {
    return error("the connection was closed", errorKind::closed);
}
inline error connectionRefused() { return error("connection refused"); }
inline error connectionReset() {
    return error("the connection was reset", errorKind::closed);
}
inline error lookupTooSlow(const std::string& host) {
    return error("can't look up " + host +
                     " in time (is the name right, and does this PC reach its name server?)",
                 errorKind::timeout);
}
// The error for a system socket error code (errno on Linux, a WSA code on
// Windows), with the common causes' messages above.
error socketError(int code);
inline error cancelledError() { return error("cancelled", errorKind::cancelled); }

// Connects to the addresses of one look-up in turn until one answers. Each
// but the last gets an even share of the time left, so an address that never
// answers (a silent ::1 before 127.0.0.1) leaves the others their chance;
// `attempt` connects to address i by the deadline it is given. A refusal or
// another definite answer is reported over a time-out; cancelling ends it.
using connectAttempt =
    std::function<result<std::intptr_t>(size_t index, steadyClock::time_point by)>;
result<std::intptr_t> connectInTurn(size_t count, steadyClock::time_point deadline,
                                    const connectAttempt& attempt);

// Keeps a socket out of the programs this process starts (Asio opens its
// listener and accepted sockets inheritable).
result<> keepFromChildProcesses(std::intptr_t nativeSocket);

// Runs `work` on a task of its own and waits for it until the deadline or
// until `cancel` ends. A name look-up can't be interrupted, so one that is
// too late is left to finish by itself: `work` must own what it touches.
result<> runAbandonable(std::function<void()> work, steadyClock::time_point deadline,
                        const context& cancel);

}  // namespace kelvarn
