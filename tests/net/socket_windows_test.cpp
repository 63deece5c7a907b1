// Winsock connections against real loopback listeners: a refusal is told as
// one before the Modbus time-out, "localhost" reaches a listener on
// 127.0.0.1 alone, and no connection is handed to the programs we start.
#include "net/socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace kelvarn {
namespace {

using namespace std::chrono_literals;

// The time-out the Modbus client dials with.
constexpr auto modbusTimeOut = 1500ms;

// A listening (or merely bound) socket of the test's own, closed at the end.
class rawSocket {
public:
    rawSocket(int family) : s_(socket(family, SOCK_STREAM, IPPROTO_TCP)) {}
    ~rawSocket() { close(); }
    rawSocket(const rawSocket&) = delete;
    rawSocket& operator=(const rawSocket&) = delete;

    SOCKET get() const { return s_; }
    // Binds to the loopback address of its family; false if it can't.
    bool bindLoopback(std::uint16_t port) {
        sockaddr_storage at = loopback(family(), port);
        return bind(s_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
    }
    bool listenOn(std::uint16_t port, int backlog = SOMAXCONN) {
        return bindLoopback(port) && listen(s_, backlog) == 0;
    }
    std::uint16_t port() const {
        sockaddr_storage at{};
        int len = sizeof at;
        getsockname(s_, reinterpret_cast<sockaddr*>(&at), &len);
        return ntohs(reinterpret_cast<sockaddr_in&>(at).sin_port);  // same place in both families
    }
    void close() {
        if (s_ != INVALID_SOCKET) closesocket(s_);
        s_ = INVALID_SOCKET;
    }

    static sockaddr_storage loopback(int family, std::uint16_t port) {
        sockaddr_storage at{};
        if (family == AF_INET6) {
            auto& v6 = reinterpret_cast<sockaddr_in6&>(at);
            v6.sin6_family = AF_INET6;
            v6.sin6_addr = in6addr_loopback;
            v6.sin6_port = htons(port);
        } else {
            auto& v4 = reinterpret_cast<sockaddr_in&>(at);
            v4.sin_family = AF_INET;
            v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            v4.sin_port = htons(port);
        }
        return at;
    }

private:
    int family() const {
        WSAPROTOCOL_INFOW info{};
        int len = sizeof info;
        getsockopt(s_, SOL_SOCKET, SO_PROTOCOL_INFOW, reinterpret_cast<char*>(&info), &len);
        return info.iAddressFamily;
    }
    SOCKET s_;
};

class Winsock : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        WSADATA data;
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    }
    static void TearDownTestSuite() { WSACleanup(); }

    // A port that nothing listens on, on 127.0.0.1 nor on ::1.
    static std::uint16_t closedPort() {
        for (int tries = 0; tries < 20; ++tries) {
            rawSocket v4(AF_INET);
            if (!v4.bindLoopback(0)) continue;
            rawSocket v6(AF_INET6);
            if (v6.bindLoopback(v4.port())) return v4.port();
        }
        ADD_FAILURE() << "no port free on both loopback addresses";
        return 1;
    }

    // The addresses a name looks up to, in the order they are tried.
    static std::vector<int> familiesOf(const std::wstring& name) {
        ADDRINFOW hints{};
        hints.ai_socktype = SOCK_STREAM;
        ADDRINFOW* list = nullptr;
        std::vector<int> families;
        if (GetAddrInfoW(name.c_str(), L"1", &hints, &list) != 0) return families;
        for (ADDRINFOW* ai = list; ai; ai = ai->ai_next) families.push_back(ai->ai_family);
        FreeAddrInfoW(list);
        return families;
    }
};

TEST_F(Winsock, ARefusedLoopbackPortIsToldAsRefusedWellWithinTheTimeOut) {
    std::uint16_t port = closedPort();
    for (const char* host : {"127.0.0.1", "::1", "localhost"}) {
        SCOPED_TRACE(host);
        auto began = steadyClock::now();
        auto dialed = tcpConn::dial(host, port, modbusTimeOut);
        auto took = steadyClock::now() - began;
        ASSERT_FALSE(dialed);
        EXPECT_EQ(dialed.error().message(), "connection refused");
        EXPECT_LT(took, 1000ms);
    }
}

// On Windows "localhost" is ::1 first, then 127.0.0.1. Here ::1 holds the
// port with a full queue, so its attempt gets no answer at all (the harder
// case: a refusal is quicker); 127.0.0.1 must still be reached in time.
TEST_F(Winsock, LocalhostReachesAListenerOn127001AloneWithinTheTimeOut) {
    rawSocket v4(AF_INET);
    ASSERT_TRUE(v4.listenOn(0));
    std::uint16_t port = v4.port();
    rawSocket v6(AF_INET6);
    std::vector<std::unique_ptr<rawSocket>> fillers;
    if (v6.listenOn(port, 0)) {
        // A queue of one: a few connects fill it, and later SYNs go unanswered.
        for (int i = 0; i < 3; ++i) {
            auto filler = std::make_unique<rawSocket>(AF_INET6);
            u_long nonBlocking = 1;
            ioctlsocket(filler->get(), FIONBIO, &nonBlocking);
            sockaddr_storage at = rawSocket::loopback(AF_INET6, port);
            connect(filler->get(), reinterpret_cast<sockaddr*>(&at), sizeof(sockaddr_in6));
            fillers.push_back(std::move(filler));
        }
    }
    auto families = familiesOf(L"localhost");
    RecordProperty("localhost_addresses", int(families.size()));
    auto began = steadyClock::now();
    auto dialed = tcpConn::dial("localhost", port, modbusTimeOut);
    auto took = steadyClock::now() - began;
    ASSERT_TRUE(dialed) << dialed.error().message();
    EXPECT_LT(took, modbusTimeOut + 200ms);
    sockaddr_storage peer{};
    int len = sizeof peer;
    ASSERT_EQ(getpeername(SOCKET(dialed->nativeHandle()), reinterpret_cast<sockaddr*>(&peer), &len), 0);
    EXPECT_EQ(peer.ss_family, AF_INET);
}

TEST_F(Winsock, NoSocketIsInheritedByTheProgramsWeStart) {
    rawSocket listener(AF_INET);
    ASSERT_TRUE(listener.listenOn(0));
    auto dialed = tcpConn::dial("127.0.0.1", listener.port(), modbusTimeOut);
    ASSERT_TRUE(dialed) << dialed.error().message();
    DWORD flags = 0;
    ASSERT_TRUE(GetHandleInformation(HANDLE(dialed->nativeHandle()), &flags));
    EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);

    // A socket opened the ordinary way (as Asio opens its own) is inheritable
    // until marked.
    rawSocket plain(AF_INET);
    ASSERT_TRUE(GetHandleInformation(HANDLE(plain.get()), &flags));
    EXPECT_NE(flags & HANDLE_FLAG_INHERIT, 0u);
    ASSERT_TRUE(keepFromChildProcesses(std::intptr_t(plain.get())));
    ASSERT_TRUE(GetHandleInformation(HANDLE(plain.get()), &flags));
    EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
}

DWORD socketOption(const tcpConn& conn, int level, int name) {
    DWORD value = 0xFFFFFFFF;
    int len = sizeof value;
    getsockopt(SOCKET(conn.nativeHandle()), level, name, reinterpret_cast<char*>(&value), &len);
    return value & (len == 1 ? 0xFF : 0xFFFFFFFF);
}

TEST_F(Winsock, RequestsGetNoCoalescingAndKeepAlivePlainConnectionsNeither) {
    rawSocket listener(AF_INET);
    ASSERT_TRUE(listener.listenOn(0));
    auto requests = tcpConn::dial("127.0.0.1", listener.port(), modbusTimeOut);
    ASSERT_TRUE(requests) << requests.error().message();
    EXPECT_EQ(socketOption(*requests, IPPROTO_TCP, TCP_NODELAY), 1u);
    EXPECT_EQ(socketOption(*requests, SOL_SOCKET, SO_KEEPALIVE), 1u);
    auto plain = tcpConn::dial("127.0.0.1", listener.port(), modbusTimeOut, context(),
                               tcpSetup::plain);
    ASSERT_TRUE(plain) << plain.error().message();
    EXPECT_EQ(socketOption(*plain, IPPROTO_TCP, TCP_NODELAY), 0u);
    EXPECT_EQ(socketOption(*plain, SOL_SOCKET, SO_KEEPALIVE), 0u);
}

}  // namespace
}  // namespace kelvarn
