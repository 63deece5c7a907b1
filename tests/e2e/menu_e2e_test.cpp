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
#include "test_backend.h"

namespace kelvarn::e2e {
namespace {

using test::closingQuestion;
using test::codeQuestion;
using test::menuBanner;

constexpr auto quick = 10s;
constexpr auto wineBoot = 60s;
constexpr const char* tmuxProgram = "/usr/bin/tmux";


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
        std::vector<std::string> args{"-f", config.string(), "new-session", "-d", "-s", "kelvarn",
                                      "-x", "120", "-y", "40"};
        for (const auto& [name, value] : env) args.insert(args.end(), {"-e", name + "=" + value});
        // tmux doesn't always learn a program's exit status: a shell writes it down.
        args.insert(args.end(), {"--", "/bin/sh", "-c", "\"$@\"; echo $? > '" + exitFile_.string() + "'", "sh"});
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

private:
    static std::string withoutEmptyRows(std::string shown) {
        while (shown.ends_with("\n\n")) shown.pop_back();
        return shown;
    }

    std::optional<std::string> tmux(std::vector<std::string> args) {
        args.insert(args.begin(), {tmuxProgram, "-S", socket_});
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
        if (::geteuid() != 0) GTEST_SKIP() << "the menu asks for administrator rights: run as root";
        if (!inFreshNetns()) GTEST_SKIP() << needsNetns;
        if (!std::filesystem::exists(tmuxProgram)) GTEST_SKIP() << "tmux isn't installed";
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

    std::filesystem::path agentJson() {
        return scratch.path() / "ProgramData" / "Kelvarn Scales" / "agent.json";
    }

    test::testBackend backend;
};

TEST_F(firstTimeSetup, asksForTheCodeAgainThenTellsARefusedCodeAndWaitsForEnter) {
    auto shown = openOnItsOwn();
    ASSERT_TRUE(shown->waitForScreenEnding(menuBanner + "Pairing code from Kelvarn (Settings, Scales):\n", quick))
        << shown->screen();
    shown->press("Enter");
    ASSERT_TRUE(shown->waitForScreenEnding("Scales):\nPairing code from Kelvarn (Settings, Scales):\n", quick))
        << shown->screen();
    shown->type("zzzz-0000");
    shown->press("Enter");
    ASSERT_TRUE(shown->waitForScreenEnding("Press Enter to close this window.\n", quick)) << shown->screen();
    EXPECT_EQ(shown->programsScreen(),
              menuBanner +
                  "Pairing code from Kelvarn (Settings, Scales):\n"
                  "Pairing code from Kelvarn (Settings, Scales): zzzz-0000\n"
                  "Pairing with Kelvarn...\n"
                  "Problem: that pairing code isn't valid or has expired\n"
                  "\n"
                  "Press Enter to close this window.\n");
    EXPECT_FALSE(shown->exitCode(200ms)) << "the window stays until Enter";
    shown->press("Enter");
    EXPECT_EQ(shown->exitCode(quick), 0);
    auto calls = backend.calls(test::pairFunction);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].params["p_code"], "ZZZZ-0000");
    EXPECT_FALSE(std::filesystem::exists(agentJson()));
}

// Ctrl+D ends the terminal's input: the question that asks again on an
// empty answer stops asking.
TEST_F(firstTimeSetup, theEndOfInputEndsThePairingQuestion) {
    auto shown = openOnItsOwn();
    ASSERT_TRUE(shown->waitForScreenEnding("Scales):\n", quick)) << shown->screen();
    shown->press("C-d");
    EXPECT_EQ(shown->exitCode(quick), 0) << shown->screen();
    EXPECT_EQ(shown->programsScreen(),
              menuBanner + "Pairing code from Kelvarn (Settings, Scales): Problem: no pairing code given\n"
                       "\n"
                       "Press Enter to close this window.\n");
    EXPECT_EQ(backend.calls().size(), 0u);
}

// With no command word, standard input that has ended reads as empty
// answers: the setup ends, and so does the closing question.
class emptyWord : public e2eTest, public testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(emptyWord, opensTheSetupWhichEndsWithTheInput) {
    if (::geteuid() != 0) GTEST_SKIP() << "the menu asks for administrator rights: run as root";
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
    ASSERT_GE(lines.size(), 5u) << out;
    EXPECT_EQ(lines[0], "This computer isn't paired with Kelvarn.");
    size_t at = 1;
    if (lines[at].starts_with("Service: ")) ++at;
    EXPECT_EQ(lines[at], "Log: " + dataFolder + separator + "agent.log");
    EXPECT_EQ(lines[at + 1], "Profile files: " + dataFolder + separator + "profiles");
    EXPECT_EQ(lines[at + 2], "");
    EXPECT_GT(lines.size(), at + 3) << "the network advice follows";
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
