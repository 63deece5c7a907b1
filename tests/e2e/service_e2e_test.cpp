// The service commands of the built program: install, update, remove and
// pair against a unit folder and a stand-in systemctl of the test's own, and
// the service branch as systemd starts it and stops it with SIGTERM.
#include <csignal>
#include <filesystem>
#include <regex>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "e2e/fixture.h"
#include "support/systemctl_posix.h"
#include "test_backend.h"

namespace kelvarn::e2e {
namespace {

namespace fs = std::filesystem;

constexpr auto quick = 20s;
const std::string unit = "KelvarnScales.service";

class serviceCommands : public e2eTest {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the service commands ask for administrator rights: run as root";
        ASSERT_TRUE(backend.ok()) << backend.startError();
        backend.addPairing("ABCD-2345", {"agent-1", "s3cret-token", "North Yard", "Gate 2", "Weigh PC"});
        fs::create_directories(units());
    }
    envAdditions userEnv() override {
        envAdditions env = e2eTest::userEnv();
        env["KELVARN_SYSTEMD_UNITS"] = units().string();
        env["KELVARN_SYSTEMCTL"] = systemctl.program();
        env["KELVARN_URL"] = backend.url();
        return env;
    }
    fs::path units() const { return scratch.path() / "units"; }
    fs::path installed() const { return scratch.path() / "ProgramFiles" / "Kelvarn Scales" / "KelvarnScales"; }
    fs::path data() const { return scratch.path() / "ProgramData" / "Kelvarn Scales"; }
    // The installed copy run as a person runs it.
    std::unique_ptr<process> startInstalled(const std::vector<std::string>& args) {
        std::vector<std::string> argv{installed().string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<process>(argv, userEnv());
    }
    ino_t inode(const fs::path& path) {
        struct stat st{};
        return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    }

    test::testBackend backend;
    test::fakeSystemctl systemctl{scratch.path() / "bin"};
};

TEST_F(serviceCommands, installPairsCopiesTheProgramAndStartsTheUnit) {
    auto p = start({"install", "abcd2345"});
    EXPECT_EQ(p->wait(quick), 0);
    EXPECT_EQ(p->out(),
              "Pairing with Kelvarn...\n"
              "Paired with North Yard (Gate 2) as \"Weigh PC\".\n"
              "Installing the Kelvarn Scales service...\n"
              "\n"
              "Done. Kelvarn Scales is running and starts by itself with this computer.\n"
              "Next, add your scales in Kelvarn under Settings, Scales. They appear on this "
              "computer within a few seconds.\n");
    EXPECT_NE(slurp(units() / unit).find("ExecStart=\"" + installed().string() + "\" service\n"),
              std::string::npos);
    EXPECT_EQ(slurp(installed()), slurp(kelvarnExe()));
    EXPECT_EQ(systemctl.calls(), (std::vector<std::string>{"daemon-reload|", "enable|" + unit + "|",
                                                           "start|" + unit + "|"}));
    EXPECT_TRUE(fs::exists(data() / "agent.json"));
}

TEST_F(serviceCommands, installWithoutACodeAndNoAnswerInstallsNothing) {
    auto p = start({"install"});
    EXPECT_EQ(p->wait(quick), 1);
    EXPECT_EQ(p->out(), "Pairing code from Kelvarn (Settings, Scales): Problem: no pairing code given\n");
    EXPECT_FALSE(fs::exists(units() / unit));
    EXPECT_EQ(systemctl.calls(), std::vector<std::string>{});
}

// The installed copy updating itself copies nothing; removing itself keeps
// its own file; the downloaded copy's removal takes it.
TEST_F(serviceCommands, theInstalledCopyUpdatesAndRemovesTheServiceButKeepsItself) {
    ASSERT_EQ(start({"install", "ABCD-2345"})->wait(quick), 0);
    ino_t before = inode(installed());
    systemctl.forgetCalls();
    auto update = startInstalled({"update"});
    EXPECT_EQ(update->wait(quick), 0);
    EXPECT_EQ(update->out(), "Kelvarn Scales has been updated to version 1.7.0 and is running.\n");
    EXPECT_EQ(inode(installed()), before);
    EXPECT_EQ(systemctl.calls(),
              (std::vector<std::string>{"stop|--no-block|" + unit + "|",
                                        "show|-p|ActiveState|" + unit + "|", "start|" + unit + "|"}));

    auto remove = startInstalled({"uninstall"});
    EXPECT_EQ(remove->wait(quick), 0);
    EXPECT_EQ(remove->out(), "Kelvarn Scales has been removed from this computer.\n");
    EXPECT_FALSE(fs::exists(units() / unit));
    EXPECT_FALSE(fs::exists(data() / "agent.json"));
    EXPECT_TRUE(fs::exists(installed()));

    EXPECT_EQ(start({"remove"})->wait(quick), 0);
    EXPECT_FALSE(fs::exists(installed().parent_path()));
}

TEST_F(serviceCommands, updateOnAnUnpairedPcLeavesTheServiceAlone) {
    auto p = start({"update"});
    EXPECT_EQ(p->wait(quick), 1);
    EXPECT_EQ(p->out(), "Problem: this computer isn't paired yet: give a pairing code from Kelvarn\n");
    EXPECT_EQ(systemctl.calls(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(installed()));
}

TEST_F(serviceCommands, pairingAgainRestartsAnInstalledService) {
    auto first = start({"pair", "ABCD-2345"});
    EXPECT_EQ(first->wait(quick), 0);
    // No service yet: systemd isn't asked.
    EXPECT_EQ(systemctl.calls(), std::vector<std::string>{});
    ASSERT_EQ(start({"install", "ABCD-2345"})->wait(quick), 0);
    systemctl.forgetCalls();
    auto again = start({"pair", "ABCD-2345"});
    EXPECT_EQ(again->wait(quick), 0);
    EXPECT_EQ(again->out(), "Paired with North Yard (Gate 2).\n");
    EXPECT_EQ(systemctl.calls(),
              (std::vector<std::string>{"stop|--no-block|" + unit + "|",
                                        "show|-p|ActiveState|" + unit + "|", "start|" + unit + "|"}));
}

// As systemd runs the unit: INVOCATION_ID and NOTIFY_SOCKET set, the word
// "service", SIGTERM to stop.
class serviceBranch : public e2eTest {
protected:
    fs::path logFile() const { return scratch.path() / "ProgramData" / "Kelvarn Scales" / "agent.log"; }
    bool waitForLog(const std::string& text) {
        for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;
             std::this_thread::sleep_for(50ms))
            if (slurp(logFile()).find(text) != std::string::npos) return true;
        return false;
    }
};

// systemd's end of NOTIFY_SOCKET: the states the service tells it.
class notifySocket {
public:
    explicit notifySocket(const fs::path& path) : path_(path.string()) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        path_.copy(addr.sun_path, sizeof addr.sun_path - 1);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            ADD_FAILURE() << "can't bind " << path_;
    }
    ~notifySocket() { ::close(fd_); }
    const std::string& path() const { return path_; }
    // The next message, or "" when none came within the time.
    std::string next(std::chrono::milliseconds within) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, int(within.count())) != 1) return "";
        char buffer[256];
        ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, size_t(n)) : "";
    }

private:
    std::string path_;
    int fd_ = -1;
};

TEST_F(serviceBranch, anUnpairedServiceKeepsRunningAndEndsOnSigterm) {
    notifySocket systemd(scratch.path() / "notify");
    auto service = start({"service", "ignored", "--words"},
                         {{"INVOCATION_ID", "0123456789abcdef"}, {"NOTIFY_SOCKET", systemd.path()}});
    EXPECT_EQ(systemd.next(10s), "READY=1");
    EXPECT_TRUE(waitForLog("  this computer isn't paired with Kelvarn yet (")) << slurp(logFile());
    EXPECT_FALSE(service->waitForExit(500ms));
    service->sendSignal(SIGTERM);
    EXPECT_EQ(systemd.next(10s), "STOPPING=1");
    EXPECT_EQ(service->wait(10s), 0);
    // The log's console echo is off.
    EXPECT_EQ(service->out(), "");
}

TEST_F(serviceBranch, theWordServiceAtAConsoleIsLoggedAndEndsWithOne) {
    auto p = start({"--SERVICE"}, {{"INVOCATION_ID", ""}});
    EXPECT_EQ(p->wait(quick), 1);
    EXPECT_EQ(p->out(), "");
    EXPECT_NE(slurp(logFile()).find("  service: this wasn't started by systemd (the service starts "
                                    "with: systemctl start KelvarnScales)\r\n"),
              std::string::npos)
        << slurp(logFile());
}

}  // namespace
}  // namespace kelvarn::e2e
