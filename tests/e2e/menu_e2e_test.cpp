// The menu and first-time setup as staff meet them: the built program on
// its own in a real terminal (tmux), keys typed and the screen read back;
// and the status command.
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <unistd.h>

#include "e2e/fixture.h"
#include "support/console_texts.h"
#include "support/process_posix.h"
#include "support/skips.h"
#include "support/support.h"
#include "support/systemctl_posix.h"
#include "test_backend.h"

namespace kelvarn::e2e {
namespace {

using test::closingQuestion;
using test::codeQuestion;
using test::menuBanner;
using test::setupDone;

constexpr auto quick = 10s;
constexpr auto wineBoot = 60s;

// tmux as PATH finds it, or "" when PATH holds none.
const std::string& tmuxProgram() {
    static const std::string found = test::findOnPath({"tmux"}).value_or("");
    return found;
}


// One program in a terminal of its own: a tmux server on a socket in the
// scratch folder, so no other tmux is touched, started from this process
// and so in its network namespace. The pane stays after the program ends.
class terminal {
public:
    terminal(const std::filesystem::path& folder, const std::vector<std::string>& command,
             const envAdditions& env)
        : socket_((folder / "tmux.sock").string()), exitFile_(folder / "exit-code"), env_(env) {
        auto config = folder / "tmux.conf";
        std::ofstream(config) << "set -g remain-on-exit on\nset -g status off\n"
                                 "set -g history-limit 2000\n";
        std::filesystem::remove(exitFile_);
        // Wide enough that no line the program writes wraps.
        std::vector<std::string> args{"-f", config.string(), "new-session", "-d", "-s", "kelvarn",
                                      "-x", "250", "-y", "50"};
        // tmux doesn't always learn a program's exit status: a shell writes it down.
        args.insert(args.end(), {"--", "/bin/sh", "-c", "\"$@\"; echo $? > '" + exitFile_.string() + "'", "sh"});
        // The settings reach the program through env itself, whatever
        // environment tmux gives its panes: the service settings among them
        // keep it away from the machine's systemd.
        args.push_back("/usr/bin/env");
        for (const auto& [name, value] : env) args.push_back(name + "=" + value);
        args.insert(args.end(), command.begin(), command.end());
        started_ = tmux(args).has_value();
    }
    ~terminal() { tmux({"kill-server"}); }

    bool started() const { return started_; }
    void type(const std::string& text) { tmux({"send-keys", "-t", "kelvarn", "-l", text}); }
    void press(const std::string& key) { tmux({"send-keys", "-t", "kelvarn", key}); }

    // What the terminal shows, its scrolled-off lines first, each line
    // without trailing spaces, and without the empty rows below the text.
    std::string screen() {
        return withoutEmptyRows(tmux({"capture-pane", "-p", "-S", "-", "-t", "kelvarn"}).value_or(""));
    }
    // Until the screen, without tmux's own line about the ended program,
    // ends with the text.
    bool waitForScreenEnding(const std::string& text, std::chrono::milliseconds within) {
        auto deadline = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < deadline) {
            if (programsScreen().ends_with(text)) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    std::string programsScreen() {
        std::string shown = screen();
        if (size_t dead = shown.find("\nPane is dead"); dead != std::string::npos) shown.resize(dead + 1);
        return withoutEmptyRows(shown);
    }
    // The program's exit code once it has ended.
    std::optional<int> exitCode(std::chrono::milliseconds within) {
        auto deadline = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < deadline) {
            int code = 0;
            if (std::sscanf(slurp(exitFile_).c_str(), "%d\n", &code) == 1) return code;
            std::this_thread::sleep_for(50ms);
        }
        return std::nullopt;
    }

    // The closing question keeps the window until Enter, then the program ends well.
    void expectHeldUntilEnter() {
        EXPECT_FALSE(exitCode(200ms)) << "the window stays until Enter";
        press("Enter");
        EXPECT_EQ(exitCode(quick), 0) << screen();
    }

private:
    static std::string withoutEmptyRows(std::string shown) {
        while (shown.ends_with("\n\n")) shown.pop_back();
        return shown;
    }

    std::optional<std::string> tmux(std::vector<std::string> args) {
        args.insert(args.begin(), {tmuxProgram(), "-S", socket_});
        test::process run(args, env_);
        auto code = run.waitOrKill(quick);
        if (code != 0) return std::nullopt;
        return run.out();
    }

    std::string socket_;
    std::filesystem::path exitFile_;
    envAdditions env_;
    bool started_ = false;
};

class firstTimeSetup : public e2eTest {
protected:
    void SetUp() override {
        if (::geteuid() != 0) KELVARN_SKIP_WITHOUT("the menu asks for administrator rights: run as root");
        if (!inFreshNetns()) KELVARN_SKIP_WITHOUT(needsNetns);
        if (tmuxProgram().empty())
            KELVARN_SKIP_WITHOUT("tmux isn't on PATH (scripts/install-deps installs it)");
        ASSERT_TRUE(backend.ok()) << backend.startError();
        backend.addPairing("ABCD-2345", {"agent-1", "s3cret-token", "North Yard", "Gate 2", "Weigh PC"});
    }

    // The program on its own, as a double click starts it.
    std::unique_ptr<terminal> openOnItsOwn() {
        envAdditions env = userEnv();
        env["KELVARN_URL"] = backend.url();
        auto shown = std::make_unique<terminal>(scratch.path(), std::vector<std::string>{kelvarnExe()}, env);
        EXPECT_TRUE(shown->started());
        return shown;
    }

    // An empty answer, which asks again, then the code: up to the closing question.
    void answerTheCodeQuestion(terminal& shown, const std::string& code) {
        ASSERT_TRUE(shown.waitForScreenEnding(menuBanner + "Pairing code from Kelvarn (Settings, Scales; Ctrl+C leaves):\n", quick))
            << shown.screen();
        shown.press("Enter");
        ASSERT_TRUE(shown.waitForScreenEnding("leaves):\nPairing code from Kelvarn (Settings, Scales; Ctrl+C leaves):\n", quick))
            << shown.screen();
        shown.type(code);
        shown.press("Enter");
        ASSERT_TRUE(shown.waitForScreenEnding("Press Enter to close this window.\n", quick)) << shown.screen();
    }
    // The screen so far, the questions asked twice.
    static std::string codeAskedTwice(const std::string& code) {
        return menuBanner +
               "Pairing code from Kelvarn (Settings, Scales; Ctrl+C leaves):\n"
               "Pairing code from Kelvarn (Settings, Scales; Ctrl+C leaves): " + code + "\n"
               "Pairing with Kelvarn...\n";
    }

    std::filesystem::path agentJson() {
        return scratch.path() / "ProgramData" / "Kelvarn Scales" / "agent.json";
    }

    test::testBackend backend;
};

TEST_F(firstTimeSetup, asksForTheCodeAgainThenTellsARefusedCodeAndWaitsForEnter) {
    auto shown = openOnItsOwn();
    ASSERT_NO_FATAL_FAILURE(answerTheCodeQuestion(*shown, "zzzz-0000"));
    EXPECT_EQ(shown->programsScreen(),
              codeAskedTwice("zzzz-0000") +
                  "Problem: that pairing code isn't valid or has expired\n"
                  "\n"
                  "Press Enter to close this window.\n");
    shown->expectHeldUntilEnter();
    auto calls = backend.calls(test::pairFunction);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].params["p_code"], "ZZZZ-0000");
    EXPECT_FALSE(std::filesystem::exists(agentJson()));
}

// Ctrl+D ends the terminal's input: the question that asks again on an
// empty answer stops asking.
TEST_F(firstTimeSetup, theEndOfInputEndsThePairingQuestion) {
    auto shown = openOnItsOwn();
    ASSERT_TRUE(shown->waitForScreenEnding("Ctrl+C leaves):\n", quick)) << shown->screen();
    shown->press("C-d");
    EXPECT_EQ(shown->exitCode(quick), 0) << shown->screen();
    EXPECT_EQ(shown->programsScreen(),
              menuBanner + "Pairing code from Kelvarn (Settings, Scales; Ctrl+C leaves): Problem: no pairing code given\n"
                       "\n"
                       "Press Enter to close this window.\n");
    EXPECT_EQ(backend.calls().size(), 0u);
}

// The whole life of the program on a PC, as staff drive it: set up from the
// menu with the real install, then the menu itself, then the removal. The
// service lives in a unit folder of the test's own and its systemctl is a
// stand-in that records each call (support/systemctl_posix.h): the
// machine's systemd is never asked.
class menuOnAPc : public firstTimeSetup {
protected:
    void SetUp() override {
        firstTimeSetup::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        std::filesystem::create_directories(units());
    }
    envAdditions userEnv() override {
        envAdditions env = firstTimeSetup::userEnv();
        env["KELVARN_SYSTEMD_UNITS"] = units().string();
        env["KELVARN_SYSTEMCTL"] = systemctl.program();
        return env;
    }
    std::filesystem::path units() const { return scratch.path() / "units"; }
    std::filesystem::path unitFile() const { return units() / "KelvarnScales.service"; }
    std::filesystem::path data() const { return scratch.path() / "ProgramData" / "Kelvarn Scales"; }
    std::filesystem::path installed() const {
        return scratch.path() / "ProgramFiles" / "Kelvarn Scales" / "KelvarnScales";
    }

    // First-time setup with a valid code, the closing question answered.
    void setUpFromTheMenu() {
        auto shown = openOnItsOwn();
        ASSERT_NO_FATAL_FAILURE(answerTheCodeQuestion(*shown, "abcd2345"));
        shown->press("Enter");
        ASSERT_EQ(shown->exitCode(quick), 0) << shown->screen();
        systemctl.forgetCalls();
    }

    // What the status command prints now: the menu shows the same block.
    std::string statusBlock() {
        auto p = start({"status"});
        EXPECT_EQ(p->wait(quick), 0);
        return p->out();
    }
    // The menu under the banner and the status, as the terminal shows it
    // before an answer (without the question's trailing space).
    std::string menuScreen(const std::string& status) { return menuBanner + menuPass(status); }
    // One pass of the menu: the status, the choices and the question.
    std::string menuPass(const std::string& status) {
        return status + test::menuChoices + test::menuQuestion.substr(0, test::menuQuestion.size() - 1);
    }

    // The calls systemctl had since the last forgetCalls, other than reading the state.
    std::vector<std::string> changes() {
        std::vector<std::string> calls = systemctl.calls();
        std::erase_if(calls, [](const std::string& call) { return call.starts_with("show|"); });
        return calls;
    }

    const std::string unit = "KelvarnScales.service";
    test::fakeSystemctl systemctl{scratch.path() / "bin"};
};

// A pairing that can't be read is no pairing: the setup asks for a code,
// pairs, saves over it, installs and starts the service.
TEST_F(menuOnAPc, firstTimeSetupPairsAndInstallsTheService) {
    std::filesystem::create_directories(data());
    test::writeFile(agentJson(), "{\"token\": ");
    auto shown = openOnItsOwn();
    ASSERT_NO_FATAL_FAILURE(answerTheCodeQuestion(*shown, "abcd2345"));
    EXPECT_EQ(shown->programsScreen(),
              codeAskedTwice("abcd2345") +
                  "Paired with North Yard (Gate 2) as \"Weigh PC\".\n" +
                  setupDone + "\nPress Enter to close this window.\n");
    shown->expectHeldUntilEnter();

    EXPECT_EQ(systemctl.calls(),
              (std::vector<std::string>{"daemon-reload|", "enable|" + unit + "|", "start|" + unit + "|"}));
    EXPECT_NE(slurp(unitFile()).find("ExecStart=\"" + installed().string() + "\" service\n"),
              std::string::npos);
    EXPECT_EQ(slurp(installed()), slurp(kelvarnExe()));
    EXPECT_NE(slurp(agentJson()).find("s3cret-token"), std::string::npos) << slurp(agentJson());
    auto pairs = backend.calls(test::pairFunction);
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(pairs[0].params["p_code"], "ABCD-2345");
}

// " 3 " shows the last 30 lines of the log and the menu again; "12" closes
// at once, with no closing question.
TEST_F(menuOnAPc, theMenuShowsTheStatusAndTheLogThenClosesAtOnce) {
    ASSERT_NO_FATAL_FAILURE(setUpFromTheMenu());
    test::writeFile(data() / "agent.log", test::numberedLogLines(1, 32, "\r\n"));
    std::string status = statusBlock();
    ASSERT_TRUE(status.starts_with("Paired with North Yard (Gate 2) as \"Weigh PC\" (since "))
        << status;
    EXPECT_NE(status.find(").\nService: running\nLog: " + (data() / "agent.log").string() + "\n"),
              std::string::npos)
        << status;
    systemctl.forgetCalls();

    auto shown = openOnItsOwn();
    ASSERT_TRUE(shown->waitForScreenEnding(menuScreen(status) + "\n", quick)) << shown->screen();
    EXPECT_EQ(shown->programsScreen(), menuScreen(status) + "\n");
    shown->type(" 3 ");
    shown->press("Enter");
    std::string afterLog = menuScreen(status) + "  3\n\n" + test::numberedLogLines(3, 32, "\n") + "\n" +
                           menuPass(status) + "\n";
    ASSERT_TRUE(shown->waitForScreenEnding(afterLog, quick)) << shown->screen();
    EXPECT_EQ(shown->programsScreen(), afterLog);
    shown->type("12");
    shown->press("Enter");
    EXPECT_EQ(shown->exitCode(quick), 0) << shown->screen();
    std::string closed = afterLog;
    closed.insert(closed.size() - 1, " 12");
    EXPECT_EQ(shown->programsScreen(), closed);
    EXPECT_EQ(changes(), std::vector<std::string>{});
}

// Whatever isn't one of the six closes the menu at once: a letter, Enter
// on its own, the end of input (Ctrl+D).
TEST_F(menuOnAPc, anAnswerThatIsNoChoiceClosesTheMenuAtOnce) {
    ASSERT_NO_FATAL_FAILURE(setUpFromTheMenu());
    std::string status = statusBlock();
    struct closingCase {
        const char* typed;  // typed before the key
        const char* key;
        std::string echoed;
    };
    const std::vector<closingCase> cases = {
        {"x", "Enter", " x\n"},
        {"", "Enter", "\n"},
        {"", "C-d", "\n"},
    };
    for (const auto& c : cases) {
        auto shown = openOnItsOwn();
        ASSERT_TRUE(shown->waitForScreenEnding(menuScreen(status) + "\n", quick)) << shown->screen();
        if (*c.typed) shown->type(c.typed);
        shown->press(c.key);
        EXPECT_EQ(shown->exitCode(quick), 0) << c.key << "\n" << shown->screen();
        EXPECT_EQ(shown->programsScreen(), menuScreen(status) + c.echoed) << c.typed << " " << c.key;
    }
    EXPECT_EQ(changes(), std::vector<std::string>{});
    EXPECT_TRUE(std::filesystem::exists(agentJson()));
}

// "YES" confirms the removal: the service, the pairing and the installed
// copy go, the log, the saved scale list and the profiles stay; the next
// start is a first-time setup again.
TEST_F(menuOnAPc, yesRemovesTheServiceThePairingAndTheInstalledCopy) {
    ASSERT_NO_FATAL_FAILURE(setUpFromTheMenu());
    std::filesystem::create_directories(data() / "profiles");
    test::writeFile(data() / "scales.json", "{}");
    test::writeFile(data() / "agent.log", "one line\r\n");
    std::string status = statusBlock();
    systemctl.forgetCalls();

    auto shown = openOnItsOwn();
    ASSERT_TRUE(shown->waitForScreenEnding(menuScreen(status) + "\n", quick)) << shown->screen();
    shown->type("6");
    shown->press("Enter");
    ASSERT_TRUE(shown->waitForScreenEnding("close: 6\nRemove Kelvarn Scales? Type yes to confirm:\n", quick))
        << shown->screen();
    shown->type("YES");
    shown->press("Enter");
    ASSERT_TRUE(shown->waitForScreenEnding("Press Enter to close this window.\n", quick)) << shown->screen();
    EXPECT_EQ(shown->programsScreen(),
              menuScreen(status) + " 6\n"
                                   "Remove Kelvarn Scales? Type yes to confirm: YES\n"
                                   "Removed. You can remove this computer in Kelvarn under Settings, Scales too.\n"
                                   "\n"
                                   "Press Enter to close this window.\n");
    shown->expectHeldUntilEnter();

    EXPECT_EQ(changes(), (std::vector<std::string>{"stop|--no-block|" + unit + "|", "disable|" + unit + "|",
                                                   "daemon-reload|"}));
    EXPECT_FALSE(std::filesystem::exists(unitFile()));
    EXPECT_FALSE(std::filesystem::exists(agentJson()));
    EXPECT_FALSE(std::filesystem::exists(installed().parent_path()));
    for (const char* kept : {"agent.log", "scales.json", "profiles"})
        EXPECT_TRUE(std::filesystem::exists(data() / kept)) << kept;

    shown.reset();
    auto again = openOnItsOwn();
    EXPECT_TRUE(again->waitForScreenEnding(menuBanner + "Pairing code from Kelvarn (Settings, Scales; Ctrl+C leaves):\n", quick))
        << again->screen();
    again->press("C-d");
    EXPECT_EQ(again->exitCode(quick), 0);
}

// A removal systemd refuses is a problem and the menu again: the pairing,
// the unit and the installed copy are all still there.
TEST_F(menuOnAPc, aRemovalThatFailsKeepsThePairingAndTheProgram) {
    ASSERT_NO_FATAL_FAILURE(setUpFromTheMenu());
    std::string status = statusBlock();
    systemctl.refuse("disable");
    auto shown = openOnItsOwn();
    ASSERT_TRUE(shown->waitForScreenEnding(menuScreen(status) + "\n", quick)) << shown->screen();
    shown->type("6");
    shown->press("Enter");
    ASSERT_TRUE(shown->waitForScreenEnding("Type yes to confirm:\n", quick)) << shown->screen();
    shown->type("yes");
    shown->press("Enter");
    // The menu again, under the new status.
    ASSERT_TRUE(shown->waitForScreenEnding(menuPass("") + "\n", quick)) << shown->screen();
    // The stop before the removal went through: the menu shows it.
    std::string stopped = statusBlock();
    EXPECT_NE(stopped.find("\nService: stopped\n"), std::string::npos) << stopped;
    std::string expected = menuScreen(status) +
                           " 6\n"
                           "Remove Kelvarn Scales? Type yes to confirm: yes\n"
                           "Problem: removing the service: systemctl disable " + unit +
                           ": failed to disable unit: Access denied\n"
                           "\n" +
                           menuPass(stopped) + "\n";
    ASSERT_TRUE(shown->waitForScreenEnding(expected, quick)) << shown->screen();
    EXPECT_EQ(shown->programsScreen(), expected);
    shown->type("x");
    shown->press("Enter");
    EXPECT_EQ(shown->exitCode(quick), 0);
    EXPECT_TRUE(std::filesystem::exists(unitFile()));
    EXPECT_NE(slurp(agentJson()).find("s3cret-token"), std::string::npos);
    EXPECT_EQ(slurp(installed()), slurp(kelvarnExe()));
}

// With no command word, standard input that has ended reads as empty
// answers: the setup ends, and so does the closing question.
class emptyWord : public e2eTest, public testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(emptyWord, opensTheSetupWhichEndsWithTheInput) {
    if (::geteuid() != 0) KELVARN_SKIP_WITHOUT("the menu asks for administrator rights: run as root");
    auto p = start(GetParam());
    EXPECT_EQ(p->wait(quick), 0);
    EXPECT_EQ(p->out(), menuBanner + codeQuestion + "Problem: no pairing code given\n" + closingQuestion);
    EXPECT_EQ(p->err(), "");
}

INSTANTIATE_TEST_SUITE_P(linuxBuild, emptyWord,
                         testing::Values(std::vector<std::string>{}, std::vector<std::string>{"-"},
                                         std::vector<std::string>{"//"}));

void expectStatusBlock(const std::string& out, const std::string& dataFolder, char separator) {
    auto lines = wholeLines(out);
    ASSERT_GE(lines.size(), 6u) << out;
    EXPECT_EQ(lines[0], "This computer isn't paired with Kelvarn.");
    size_t at = 1;
    if (lines[at].starts_with("Service: ")) ++at;
    EXPECT_EQ(lines[at], "Log: " + dataFolder + separator + "agent.log");
    EXPECT_EQ(lines[at + 1], "Profile files: " + dataFolder + separator + "profiles");
    EXPECT_EQ(lines[at + 2], "Live weights: http://127.0.0.1:47100/");
    EXPECT_EQ(lines[at + 3], "");
    EXPECT_GT(lines.size(), at + 4) << "the network advice follows";
}

using statusCommand = e2eTest;

TEST_F(statusCommand, ofAPcNeverPairedAsksForNoRights) {
    auto p = start({"status"});
    EXPECT_EQ(p->wait(quick), 0);
    expectStatusBlock(p->out(), (scratch.path() / "ProgramData" / "Kelvarn Scales").string(), '/');
    EXPECT_EQ(p->err(), "");
}

// KelvarnScales.exe under wine, which runs every program as administrator.
using windowsMenu = windowsE2eTest;

TEST_F(windowsMenu, onItsOwnTheSetupEndsWithTheInput) {
    auto p = startWindowsInFolders({});
    EXPECT_EQ(p->wait(wineBoot), 0);
    EXPECT_EQ(p->out(), menuBanner + codeQuestion + "Problem: no pairing code given\n" + closingQuestion);
}

TEST_F(windowsMenu, statusOfAPcNeverPaired) {
    auto p = startWindowsInFolders({"status"});
    EXPECT_EQ(p->wait(wineBoot), 0);
    std::string folder = "Z:" + (scratch.path() / "ProgramData" / "Kelvarn Scales").string();
    std::replace(folder.begin(), folder.end(), '/', '\\');
    expectStatusBlock(p->out(), folder, '\\');
}

}  // namespace
}  // namespace kelvarn::e2e
