// Connecting by host name while the name server doesn't answer: the look-up
// keeps the connection's deadline and its cancellation.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "modbus/client.h"
#include "net/socket.h"
#include "platform/log.h"
#include "agent/pollers.h"
#include "support/netns_posix.h"
#include "support/silent_listener_posix.h"
#include "support/support.h"
#include "support/skips.h"

namespace kelvarn {
namespace {

using namespace std::chrono_literals;

// Drives real dials, a Modbus client and a poller over loopback, with the system's name look-up
// files swapped where a case needs it. withSystemFile does the swapping on a thread in namespaces
// of its own, and withSilentNameServer builds on it. Both give back a reason string, and a
// non-empty one turns the test into a skip. Test bodies passed to them run on that inner thread,
// so a failed ASSERT leaves just the lambda. The option checks at the end need no namespaces.
const std::string silentHost = "scale1.yard";

// Reads errno, so call it straight after the call that failed.
std::string systemError(const char* doing) { return std::string(doing) + ": " + std::strerror(errno); }

// A listener on 127.0.0.1 and a free port (set in `port`); -1 when none.
int listenOnLoopback(std::uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    // The zeroed sin_port asks the kernel for a free port, and getsockname writes the chosen one
    // back into `at`. Nobody calls accept: the backlog lets dials complete in the kernel's queue.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
        ::close(fd);
        return -1;
    }
    port = ntohs(at.sin_port);
    return fd;
}

// Runs `body` on a thread of its own inside fresh network and mount
// namespaces, with `text` put in place of the system file `target`. "" when
// it ran, else why not.
std::string withSystemFile(const char* target, const std::string& text,
                           const std::function<void()>& body) {
    std::string why;
    // unshare moves just the calling thread, so a thread of its own keeps the rest of the process
    // in the usual namespaces.
    std::thread inside([&] {
        if (why = test::enterFreshNetns(); !why.empty()) return;
        if (::unshare(CLONE_NEWNS) != 0) return void(why = systemError("no mount namespace"));
        // Where "/" is mounted shared, as is common, the bind mount below would otherwise spread
        // to the whole system. MS_REC covers the mounts beneath "/" too.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return void(why = systemError("can't make the mounts private"));
        test::tempFolder folder;
        auto file = folder.path() / "replacement";
        test::writeFile(file, text);
        // A bind mount lays the new file over `target` and leaves the real one's content alone.
        if (::mount(file.c_str(), target, nullptr, MS_BIND, nullptr) != 0)
            return void(why = systemError("can't put the replacement in place"));
        // Threads started by the body inherit these namespaces, so look-ups made on them see the
        // replacement too. A failed ASSERT returns from the body alone, and the unmount still
        // runs.
        body();
        ::umount(target);
    });
    // `why` is written on the other thread; the join makes it complete before it is read.
    inside.join();
    return why;
}

// The same, where /etc/resolv.conf names 127.0.0.1:53: a UDP socket that
// takes every question and never answers.
std::string withSilentNameServer(const std::function<void()>& body) {
    std::string why;
    std::string outer = withSystemFile("/etc/resolv.conf", "nameserver 127.0.0.1\n", [&] {
        // Being bound is what makes it silent: with no socket on the port, the kernel would report
        // it unreachable and the look-up could fail at once instead of waiting.
        int silent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(53);
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (silent < 0 || ::bind(silent, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0)
            why = systemError("can't bind the silent name server");
        else
            body();
        if (silent >= 0) ::close(silent);
    });
    // At most one reason is set: when the outer set-up fails, the lambda that fills `why` never
    // ran.
    return outer.empty() ? why : outer;
}

// A skip with the reason when the namespaces can't be made (not root).
#define RUN_WITH_SILENT_NAME_SERVER(...)                                              \
    do {                                                                              \
        if (std::string why = withSilentNameServer(__VA_ARGS__); !why.empty())        \
            KELVARN_SKIP_WITHOUT(why);                                                \
    } while (false)

TEST(SilentNameServer, TheLookUpEndsWithTheConnectTimeOut) {
    RUN_WITH_SILENT_NAME_SERVER([] {
        auto began = steadyClock::now();
        auto dialed = tcpConn::dial(silentHost, 502, 1500ms);
        auto took = steadyClock::now() - began;
        ASSERT_FALSE(dialed);
        EXPECT_EQ(dialed.error().message(),
                  "can't look up scale1.yard in time (is the name right, and does this PC reach "
                  "its name server?)");
        EXPECT_TRUE(dialed.error().is(errorKind::timeout));
        // The resolver's usual wait is 5s a try, so a dial that sat it out would miss this bound.
        EXPECT_LT(took, 2500ms);
        // An address literal never waits for the name server.
        auto literal = tcpConn::dial("127.0.0.1", 1, 1500ms);
        ASSERT_FALSE(literal);
        EXPECT_EQ(literal.error().message(), "connection refused");
    });
}

TEST(SilentNameServer, CancellingEndsTheLookUp) {
    RUN_WITH_SILENT_NAME_SERVER([] {
        context ctx;
        std::thread interrupt([&] {
            std::this_thread::sleep_for(200ms);
            ctx.cancel();
        });
        auto conn = newModbus(silentHost, 502, 1);
        // Far longer than the 2s bound below, so this time-out can't be what ends the call early.
        conn->timeout = 30s;
        conn->cancelWith(ctx);
        auto began = steadyClock::now();
        auto got = conn->readRegisters(3, 0, 1);
        auto took = steadyClock::now() - began;
        // Joined before the first ASSERT: returning with the thread still joinable would end the
        // process.
        interrupt.join();
        ASSERT_FALSE(got);
        EXPECT_TRUE(got.error().is(errorKind::cancelled)) << got.error().message();
        EXPECT_LT(took, 2s);
    });
}

TEST(SilentNameServer, APollerShowsTheProblemWithinTheTimeOut) {
    RUN_WITH_SILENT_NAME_SERVER([] {
        test::tempFolder data;
        // Declared after `data`, so it is destroyed before the folder is.
        test::scopedEnv programData{"ProgramData", data.str()};
        setLogToConsole(false);
        scaleDef def;
        def.ID = "bridge-1";
        def.Name = "Bridge 1";
        def.Host = silentHost;
        def.Port = 502;
        def.UnitID = 1;
        def.Config.Weight = regSpec{.Address = 100, .Type = "int32"};
        auto poller = newPoller(def);
        std::thread task([&] { poller->run(); });
        auto began = steadyClock::now();
        // The 15s cap just keeps a stuck poller from hanging the test; the bound that counts is
        // checked below.
        while (poller->current().Error == "starting" && steadyClock::now() - began < 15s)
            std::this_thread::sleep_for(10ms);
        auto took = steadyClock::now() - began;
        reading r = poller->current();
        EXPECT_FALSE(r.Connected);
        EXPECT_EQ(r.Error, "can't connect to scale1.yard:502: can't look up scale1.yard in time (is "
                           "the name right, and does this PC reach its name server?)");
        EXPECT_LT(took, 2500ms);
        auto stopping = steadyClock::now();
        poller->shutdown();
        task.join();
        EXPECT_LT(steadyClock::now() - stopping, 2500ms);
        // The checks above are all EXPECTs, so a failing one still lets the join and this reset
        // run.
        setLogToConsole(true);
    });
}

// "localhost" as Windows has it: ::1 first, then 127.0.0.1.
const std::string bothLoopbacks = "::1 localhost\n127.0.0.1 localhost\n";

TEST(LocalhostInTurn, ASilentIPv6LoopbackLeavesTimeFor127001) {
    std::string why = withSystemFile("/etc/hosts", bothLoopbacks, [] {
        std::uint16_t port = 0;
        int v4 = listenOnLoopback(port);
        ASSERT_GE(v4, 0);
        // Takes the same port number on ::1, since one dial tries both addresses with one port.
        test::silentIPv6Listener v6(port);
        auto began = steadyClock::now();
        auto dialed = tcpConn::dial("localhost", port, 1500ms);
        auto took = steadyClock::now() - began;
        ASSERT_TRUE(dialed) << dialed.error().message();
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        ::getpeername(int(dialed->nativeHandle()), reinterpret_cast<sockaddr*>(&peer), &len);
        EXPECT_EQ(peer.ss_family, AF_INET);
        EXPECT_LT(took, 1700ms);
        // With 127.0.0.1 closed as well, its refusal is told, not ::1's silence.
        dialed->close();
        ::close(v4);
        // `v6` lives to the end of the lambda, so ::1 is still silent here.
        auto refused = tcpConn::dial("localhost", port, 1500ms);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), "connection refused");
    });
    if (!why.empty()) KELVARN_SKIP_WITHOUT(why);
}

int socketOption(const tcpConn& conn, int level, int name) {
    // Stays -1 when the option can't be read, which fails the EXPECT_EQ checks.
    int value = -1;
    socklen_t len = sizeof value;
    ::getsockopt(int(conn.nativeHandle()), level, name, &value, &len);
    return value;
}

TEST(DialSetup, RequestsAndStreamsGetNoCoalescingAndKeepAlivePlainConnectionsNeither) {
    std::uint16_t port = 0;
    int listener = listenOnLoopback(port);
    ASSERT_GE(listener, 0);

    auto requests = tcpConn::dial("127.0.0.1", port, 1500ms);
    ASSERT_TRUE(requests) << requests.error().message();
    EXPECT_EQ(socketOption(*requests, IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(socketOption(*requests, SOL_SOCKET, SO_KEEPALIVE), 1);
    auto plain = tcpConn::dial("127.0.0.1", port, 1500ms, context(), tcpSetup::plain);
    ASSERT_TRUE(plain) << plain.error().message();
    EXPECT_EQ(socketOption(*plain, IPPROTO_TCP, TCP_NODELAY), 0);
    EXPECT_EQ(socketOption(*plain, SOL_SOCKET, SO_KEEPALIVE), 0);
    // A stream that may stay silent probes early, so a vanished peer is noticed.
    auto stream = tcpConn::dial("127.0.0.1", port, 1500ms, context(), tcpSetup::stream);
    ASSERT_TRUE(stream) << stream.error().message();
    EXPECT_EQ(socketOption(*stream, IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(socketOption(*stream, SOL_SOCKET, SO_KEEPALIVE), 1);
    // First probe after 10s idle, then one every 3s; five unanswered give up the connection after
    // about 10 + 5 * 3 = 25s.
    EXPECT_EQ(socketOption(*stream, IPPROTO_TCP, TCP_KEEPIDLE), 10);
    EXPECT_EQ(socketOption(*stream, IPPROTO_TCP, TCP_KEEPINTVL), 3);
    EXPECT_EQ(socketOption(*stream, IPPROTO_TCP, TCP_KEEPCNT), 5);
    // Linux waits 7200s by default before the first probe.
    EXPECT_NE(socketOption(*requests, IPPROTO_TCP, TCP_KEEPIDLE), 10) << "requests keep the system's";
    ::close(listener);
}

}  // namespace
}  // namespace kelvarn
