#include "net/socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>

#include <algorithm>
#include <memory>
#include <string>

#include "platform/wide_windows.h"

namespace kelvarn {

namespace {

// Winsock is started once for the whole process, on first use.
void startWinsock() {
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)started;
}

error osError(int code) {
    error e = code == WSAETIMEDOUT      ? timedOut()
              : code == WSAECONNREFUSED ? connectionRefused()
              : code == WSAECONNRESET || code == WSAECONNABORTED ? connectionReset()
                                        : error(platform::systemMessage(DWORD(code)));
    return std::move(e).withCode(code);
}

timeval timeUntil(steadyClock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - steadyClock::now());
    long long us = std::max<long long>(left.count(), 0);
    us = std::min<long long>(us, 1000000LL * 86400);
    return timeval{long(us / 1000000), long(us % 1000000)};
}

enum class readiness { read, write, connect };

// How often a wait looks at its cancellation.
constexpr auto cancelCheck = std::chrono::milliseconds(50);

// Waits with select: WSAPoll does not report a refused connect everywhere.
// Fails at the deadline or when `cancel` (if given) ends.
result<> waitFor(SOCKET s, readiness what, steadyClock::time_point deadline,
                 const context* cancel = nullptr) {
    for (;;) {
        if (cancel && cancel->cancelled()) return fail(cancelledError());
        fd_set readable, writable, failed;
        FD_ZERO(&readable);
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        if (what == readiness::read) FD_SET(s, &readable);
        else FD_SET(s, &writable);
        if (what == readiness::connect) FD_SET(s, &failed);
        steadyClock::time_point until = deadline;
        if (cancel) until = std::min(deadline, steadyClock::now() + cancelCheck);
        timeval tv = timeUntil(until);
        bool forever = until == steadyClock::time_point::max();
        int n = select(0, &readable, &writable, &failed, forever ? nullptr : &tv);
        if (n == 0 && steadyClock::now() < deadline) continue;
        if (n == 0) return fail(timedOut());
        if (n < 0) return fail(osError(WSAGetLastError()));
        if (FD_ISSET(s, &failed)) {
            int code = 0;
            int len = sizeof code;
            getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&code), &len);
            return fail(osError(code ? code : WSAECONNREFUSED));
        }
        return {};
    }
}

struct addresses {
    ADDRINFOW* list = nullptr;
    int rc = 0;
    addresses() = default;
    addresses(const addresses&) = delete;
    addresses& operator=(const addresses&) = delete;
    ~addresses() {
        if (list) FreeAddrInfoW(list);
    }
};

// An address literal is taken at once; a name is looked up on a task of its
// own, because GetAddrInfoW can wait on a silent name server far longer than
// the deadline and can't be interrupted.
result<std::shared_ptr<addresses>> lookUp(const std::string& host, long long port,
                                          steadyClock::time_point deadline,
                                          const context& cancel) {
    ADDRINFOW hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    std::wstring name = platform::widen(host);
    std::wstring service = std::to_wstring(port);
    auto found = std::make_shared<addresses>();
    hints.ai_flags = AI_NUMERICHOST;
    found->rc = GetAddrInfoW(name.c_str(), service.c_str(), &hints, &found->list);
    if (found->rc == 0) return found;
    if (found->rc != WSAHOST_NOT_FOUND && found->rc != EAI_NONAME) return fail(osError(found->rc));
    found = std::make_shared<addresses>();
    hints.ai_flags = 0;
    auto waited = runAbandonable(
        [found, name, service, hints] {
            found->rc = GetAddrInfoW(name.c_str(), service.c_str(), &hints, &found->list);
        },
        deadline, cancel);
    if (!waited) {
        if (waited.error().is(errorKind::cancelled)) return fail(std::move(waited.error()));
        return fail(lookupTooSlow(host));
    }
    if (found->rc != 0) return fail(osError(found->rc));
    return found;
}

result<SOCKET> connectOne(const addrinfo& ai, steadyClock::time_point deadline,
                          const context& cancel) {
    SOCKET s = socket(ai.ai_family, ai.ai_socktype, ai.ai_protocol);
    if (s == INVALID_SOCKET) return fail(osError(WSAGetLastError()));
    u_long nonBlocking = 1;
    ioctlsocket(s, FIONBIO, &nonBlocking);
    if (connect(s, ai.ai_addr, int(ai.ai_addrlen)) != 0) {
        int code = WSAGetLastError();
        if (code != WSAEWOULDBLOCK) {
            closesocket(s);
            return fail(osError(code));
        }
        if (auto ready = waitFor(s, readiness::connect, deadline, &cancel); !ready) {
            closesocket(s);
            return fail(std::move(ready.error()));
        }
    }
    return s;
}

}  // namespace

result<tcpConn> tcpConn::dial(const std::string& host, long long port,
                              steadyClock::duration timeout, const context& cancel) {
    startWinsock();
    steadyClock::time_point deadline = deadlineAfter(timeout);
    auto found = lookUp(host, port, deadline, cancel);
    if (!found) return fail(std::move(found.error()));
    result<SOCKET> s = fail("no address to connect to");
    for (ADDRINFOW* ai = (*found)->list; ai; ai = ai->ai_next) {
        addrinfo plain{};
        plain.ai_family = ai->ai_family;
        plain.ai_socktype = ai->ai_socktype;
        plain.ai_protocol = ai->ai_protocol;
        plain.ai_addr = ai->ai_addr;
        plain.ai_addrlen = ai->ai_addrlen;
        s = connectOne(plain, deadline, cancel);
        if (s || s.error().is(errorKind::timeout) || s.error().is(errorKind::cancelled)) break;
    }
    if (!s) return fail(std::move(s.error()));
    BOOL on = TRUE;
    setsockopt(*s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    setsockopt(*s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof on);
    return tcpConn(std::intptr_t(*s));
}

result<> tcpConn::writeAll(std::span<const std::uint8_t> bytes) {
    if (!isOpen()) return fail(connectionClosed());
    SOCKET s = SOCKET(handle_);
    while (!bytes.empty()) {
        int n = send(s, reinterpret_cast<const char*>(bytes.data()), int(bytes.size()), 0);
        if (n > 0) {
            bytes = bytes.subspan(size_t(n));
            continue;
        }
        int code = WSAGetLastError();
        if (code != WSAEWOULDBLOCK) return fail(osError(code));
        if (auto ready = waitFor(s, readiness::write, deadline_); !ready) return ready;
    }
    return {};
}

result<size_t> tcpConn::receiveSome(std::span<std::uint8_t> into) {
    if (!isOpen()) return fail(connectionClosed());
    SOCKET s = SOCKET(handle_);
    for (;;) {
        // Waiting first: a reply is rarely there the moment its request left.
        if (auto ready = waitFor(s, readiness::read, deadline_); !ready) return fail(std::move(ready.error()));
        int n = recv(s, reinterpret_cast<char*>(into.data()), int(into.size()), 0);
        if (n > 0) return size_t(n);
        if (n == 0) return fail(connectionClosed());
        if (int code = WSAGetLastError(); code != WSAEWOULDBLOCK) return fail(osError(code));
    }
}

bool tcpConn::peerHasClosed() {
    if (!isOpen()) return true;
    if (begin_ != end_) return false;
    // The socket is non-blocking, so the peek returns at once.
    char probe;
    int n = recv(SOCKET(handle_), &probe, 1, MSG_PEEK);
    if (n == 0) return true;
    return n == SOCKET_ERROR && WSAGetLastError() != WSAEWOULDBLOCK;
}

void tcpConn::closeHandle() {
    if (handle_ != invalid) closesocket(SOCKET(handle_));
    handle_ = invalid;
}

}  // namespace kelvarn
