// Room in an fd_set for every attempt under way (the headers' default is 64,
// fewer than a search runs at once); set before winsock2.h is first seen.
#define FD_SETSIZE 256

#include "net/connect_attempts.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "net/winsock_windows.h"

namespace kelvarn {

void connectAttempts::closeHandle(std::intptr_t handle) { closesocket(SOCKET(handle)); }

void connectAttempts::start(std::size_t tag, const std::string& ipLiteral, long long port,
                            steadyClock::time_point deadline) {
    startWinsock();
    if (pending_.size() >= FD_SETSIZE) return;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (getaddrinfo(ipLiteral.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return;
    SOCKET s = WSASocketW(found->ai_family, found->ai_socktype, found->ai_protocol, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    // Windows before 7 SP1 refuses the flag; the socket lives too briefly to matter.
    if (s == INVALID_SOCKET && WSAGetLastError() == WSAEINVAL)
        s = WSASocketW(found->ai_family, found->ai_socktype, found->ai_protocol, nullptr, 0,
                       WSA_FLAG_OVERLAPPED);
    if (s != INVALID_SOCKET) {
        u_long nonBlocking = 1;
        ioctlsocket(s, FIONBIO, &nonBlocking);
        if (connect(s, found->ai_addr, int(found->ai_addrlen)) == 0) {
            closesocket(s);
            connected_.push_back(tag);
        } else if (WSAGetLastError() == WSAEWOULDBLOCK) {
            pending_.push_back({tag, std::intptr_t(s), deadline});
        } else {
            closesocket(s);
        }
    }
    freeaddrinfo(found);
}

std::vector<std::size_t> connectAttempts::wait(steadyClock::time_point until) {
    if (connected_.empty() && !pending_.empty()) {
        for (const attempt& a : pending_) until = std::min(until, a.deadline);
        // A connect that succeeded shows in the write set, one that failed in
        // the except set (select, as WSAPoll misses refusals on some versions).
        fd_set writable, failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        for (const attempt& a : pending_) {
            FD_SET(SOCKET(a.handle), &writable);
            FD_SET(SOCKET(a.handle), &failed);
        }
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - steadyClock::now());
        long long us = std::max<long long>(left.count(), 0);
        timeval tv{long(us / 1000000), long(us % 1000000)};
        int n = select(0, nullptr, &writable, &failed, &tv);
        for (std::size_t i = pending_.size(); n > 0 && i-- > 0;) {
            SOCKET s = SOCKET(pending_[i].handle);
            bool connected = FD_ISSET(s, &writable);
            if (!connected && !FD_ISSET(s, &failed)) continue;
            if (connected) connected_.push_back(pending_[i].tag);
            closesocket(s);
            pending_.erase(pending_.begin() + std::ptrdiff_t(i));
        }
    }
    expire();
    return std::exchange(connected_, {});
}

}  // namespace kelvarn
