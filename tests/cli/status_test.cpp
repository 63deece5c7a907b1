/*
 * Checks what the console shows for status and log by capturing stdout and comparing it with
 * expected text. The fixture points ProgramData at a temporary folder, and the tests prepare the
 * state file, the cached scale list and the log there before they print. The service state comes
 * from a stub action, so a test picks the answer or the failure itself. The network advice depends
 * on the machine, so its expected text is computed with the program's own functions instead of
 * being written out.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cloud/pairing.h"
#include "agent/agent.h"
#include "cli/status.h"
#include "net/network.h"
#include "platform/log.h"
#include "scales/profiles.h"
#include "support/console_texts.h"
#include "support/support.h"

namespace kelvarn {
namespace {

// A data folder of the test's own.
class ConsoleDisplay : public ::testing::Test {
protected:
    // Must stay above data: members are built in this order and data needs root.str(). They are
    // destroyed in reverse, so the folder outlives the variable that points at it.
    test::tempFolder root;
    test::scopedEnv data{"ProgramData", root.str()};
};

std::string networkLines() {
    std::string out;
    for (const std::string& line : networkAdvice(localNetworks())) out += line + "\n";
    return out;
}

// The result is captured by value, so the action stays valid after this function returns. A
// fail(...) passes through the same way as a state text.
consoleActions serviceReads(result<std::string> state) {
    consoleActions actions;
    actions.serviceState = [state] { return state; };
    return actions;
}

// GoogleTest allows one stdout capture at a time, so this can't be called while another capture is
// open.
std::string printed(const consoleActions& actions) {
    testing::internal::CaptureStdout();
    printStatus(actions);
    return testing::internal::GetCapturedStdout();
}

TEST_F(ConsoleDisplay, StatusTellsThePairingTheServiceAndTheFiles) {
    // The values go by position. In the expected text "North Yard" is the place paired with, "Gate
    // 2" stands in brackets after it, and "Weigh PC" is quoted.
    savedState withSite{"agent-1", "tok", "Weigh PC", "North Yard", "Gate 2",
                        "2024-03-05T14:07:09+01:00", ""};
    savedState withoutSite = withSite;
    withoutSite.Site = "";
    struct statusCase {
        const char* name;
        std::optional<savedState> saved;
        result<std::string> service;
        // The part that differs between cases. When the service state can't be read, the head has
        // no "Service:" line at all, rather than one with the error.
        std::string head;
    };
    const std::vector<statusCase> cases = {
        {"never paired, no service", std::nullopt, "not installed",
         "This computer isn't paired with Kelvarn.\nService: not installed\n"},
        {"paired with a site, running", withSite, "running",
         "Paired with North Yard (Gate 2) as \"Weigh PC\" (since 2024-03-05T14:07:09+01:00).\n"
         "Service: running\n"},
        {"paired without a site", withoutSite, "stopped",
         "Paired with North Yard as \"Weigh PC\" (since 2024-03-05T14:07:09+01:00).\n"
         "Service: stopped\n"},
        {"service manager refuses", withSite, fail("access is denied"),
         "Paired with North Yard (Gate 2) as \"Weigh PC\" (since 2024-03-05T14:07:09+01:00).\n"},
        {"never paired, service unreadable", std::nullopt, fail("access is denied"),
         "This computer isn't paired with Kelvarn.\n"},
    };
    // The same for every case. There is no "Scales:" part because this test caches no list, and
    // the empty line at the end divides the addresses from the network advice.
    const std::string tail = "Log: " + logPath() + "\nProfile files: " + profilesDir() +
                             "\nLive weights: http://127.0.0.1:47100/\n\n";
    for (const auto& c : cases) {
        // Clears the pairing left by the case before; with no file there, remove just returns
        // false.
        std::filesystem::remove(statePath());
        if (c.saved) {
            ASSERT_TRUE(saveState(*c.saved)) << c.name;
        }
        EXPECT_EQ(printed(serviceReads(c.service)), c.head + tail + networkLines()) << c.name;
    }
}

// The scales of the list last received, each with how it is read; names
// from the back end can't forge lines.
TEST_F(ConsoleDisplay, StatusSaysHowEachScaleIsRead) {
    // The first scale sets no Connection and is expected to read as Modbus TCP. The last sets no
    // UnitID, and its line shows no unit.
    scaleList list;
    list.Scales = {
        {.Name = "Weighbridge", .Host = "10.0.0.5", .Port = 502, .UnitID = 1},
        {.Name = "Gate\r\nscale", .Host = "10.0.0.9", .Port = 4001, .UnitID = 2,
         .Connection = "modbus_rtu_tcp"},
        {.Name = "Hopper", .Host = "10.0.0.7", .Port = 4001, .Connection = "serial_tcp"},
    };
    saveCachedConfig(list);
    const std::string out = printed(serviceReads("running"));
    // The text searched for starts at the address line and ends with the empty line, so it also
    // fixes the order of the scales and that nothing stands between them.
    EXPECT_NE(out.find("\nLive weights: http://127.0.0.1:47100/\nScales:\n"
                       "  Weighbridge: Modbus TCP at 10.0.0.5:502, unit 1\n"
                       "  Gate\\x0d\\x0ascale: Modbus RTU through 10.0.0.9:4001, unit 2\n"
                       "  Hopper: text lines from 10.0.0.7:4001\n\n"),
              std::string::npos)
        << out;
}

TEST_F(ConsoleDisplay, AStateFileThatCantBeReadCountsAsNotPaired) {
    std::filesystem::create_directories(std::filesystem::path(statePath()).parent_path());
    // JSON that stops before the value, so the file is there but can't be parsed.
    test::writeFile(statePath(), "{\"token\": ");
    EXPECT_TRUE(printed(serviceReads("running"))
                    .starts_with("This computer isn't paired with Kelvarn.\nService: running\n"));
}

// A pairing that is there but locked to administrators is not "not
// paired": told so, a standard user would pair again and make a second
// identity for the PC.
TEST(PairingLine, APairingThatCantBeReadIsNotNone) {
    const std::string notPaired = "This computer isn't paired with Kelvarn.";
    const std::string needsRights = "This computer's pairing can only be read with administrator rights.";
    error denied("can't read agent.json: permission denied", errorKind::noAccess);
    struct lineCase {
        const char* name;
        error loaded;
        std::string line;
    };
    // Only the error kind decides: the first case and the denied one both start with "can't read
    // agent.json", yet get different lines. The last case needs wrap to keep the kind.
    const std::vector<lineCase> cases = {
        {"no file", error("can't read agent.json: no such file or directory"), notPaired},
        {"no token", error("no token saved"), notPaired},
        {"a pipe in its place", error("can't read agent.json: it isn't an ordinary file",
                                      errorKind::notAFile), notPaired},
        {"no rights", denied, needsRights},
        {"no rights, told further up", wrap(denied, "can't load"), needsRights},
    };
    for (const auto& c : cases) EXPECT_EQ(pairingLine(fail(c.loaded)), c.line) << c.name;
}

// Texts from the back end can't forge console lines.
TEST_F(ConsoleDisplay, StatusShowsBackEndNamesEscaped) {
    // The empty site drops the brackets. As the service can't be read either, "Log:" must follow
    // the pairing line directly.
    ASSERT_TRUE(saveState({"agent-1", "tok", "Weigh\r\nPC", "North\x1b[2J", "", "2024-03-05T14:07:09Z", ""}));
    EXPECT_TRUE(printed(serviceReads(fail("no")))
                    .starts_with("Paired with North\\x1b[2J as \"Weigh\\x0d\\x0aPC\" "
                                 "(since 2024-03-05T14:07:09Z).\nLog: "));
}

using test::numberedLogLines;

TEST_F(ConsoleDisplay, ShowLogPrintsTheLastThirtyLinesOfTheCurrentLog) {
    struct logCase {
        const char* name;
        std::optional<std::string> log;  // nothing: no log file
        std::string shown;
    };
    // Line ends at the end of the file are dropped before counting, so 40 lines plus stray ends
    // show 11 to 40. Output starts with an empty line and has LF for CR LF; an empty log still
    // gives one empty line after that.
    const std::vector<logCase> cases = {
        {"31 lines", numberedLogLines(1, 31, "\n"), "\n" + numberedLogLines(2, 31, "\n")},
        {"5 lines", numberedLogLines(1, 5, "\r\n"), "\n" + numberedLogLines(1, 5, "\n")},
        {"30 lines", numberedLogLines(1, 30, "\r\n"), "\n" + numberedLogLines(1, 30, "\n")},
        {"CR LF lines, trailing empty lines", numberedLogLines(1, 40, "\r\n") + "\r\n\r\n\n\r\r\n",
         "\n" + numberedLogLines(11, 40, "\n")},
        {"a last line without its end", numberedLogLines(1, 3, "\r\n") + "cut sh",
         "\n" + numberedLogLines(1, 3, "\n") + "cut sh\n"},
        {"empty lines inside are lines", "a\r\n\r\nb\r\n", "\na\n\nb\n"},
        {"an empty log", "", "\n\n"},
        {"only line ends", "\r\n\n\r", "\n\n"},
        {"no log", std::nullopt, "No log yet.\n"},
    };
    // The previous generation is never shown.
    std::filesystem::create_directories(std::filesystem::path(logPath()).parent_path());
    // Stays in place for all the cases, "no log" included. Its numbers start at 100, so none of
    // its lines could pass for an expected one.
    test::writeFile(logPath() + ".1", numberedLogLines(100, 140, "\r\n"));
    for (const auto& c : cases) {
        std::filesystem::remove(logPath());
        if (c.log) test::writeFile(logPath(), *c.log);
        testing::internal::CaptureStdout();
        showLog();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.shown) << c.name;
    }
}

TEST_F(ConsoleDisplay, ALogThatIsNoFileIsNoLog) {
    // Makes a folder at the log's own path: something exists there, but it has no lines to show.
    std::filesystem::create_directories(logPath());
    testing::internal::CaptureStdout();
    showLog();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "No log yet.\n");
}

}  // namespace
}  // namespace kelvarn
