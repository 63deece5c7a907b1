/*
 * Implements the system-call side of tcpConn with POSIX sockets. dial looks the host up, tries the
 * addresses through connectInTurn and wraps the first descriptor that connects. Those sockets stay
 * non-blocking for life, so waiting happens in waitFor, which polls against a deadline and, while
 * dialling, a cancellation. System error codes pass through osError, which gives the common causes
 * the same messages as on other platforms.
 */
#include "net/socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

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

// Gives poll its time-out, where -1 means no limit. Rounding up matters: 0.4 ms left becomes 1,
// since 0 would make poll return at once and waitFor spin until the deadline. The cap of 2^30 ms,
// about 12 days, keeps the value within an int; waitFor simply loops for a later deadline.
int millisUntil(steadyClock::time_point deadline) {
    if (deadline == steadyClock::time_point::max()) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steadyClock::now()).count();
    return int(std::clamp<long long>(left, 0, 1 << 30));
}

// How often a wait looks at its cancellation.
constexpr int cancelCheckMs = 50;

// Waits until the socket is ready for the events; fails at the deadline or
// when `cancel` (if given) ends. The deadline is looked at before every
// wait, not only when a wait finds nothing: a peer that never stops sending
// keeps the socket ready for ever.
result<> waitFor(int fd, short events, steadyClock::time_point deadline,
                 const context* cancel = nullptr) {
    for (;;) {
        if (cancel && cancel->cancelled()) return fail(cancelledError());
        if (steadyClock::now() >= deadline) return fail(timedOut());
        int wait = millisUntil(deadline);
        // With a cancellation to watch, even an endless wait is cut into 50 ms slices, so a cancel
        // is noticed within about that time.
        if (cancel && (wait < 0 || wait > cancelCheckMs)) wait = cancelCheckMs;
        pollfd p{fd, events, 0};
        int n = ::poll(&p, 1, wait);
        // Ready can also mean an error or a hang-up, which poll reports unasked. The caller learns
        // which from its next recv, send or SO_ERROR.
        if (n > 0) return {};
        if (n < 0 && errno != EINTR) return fail(osError(errno));
    }
}

// Owns what getaddrinfo allocates. It can't be copied, as two owners would free the list twice;
// lookUp shares it through a shared_ptr instead.
struct addresses {
    addrinfo* list = nullptr;
    int rc = 0;
    // errno belongs to one thread, so the value is stored beside the result by whichever thread
    // made the call.
    int savedErrno = 0;
    addresses() = default;
    addresses(const addresses&) = delete;
    addresses& operator=(const addresses&) = delete;
    ~addresses() {
        if (list) ::freeaddrinfo(list);
    }
};

result<> lookupFailure(const addresses& found) {
    if (found.rc == 0) return {};
    return fail(lowerFirst(found.rc == EAI_SYSTEM ? std::strerror(found.savedErrno)
                                                   : ::gai_strerror(found.rc)));
}

// An address literal is taken at once; a name is looked up on a task of its
// own, because getaddrinfo can wait on a silent name server far longer than
// the deadline and can't be interrupted.
result<std::shared_ptr<addresses>> lookUp(const std::string& host, long long port,
                                          steadyClock::time_point deadline,
                                          const context& cancel) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    std::string service = std::to_string(port);
    auto found = std::make_shared<addresses>();
    hints.ai_flags = AI_NUMERICHOST;
    found->rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found->list);
    // With AI_NUMERICHOST no name server is asked, and EAI_NONAME means that the host isn't an
    // address literal. Any other outcome, success included, is final.
    if (found->rc != EAI_NONAME) {
        found->savedErrno = errno;
        if (auto ok = lookupFailure(*found); !ok) return fail(std::move(ok.error()));
        return found;
    }
    found = std::make_shared<addresses>();
    hints.ai_flags = 0;
    auto waited = runAbandonable(
        [found, host, service, hints] {
            found->rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found->list);
            found->savedErrno = errno;
        },
        deadline, cancel);
    if (!waited) {
        if (waited.error().is(errorKind::cancelled)) return fail(std::move(waited.error()));
        // Apart from cancelling, the only way the wait fails is the deadline.
        return fail(lookupTooSlow(host));
    }
    if (auto ok = lookupFailure(*found); !ok) return fail(std::move(ok.error()));
    return found;
}

result<int> connectOne(const addrinfo& ai, steadyClock::time_point deadline,
                       const context& cancel) {
    int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol);
    if (fd < 0) return fail(osError(errno));
    if (::connect(fd, ai.ai_addr, ai.ai_addrlen) != 0 && errno != EINPROGRESS) {
        // Saved first, because close may change errno.
        int code = errno;
        ::close(fd);
        return fail(osError(code));
    }
    if (auto ready = waitFor(fd, POLLOUT, deadline, &cancel); !ready) {
        ::close(fd);
        return fail(std::move(ready.error()));
    }
    // A socket turns writable when its connect fails as well as when it succeeds; SO_ERROR tells
    // the two apart, 0 meaning connected.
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

error socketError(int code) { return osError(code); }

result<tcpConn> tcpConn::dial(const std::string& host, long long port,
                              steadyClock::duration timeout, const context& cancel,
                              tcpSetup setup) {
    if (auto ok = checkPort(port); !ok) return fail(std::move(ok.error()));
    // One deadline covers the look-up and all the connect attempts, so a slow look-up leaves less
    // for connecting. It isn't passed on to the connection, which starts without a limit until
    // setDeadline is called.
    steadyClock::time_point deadline = deadlineAfter(timeout);
    auto found = lookUp(host, port, deadline, cancel);
    if (!found) return fail(std::move(found.error()));
    // The pointers lead into the list that `found` owns, so `found` has to outlive the attempts.
    std::vector<const addrinfo*> candidates;
    for (addrinfo* ai = (*found)->list; ai; ai = ai->ai_next) candidates.push_back(ai);
    auto fd = connectInTurn(candidates.size(), deadline,
                            [&](size_t i, steadyClock::time_point by) -> result<std::intptr_t> {
                                auto one = connectOne(*candidates[i], by, cancel);
                                if (!one) return fail(std::move(one.error()));
                                return std::intptr_t(*one);
                            });
    if (!fd) return fail(std::move(fd.error()));
    if (setup != tcpSetup::plain) {
        int on = 1;
        ::setsockopt(int(*fd), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        ::setsockopt(int(*fd), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    }
    if (setup == tcpSetup::stream) {
        // A peer that vanishes is given up after about 10 + 5 * 3 = 25 s of silence.
        int idle = 10, every = 3, probes = 5;
        ::setsockopt(int(*fd), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
        ::setsockopt(int(*fd), IPPROTO_TCP, TCP_KEEPINTVL, &every, sizeof every);
        ::setsockopt(int(*fd), IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
    }
    return tcpConn(*fd);
}

result<> keepFromChildProcesses(std::intptr_t nativeSocket) {
    int fd = int(nativeSocket);
    // The flags are read first so that setting FD_CLOEXEC leaves the others as they were.
    int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) return fail(osError(errno));
    return {};
}

result<> tcpConn::writeAll(std::span<const std::uint8_t> bytes) {
    if (!isOpen()) return fail(connectionClosed());
    while (!bytes.empty()) {
        // Sending comes first and waiting only when the system's send buffer is full. MSG_NOSIGNAL
        // turns a write to a closed connection into EPIPE instead of a SIGPIPE, which would by
        // default end the process. After a failure part of the bytes may already have gone out.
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

// `into` must not be empty: recv would return 0 for it, which is read here as the peer having
// closed. readSome returns early for that case, and readFull passes the whole of buffer_.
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

bool tcpConn::discardUnread() {
    begin_ = end_ = 0;
    if (!isOpen()) return false;
    int fd = int(handle_);
    int queued = 0;
    if (::ioctl(fd, FIONREAD, &queued) != 0) return false;
    // Only what is there now: a peer that keeps sending can't keep this going.
    while (queued > 0) {
        // buffer_ serves as scratch space while begin_ and end_ stay 0, so nothing put there
        // counts as received. With 1200 bytes queued the receives take at most 512, 512 and 176.
        size_t most = std::min(size_t(queued), buffer_.size());
        ssize_t n = ::recv(fd, buffer_.data(), most, MSG_DONTWAIT);
        if (n > 0) {
            queued -= int(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
        break;
    }
    // An orderly close isn't part of the queued count, so it has to be looked for separately.
    return !peerHasClosed();
}

bool tcpConn::peerHasClosed() {
    if (!isOpen()) return true;
    if (begin_ != end_) return false;
    std::uint8_t probe;
    // MSG_PEEK leaves the byte in place for the next read. A result of 0 comes only once
    // everything sent before the close has been read.
    ssize_t n = ::recv(int(handle_), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return true;
    return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

void tcpConn::closeHandle() {
    if (handle_ != invalid) ::close(int(handle_));
    // Makes a second close do nothing; the system may have given the same descriptor number to
    // something else by then.
    handle_ = invalid;
}

}  // namespace kelvarn
