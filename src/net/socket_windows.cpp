#include "net/socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "net/winsock_windows.h"
#include "platform/wide_windows.h"

namespace kelvarn {

void startWinsock() {
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)started;
}

namespace {

// Newer than the headers of every tool chain (ws2ipdef.h of Windows 10).
constexpr int tcpMaxRt = 5;
constexpr int tcpMaxRtMs = 14;
constexpr int tcpFailConnectOnIcmpError = 18;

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
// Fails at the deadline or when `cancel` (if given) ends. The deadline is
// looked at before every wait, not only when a wait finds nothing: a peer
// that never stops sending keeps the socket ready for ever.
result<> waitFor(SOCKET s, readiness what, steadyClock::time_point deadline,
                 const context* cancel = nullptr) {
    for (;;) {
        if (cancel && cancel->cancelled()) return fail(cancelledError());
        if (steadyClock::now() >= deadline) return fail(timedOut());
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

bool isLoopback(const sockaddr* at) {
    if (at->sa_family == AF_INET) {
        auto* v4 = reinterpret_cast<const sockaddr_in*>(at);
        return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
    }
    if (at->sa_family != AF_INET6) return false;
    const auto* bytes = reinterpret_cast<const sockaddr_in6*>(at)->sin6_addr.s6_addr;
    static constexpr unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static constexpr unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::equal(bytes, bytes + 16, one) ||
           (std::equal(bytes, bytes + 12, mapped) && bytes[12] == 127);
}

// A socket like socket()'s that the programs this process starts don't
// inherit. Windows before 7 SP1 refuses the flag, so there the handle is
// marked afterwards.
result<SOCKET> openSocket(int family, int type, int protocol) {
    SOCKET s = WSASocketW(family, type, protocol, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s != INVALID_SOCKET) return s;
    if (WSAGetLastError() != WSAEINVAL) return fail(osError(WSAGetLastError()));
    s = WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED);
    if (s == INVALID_SOCKET) return fail(osError(WSAGetLastError()));
    if (auto kept = keepFromChildProcesses(std::intptr_t(s)); !kept) {
        closesocket(s);
        return fail(std::move(kept.error()));
    }
    return s;
}

// Windows answers a refused SYN by sending it again, for about 2 s by
// default, and only then reports the refusal: longer than a Modbus time-out,
// and long enough to keep "localhost" from ever reaching 127.0.0.1 after ::1.
// So the stack is told not to resend at all on loopback (nothing is lost
// there) and to resend once elsewhere (a lost SYN still gets its second
// chance within the deadline), and to give up by this attempt's deadline.
// Each option is missing on some Windows versions and is then left as is.
class connectRetryLimit {
public:
    connectRetryLimit(SOCKET s, const sockaddr* to, steadyClock::time_point by) : s_(s) {
        TCP_INITIAL_RTO_PARAMETERS rto{TCP_INITIAL_RTO_UNSPECIFIED_RTT,
                                       isLoopback(to) ? TCP_INITIAL_RTO_NO_SYN_RETRANSMISSIONS
                                                      : UCHAR(1)};
        DWORD returned = 0;
        WSAIoctl(s, SIO_TCP_INITIAL_RTO, &rto, sizeof rto, nullptr, 0, &returned, nullptr, nullptr);
        // An unreachable host or port reported by ICMP ends the attempt at once.
        DWORD on = 1;
        setsockopt(s, IPPROTO_TCP, tcpFailConnectOnIcmpError, reinterpret_cast<const char*>(&on),
                   sizeof on);
        if (by == steadyClock::time_point::max()) return;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(by - steadyClock::now()).count();
        DWORD ms = DWORD(std::clamp<long long>(left, 1, 0x7fffffff));
        int len = sizeof usual_;
        if (getsockopt(s, IPPROTO_TCP, tcpMaxRtMs, reinterpret_cast<char*>(&usual_), &len) == 0 &&
            setsockopt(s, IPPROTO_TCP, tcpMaxRtMs, reinterpret_cast<const char*>(&ms), sizeof ms) == 0) {
            option_ = tcpMaxRtMs;
            return;
        }
        DWORD seconds = (ms + 999) / 1000;
        len = sizeof usual_;
        if (getsockopt(s, IPPROTO_TCP, tcpMaxRt, reinterpret_cast<char*>(&usual_), &len) == 0 &&
            setsockopt(s, IPPROTO_TCP, tcpMaxRt, reinterpret_cast<const char*>(&seconds),
                       sizeof seconds) == 0)
            option_ = tcpMaxRt;
    }
    // The limit covers data too: once connected, an established connection
    // gets the stack's usual patience back.
    void lift() {
        if (option_)
            setsockopt(s_, IPPROTO_TCP, option_, reinterpret_cast<const char*>(&usual_), sizeof usual_);
    }

private:
    SOCKET s_;
    int option_ = 0;
    DWORD usual_ = 0;
};

result<SOCKET> connectOne(const ADDRINFOW& ai, steadyClock::time_point by, const context& cancel) {
    auto opened = openSocket(ai.ai_family, ai.ai_socktype, ai.ai_protocol);
    if (!opened) return fail(std::move(opened.error()));
    SOCKET s = *opened;
    u_long nonBlocking = 1;
    ioctlsocket(s, FIONBIO, &nonBlocking);
    connectRetryLimit limit(s, ai.ai_addr, by);
    if (connect(s, ai.ai_addr, int(ai.ai_addrlen)) != 0) {
        int code = WSAGetLastError();
        if (code != WSAEWOULDBLOCK) {
            closesocket(s);
            return fail(osError(code));
        }
        // A failed connect shows in the except set, its cause in SO_ERROR.
        if (auto ready = waitFor(s, readiness::connect, by, &cancel); !ready) {
            closesocket(s);
            return fail(std::move(ready.error()));
        }
    }
    limit.lift();
    return s;
}

}  // namespace

error socketError(int code) { return osError(code); }

result<tcpConn> tcpConn::dial(const std::string& host, long long port,
                              steadyClock::duration timeout, const context& cancel,
                              tcpSetup setup) {
    startWinsock();
    if (auto ok = checkPort(port); !ok) return fail(std::move(ok.error()));
    steadyClock::time_point deadline = deadlineAfter(timeout);
    auto found = lookUp(host, port, deadline, cancel);
    if (!found) return fail(std::move(found.error()));
    std::vector<const ADDRINFOW*> candidates;
    for (ADDRINFOW* ai = (*found)->list; ai; ai = ai->ai_next) candidates.push_back(ai);
    auto s = connectInTurn(candidates.size(), deadline,
                           [&](size_t i, steadyClock::time_point by) -> result<std::intptr_t> {
                               auto one = connectOne(*candidates[i], by, cancel);
                               if (!one) return fail(std::move(one.error()));
                               return std::intptr_t(*one);
                           });
    if (!s) return fail(std::move(s.error()));
    SOCKET connected = SOCKET(*s);
    if (setup != tcpSetup::plain) {
        BOOL on = TRUE;
        setsockopt(connected, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on),
                   sizeof on);
        setsockopt(connected, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on),
                   sizeof on);
    }
    if (setup == tcpSetup::stream) {
        // Windows sends ten probes at the interval; the count can't be set.
        tcp_keepalive every{.onoff = 1, .keepalivetime = 10'000, .keepaliveinterval = 3'000};
        DWORD returned = 0;
        WSAIoctl(connected, SIO_KEEPALIVE_VALS, &every, sizeof every, nullptr, 0, &returned,
                 nullptr, nullptr);
    }
    return tcpConn(*s);
}

result<> keepFromChildProcesses(std::intptr_t nativeSocket) {
    if (!SetHandleInformation(HANDLE(nativeSocket), HANDLE_FLAG_INHERIT, 0))
        return fail(osError(int(GetLastError())));
    return {};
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

bool tcpConn::discardUnread() {
    begin_ = end_ = 0;
    if (!isOpen()) return false;
    SOCKET s = SOCKET(handle_);
    u_long queued = 0;
    if (ioctlsocket(s, FIONREAD, &queued) != 0) return false;
    // Only what is there now: a peer that keeps sending can't keep this going.
    // The socket is non-blocking, so no receive waits.
    while (queued > 0) {
        int n = recv(s, reinterpret_cast<char*>(buffer_.data()),
                     int(std::min<u_long>(queued, u_long(buffer_.size()))), 0);
        if (n > 0) {
            queued -= u_long(n);
            continue;
        }
        if (n == 0 || WSAGetLastError() != WSAEWOULDBLOCK) return false;
        break;
    }
    return !peerHasClosed();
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
