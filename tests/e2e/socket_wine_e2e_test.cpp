// The Windows build's connections under wine, where "localhost" is ::1 first
// and then 127.0.0.1, as on Windows: an indicator that listens on 127.0.0.1
// alone is read, while ::1 takes the port and never answers; a refused port
// is told as refused.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/fixture.h"
#include "modbus_sim.h"
#include "support/silent_listener_posix.h"

namespace kelvarn::e2e {
namespace {

using kelvarn::test::modbusSim;

constexpr auto wineBoot = 60s;

// A line of the test command: its time stamp, then `rest`.
std::regex stamped(const std::string& rest) {
    return std::regex(R"(\d\d:\d\d:\d\d)" + rest);
}

// A hosts file naming localhost as Windows does, and the command line that
// runs a program with it as /etc/hosts.
class bothLoopbacksHosts {
public:
    explicit bothLoopbacksHosts(const std::filesystem::path& folder)
        : file_((folder / "hosts").string()) {
        std::FILE* f = std::fopen(file_.c_str(), "w");
        ready_ = f && std::fputs("::1 localhost\n127.0.0.1 localhost\n", f) >= 0;
        if (f) std::fclose(f);
    }
    bool ready() const { return ready_; }
    std::vector<std::string> inMountNamespace(const std::vector<std::string>& argv) const {
        std::vector<std::string> line{"/usr/bin/unshare", "--mount", "--propagation", "private",
                                      "/bin/sh", "-c",
                                      "mount --bind \"$0\" /etc/hosts && exec \"$@\"", file_};
        line.insert(line.end(), argv.begin(), argv.end());
        return line;
    }

private:
    std::string file_;
    bool ready_ = false;
};

class windowsLocalhost : public windowsE2eTest {
protected:
    void SetUp() override {
        windowsE2eTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (!inFreshNetns()) KELVARN_SKIP_WITHOUT(needsNetns);
        ASSERT_TRUE(hosts.ready());
    }

    // KelvarnScales.exe with the hosts file above.
    std::unique_ptr<process> startWithHosts(const std::vector<std::string>& args) {
        auto run = windowsCommand(args);
        envAdditions env = userEnv();
        for (auto& [name, value] : run->env) env[name] = value;
        return std::make_unique<process>(hosts.inMountNamespace(run->argv), env);
    }

    bothLoopbacksHosts hosts{scratch.path()};
};

TEST_F(windowsLocalhost, anIndicatorOn127001AloneIsReadWhileIPv6NeverAnswers) {
    modbusSim sim;
    sim.setHolding(0, {7});
    auto started = sim.start();
    ASSERT_TRUE(started) << started.error().message();
    test::silentIPv6Listener v6(sim.port());
    ASSERT_TRUE(v6.ready());
    auto p = startWithHosts({"test", "localhost", std::to_string(sim.port()), "1", "3", "40001", "1"});
    ASSERT_TRUE(p->waitForLine(stamped("  0=7"), wineBoot)) << p->out() << p->err();
    for (const std::string& line : p->outLines())
        EXPECT_EQ(line.find("Problem"), std::string::npos) << line;
    p->sendSignal(SIGINT);
    EXPECT_EQ(p->wait(10s), 0);
}

TEST_F(windowsLocalhost, aPortRefusedOnBothAddressesIsToldAsRefused) {
    std::uint16_t port = closedLoopbackPort();
    auto p = startWithHosts({"test", "localhost", std::to_string(port)});
    std::regex refused = stamped(" Problem: can't connect to localhost:" + std::to_string(port) +
                                 ": connection refused");
    ASSERT_TRUE(p->waitForLine(refused, wineBoot)) << p->out() << p->err();
    p->sendSignal(SIGINT);
    EXPECT_EQ(p->wait(10s), 0);
}

}  // namespace
}  // namespace kelvarn::e2e
