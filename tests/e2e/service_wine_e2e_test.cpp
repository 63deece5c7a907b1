// KelvarnScales.exe as a Windows service under wine: installed by its own
// install command, read back from wine's service registry, started by
// wine's service control manager and reporting to the test back end,
// updated, and removed again. Each test works on a copy of the prefix of its
// own, so that no registration can reach another test's wine.
#include <filesystem>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/fixture.h"
#include "support/support.h"
#include "test_backend.h"

namespace kelvarn::e2e {
namespace {

namespace fs = std::filesystem;

constexpr auto wineBoot = 60s;
const std::string wine = "/usr/lib/wine/wine64";
const std::string serviceKey = R"(HKLM\System\CurrentControlSet\Services\KelvarnScales)";

class windowsService : public windowsE2eTest {
protected:
    void SetUp() override {
        windowsE2eTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(backend.ok()) << backend.startError();
        backend.addPairing("ABCD-2345", {"agent-1", "win-token", "North Yard", "Gate 2", "Weigh PC"});
        backend.setScales("win-token", {"r1", nlohmann::json::array()});
        fs::copy(std::getenv("WINEPREFIX"), prefix(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        // Wine ends the services once no other program of its own runs: a
        // server that stays keeps the service running between the commands.
        ASSERT_EQ(process({"/usr/lib/wine/wineserver", "-p"}, ownPrefix()).wait(20s), 0);
    }
    void TearDown() override {
        if (!IsSkipped()) {
            process stop({"/usr/lib/wine/wineserver", "-k"}, ownPrefix());
            stop.wait(20s);
        }
        windowsE2eTest::TearDown();
    }
    fs::path prefix() const { return scratch.path() / "prefix"; }
    envAdditions ownPrefix() {
        envAdditions env = userEnv();
        env["WINEPREFIX"] = prefix().string();
        env["WINEDEBUG"] = "-all";
        env["WINEDLLOVERRIDES"] = "winemenubuilder.exe=d";
        return env;
    }
    // The program in wine's own folders, as on a PC. Wine gives its
    // services another program-data folder than its other programs
    // (C:\users\Public, not C:\ProgramData), and sets that variable itself:
    // cmd gives the commands the services' one, so that the service finds
    // the pairing as on a PC.
    std::unique_ptr<process> kelvarn(const std::vector<std::string>& args) {
        auto run = windowsCommand({});
        std::string line = R"(set ProgramData=C:\users\Public&& Z:)" + run->argv[1];
        for (char& c : line)
            if (c == '/') c = '\\';
        for (const auto& arg : args) line += " " + arg;
        envAdditions env = run->env;
        env["TMPDIR"] = userEnv()["TMPDIR"];
        env["WINEPREFIX"] = prefix().string();
        env["KELVARN_URL"] = backend.url();
        return std::make_unique<process>(std::vector<std::string>{run->argv[0], "cmd", "/c", line}, env);
    }
    std::unique_ptr<process> wineTool(const std::vector<std::string>& args) {
        std::vector<std::string> argv{wine};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<process>(argv, ownPrefix());
    }
    std::string registry() {
        auto query = wineTool({"reg", "query", serviceKey});
        query->wait(wineBoot);
        return query->out();
    }
    // The line of `sc query` with the state, as "4  RUNNING".
    std::string scState() {
        auto query = wineTool({"sc", "query", "KelvarnScales"});
        query->wait(wineBoot);
        std::smatch m;
        static const std::regex state(R"(STATE\s+:\s+(\d+\s+\w+))");
        return std::regex_search(query->out(), m, state) ? m[1].str() : "none: " + query->out();
    }
    // The state once it has settled on `want`, or the last one seen.
    std::string settledState(const std::string& want) {
        std::string seen;
        for (auto until = std::chrono::steady_clock::now() + 20s;
             (seen = scState()) != want && std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(200ms);
        return seen;
    }
    fs::path installed() const {
        return prefix() / "drive_c" / "Program Files" / "Kelvarn Scales" / "KelvarnScales.exe";
    }
    // The pairing in the services' program-data folder, which the commands use too.
    fs::path pairing() const {
        return prefix() / "drive_c" / "users" / "Public" / "Kelvarn Scales" / "agent.json";
    }
    // The line the status command prints about the service, or what it printed.
    std::string serviceLine() {
        auto status = kelvarn({"status"});
        EXPECT_EQ(status->wait(wineBoot), 0);
        std::smatch m;
        static const std::regex line(R"(\nService: [^\r\n]*)");
        return std::regex_search(status->out(), m, line) ? m[0].str().substr(1) : status->out();
    }
    bool waitForReports(size_t count, std::chrono::seconds within) {
        for (auto until = std::chrono::steady_clock::now() + within;
             std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(200ms))
            if (backend.calls(test::reportFunction).size() >= count) return true;
        return false;
    }

    // What the service logged, wherever wine put the data folder.
    std::string serviceLog() {
        std::string out;
        for (const auto& entry : fs::recursive_directory_iterator(prefix() / "drive_c"))
            if (entry.path().filename() == "agent.log")
                out += entry.path().string() + ":\n" + slurp(entry.path());
        return out;
    }

    test::testBackend backend;
};

TEST_F(windowsService, installRegistersStartsUpdatesAndRemovesTheService) {
    auto install = kelvarn({"install", "ABCD-2345"});
    ASSERT_EQ(install->wait(wineBoot), 0) << install->out();
    EXPECT_NE(install->out().find("Done. Kelvarn Scales is running"), std::string::npos) << install->out();

    std::string reg = registry();
    for (const char* value :
         {R"(ImagePath\s+REG_SZ\s+"C:\\Program Files\\Kelvarn Scales\\KelvarnScales\.exe" service)",
          R"(Start\s+REG_DWORD\s+0x2\b)", R"(ErrorControl\s+REG_DWORD\s+0x0\b)",
          R"(Type\s+REG_DWORD\s+0x10\b)", R"(ObjectName\s+REG_SZ\s+LocalSystem)",
          R"(DisplayName\s+REG_SZ\s+Kelvarn Scales)",
          R"(Description\s+REG_SZ\s+Reads the yard's weighbridges and scales over the network and sends the weights to Kelvarn\.)"})
        EXPECT_TRUE(std::regex_search(reg, std::regex(value))) << value << "\n" << reg;
    EXPECT_EQ(slurp(installed()), slurp(std::getenv("KELVARN_WINDOWS_EXE")));

    // Started by the service control manager, the installed copy reads the
    // pairing and reports to the back end.
    EXPECT_EQ(settledState("4  RUNNING"), "4  RUNNING");
    EXPECT_TRUE(waitForReports(1, 30s)) << serviceLog();
    EXPECT_TRUE(fs::exists(pairing()));
    EXPECT_EQ(serviceLine(), "Service: running");

    // An update from the downloaded copy stops it, replaces the program and
    // starts it again, with the registration as it was.
    auto update = kelvarn({"update"});
    EXPECT_EQ(update->wait(wineBoot), 0);
    EXPECT_EQ(update->out(), "Kelvarn Scales has been updated to version 1.7.0 and is running.\n");
    EXPECT_EQ(settledState("4  RUNNING"), "4  RUNNING");
    EXPECT_EQ(registry(), reg);
    EXPECT_FALSE(fs::exists(installed().string() + ".new"));

    // A second install counts the running service as started.
    auto again = kelvarn({"install", "ABCD-2345"});
    EXPECT_EQ(again->wait(wineBoot), 0) << again->out();

    // The service host answers a stop from the service control manager.
    auto stop = wineTool({"net", "stop", "KelvarnScales"});
    EXPECT_EQ(stop->wait(wineBoot), 0) << stop->out();
    EXPECT_EQ(settledState("1  STOPPED"), "1  STOPPED");
    EXPECT_EQ(serviceLine(), "Service: stopped");

    auto remove = kelvarn({"remove"});
    EXPECT_EQ(remove->wait(wineBoot), 0);
    EXPECT_EQ(remove->out(), "Kelvarn Scales has been removed from this computer.\n");
    EXPECT_TRUE(scState().starts_with("none: ")) << scState();
    EXPECT_FALSE(fs::exists(installed().parent_path()));
    EXPECT_FALSE(fs::exists(pairing()));
    EXPECT_TRUE(registry().empty() || registry().starts_with("reg: "));
}

// An update whose copy fails after the service was stopped (here a folder
// stands where the copy goes) starts the service again on the program it
// had, through wine's service control manager, and says so.
TEST_F(windowsService, anUpdateThatFailsStartsTheServiceAgainOnTheProgramItHad) {
    auto install = kelvarn({"install", "ABCD-2345"});
    ASSERT_EQ(install->wait(wineBoot), 0) << install->out();
    ASSERT_EQ(settledState("4  RUNNING"), "4  RUNNING");
    std::string reg = registry();
    fs::create_directories(installed().string() + ".new");
    test::writeFile(installed().string() + ".new/keep", "");
    auto update = kelvarn({"update"});
    EXPECT_EQ(update->wait(wineBoot), 1);
    EXPECT_TRUE(std::regex_match(update->out(),
                                 std::regex(R"(Problem: the update failed \(copying the program to )"
                                            R"(C:\\Program Files\\Kelvarn Scales: can't write [^\n]+\); )"
                                            R"(Kelvarn Scales is running the version it had\n)")))
        << update->out();
    EXPECT_EQ(settledState("4  RUNNING"), "4  RUNNING");
    EXPECT_EQ(registry(), reg);
    EXPECT_EQ(slurp(installed()), slurp(std::getenv("KELVARN_WINDOWS_EXE")));
    fs::remove_all(installed().string() + ".new");
    EXPECT_EQ(kelvarn({"remove"})->wait(wineBoot), 0);
}

// Registered without the word "service", and with another command word,
// the program still knows the service control manager started it and
// ignores its arguments.
TEST_F(windowsService, startedByTheManagerWithAnyWordItRunsAsTheService) {
    std::string exe = "Z:" + std::string(std::getenv("KELVARN_WINDOWS_EXE"));
    for (char& c : exe)
        if (c == '/') c = '\\';
    ASSERT_EQ(wineTool({"sc", "create", "KelvarnScales", "binPath=", exe + " version"})->wait(wineBoot), 0);
    auto started = wineTool({"net", "start", "KelvarnScales"});
    EXPECT_EQ(started->wait(wineBoot), 0) << started->out();
    EXPECT_EQ(settledState("4  RUNNING"), "4  RUNNING");
    auto stopped = wineTool({"net", "stop", "KelvarnScales"});
    EXPECT_EQ(stopped->wait(wineBoot), 0) << stopped->out();
    EXPECT_EQ(settledState("1  STOPPED"), "1  STOPPED");
    EXPECT_EQ(wineTool({"sc", "delete", "KelvarnScales"})->wait(wineBoot), 0);
}

// A data folder the service refuses can't hold the log that would say so:
// the reason goes to the Application event log, and the service still runs
// and stops. Wine prints an error entry on its "eventlog" channel, to the
// standard error of its service manager, which the first wine program of
// the prefix starts: here the one whose output goes to a file.
TEST_F(windowsService, aRefusedDataFolderIsToldToTheEventLogAndTheServiceStillRuns) {
    fs::path data = prefix() / "drive_c" / "users" / "Public" / "Kelvarn Scales";
    test::writeFile(data, "not a folder");
    std::string exe = "Z:" + std::string(std::getenv("KELVARN_WINDOWS_EXE"));
    for (char& c : exe)
        if (c == '/') c = '\\';
    envAdditions env = ownPrefix();
    env["WINEDEBUG"] = "-all,err+eventlog";
    fs::path managerOutput = scratch.path() / "service-manager.txt";
    test::process create({wine, "sc", "create", "KelvarnScales", "binPath=", exe + " service"}, env, managerOutput);
    ASSERT_EQ(create.waitOrKill(wineBoot), 0) << slurp(managerOutput);
    EXPECT_EQ(wineTool({"net", "start", "KelvarnScales"})->wait(wineBoot), 0);
    EXPECT_EQ(settledState("4  RUNNING"), "4  RUNNING");
    const std::string entry = R"(:err:eventlog:ReportEventW L"the folder C:\\users\\Public\\Kelvarn Scales is )"
                              R"(a link or a file, not a folder of its own (remove it; the agent makes the )"
                              R"x(folder itself)")x";
    bool told = false;
    for (auto until = std::chrono::steady_clock::now() + 20s; !told && std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(200ms))
        told = slurp(managerOutput).find(entry) != std::string::npos;
    EXPECT_TRUE(told) << slurp(managerOutput);
    EXPECT_EQ(scState(), "4  RUNNING") << "the service ended after telling the event log";
    auto stopped = wineTool({"net", "stop", "KelvarnScales"});
    EXPECT_EQ(stopped->wait(wineBoot), 0) << stopped->out();
    EXPECT_EQ(settledState("1  STOPPED"), "1  STOPPED");
    EXPECT_EQ(wineTool({"sc", "delete", "KelvarnScales"})->wait(wineBoot), 0);
    EXPECT_EQ(slurp(data), "not a folder");
}

// install makes the event log know the source, the service tells it its
// start and its stop (wine shows information entries on its trace channel),
// and remove takes the source away again.
TEST_F(windowsService, theEventLogHearsTheServiceStartAndStopUnderASourceInstallRegisters) {
    const std::string sourceKey = R"(HKLM\System\CurrentControlSet\Services\EventLog\Application\KelvarnScales)";
    envAdditions env = ownPrefix();
    env["WINEDEBUG"] = "-all,err+eventlog,trace+eventlog";
    fs::path managerOutput = scratch.path() / "service-manager.txt";
    // The first program of the prefix starts its service manager, which
    // keeps its output and debug channels for the services it runs.
    test::process first({wine, "sc", "query", "KelvarnScales"}, env, managerOutput);
    EXPECT_NE(first.waitOrKill(wineBoot), 0) << slurp(managerOutput);
    auto sourceValues = [&] {
        auto query = wineTool({"reg", "query", sourceKey});
        query->wait(wineBoot);
        return query->out();
    };
    std::string before = sourceValues();
    EXPECT_TRUE(before.empty() || before.starts_with("reg: ")) << "no source before the install: " << before;

    auto install = kelvarn({"install", "ABCD-2345"});
    ASSERT_EQ(install->wait(wineBoot), 0) << install->out();
    EXPECT_TRUE(std::regex_search(sourceValues(), std::regex(R"(TypesSupported\s+REG_DWORD\s+0x7\b)")))
        << sourceValues();
    EXPECT_EQ(settledState("4  RUNNING"), "4  RUNNING");
    auto entryTold = [&](const std::string& text) {
        const std::string entry = "eventlog:ReportEventW L\"" + text + "\"";
        for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;
             std::this_thread::sleep_for(200ms))
            if (slurp(managerOutput).find(entry) != std::string::npos) return true;
        return false;
    };
    EXPECT_TRUE(entryTold("Kelvarn Scales 1.7.0 started")) << slurp(managerOutput);
    auto stop = wineTool({"net", "stop", "KelvarnScales"});
    EXPECT_EQ(stop->wait(wineBoot), 0) << stop->out();
    EXPECT_EQ(settledState("1  STOPPED"), "1  STOPPED");
    EXPECT_TRUE(entryTold("Kelvarn Scales stopped")) << slurp(managerOutput);
    EXPECT_EQ(slurp(managerOutput).find(":err:eventlog:"), std::string::npos)
        << "a paired service that runs tells no problem: " << slurp(managerOutput);

    auto remove = kelvarn({"remove"});
    EXPECT_EQ(remove->wait(wineBoot), 0) << remove->out();
    std::string after = sourceValues();
    EXPECT_TRUE(after.empty() || after.starts_with("reg: ")) << after;
}

TEST_F(windowsService, theWordServiceAtAConsoleIsLoggedAndEndsWithOne) {
    auto p = startWindowsInFolders({"service"}, {{"WINEPREFIX", prefix().string()}});
    EXPECT_EQ(p->wait(wineBoot), 1);
    EXPECT_EQ(p->out(), "");
    std::string log = slurp(scratch.path() / "ProgramData" / "Kelvarn Scales" / "agent.log");
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(  service: .+\r\n)"))) << log;
}

TEST_F(windowsService, restartWithoutTheServiceIsAnErrorThatPairIgnores) {
    auto pair = kelvarn({"pair", "ABCD-2345"});
    EXPECT_EQ(pair->wait(wineBoot), 0);
    EXPECT_EQ(pair->out(), "Paired with North Yard (Gate 2).\n");
    EXPECT_TRUE(scState().starts_with("none: "));
}

}  // namespace
}  // namespace kelvarn::e2e
