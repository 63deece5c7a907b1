// The service commands of the built program: install, update, remove and
// pair against a unit folder and a stand-in systemctl of the test's own, and
// the service branch as systemd starts it and stops it with SIGTERM.
#include <algorithm>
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

#include "e2e/agent_fixture.h"
#include "e2e/fixture.h"
#include "support/support.h"
#include "support/systemctl_posix.h"
#include "test_backend.h"
#include "support/skips.h"

namespace kelvarn::e2e {
namespace {

namespace fs = std::filesystem;

constexpr auto quick = 20s;
const std::string unit = "KelvarnScales.service";

// Until the file holds the text; false after 10 s.
bool waitForText(const fs::path& file, const std::string& text) {
    // The sleep is the loop's step, so the first look comes at once. Each look reads the whole
    // file again, so text written before the call counts too.
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(50ms))
        if (slurp(file).find(text) != std::string::npos) return true;
    return false;
}

class serviceCommands : public e2eTest {
protected:
    void SetUp() override {
        if (::geteuid() != 0) KELVARN_SKIP_WITHOUT("the service commands ask for administrator rights: run as root");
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
    // The scratch folder belongs to the base class, so it is already constructed when this
    // initialiser uses its path.
    test::fakeSystemctl systemctl{scratch.path() / "bin"};
};

TEST_F(serviceCommands, installPairsCopiesTheProgramAndStartsTheUnit) {
    // The back end knows the code as ABCD-2345; typed in small letters without the hyphen it must
    // pair as well.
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
    // The path contains a space, and systemd splits ExecStart at spaces, so the quotes are needed
    // for the unit to start.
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
    // Standard input is /dev/null, so the prompt meets the end of input at once. No one pressed
    // Enter, which is why the problem follows on the same line.
    EXPECT_EQ(p->out(), "Pairing code from Kelvarn (Settings, Scales): Problem: no pairing code given\n");
    EXPECT_FALSE(fs::exists(units() / unit));
    EXPECT_EQ(systemctl.calls(), std::vector<std::string>{});
}

// What a unit can't carry is refused before the pairing too: one line,
// and nothing on disk changed.
TEST_F(serviceCommands, installWithAnInstallFolderAUnitCantNameChangesNothing) {
    fs::path programs = scratch.path() / "say \"hi\"";
    auto p = start({"install", "ABCD-2345"}, {{"ProgramFiles", programs.string()}});
    EXPECT_EQ(p->wait(quick), 1);
    EXPECT_EQ(p->out(), "Problem: the install folder " + programs.string() +
                            "/Kelvarn Scales can't be named in a systemd unit: it holds a double quote "
                            "(set ProgramFiles to a folder without quotes, backslashes or control "
                            "characters)\n");
    EXPECT_FALSE(fs::exists(programs));
    EXPECT_FALSE(fs::exists(data() / "agent.json"));
    EXPECT_FALSE(fs::exists(units() / unit));
    EXPECT_EQ(systemctl.calls(), std::vector<std::string>{});
    EXPECT_TRUE(backend.calls(test::pairFunction).empty());
}

// The service would run the program as root from a folder every user may
// change: refused in one line before anything is paired, made or started.
TEST_F(serviceCommands, installUnderAFolderOthersMayChangeIsRefusedBeforeAnythingHappens) {
    fs::path open = scratch.path() / "open";
    fs::create_directory(open);
    fs::permissions(open, fs::perms::all);
    auto p = start({"install", "abcd2345"}, {{"ProgramFiles", (open / "ProgramFiles").string()}});
    EXPECT_EQ(p->wait(quick), 1);
    EXPECT_EQ(p->out(), "Problem: the install folder " + (open / "ProgramFiles" / "Kelvarn Scales").string() +
                            " can't be trusted: other users than root can change " + open.string() +
                            ", and could swap the program the service runs as root (install under "
                            "folders that only root owns and may change: set ProgramFiles to one, "
                            "or unset it for /opt)\n");
    EXPECT_EQ(backend.calls().size(), 0u);
    EXPECT_FALSE(fs::exists(data()));
    EXPECT_TRUE(fs::is_empty(open));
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
              (std::vector<std::string>{"show|-p|MainPID|" + unit + "|", "stop|--no-block|" + unit + "|",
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

// Never paired, or a pairing that can't be read: not paired either way.
TEST_F(serviceCommands, updateOnAnUnpairedPcLeavesTheServiceAlone) {
    for (const char* saved : {"", "{\"token\": "}) {
        if (*saved) {
            fs::create_directories(data());
            // JSON that breaks off after the colon, so it can't be parsed.
            test::writeFile(data() / "agent.json", saved);
        }
        auto p = start({"update"});
        EXPECT_EQ(p->wait(quick), 1);
        EXPECT_EQ(p->out(), "Problem: this computer isn't paired yet: give a pairing code from Kelvarn\n")
            << saved;
        EXPECT_EQ(systemctl.calls(), std::vector<std::string>{}) << saved;
        EXPECT_FALSE(fs::exists(installed())) << saved;
    }
    // A refused update must neither delete nor rewrite a pairing it couldn't read. The check works
    // after the loop because the broken file is the last case.
    EXPECT_EQ(slurp(data() / "agent.json"), "{\"token\": ") << "what was there is left alone";
}

// The service line only when systemd answers; the rest of the block
// whatever it says.
TEST_F(serviceCommands, statusTellsTheServiceOnlyWhenSystemdAnswers) {
    ASSERT_EQ(start({"install", "ABCD-2345"})->wait(quick), 0);
    struct statusCase {
        const char* activeState;
        const char* refused;  // the systemctl subcommand that fails
        std::string serviceLine;
    };
    // The last case sets the state to active but lets show fail, so the missing line must come
    // from the failed call and not from the state.
    const std::vector<statusCase> cases = {
        {"active", "", "Service: running\n"},
        {"failed", "", "Service: stopped\n"},
        {"active", "show", ""},
    };
    for (const auto& c : cases) {
        systemctl.setState(c.activeState);
        // Set on each pass, so that a refusal from one case doesn't carry over to the next.
        systemctl.refuse(c.refused);
        auto p = start({"status"});
        EXPECT_EQ(p->wait(quick), 0);
        // The time after "since" differs from run to run, so anything up to the closing bracket is
        // accepted.
        EXPECT_TRUE(std::regex_search(p->out(), std::regex(R"(^Paired with North Yard \(Gate 2\) as "Weigh PC" \(since [^)]+\)\.\n)")))
            << p->out();
        // Joins the end of the paired line, the service line and the log line into one search
        // text. When no service line is expected, the log line must follow directly, so a stray
        // one in between fails the test.
        EXPECT_NE(p->out().find(").\n" + c.serviceLine + "Log: " + (data() / "agent.log").string() + "\n"),
                  std::string::npos)
            << c.refused << "\n" << p->out();
        // A failing systemctl must not show through to the user either.
        EXPECT_EQ(p->err(), "");
    }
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
              (std::vector<std::string>{"show|-p|MainPID|" + unit + "|", "stop|--no-block|" + unit + "|",
                                        "show|-p|ActiveState|" + unit + "|", "start|" + unit + "|"}));
}

// systemd starts the service from the unit alone: its ExecStart with its
// Environment= lines and nothing of the installing shell's environment. The
// data folder in force at install (here not the default one) must reach it.
TEST_F(serviceCommands, theServiceStartedAsTheUnitSaysFindsItsPairing) {
    if (!inFreshNetns()) KELVARN_SKIP_WITHOUT(needsNetns);
    ASSERT_EQ(start({"install", "ABCD-2345"})->wait(quick), 0);
    std::string unitText = slurp(units() / unit);
    auto command = test::readUnitCommand(unitText);
    ASSERT_EQ(command.execStart, (std::vector<std::string>{installed().string(), "service"})) << unitText;
    // Checked first: without it the service would write the machine's own data folder.
    ASSERT_NE(std::ranges::find(command.environment, "ProgramData=" + (scratch.path() / "ProgramData").string()),
              command.environment.end())
        << unitText;
    EXPECT_NE(std::ranges::find(command.environment, "KELVARN_URL=" + backend.url()), command.environment.end())
        << unitText;
    std::vector<std::string> argv{"/usr/bin/env", "-i", "INVOCATION_ID=0123456789abcdef"};
    argv.insert(argv.end(), command.environment.begin(), command.environment.end());
    argv.insert(argv.end(), command.execStart.begin(), command.execStart.end());
    process service(argv);
    EXPECT_TRUE(waitForText(data() / "agent.log", "  Kelvarn Scales 1.7.0 started for North Yard (Gate 2)\r\n"))
        << slurp(data() / "agent.log");
    service.sendSignal(SIGTERM);
    EXPECT_EQ(service.wait(10s), 0);
    EXPECT_EQ(slurp(data() / "agent.log").find("isn't paired"), std::string::npos) << slurp(data() / "agent.log");
}

// A disk that fills up during the update's copy (a small file system over
// the install folder, in a mount namespace of its own): the service starts
// again on the program that was there, and no half copy is left.
TEST_F(serviceCommands, anUpdateThatRunsOutOfDiskStartsTheOldProgramAgain) {
    ASSERT_EQ(start({"install", "ABCD-2345"})->wait(quick), 0);
    systemctl.setState("active");
    systemctl.forgetCalls();
    fs::path folder = installed().parent_path();
    auto p = std::make_unique<process>(
        std::vector<std::string>{
            "/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
            "mount -t tmpfs -o size=256k,mode=0755 kelvarn-test \"$0\" || exit 9; "
            "printf 'the old program' > \"$0/KelvarnScales\"; "
            "\"$1\" update; echo \"exit $?\"; ls -A \"$0\"; cat \"$0/KelvarnScales\"",
            folder.string(), kelvarnExe()},
        userEnv());
    EXPECT_EQ(p->wait(quick), 0) << p->err();
    EXPECT_EQ(p->out(), "Problem: the update failed (copying the program to " + folder.string() +
                            ": can't write " + folder.string() +
                            "/KelvarnScales.new: no space left on device); Kelvarn Scales is running "
                            "the version it had\n"
                            "exit 1\n"
                            "KelvarnScales\n"
                            "the old program");
    EXPECT_EQ(systemctl.calls(),
              (std::vector<std::string>{"show|-p|MainPID|" + unit + "|", "stop|--no-block|" + unit + "|",
                                        "show|-p|ActiveState|" + unit + "|", "start|" + unit + "|"}));
}

// As systemd runs the unit: INVOCATION_ID and NOTIFY_SOCKET set, the word
// "service", SIGTERM to stop.
class serviceBranch : public e2eTest {
protected:
    fs::path logFile() const { return scratch.path() / "ProgramData" / "Kelvarn Scales" / "agent.log"; }
    bool waitForLog(const std::string& text) { return waitForText(logFile(), text); }
};

// systemd's end of NOTIFY_SOCKET: the states the service tells it.
class notifySocket {
public:
    explicit notifySocket(const fs::path& path) : path_(path.string()) {
        // A datagram socket keeps messages apart, so one recv gives one state. SOCK_CLOEXEC keeps
        // the started program from inheriting this receiving end.
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // Leaves the last byte of the zeroed array alone, so the name stays terminated. On Linux
        // the array has 108 bytes, so the path may have at most 107 characters.
        path_.copy(addr.sun_path, sizeof addr.sun_path - 1);
        // Binding creates the socket file and fails if the name exists. A constructor can't use
        // the ASSERT macros, which return from the function, so the failure is recorded and the
        // test goes on.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            ADD_FAILURE() << "can't bind " << path_;
    }
    // Closes only the descriptor; the socket file stays behind in the folder it was made in.
    ~notifySocket() { ::close(fd_); }
    const std::string& path() const { return path_; }
    // The next message, or "" when none came within the time.
    std::string next(std::chrono::milliseconds within) {
        pollfd p{fd_, POLLIN, 0};
        // poll gives 1 when a message waits, 0 on time-out and -1 on error; the last two both come
        // back as no message.
        if (::poll(&p, 1, int(within.count())) != 1) return "";
        // Ample for states such as STOPPING=1; recv drops whatever part of a datagram doesn't fit.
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
    // Words after "service" must not keep it from starting.
    auto service = start({"service", "ignored", "--words"},
                         {{"INVOCATION_ID", "0123456789abcdef"}, {"NOTIFY_SOCKET", systemd.path()}});
    EXPECT_EQ(systemd.next(10s), "READY=1");
    EXPECT_TRUE(waitForLog("  this computer isn't paired with Kelvarn yet (")) << slurp(logFile());
    // Being unpaired is no reason to end: the process must still be there half a second after
    // saying so.
    EXPECT_FALSE(service->waitForExit(500ms));
    service->sendSignal(SIGTERM);
    EXPECT_EQ(systemd.next(10s), "STOPPING=1");
    // Death by the signal would give 128 + 15 = 143, so 0 shows that the program caught SIGTERM
    // and shut down by itself.
    EXPECT_EQ(service->wait(10s), 0);
    // The log's console echo is off.
    EXPECT_EQ(service->out(), "");
}

// A pairing that can't be read is none: the not-paired line, once, and the
// next try a minute later; SIGTERM still ends it at once.
TEST_F(serviceBranch, aPairingThatCantBeReadIsNotPairedAndTheNextTryWaits) {
    fs::create_directories(logFile().parent_path());
    test::writeFile(logFile().parent_path() / "agent.json", "{\"token\": ");
    notifySocket systemd(scratch.path() / "notify");
    auto service = start({"service"}, {{"INVOCATION_ID", "0123456789abcdef"}, {"NOTIFY_SOCKET", systemd.path()}});
    EXPECT_EQ(systemd.next(10s), "READY=1");
    EXPECT_TRUE(waitForLog("  this computer isn't paired with Kelvarn yet (")) << slurp(logFile());
    EXPECT_FALSE(service->waitForExit(1500ms));
    std::string log = slurp(logFile());
    size_t first = log.find("isn't paired with Kelvarn yet");
    EXPECT_EQ(log.find("isn't paired with Kelvarn yet", first + 1), std::string::npos) << log;
    service->sendSignal(SIGTERM);
    EXPECT_EQ(service->wait(10s), 0);
    EXPECT_EQ(slurp(logFile().parent_path() / "agent.json"), "{\"token\": ");
    // What keeps the service from working reaches the journal too, once.
    const std::string told = "<3>KelvarnScales: this computer isn't paired with Kelvarn yet (";
    EXPECT_EQ(linesWith(service->err(), told), 1u) << service->err();
}

// A data folder the service refuses can't hold the log that would say so:
// the journal hears it through standard error, as an error, once, between
// the service's start and stop.
TEST_F(serviceBranch, aRefusedDataFolderIsToldToTheJournal) {
    fs::create_directories(logFile().parent_path().parent_path());
    test::writeFile(logFile().parent_path(), "not a folder");
    notifySocket systemd(scratch.path() / "notify");
    auto service = start({"service"}, {{"INVOCATION_ID", "0123456789abcdef"}, {"NOTIFY_SOCKET", systemd.path()}});
    EXPECT_EQ(systemd.next(10s), "READY=1");
    const std::string entry = "<3>KelvarnScales: the folder " + logFile().parent_path().string() +
                              " is a link or a file, not a folder of its own (remove it; the agent "
                              "makes the folder itself)\n";
    EXPECT_TRUE(service->waitForExit(1s) == std::nullopt);
    service->sendSignal(SIGTERM);
    EXPECT_EQ(service->wait(10s), 0);
    EXPECT_EQ(service->err(), "<6>KelvarnScales: Kelvarn Scales 1.7.0 started\n" + entry +
                                  "<6>KelvarnScales: Kelvarn Scales stopped\n");
    EXPECT_EQ(slurp(logFile().parent_path()), "not a folder");
}

TEST_F(serviceBranch, theWordServiceAtAConsoleIsLoggedAndEndsWithOne) {
    // The word is also accepted with dashes and in capitals. envAdditions can replace a variable
    // but not remove it, so an INVOCATION_ID inherited from the test's own environment is
    // overridden.
    auto p = start({"--SERVICE"}, {{"INVOCATION_ID", ""}});
    EXPECT_EQ(p->wait(quick), 1);
    EXPECT_EQ(p->out(), "");
    // Nothing reaches the console here, so the log is the only place to learn why it ended. Its
    // lines end in \r\n on Linux too.
    EXPECT_NE(slurp(logFile()).find("  service: this wasn't started by systemd (the service starts "
                                    "with: systemctl start KelvarnScales)\r\n"),
              std::string::npos)
        << slurp(logFile());
}

// Paired, with a scale on the simulator: the service reads it and reports
// until systemd's SIGTERM, which stops every poller and ends the process.
class pairedService : public agentTest {
protected:
    void SetUp() override {
        agentTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(scale.start().has_value());
        setWeight(scale, 1200);
        setScales("r1", nlohmann::json::array({modbusScale("s1", "Weighbridge", scale.port())}));
        // A failed ASSERT inside pair() returns only from pair(); this wrapper makes it end the
        // set-up as well.
        ASSERT_NO_FATAL_FAILURE(pair());
    }
    // What the service logs reaches only the file.
    bool waitForLog(const std::string& text) { return waitForText(logFile(), text); }
    test::modbusSim scale;
};

TEST_F(pairedService, keepsTheAgentRunningUntilSigtermStopsIt) {
    notifySocket systemd(scratch.path() / "notify");
    reportWatch reports(*backend);
    auto service = start({"service"}, {{"INVOCATION_ID", "0123456789abcdef"},
                                       {"NOTIFY_SOCKET", systemd.path()},
                                       {"KELVARN_URL", backend->url()}});
    EXPECT_EQ(systemd.next(10s), "READY=1");
    EXPECT_TRUE(waitForLog("reading Weighbridge at 127.0.0.1:" + std::to_string(scale.port()) + " (unit 1)"))
        << slurp(logFile());
    EXPECT_TRUE(reports.until([](const arrivedReport& r) { return r.weighs("s1", 1200, true); }, 10s))
        << slurp(logFile());
    // Still reading a while later: the agent isn't run once and left.
    std::uint64_t requests = scale.requestsTotal();
    EXPECT_TRUE(scale.waitForRequests(requests + 3, 5s));
    EXPECT_EQ(scale.openConnections(), 1);

    service->sendSignal(SIGTERM);
    EXPECT_EQ(systemd.next(10s), "STOPPING=1");
    EXPECT_EQ(service->wait(10s), 0) << slurp(logFile());
    EXPECT_TRUE(scale.waitForAllClosed(2s));
    EXPECT_EQ(service->out(), "");
    EXPECT_EQ(slurp(logFile()).find("service: "), std::string::npos) << slurp(logFile());
    // The journal hears the start and the stop, and no problem.
    EXPECT_EQ(service->err(), "<6>KelvarnScales: Kelvarn Scales 1.7.0 started\n"
                              "<6>KelvarnScales: Kelvarn Scales stopped\n");
}

}  // namespace
}  // namespace kelvarn::e2e
