#include "net/socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/text.h"

namespace kelvarn {

namespace {

error osError(int code) {
    std::string text = lowerFirst(std::strerror(code));
    error e = code == ETIMEDOUT      ? timedOut()
              : code == ECONNREFUSED ? connectionRefused()
              : code == ECONNRESET   ? connectionReset()
              : code == EPIPE        ? connectionClosed()
                                     : error(text);
    return std::move(e).withCode(code);
}

int millisUntil(steadyClock::time_point deadline) {
    if (deadline == steadyClock::time_point::max()) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steadyClock::now()).count();
    return int(std::clamp<long long>(left, 0, 1 << 30));
}

// Waits until the socket is ready for the events; false at the deadline.
result<> waitFor(int fd, short events, steadyClock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        int n = ::poll(&p, 1, millisUntil(deadline));
        if (n > 0) return {};
        if (n == 0) return fail(timedOut());
        if (errno != EINTR) return fail(osError(errno));
    }
}

result<int> connectOne(const addrinfo& ai, steadyClock::time_point deadline) {
    int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol);
    if (fd < 0) return fail(osError(errno));
    if (::connect(fd, ai.ai_addr, ai.ai_addrlen) != 0 && errno != EINPROGRESS) {
        int code = errno;
        ::close(fd);
        return fail(osError(code));
    }
    if (auto ready = waitFor(fd, POLLOUT, deadline); !ready) {
        ::close(fd);
        return fail(std::move(ready.error()));
    }
    int code = 0;
    socklen_t len = sizeof code;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &code, &len);
    if (code != 0) {
        ::close(fd);
        return fail(osError(code));
    }
    return fd;
}

}  // namespace

result<tcpConn> tcpConn::dial(const std::string& host, long long port,
                              steadyClock::duration timeout) {
    steadyClock::time_point deadline = steadyClock::now() + timeout;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::string service = std::to_string(port);
    if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
        return fail(lowerFirst(rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc)));
    }
    result<int> fd = fail("no address to connect to");
    for (addrinfo* ai = found; ai; ai = ai->ai_next) {
        fd = connectOne(*ai, deadline);
        if (fd || fd.error().is(errorKind::timeout)) break;
    }
    ::freeaddrinfo(found);
    if (!fd) return fail(std::move(fd.error()));
    int on = 1;
    ::setsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::setsockopt(*fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    return tcpConn(*fd);
}

result<> tcpConn::writeAll(std::span<const std::uint8_t> bytes) {
    if (!isOpen()) return fail(connectionClosed());
    while (!bytes.empty()) {
        ssize_t n = ::send(int(handle_), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes = bytes.subspan(size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return fail(osError(errno));
        if (auto ready = waitFor(int(handle_), POLLOUT, deadline_); !ready) return ready;
    }
    return {};
}

result<size_t> tcpConn::receiveSome(std::span<std::uint8_t> into) {
    if (!isOpen()) return fail(connectionClosed());
    for (;;) {
        // Waiting first: a reply is rarely there the moment its request left.
        if (auto ready = waitFor(int(handle_), POLLIN, deadline_); !ready) return fail(std::move(ready.error()));
        ssize_t n = ::recv(int(handle_), into.data(), into.size(), 0);
        if (n > 0) return size_t(n);
        if (n == 0) return fail(connectionClosed());
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return fail(osError(errno));
    }
}

void tcpConn::closeHandle() {
    if (handle_ != invalid) ::close(int(handle_));
    handle_ = invalid;
}

}  // namespace kelvarn
