// Who can reach the running agent's weights endpoint: only programs on this
// PC, through 127.0.0.1, naming it by its own host. Another address of the
// PC, a machine at the far end of a network (a veth pair of the test's own)
// and a page that rebinds its own name to 127.0.0.1 all get nothing.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "e2e/agent_fixture.h"
#include "e2e/wine_agent_fixture.h"

namespace kelvarn::e2e {
namespace {

constexpr int endpointPort = 47100;

enum class reached { connected, refused, noAnswer };

const char* shown(reached r) {
    return r == reached::connected ? "connected" : r == reached::refused ? "refused" : "no answer";
}

// A TCP connect to the address, given 2 s.
reached dial(const std::string& address, int port) {
    sockaddr_storage to{};
    socklen_t size = 0;
    int family = address.find(':') == std::string::npos ? AF_INET : AF_INET6;
    if (family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&to);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        ::inet_pton(AF_INET, address.c_str(), &in->sin_addr);
        size = sizeof *in;
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&to);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        ::inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr);
        size = sizeof *in6;
    }
    int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return reached::noAnswer;
    reached outcome = reached::noAnswer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), size) == 0) {
        outcome = reached::connected;
    } else if (errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 2000) == 1) {
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            outcome = err == 0 ? reached::connected : reached::refused;
        }
    } else {
        outcome = reached::refused;
    }
    ::close(fd);
    return outcome;
}

// The local addresses listening on the port, as /proc/net/tcp and tcp6 of
// this namespace show them ("0100007F" is 127.0.0.1).
std::vector<std::string> listenersOn(int port) {
    std::vector<std::string> found;
    char wanted[8];
    std::snprintf(wanted, sizeof wanted, ":%04X", port);
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            if (state == "0A" && local.ends_with(wanted))
                found.push_back(local.substr(0, local.size() - 5));
        }
    }
    return found;
}

// The status code of one GET /weights with this Host header, raw on the wire.
int statusWithHost(const std::string& host) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(endpointPort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval wait{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    std::string request = "GET /weights HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char answer[64] = {};
    ssize_t n = ::recv(fd, answer, sizeof answer - 1, 0);
    ::close(fd);
    std::string head(answer, n > 0 ? size_t(n) : 0);
    return head.starts_with("HTTP/1.1 ") && head.size() >= 12 ? std::stoi(head.substr(9, 3)) : -1;
}

// This PC is 10.79.0.1 on a network whose far end, 10.79.0.2, is another
// machine: a namespace of the test's own.
test::farNetwork farMachine() { return test::farNetwork("expo", "10.79.0.1/24", {"10.79.0.2/24"}); }

void expectOnlyLoopbackReaches(test::farNetwork& yard) {
    ASSERT_EQ(yard.error(), "");
    EXPECT_EQ(listenersOn(endpointPort), std::vector<std::string>{"0100007F"});
    struct reachCase {
        std::string from;
        std::string address;
        reached expected;
    };
    const std::vector<reachCase> cases = {
        {"this PC", "127.0.0.1", reached::connected},
        {"this PC", "10.79.0.1", reached::refused},
        {"this PC", "127.0.0.2", reached::refused},
        {"this PC", "::1", reached::refused},
        {"the far machine", "10.79.0.1", reached::refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from + " to " + c.address);
        reached got = reached::noAnswer;
        if (c.from == "this PC") got = dial(c.address, endpointPort);
        else yard.run([&] { got = dial(c.address, endpointPort); });
        EXPECT_EQ(shown(got), std::string(shown(c.expected)));
    }
    // The far machine itself is there: it reaches a listener of this PC on
    // every address.
    int any = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in everywhere{};
    everywhere.sin_family = AF_INET;
    socklen_t len = sizeof everywhere;
    ASSERT_EQ(::bind(any, reinterpret_cast<sockaddr*>(&everywhere), sizeof everywhere), 0);
    ASSERT_EQ(::listen(any, 4), 0);
    ::getsockname(any, reinterpret_cast<sockaddr*>(&everywhere), &len);
    reached control = reached::noAnswer;
    yard.run([&] { control = dial("10.79.0.1", ntohs(everywhere.sin_port)); });
    ::close(any);
    EXPECT_EQ(shown(control), std::string(shown(reached::connected)));
}

bool waitUntilServing() {
    for (int i = 0; i < 200; ++i) {
        if (dial("127.0.0.1", endpointPort) == reached::connected) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

class endpointExposure : public agentTest {
protected:
    void SetUp() override {
        agentTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        pair();
        startAgent();
        ASSERT_TRUE(waitForLog("started for North Yard")) << agent->out();
        ASSERT_TRUE(waitUntilServing());
    }
    void TearDown() override {
        if (agent) stopAgent();
    }
};

TEST_F(endpointExposure, onlyLoopbackReachesItFromThisPcOrAnother) {
    test::farNetwork yard = farMachine();
    expectOnlyLoopbackReaches(yard);
}

// The Winsock twin's listener, as the program under wine opens it: wine's
// sockets are this namespace's own.
class windowsEndpointExposure : public windowsAgent {};

TEST_F(windowsEndpointExposure, onlyLoopbackReachesItFromThisPcOrAnotherUnderWine) {
    test::farNetwork yard = farMachine();
    envAdditions env{{"KELVARN_URL", backend.url()}};
    auto pair = startWindowsInFolders({"pair", "ABCD-2345"}, env);
    ASSERT_EQ(pair->wait(wineBoot), 0) << pair->out() << pair->err();
    auto run = startWindowsInFolders({"run"}, env);
    ASSERT_TRUE(run->waitForOutput(
        [](std::string_view out) { return out.find("reading Weighbridge") != out.npos; }, wineBoot))
        << run->out() << run->err();
    ASSERT_TRUE(waitUntilServing());
    expectOnlyLoopbackReaches(yard);
}

// A page of another site that got its own name to point at 127.0.0.1 sends
// that name as the Host; so do tricks that only look like this PC's names.
TEST_F(endpointExposure, aHostHeaderNotNamingThisPcIsRefused) {
    const std::string port = ":" + std::to_string(endpointPort);
    struct hostCase {
        std::string host;
        int status;
    };
    const std::vector<hostCase> cases = {
        {"127.0.0.1" + port, 200},
        {"localhost" + port, 200},
        {"LOCALHOST" + port, 200},
        {"evil.example" + port, 403},
        {"127.0.0.1.evil.example" + port, 403},
        {"localhost.evil.example" + port, 403},
        {"evil.example.localhost" + port, 403},
        {"localhost" + port + "@evil.example", 403},
        {"evil.example@localhost" + port, 403},
        {"localhost" + port + "@evil", 403},
        {"localhost." + port, 403},
        {"127.0.0.1." + port, 403},
        {"127.0.0.1" + port + ".", 403},
        {"127.1" + port, 403},
        {"2130706433" + port, 403},
        {"0x7f000001" + port, 403},
        {"[::1]" + port, 403},
        {"[::ffff:127.0.0.1]" + port, 403},
        {"localhost" + port + port, 403},
        {"localhost:047100", 403},
        {"localhost", 403},
        {"", 403},
        {"local%68ost" + port, 403},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("Host: " + c.host);
        EXPECT_EQ(statusWithHost(c.host), c.status);
    }
}

}  // namespace
}  // namespace kelvarn::e2e
