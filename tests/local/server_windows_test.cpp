// The weights endpoint's listener on Winsock: it holds its port against
// programs that ask to share it, and against a second agent.
#include "local/server.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <string>

#include "support/support.h"

namespace kelvarn {
namespace {

class LocalServerWinsock : public ::testing::Test {
protected:
    // Winsock calls fail until WSAStartup has succeeded. It runs once for the suite, and
    // TearDownTestSuite gives the matching WSACleanup.
    static void SetUpTestSuite() {
        WSADATA data;
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    }
    static void TearDownTestSuite() { WSACleanup(); }

    // Whether a socket that asks to share addresses can bind 127.0.0.1:port.
    static bool sharingBindSucceeds(std::uint16_t port) {
        SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        BOOL on = TRUE;
        // On Windows, SO_REUSEADDR set before bind can let a socket take an address another one
        // already holds. A plain bind would fail either way and prove nothing.
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        at.sin_port = htons(port);
        bool bound = bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
        closesocket(s);
        return bound;
    }

    // Declared before programData, which takes its path, so the folder also outlives the changed
    // variable.
    test::tempFolder data;
    test::scopedEnv programData{"ProgramData", data.str()};
    context ctx = context().withCancel();
    localWeights weights{"Yard"};
};

TEST_F(LocalServerWinsock, TheListenerTakesItsPortForItselfAlone) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_TRUE(claimListenPort(std::intptr_t(s)));
    BOOL exclusive = FALSE;
    int len = sizeof exclusive;
    ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<char*>(&exclusive), &len), 0);
    EXPECT_TRUE(exclusive);
    closesocket(s);

    // Port 0 lets the system choose a free port, so the test reads the real one from
    // server.port().
    localServer server = startLocalServer(ctx, weights, 0);
    ASSERT_TRUE(server.serving());
    EXPECT_FALSE(sharingBindSucceeds(server.port()));
    ctx.cancel();
}

TEST_F(LocalServerWinsock, ASecondServerOn47100FailsWhileTheFirstHoldsIt) {
    localServer first = startLocalServer(ctx, weights);
    // The port is fixed here, so another program on the machine may hold it. That says nothing
    // about the code, hence a skip.
    if (!first.serving()) GTEST_SKIP() << "127.0.0.1:47100 is in use on this machine";
    localWeights other("Other");
    localServer second = startLocalServer(ctx, other);
    EXPECT_FALSE(second.serving());
    // ProgramData points into the fixture's temporary folder, so this log holds only what this
    // test caused.
    std::string log = test::readFile(data.path() / "Kelvarn Scales" / "agent.log");
    EXPECT_NE(log.find("can't offer weights to Kelvarn on this PC (listening on 127.0.0.1:47100: "),
              std::string::npos)
        << log;
    ctx.cancel();
    first.wait();
}

}  // namespace
}  // namespace kelvarn
