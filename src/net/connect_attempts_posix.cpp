/*
 * Runs non-blocking TCP connects under one poll call. An attempt that start can't settle at once
 * waits in pending_ with its open socket; wait polls those, closes each that has ended and hands
 * over the tags of the ones that connected.
 */
#include "net/connect_attempts.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <utility>

namespace kelvarn {

void connectAttempts::closeHandle(std::intptr_t handle) { ::close(int(handle)); }

void connectAttempts::start(std::size_t tag, const std::string& ipLiteral, long long port,
                            steadyClock::time_point deadline) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // With these flags getaddrinfo never asks a name server, which could block the caller's task.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (::getaddrinfo(ipLiteral.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return;
    int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                      found->ai_protocol);
    if (fd >= 0) {
        if (::connect(fd, found->ai_addr, found->ai_addrlen) == 0) {
            ::close(fd);
            connected_.push_back(tag);
        } else if (errno == EINPROGRESS) {
            pending_.push_back({tag, fd, deadline});
        } else {
            ::close(fd);
        }
    }
    ::freeaddrinfo(found);
}

std::vector<std::size_t> connectAttempts::wait(steadyClock::time_point until) {
    // Connects that succeeded within start are reported without waiting.
    if (connected_.empty() && !pending_.empty()) {
        for (const attempt& a : pending_) until = std::min(until, a.deadline);
        std::vector<pollfd> watched;
        watched.reserve(pending_.size());
        for (const attempt& a : pending_) watched.push_back({int(a.handle), POLLOUT, 0});
        // Rounded up: 0.4 ms cut to 0 would make poll return at once and the caller spin until the
        // deadline.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(until - steadyClock::now());
        int n = ::poll(watched.data(), watched.size(), int(std::max<long long>(left.count(), 0)));
        // An attempt that became writable has ended: SO_ERROR tells how.
        for (std::size_t i = watched.size(); n > 0 && i-- > 0;) {
            if (watched[i].revents == 0) continue;
            int code = 0;
            socklen_t len = sizeof code;
            ::getsockopt(watched[i].fd, SOL_SOCKET, SO_ERROR, &code, &len);
            if (code == 0) connected_.push_back(pending_[i].tag);
            ::close(watched[i].fd);
            // Going from the end, the erase shifts only entries already handled, so lower indexes
            // still match between watched and pending_.
            pending_.erase(pending_.begin() + std::ptrdiff_t(i));
        }
    }
    // Comes after the poll results are read, so an attempt that opened just at its deadline still
    // counts.
    expire();
    return std::exchange(connected_, {});
}

}  // namespace kelvarn
