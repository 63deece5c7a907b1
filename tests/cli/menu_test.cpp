/*
 * Runs the menu on answers typed ahead and compares what it prints, and also checks first-time
 * setup and the cleaning of pasted paths. A fixture saves a pairing and hands the menu service
 * operations that answer from its fields, so a test sets a field, runs, and looks at the text and
 * the counters. The expected text is built with screen(), which prints the status through the same
 * operations and so follows the fields as they stand. Each screen in it is one pass of the menu,
 * and the end of input closes the last.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cloud/pairing.h"
#include "cli/menu.h"
#include "platform/folders.h"
#include "cli/status.h"
#include "platform/elevation.h"
#include "platform/log.h"
#include "scales/profiles.h"
#include "support/console_texts.h"
#include "support/skips.h"
#include "support/support.h"

namespace kelvarn {
namespace {

using test::closingQuestion;
using test::codeQuestion;
using test::menuBanner;

const std::string menuAndQuestion = test::menuChoices + test::menuQuestion;
const std::string removalQuestion = "Remove Kelvarn Scales? Type yes to confirm: ";

// A paired PC whose service runs, in a data folder of the test's own, with
// service operations that count their calls and answer as told.
class Menu : public ::testing::Test {
protected:
    void SetUp() override {
        // Without rights the menu would hand over to an elevated copy.
        if (!platform::isAdmin()) KELVARN_SKIP_WITHOUT("the menu needs administrator rights");
        // A saved pairing is what brings up the menu; without it the runs below would go to the
        // setup.
        ASSERT_TRUE(saveState(paired));
    }

    // The lambdas hold this and read the outcomes when called, so a change between two runs takes
    // effect. They must not outlive the fixture.
    consoleActions actions() {
        return {
            .serviceState = [this]() -> result<std::string> { return serviceState; },
            .installService = [this] { ++installs; return installOutcome; },
            .restartService = [this] { ++restarts; return restartOutcome; },
            .uninstallService = [this] { ++removals; return removalOutcome; },
            .findScales = [this] { ++searches; return searchOutcome; },
        };
    }

    // Everything the menu printed for the answers typed ahead.
    std::string run(std::string typed, int expectedCode = 0) {
        test::typedAnswers answers(std::move(typed));
        testing::internal::CaptureStdout();
        int code = interactive(actions());
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(code, expectedCode);
        return out;
    }

    // The status block and the menu, as every pass shows them.
    std::string screen() {
        // Takes its own capture of stdout, and gtest allows one at a time, so this can't be called
        // while another is open.
        testing::internal::CaptureStdout();
        printStatus(actions());
        return testing::internal::GetCapturedStdout() + menuAndQuestion;
    }

    // Comes first because data needs its path; both are in place before SetUp saves the pairing.
    test::tempFolder root;
    test::scopedEnv data{"ProgramData", root.str()};
    savedState paired{"agent-1", "tok", "Weigh PC", "North Yard", "Gate 2",
                      "2024-03-05T14:07:09+01:00", ""};
    result<std::string> serviceState = "running";
    result<> installOutcome, restartOutcome, removalOutcome, searchOutcome;
    int installs = 0, restarts = 0, removals = 0, searches = 0;
};

TEST_F(Menu, IsPrintedExactlyUnderTheBannerAndTheStatus) {
    std::string status = screen().substr(0, screen().size() - menuAndQuestion.size());
    EXPECT_TRUE(status.starts_with(
        "Paired with North Yard (Gate 2) as \"Weigh PC\" (since 2024-03-05T14:07:09+01:00).\n"
        "Service: running\nLog: "))
        << status;
    // Staff at the menu are shown where to watch the weights.
    EXPECT_NE(status.find("\nLive weights: http://127.0.0.1:47100/\n\n"), std::string::npos)
        << status;
    EXPECT_EQ(run("\n"), menuBanner + screen());
}

TEST_F(Menu, AnAnswerThatIsNoChoiceClosesItAtOnce) {
    // 0 and 8 lie just outside the choices 1 to 7, and "12" and "33" begin with a choice but count
    // whole. The 3 typed behind each answer would show the log if the menu asked again.
    for (std::string answer : {"", "12", "0", "8", "x", "  ", "33", "\xC3\xA9", "-"}) {
        EXPECT_EQ(run(answer + "\n3\n"), menuBanner + screen()) << answer;
        // So does the end of input.
        EXPECT_EQ(run(answer), menuBanner + screen()) << answer;
    }
    EXPECT_EQ(installs + restarts + removals + searches, 0);
}

// Seven writes the file for support on the desktop (the menu's own window
// has no folder staff would look in) and shows the menu again.
TEST_F(Menu, SevenWritesTheFileForSupportOnTheDesktop) {
    test::tempFolder home;
    std::filesystem::create_directories(home.path() / "Desktop");
    test::scopedEnv homeFolder{"HOME", home.str()};
    test::scopedEnv noSystemd{"KELVARN_SYSTEMD_UNITS", (root.path() / "no-systemd").string()};
    // Asked from the platform, because the desktop needn't follow HOME on every system.
    auto desktop = platform::desktopFolder();
    ASSERT_TRUE(desktop);
    std::string out = run("7\n");
    const std::string told = "Wrote the file for support: ";
    auto at = out.find(told);
    ASSERT_NE(at, std::string::npos) << out;
    // Cuts the path out of the line that tells it. The end of its name isn't known beforehand, so
    // only the start is compared.
    std::string path = out.substr(at + told.size(), out.find('\n', at) - at - told.size());
    EXPECT_TRUE(path.starts_with(joinPath(*desktop, "KelvarnScales-support-"))) << path;
    EXPECT_TRUE(test::readFile(path).starts_with("Kelvarn Scales support file, written ")) << path;
    EXPECT_NE(test::readFile(path).find("\nyard: North Yard (Gate 2)\nname: Weigh PC\n"), std::string::npos);
    EXPECT_TRUE(out.ends_with(screen())) << "the menu again";
    // Where the desktop lies outside the test's home folder, the file would otherwise stay behind
    // on it.
    std::filesystem::remove(std::filesystem::u8path(path));
}

TEST_F(Menu, ThreeWithSpacesAroundShowsTheLogAndTheMenuAgain) {
    std::filesystem::create_directories(std::filesystem::path(logPath()).parent_path());
    test::writeFile(logPath(), "first\r\nsecond\r\n");
    // Two choices give three screens: both answers are trimmed to 3, tab and carriage return
    // included, and the end of input closes the third. The log's CR LF line ends come out as plain
    // line feeds.
    EXPECT_EQ(run(" 3 \n\t3\r\n"),
              menuBanner + screen() + "\nfirst\nsecond\n\n" + screen() + "\nfirst\nsecond\n\n" + screen());
}

TEST_F(Menu, ARestartSaysRestartedThenShowsTheStatusAndTheMenuAgain) {
    EXPECT_EQ(run("5\n"), menuBanner + screen() + "Restarted.\n\n" + screen());
    EXPECT_EQ(restarts, 1);
    // Same fixture, new outcome: the failure takes the place of "Restarted." and the menu comes
    // back all the same.
    restartOutcome = fail("can't stop the service: access is denied");
    EXPECT_EQ(run("5\n"),
              menuBanner + screen() + "Problem: can't stop the service: access is denied\n\n" + screen());
}

TEST_F(Menu, OnlyYesInAnyCaseRemoves) {
    const std::string removed =
        "Removed. You can remove this computer in Kelvarn under Settings, Scales too.\n";
    for (std::string yes : {"yes", "YES", "Yes", " yEs\t"}) {
        removals = 0;
        // After a removal the menu doesn't return: the closing question follows, and the empty
        // line answers it.
        EXPECT_EQ(run("6\n" + yes + "\n\n"), menuBanner + screen() + removalQuestion + removed + closingQuestion)
            << yes;
        EXPECT_EQ(removals, 1) << yes;
    }
    // The whole answer has to be yes: neither its first letter nor more words after it will do.
    for (std::string no : {"y", "", "no", "yes please", "ye s"}) {
        removals = 0;
        EXPECT_EQ(run("6\n" + no + "\n"), menuBanner + screen() + removalQuestion + "\n" + screen()) << no;
        EXPECT_EQ(removals, 0) << no;
    }
}

TEST_F(Menu, AFailedRemovalIsAProblemAndTheMenuComesBack) {
    removalOutcome = fail("can't delete the service: it is marked for deletion");
    EXPECT_EQ(run("6\nyes\n"),
              menuBanner + screen() + removalQuestion +
                  "Problem: can't delete the service: it is marked for deletion\n\n" + screen());
}

TEST_F(Menu, ASearchThatFailsIsAProblem) {
    searchOutcome = fail("this version can't search yet");
    EXPECT_EQ(run("1\n"), menuBanner + screen() + "Problem: this version can't search yet\n\n" + screen());
    EXPECT_EQ(searches, 1);
}

TEST_F(Menu, AddsAProfileFileDraggedIntoTheWindow) {
    const std::string question =
        "Drag the .kvscale file into this window (or type its path), then press Enter: ";
    auto file = root.path() / "my scale.kvscale";
    // In this raw string \r\n are JSON escapes, so the name read from the file holds a real CR and
    // LF. They are printed as \x0d\x0a, which keeps the message on one line.
    test::writeFile(file, R"({"key":"Truck-Scale-2","name":"Truck\r\nscale"})");
    EXPECT_EQ(run("2\n \"" + file.string() + "\" \n"),
              menuBanner + screen() + question +
                  "Added the profile \"Truck\\x0d\\x0ascale\". Kelvarn will offer it within a minute.\n\n" +
                  screen());
    // The file is stored under the profile's key in lower case, not under the name it was dragged
    // in with.
    EXPECT_TRUE(std::filesystem::exists(joinPath(profilesDir(), "truck-scale-2.kvscale")));

    // A Linux terminal's form of the same drag.
    std::string out = run("2\n'" + file.string() + "'\n");
    EXPECT_NE(out.find(question + "Added the profile \"Truck\\x0d\\x0ascale\"."), std::string::npos) << out;

    // Nothing typed: nothing done.
    EXPECT_EQ(run("2\n\n"), menuBanner + screen() + question + "\n" + screen());
    std::string missing = run("2\n" + (root.path() / "none.kvscale").string() + "\n");
    EXPECT_NE(missing.find(question + "Problem: "), std::string::npos) << missing;
}

// Not paired, no service, or a service that can't be asked about: the
// setup instead of the menu, even when it fails, then the closing question.
TEST_F(Menu, APcThatIsNotSetUpGoesThroughFirstTimeSetup) {
    enum class pairing { none, saved, unreadable };
    struct setUpCase {
        const char* name;
        pairing pc;
        result<std::string> service;
        bool firstTime;
    };
    // A failed query, an empty state and "not installed" all count as no service. "stopped" and
    // even "unknown" still bring up the menu, so a service that is merely down doesn't ask for a
    // new pairing.
    const std::vector<setUpCase> cases = {
        {"never paired", pairing::none, "running", true},
        {"pairing can't be read", pairing::unreadable, "running", true},
        {"paired, no service", pairing::saved, "not installed", true},
        {"paired, service state empty", pairing::saved, "", true},
        {"paired, service manager refuses", pairing::saved, fail("access is denied"), true},
        {"paired, service stopped", pairing::saved, "stopped", false},
        {"paired, state unknown", pairing::saved, "unknown", false},
    };
    for (const auto& c : cases) {
        // Clears what SetUp or the row before left; removing a file that isn't there is no error.
        std::filesystem::remove(statePath());
        if (c.pc == pairing::saved) {
            ASSERT_TRUE(saveState(paired));
        }
        // JSON cut off in the middle: the file exists but gives no pairing, which is treated like
        // never paired.
        if (c.pc == pairing::unreadable) test::writeFile(statePath(), "{\"token\": ");
        serviceState = c.service;
        // The end of input ends the question that would otherwise ask again.
        std::string out = run("\n\n");
        if (c.firstTime) {
            // Two empty lines and the end of input make three questions. The end gives up with an
            // error where an empty line asks again.
            EXPECT_EQ(out, menuBanner + codeQuestion + codeQuestion + codeQuestion +
                               "Problem: no pairing code given\n" + closingQuestion)
                << c.name;
        } else {
            EXPECT_EQ(out, menuBanner + screen()) << c.name;
        }
    }
    EXPECT_EQ(installs, 0);
}

TEST_F(Menu, SetupAsksForACodeOnceWithoutTheRepeatQuestion) {
    // The code on the second line would be taken if the question came twice; the error shows that
    // it is left unread.
    test::typedAnswers answers("\nABCD-2345\n");
    testing::internal::CaptureStdout();
    auto outcome = setup("", false, actions());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), test::installCodeQuestion);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message(), "no pairing code given");
    EXPECT_EQ(installs, 0);
}

// What terminals and consoles paste for a file dragged into them, and what
// staff type by hand.
TEST(PastedPath, TakesThePathOutOfEveryFormATerminalPastes) {
    // A pair of quotes around the path goes, while the one in "bob's" stays. The shell writes a
    // quote inside a quoted path as '\'' and a space as a backslash and a space; both come back as
    // the bare character, yet the backslashes of a Windows path remain. In a file: address %XX
    // becomes a byte, so %E2%82%AC is the three bytes of the euro sign. An empty host or localhost
    // is dropped, another host stays as //server, and /C:/ loses its first slash.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/home/me/scale.kvscale", "/home/me/scale.kvscale"},
        {"  /home/me/scale.kvscale \r", "/home/me/scale.kvscale"},
        {"'/home/me/my scale.kvscale' ", "/home/me/my scale.kvscale"},
        {"'/home/me/it'\\''s.kvscale'", "/home/me/it's.kvscale"},
        {"/home/me/my\\ scale\\ \\(2\\).kvscale", "/home/me/my scale (2).kvscale"},
        {"/home/me/bob's.kvscale", "/home/me/bob's.kvscale"},
        {"\"/home/me/my scale.kvscale\"", "/home/me/my scale.kvscale"},
        {"\"C:\\Users\\me\\Downloads\\my scale.kvscale\"", "C:\\Users\\me\\Downloads\\my scale.kvscale"},
        {"C:\\Users\\me\\Downloads\\scale.kvscale", "C:\\Users\\me\\Downloads\\scale.kvscale"},
        {"file:///home/me/my%20scale%E2%82%AC.kvscale", "/home/me/my scale\xE2\x82\xAC.kvscale"},
        {"'file:///home/me/my%20scale.kvscale'", "/home/me/my scale.kvscale"},
        {"FILE://localhost/home/me/a%2Bb.kvscale", "/home/me/a+b.kvscale"},
        {"file:///C:/Users/me/my%20scale.kvscale", "C:/Users/me/my scale.kvscale"},
        {"file://server/share/scale.kvscale", "//server/share/scale.kvscale"},
        {"file:///home/me/100%.kvscale", "/home/me/100%.kvscale"},
        {"file:///home/me/a%zz%4.kvscale", "/home/me/a%zz%4.kvscale"},
        {"file:///home/me/a%00b.kvscale", "/home/me/a%00b.kvscale"},
        {"''", ""},
        {"", ""},
    };
    // A percent sign without two hex digits after it stays as typed, and so does %00, since a zero
    // byte would end the path early in a C string.
    for (const auto& [pasted, path] : cases) EXPECT_EQ(pastedPath(pasted), path) << pasted;
}

}  // namespace
}  // namespace kelvarn
