/*
 * Holds the platform-neutral part of a TCP connection: buffered reading, moving, closing, and the
 * deadline logic for connects and look-ups. readFull and readSome share buffer_ and call the
 * platform's receiveSome only when [begin_, end_) is empty. connectInTurn and runAbandonable make
 * no socket calls; the platform code hands them the work as functions.
 */
#include "net/socket.h"

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

namespace kelvarn {

std::string joinHostPort(const std::string& host, long long port) {
    std::string portText = std::to_string(port);
    if (host.find(':') != std::string::npos) return "[" + host + "]:" + portText;
    return host + ":" + portText;
}

result<> checkPort(long long port) {
    if (port >= 1 && port <= 65535) return {};
    return fail(fmt::format("the port {} is outside 1-65535 (check the port number)", port));
}

tcpConn& tcpConn::operator=(tcpConn&& other) noexcept {
    if (this != &other) {
        // The old socket is closed before its handle is overwritten, or it would leak. `other`
        // gives up its handle below, so its destructor can't close the one taken over.
        close();
        handle_ = other.handle_;
        deadline_ = other.deadline_;
        buffer_ = other.buffer_;
        begin_ = other.begin_;
        end_ = other.end_;
        other.handle_ = invalid;
        other.begin_ = other.end_ = 0;
    }
    return *this;
}

result<> tcpConn::readFull(std::span<std::uint8_t> out) {
    while (!out.empty()) {
        if (begin_ == end_) {
            // If this fails part-way, the bytes already copied to `out` are used up and can't be
            // read again.
            auto got = receiveSome(buffer_);
            if (!got) return fail(std::move(got.error()));
            begin_ = 0;
            end_ = *got;
        }
        size_t n = std::min(out.size(), end_ - begin_);
        std::memcpy(out.data(), buffer_.data() + begin_, n);
        begin_ += n;
        out = out.subspan(n);
    }
    return {};
}

result<> runAbandonable(std::function<void()> work, steadyClock::time_point deadline,
                        const context& cancel) {
    struct progress {
        std::mutex mu;
        std::condition_variable_any cv;
        bool finished = false;
    };
    // Shared with the thread, which may still be running, and will set `finished`, after this
    // function has returned.
    auto state = std::make_shared<progress>();
    std::thread([state, work = std::move(work)]() mutable {
        work();
        work = nullptr;  // what it owns goes now, not when the waiter has gone
        std::lock_guard lock(state->mu);
        state->finished = true;
        state->cv.notify_all();
    }).detach();
    std::unique_lock lock(state->mu);
    // The predicate decides the result, so work that finished just as the deadline passed still
    // counts as done.
    if (state->cv.wait_until(lock, cancel.token(), deadline, [&] { return state->finished; }))
        return {};
    if (cancel.cancelled()) return fail(cancelledError());
    return fail(timedOut());
}

result<size_t> tcpConn::readSome(std::span<std::uint8_t> into) {
    if (into.empty()) return size_t(0);
    if (begin_ == end_) return receiveSome(into);
    size_t n = std::min(into.size(), end_ - begin_);
    std::memcpy(into.data(), buffer_.data() + begin_, n);
    begin_ += n;
    return n;
}

result<std::intptr_t> connectInTurn(size_t count, steadyClock::time_point deadline,
                                    const connectAttempt& attempt) {
    result<std::intptr_t> outcome = fail("no address to connect to");
    for (size_t i = 0; i < count; ++i) {
        steadyClock::time_point now = steadyClock::now();
        steadyClock::time_point by = deadline;
        // With 9 s left and three addresses the first gets 3 s. If it is refused at once, the
        // second gets about 4.5 s, half of what remains. The last one gets the whole deadline.
        if (i + 1 < count && deadline != steadyClock::time_point::max() && deadline > now)
            by = now + (deadline - now) / std::ptrdiff_t(count - i);
        result<std::intptr_t> tried = attempt(i, by);
        if (tried) return tried;
        if (tried.error().is(errorKind::cancelled)) return tried;
        bool firstFailure = i == 0;
        bool definite = !tried.error().is(errorKind::timeout);
        // The first failure is kept unless it was a time-out and a later one is definite:
        // time-out, refused, reset reports the refusal.
        if (firstFailure || (definite && outcome.error().is(errorKind::timeout)))
            outcome = std::move(tried);
        if (steadyClock::now() >= deadline) break;
    }
    return outcome;
}

void tcpConn::close() {
    closeHandle();
    begin_ = end_ = 0;  // what the old connection sent never reaches a new one
}

}  // namespace kelvarn
