// Handing over to sudo, against a stand-in sudo on PATH that records its
// arguments and refuses variables the way a rule without SETENV does.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>

#include <map>
#include <memory>
#include <vector>

#include "platform/elevation.h"
#include "platform/process.h"
#include "support/support.h"

namespace kelvarn::platform {
namespace {

// Keeps only the variables named in FAKE_SUDO_KEEPS (sudo's env_keep);
// FAKE_SUDO_REFUSAL=all answers as sudo does to a rule that allows no
// environment at all. A command it lets through "runs" and ends with
// FAKE_SUDO_EXIT, after a line of its own on standard error; with
// FAKE_SUDO_LEAVES it leaves a program running that holds standard error.
const char* const fakeSudo = R"(#!/bin/sh
printf '%s\n' "$@" > "$FAKE_SUDO_ARGS"
case "$1" in
--preserve-env=*)
    if [ "$FAKE_SUDO_REFUSAL" = all ]; then
        echo "sudo: sorry, you are not allowed to preserve the environment" >&2
        exit 1
    fi
    refused=""
    for name in $(echo "${1#--preserve-env=}" | tr ',' ' '); do
        case " $FAKE_SUDO_KEEPS " in
        *" $name "*) ;;
        *) refused="${refused:+$refused, }$name" ;;
        esac
    done
    if [ -n "$refused" ]; then
        echo "sudo: sorry, you are not allowed to set the following environment variables: $refused" >&2
        exit 1
    fi
    ;;
esac
echo "the command's own words" >&2
if [ -n "$FAKE_SUDO_LEAVES" ]; then
    sleep 30 > /dev/null &
    echo $! > "$FAKE_SUDO_LEAVES"
fi
exit "${FAKE_SUDO_EXIT:-0}"
)";

// SetUp overrides each of these, so that a value set on the machine running the tests doesn't
// reach the handover. The refusal test also walks the list to check which names a message holds: a
// name left out here goes unchecked there.
const char* const settings[] = {"ProgramData",    "ProgramFiles",   "KELVARN_URL",
                                "KELVARN_KEY",    "KELVARN_ORIGIN", "KELVARN_SYSTEMD_UNITS",
                                "KELVARN_SYSTEMCTL"};

// Puts the fake sudo first on PATH, in a folder of its own, and lets each test steer it through
// the FAKE_SUDO_ variables. What a test reads back is the arguments the fake wrote down, standard
// error and the outcome of relaunchAsAdmin.
class sudoHandover : public testing::Test {
protected:
    void SetUp() override {
        auto script = folder.path() / "sudo";
        test::writeFile(script, fakeSudo);
        ::chmod(script.c_str(), 0755);
        for (const char* name : settings)
            scoped.push_back(std::make_unique<test::scopedEnv>(name, std::nullopt));
        set("PATH", folder.str() + ":" + env("PATH").value_or("/usr/bin:/bin"));
        set("FAKE_SUDO_ARGS", (folder.path() / "args").string());
        set("FAKE_SUDO_KEEPS", "");
        set("FAKE_SUDO_REFUSAL", "");
        set("FAKE_SUDO_EXIT", "0");
        // The handover is expected to name this very program after "--". Without its path no test
        // could compare arguments, so the fatal check here keeps the test body from running.
        auto path = executablePath();
        ASSERT_TRUE(path);
        exe = *path;
    }
    // Adds an override that is held until the fixture ends, also for a name set before:
    // FAKE_SUDO_KEEPS, emptied in SetUp, gets a further entry each time a test sets it.
    void set(const std::string& name, const std::string& value) {
        scoped.push_back(std::make_unique<test::scopedEnv>(name, value));
    }
    // The arguments of the last start only, as the fake overwrites its file each time. It writes
    // one argument per line, so one with spaces in it comes back whole, while one with a line
    // break would come back as two.
    std::vector<std::string> sudoArgs() {
        std::vector<std::string> lines;
        std::string text = test::readFile(folder.path() / "args");
        // Each line runs up to its line break: "a\nb\n" gives "a" (0 to 1), then "b" (2 to 3), and
        // the search from 4 finds nothing and ends the loop. Text after the last break would be
        // dropped.
        for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            lines.push_back(text.substr(start, end - start));
        return lines;
    }
    // Runs the handover with standard error captured.
    result<int> relaunch(const std::vector<std::string>& args, std::string* err = nullptr) {
        // The capture redirects the descriptor itself, so it also gets what a child process writes
        // to an inherited standard error. It has to end before the outcome is returned, or the
        // messages of failed checks would land in it.
        testing::internal::CaptureStderr();
        auto outcome = relaunchAsAdmin(args);
        std::string said = testing::internal::GetCapturedStderr();
        if (err) *err = said;
        return outcome;
    }

    test::tempFolder folder;
    // Declared after the folder and so destroyed before it: the overrides end while the folder
    // that PATH points into still exists.
    std::vector<std::unique_ptr<test::scopedEnv>> scoped;
    std::string exe;
};

// The rule here would keep both folder settings too. Asking for them would thus succeed, and only
// the recorded arguments show that it wasn't done.
TEST_F(sudoHandover, AsksToKeepOnlyTheSettingsInForce) {
    struct handoverCase {
        std::map<std::string, std::string> set;
        std::vector<std::string> preserve;  // empty: no --preserve-env at all
    };
    const handoverCase cases[] = {
        {{}, {}},
        {{{"KELVARN_URL", "https://kelvarn.invalid"}}, {"--preserve-env=KELVARN_URL"}},
        // The folders are root's own: never asked for, whatever the rule keeps.
        {{{"ProgramData", "/srv/data"}, {"KELVARN_ORIGIN", "https://app.invalid"}},
         {"--preserve-env=KELVARN_ORIGIN"}},
        {{{"ProgramFiles", "/home/me/programs"}, {"ProgramData", "/home/me/data"}}, {}},
        {{{"KELVARN_KEY", ""}}, {}},  // empty is the same as unset
    };
    set("FAKE_SUDO_KEEPS", "ProgramData ProgramFiles KELVARN_URL KELVARN_KEY KELVARN_ORIGIN");
    for (const auto& c : cases) {
        // Lives for one case only, so that the settings of one case aren't in force in the next.
        std::vector<std::unique_ptr<test::scopedEnv>> values;
        for (const auto& [name, value] : c.set)
            values.push_back(std::make_unique<test::scopedEnv>(name, value));
        std::string err;
        auto outcome = relaunch({"addprofile", "/home/me/my scale.kvscale"}, &err);
        ASSERT_TRUE(outcome) << outcome.error().message();
        EXPECT_EQ(*outcome, 0);
        // The full list in order. With KELVARN_URL set it is --preserve-env=KELVARN_URL, then
        // "--", which ends sudo's own options, then the program, addprofile and the path, still
        // one argument despite its space.
        std::vector<std::string> want = c.preserve;
        for (const auto& word : {std::string("--"), exe, std::string("addprofile"),
                                 std::string("/home/me/my scale.kvscale")})
            want.push_back(word);
        EXPECT_EQ(sudoArgs(), want);
        // Nothing but the fake's own line: the handover itself stays silent, even in the cases
        // where a folder setting is left behind.
        EXPECT_EQ(err, "the command's own words\n");
    }
}

// A program named by the caller would run as root; without them the copy
// would reach the machine's own systemd: neither, the hand-over is refused.
TEST_F(sudoHandover, TheServiceStandInsAreNeverHandedToRoot) {
    const std::pair<std::map<std::string, std::string>, std::string> cases[] = {
        {{{"KELVARN_SYSTEMCTL", "/tmp/bin/systemctl"}},
         "KELVARN_SYSTEMCTL is only for a root shell (unset it, or run the command as root)"},
        {{{"KELVARN_SYSTEMD_UNITS", "/tmp/units"}, {"KELVARN_SYSTEMCTL", "/tmp/bin/systemctl"}},
         "KELVARN_SYSTEMD_UNITS and KELVARN_SYSTEMCTL are only for a root shell (unset them, or "
         "run the command as root)"},
    };
    set("FAKE_SUDO_KEEPS", "KELVARN_SYSTEMD_UNITS KELVARN_SYSTEMCTL");
    for (const auto& [values, message] : cases) {
        std::vector<std::unique_ptr<test::scopedEnv>> scopedValues;
        for (const auto& [name, value] : values)
            scopedValues.push_back(std::make_unique<test::scopedEnv>(name, value));
        auto outcome = relaunch({"install", "ABCD-2345"});
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().message(), message);
        // The fake writes its arguments before it decides anything, so an empty list means it
        // never ran, not that it refused. The rule above would keep both names, so the refusal
        // can't have come from it.
        EXPECT_TRUE(sudoArgs().empty()) << "sudo was started";
    }
}

// What the caller is told about the folder settings it set.
TEST_F(sudoHandover, FolderSettingsLeftBehindAreToldInOneLine) {
    // No value means there is nothing to tell: for a setting that is unset or empty, and for one
    // that names the system's own folder, with or without a slash at the end.
    const std::pair<std::map<std::string, std::string>, std::optional<std::string>> cases[] = {
        {{}, std::nullopt},
        {{{"KELVARN_URL", "https://kelvarn.invalid"}, {"ProgramData", ""}}, std::nullopt},
        {{{"ProgramData", "/var/lib/"}, {"ProgramFiles", "/opt"}}, std::nullopt},  // root's own
        {{{"ProgramFiles", "/home/me/programs"}},
         "ProgramFiles is not handed over: with administrator rights the service's folders are "
         "the system's own, so that no one who only asks for those rights chooses them (set it "
         "in a root shell to use other folders)"},
        {{{"ProgramData", "/home/me/data"}, {"ProgramFiles", "/home/me/programs"}},
         "ProgramData and ProgramFiles are not handed over: with administrator rights the "
         "service's folders are the system's own, so that no one who only asks for those rights "
         "chooses them (set them in a root shell to use other folders)"},
    };
    for (const auto& [values, line] : cases) {
        std::vector<std::unique_ptr<test::scopedEnv>> scopedValues;
        for (const auto& [name, value] : values)
            scopedValues.push_back(std::make_unique<test::scopedEnv>(name, value));
        EXPECT_EQ(folderSettingsNotice(), line);
    }
}

// The fake also ends with 1 when it refuses a variable, so the code alone can't tell the two
// apart. Here the variable is kept and the command runs: its 1 has to come back as a value, not as
// an error.
TEST_F(sudoHandover, TheCommandsOwnExitCodeIsNoRefusal) {
    set("KELVARN_URL", "https://kelvarn.invalid");
    set("FAKE_SUDO_KEEPS", "KELVARN_URL");
    set("FAKE_SUDO_EXIT", "1");
    auto outcome = relaunch({"pair", "ABCD-2345"});
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(*outcome, 1);
}

// The sleep that the fake leaves behind keeps standard error open for 30 seconds. A handover that
// read it to its end, instead of waiting for sudo to exit, would take that long.
TEST_F(sudoHandover, AProgramTheCommandLeftRunningDoesntHoldTheHandover) {
    auto pidFile = folder.path() / "left.pid";
    set("FAKE_SUDO_LEAVES", pidFile.string());
    set("FAKE_SUDO_EXIT", "4");
    auto started = std::chrono::steady_clock::now();
    auto outcome = relaunch({"run"});
    auto took = std::chrono::steady_clock::now() - started;
    std::string left = test::readFile(pidFile);
    // Done before the checks, since a fatal one would return and leave the sleep running. An empty
    // text is skipped because std::stoi throws on it.
    if (!left.empty()) ::kill(std::stoi(left), SIGKILL);
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(*outcome, 4);
    // Well under the 30 seconds of the sleep, yet roomy enough for a slow machine.
    EXPECT_LT(took, std::chrono::seconds(10)) << "waited for the program left running";
}

TEST_F(sudoHandover, ARefusalNamesTheSettingsToGiveAnotherWay) {
    struct refusalCase {
        std::string keeps;    // what the rule keeps
        std::string refusal;  // "all": no environment at all
        std::vector<std::string> named;
    };
    // Both settings are in force in each case. When the rule keeps KELVARN_KEY, the fake refuses
    // KELVARN_URL alone and only that may be named. With "all" sudo's words name no variable, so
    // both that were asked for have to be.
    const refusalCase cases[] = {
        {"", "", {"KELVARN_URL", "KELVARN_KEY"}},
        {"KELVARN_KEY", "", {"KELVARN_URL"}},
        {"", "all", {"KELVARN_URL", "KELVARN_KEY"}},
    };
    set("KELVARN_URL", "https://kelvarn.invalid");
    set("KELVARN_KEY", "public-key");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keeps + "/" + c.refusal);
        set("FAKE_SUDO_KEEPS", c.keeps);
        set("FAKE_SUDO_REFUSAL", c.refusal);
        std::string err;
        auto outcome = relaunch({"pair", "ABCD-2345"}, &err);
        ASSERT_FALSE(outcome);
        std::string message = outcome.error().message();
        EXPECT_TRUE(err.starts_with("sudo: sorry, you are not allowed")) << "sudo's own words are shown";
        for (const char* name : settings) {
            bool named = std::find(c.named.begin(), c.named.end(), name) != c.named.end();
            // Checked both ways: a refused setting has to be in the message, and one that was kept
            // or never set must not be.
            EXPECT_EQ(message.find(name) != std::string::npos, named) << name << ": " << message;
        }
        EXPECT_EQ(message.find("public-key"), std::string::npos) << "values are never shown";
    }

    set("FAKE_SUDO_KEEPS", "KELVARN_KEY");
    set("FAKE_SUDO_REFUSAL", "");
    // With the key kept, one name is refused, which allows the whole text to be compared,
    // including the command to type with its program and arguments.
    auto one = relaunch({"pair", "ABCD-2345"});
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error().message(),
              "sudo won't pass on KELVARN_URL to the command, as its rule for this program doesn't "
              "allow it (run the command as root with it set, for example in a root shell: "
              "KELVARN_URL=... " + exe + " pair ABCD-2345, or ask for Defaults env_keep += "
              "\"KELVARN_URL\" in the sudo rules)");
}

}  // namespace
}  // namespace kelvarn::platform
