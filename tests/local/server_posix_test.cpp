// A client that sends requests but never reads the answers: the endpoint lets
// go of it once an answer has waited for it past its deadline; the endpoint
// out of descriptors. Plain sockets, so the client can shrink its receive
// buffer and watch for the reset without reading what is queued for it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "local/server.h"
#include "support/netns_posix.h"
#include "support/support.h"
#include "support/skips.h"

namespace kelvarn {
namespace {

using namespace std::chrono_literals;

// A view big enough that a few hundred answers fill any socket buffer.
std::vector<localScale> manyScales() {
    std::vector<localScale> view(50);
    for (size_t i = 0; i < view.size(); ++i) {
        view[i].ScaleID = "scale-" + std::to_string(i);
        view[i].Name = std::string(100, 'n');
        view[i].Connected = true;
        view[i].WeightKg = 1000 + double(i);
    }
    return view;
}

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return at;
}

// A connected socket with a small receive buffer, or -1.
int connectSmall(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in at = loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 2000) != 1 || (p.revents & (POLLERR | POLLHUP))) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Pipelines GETs until the server stops taking them in (its buffers full,
// because its answers aren't read) or 16 MB have gone.
void sendUntilStuck(int fd, const std::string& get) {
    std::string batch;
    while (batch.size() < 64 * 1024) batch += get;
    size_t sent = 0;
    while (sent < 16u << 20) {
        ssize_t n = ::send(fd, batch.data(), batch.size(), MSG_NOSIGNAL);
        if (n > 0) {
            sent += size_t(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN) return;
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 300) != 1) return;  // nothing moved for a while: stuck
    }
}

// Whether the connection is reset (or hung up) within the limit, without a
// byte of it being read.
bool resetWithin(int fd, std::chrono::milliseconds limit) {
    pollfd p{fd, 0, 0};  // errors and hang-ups are reported unasked
    return ::poll(&p, 1, int(limit.count())) == 1 && (p.revents & (POLLERR | POLLHUP));
}

TEST(LocalServerUnreadAnswers, AClientThatNeverReadsIsLetGoAtTheAnswerDeadline) {
    context ctx = context().withCancel();
    localWeights weights("Yard");
    weights.setLocalView(manyScales());
    localServer server = startLocalServer(ctx, weights, 0, {.answer = 1000ms});
    ASSERT_TRUE(server.serving());
    int fd = connectSmall(server.port());
    ASSERT_GE(fd, 0);
    sendUntilStuck(fd, "GET /weights HTTP/1.1\r\nHost: 127.0.0.1:" +
                           std::to_string(server.port()) + "\r\n\r\n");
    EXPECT_TRUE(resetWithin(fd, 4000ms));
    ::close(fd);
    ctx.cancel();
}

// Descriptors open in this process now.
std::size_t openDescriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

// A connection started on a descriptor of its own, or -1 when none is left.
int startConnection(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in at = loopback(port);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
    return fd;
}

// Whether a GET on a fresh connection gets its answer.
void expectServed(std::uint16_t port) {
    int fd = connectSmall(port);
    ASSERT_GE(fd, 0);
    const std::string get = "GET /weights HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    ASSERT_EQ(::send(fd, get.data(), get.size(), MSG_NOSIGNAL), ssize_t(get.size()));
    pollfd answered{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&answered, 1, 3000), 1);
    char head[16] = {};
    EXPECT_EQ(::recv(fd, head, 12, 0), 12);
    EXPECT_EQ(std::string(head), "HTTP/1.1 200");
    ::close(fd);
}

// With no descriptor left to accept with, the endpoint waits, and serves
// again once there are. It serves once first: UndefinedBehaviorSanitizer
// checks a type the first time it meets it with a pipe of its own, which
// a process out of descriptors can't make, so the endpoint's types are met
// while there are descriptors to spare.
TEST(LocalServerDescriptors, OutOfDescriptorsTheEndpointWaitsAndThenServesAgain) {
    context ctx = context().withCancel();
    localWeights weights("Yard");
    localServer server = startLocalServer(ctx, weights, 0);
    ASSERT_TRUE(server.serving());
    expectServed(server.port());
    rlimit usual{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &usual), 0);
    std::vector<int> clients;
    {
        struct restore {
            const rlimit& limit;
            ~restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
        } restorer{usual};
        rlimit tight = usual;
        tight.rlim_cur = openDescriptors() + 16;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
        // Connections until this process has no descriptor left: the
        // endpoint takes some in and then can't accept the rest.
        for (int fd; (fd = startConnection(server.port())) >= 0;) clients.push_back(fd);
        ASSERT_EQ(errno, EMFILE);
        std::this_thread::sleep_for(300ms);  // several accepts fail meanwhile
    }
    for (int fd : clients) ::close(fd);
    expectServed(server.port());
    ctx.cancel();
}

// The process's sockets bound to the loopback port, whether each listens, and
// whether it closes on exec.
struct boundSocket {
    bool listening;
    bool closesOnExec;
};
std::vector<boundSocket> socketsOnPort(std::uint16_t port) {
    std::vector<boundSocket> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = std::stoi(entry.path().filename().string());
        sockaddr_in at{};
        socklen_t len = sizeof at;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len) != 0 ||
            at.sin_family != AF_INET || ntohs(at.sin_port) != port)
            continue;
        int listening = 0;
        len = sizeof listening;
        ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len);
        found.push_back({listening != 0, (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0});
    }
    return found;
}

TEST(LocalServerSockets, TheListenerAndEachConnectionCloseOnExec) {
    context ctx = context().withCancel();
    localWeights weights("Yard");
    localServer server = startLocalServer(ctx, weights, 0);
    ASSERT_TRUE(server.serving());
    int fd = connectSmall(server.port());
    ASSERT_GE(fd, 0);
    // The client's own socket is bound to another port; what is on the
    // server's port is the listener and the accepted connection.
    std::vector<boundSocket> found;
    for (int tries = 0; tries < 100; ++tries) {
        found = socketsOnPort(server.port());
        if (found.size() >= 2) break;
        std::this_thread::sleep_for(10ms);
    }
    ::close(fd);
    ctx.cancel();
    ASSERT_EQ(found.size(), 2u);
    for (const boundSocket& s : found) {
        SCOPED_TRACE(s.listening ? "listener" : "accepted");
        EXPECT_TRUE(s.closesOnExec);
    }
}

// On the agent's own port, in a namespace of the test's own so no agent or
// test elsewhere on this machine is in the way.
TEST(LocalServerSockets, ASecondServerOn47100FailsWhileTheFirstHoldsIt) {
    test::tempFolder data;
    test::scopedEnv programData("ProgramData", data.str());
    std::string why;
    std::thread inside([&] {
        if (why = test::enterFreshNetns(); !why.empty()) return;
        context ctx = context().withCancel();
        localWeights first("First"), second("Second");
        localServer holder = startLocalServer(ctx, first);
        ASSERT_TRUE(holder.serving());
        EXPECT_EQ(holder.port(), localPort);
        localServer late = startLocalServer(ctx, second);
        EXPECT_FALSE(late.serving());
        // Once the first has gone, the port is free again at once, even
        // with a connection of the first one's left in TIME_WAIT.
        int fd = connectSmall(localPort);
        ASSERT_GE(fd, 0);
        ctx.cancel();
        holder.wait();
        ::close(fd);
        context again = context().withCancel();
        localServer next = startLocalServer(again, second);
        EXPECT_TRUE(next.serving());
        again.cancel();
    });
    inside.join();
    if (!why.empty()) KELVARN_SKIP_WITHOUT(why);
}

}  // namespace
}  // namespace kelvarn
