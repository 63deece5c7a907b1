/*
 * Checks what the command line gives back for what staff type: command words, profile paths, exit
 * codes and the arguments of the test command. Most tests walk a table of inputs and compare whole
 * answers, with stdout captured around the call where a command prints. What parseTestArgs accepts
 * goes on to runIndicatorTest, which reads a simulated indicator on 127.0.0.1. That loop runs on a
 * thread of its own and prints through a callback until its context is cancelled, so a test must
 * see to the cancel before the join can return.
 */
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "cli/commands.h"
#include "cli/test_command.h"
#include "modbus_sim.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "support/support.h"

namespace kelvarn {
namespace {

// Signs go from the front only, in whatever mix: "-/-run" loses three and "run-" keeps its last
// one. An argument made of nothing else comes out as the empty word.
TEST(CommandWord, DropsLeadingDashesAndSlashesAndLowerCases) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"--RUN", "run"},  {"/run", "run"},   {"-/-run", "run"}, {"run-", "run-"},
        {"-", ""},         {"//", ""},        {"", ""},          {"Pair", "pair"},
        {"--VERSION", "version"}, {"/-/x/y", "x/y"},
    };
    for (const auto& [arg, word] : cases) EXPECT_EQ(commandWord(arg), word) << arg;
}

// The elevated copy that adds a profile starts in another folder: a path
// typed relative to the caller's folder reaches it whole.
TEST(AbsoluteProfilePath, MakesATypedPathWholeAgainstTheWorkingFolder) {
    test::tempFolder folder;
    // The working folder belongs to the whole process, so it is kept here and set back below for
    // the tests that follow.
    auto before = std::filesystem::current_path();
    std::filesystem::current_path(folder.path());
    // Asked back from the system instead of taken from folder.path(), since the two can be spelled
    // differently, for instance when the temporary folder is reached through a symbolic link.
    const std::string here = std::filesystem::current_path().string(), sep(1, platform::pathSeparator());
    const std::string elsewhere = std::filesystem::path(here).root_path().string() + "profiles" + sep + "a.kvscale";
    // Outer spaces and quotes go before the path is joined, and UTF-8 bytes pass unchanged. Quotes
    // around nothing give an empty path, not the working folder itself.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"my.kvscale", here + sep + "my.kvscale"},
        {"  \"sub dir" + sep + "my scale.kvscale\" ", here + sep + "sub dir" + sep + "my scale.kvscale"},
        {"Waage-\xC3\xA4\xE6\x97\xA5.kvscale", here + sep + "Waage-\xC3\xA4\xE6\x97\xA5.kvscale"},
        {elsewhere, elsewhere},
        {"\"\"", ""},
    };
    // EXPECT lets the loop go on after a mismatch, so the folder is set back below even then; an
    // ASSERT would leave the test first.
    for (const auto& [typed, whole] : cases) EXPECT_EQ(absoluteProfilePath(typed), whole) << typed;
    std::filesystem::current_path(before);
}

// A failed command comes back to its caller with its exit code: the menu
// and the service host carry on after one.
TEST(RunCommand, ReturnsTheExitCodeOfAFailureInsteadOfEndingTheProcess) {
    // A known command that fails gives 1 and a word that names no command gives 2. The file in the
    // third row must not exist in the folder the tests run in.
    const std::vector<std::pair<std::vector<std::string>, int>> cases = {
        {{"test"}, 1},
        {{"addprofile"}, 1},
        {{"addprofile", "no-such-profile-file.kvscale"}, 1},
        {{"no-such-word"}, 2},
        {{"version"}, 0},
    };
    for (const auto& [args, code] : cases) {
        testing::internal::CaptureStdout();
        int got = runCommand(args);
        // Ends the capture before the checks, as gtest reports failures on stdout and they would
        // be swallowed into the text under test.
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(got, code) << args[0];
        if (code == 1) {
            EXPECT_TRUE(out.starts_with("Problem: ")) << out;
        }
    }
}

// Every way of asking for help prints one line for each command, the exit
// codes and where to read on; a word nobody knows says where the list is.
TEST(RunCommand, HelpListsTheCommandsAndAnUnknownWordPointsToIt) {
    const std::string program = platform::executableName;
    // Each piece starts at a line break and ends in two spaces, so "run" inside a description
    // can't pass for the line of the command.
    const std::vector<std::string> commandLines = {
        "\n  (no command)  ", "\n  status  ", "\n  run  ", "\n  pair CODE  ", "\n  install [CODE]  ",
        "\n  update  ", "\n  remove  ", "\n  addprofile FILE  ", "\n  find  ",
        "\n  test HOST [PORT] [UNIT] [FN] [REGISTER] [COUNT]  ", "\n  network  ", "\n  version  ",
        "\n  help  ",
    };
    // With the leading sign gone, as commandWord does it, "-h" leaves "h" and "/?" leaves "?", so
    // these short words must lead to the help as well.
    for (const char* asked : {"help", "--help", "-h", "/?", "HELP", "/help"}) {
        testing::internal::CaptureStdout();
        int code = runCommand({asked});
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(code, 0) << asked;
        EXPECT_TRUE(out.starts_with("Kelvarn Scales 1.7.0\n\nUsage: " + program + " [COMMAND]\n"))
            << out;
        for (const std::string& line : commandLines)
            EXPECT_NE(out.find(line), std::string::npos) << asked << " lacks" << line << "\n" << out;
        EXPECT_NE(out.find("\nExit codes: 0 done, 1 a problem (told on a \"Problem: \" line), 2 a "
                           "command " + program + " doesn't know.\n"),
                  std::string::npos)
            << out;
        EXPECT_TRUE(out.ends_with("\nMore in README.md of the Kelvarn Scales project.\n")) << out;
    }
    // "helpme" and "?x" begin like words that are known, which shows that a command must match
    // whole.
    for (const char* unknown : {"frobnicate", "helpme", "?x"}) {
        testing::internal::CaptureStdout();
        int code = runCommand({unknown});
        EXPECT_EQ(code, 2) << unknown;
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "Unknown command. Run " + program + " on its own to set up. (" + program +
                      " help lists the commands)\n");
    }
}

TEST(TestArgs, TakeDefaultsAndWorkOutTheFunctionFromTheRegister) {
    struct argsCase {
        std::vector<std::string> args;
        // Wide enough to show a value that was cut: 259 cut to a byte is 3 and 65546 cut to 16
        // bits is 10, which are also the defaults.
        std::int64_t port, unit, function, address, count;
    };
    // Registers 40001 to 49999 turn into function 3 and an address counted from 40001, whatever
    // function was typed: 49999 gives 9998. Likewise 30010 gives function 4 and 30010 - 30001 = 9.
    // The neighbours 40000 and 50000 stay plain addresses. A leading plus is accepted, but text
    // that isn't a whole decimal number, such as "1.5" or "0x10", or one too long for 64 bits,
    // gives way to the default. Function and count aren't held to a range here, and a seventh
    // argument is ignored.
    const std::vector<argsCase> cases = {
        {{"10.0.0.5"}, 502, 1, 3, 0, 10},
        {{"h", "abc", "x", "y", "z", "w"}, 502, 1, 3, 0, 10},
        {{"h", "5020", "2", "4", "7", "3"}, 5020, 2, 4, 7, 3},
        {{"h", "502", "1", "4", "40001", "2"}, 502, 1, 3, 0, 2},
        {{"h", "502", "1", "3", "30010", "1"}, 502, 1, 4, 9, 1},
        {{"h", "502", "1", "4", "40000"}, 502, 1, 4, 40000, 10},
        {{"h", "502", "1", "4", "49999"}, 502, 1, 3, 9998, 10},
        {{"h", "502", "1", "3", "50000"}, 502, 1, 3, 50000, 10},
        {{"h", "+502", "+0", "3", "0", "+126"}, 502, 0, 3, 0, 126},
        {{"h", "65535", "255", "259", "65535", "65546"}, 65535, 255, 259, 65535, 65546},
        {{"h", "1", "0", "3", "49999"}, 1, 0, 3, 9998, 10},
        {{"h", "1.5", "0x10", " 2", "+-4", "99999999999999999999"}, 502, 1, 3, 0, 10},
        {{"h", "502", "1", "3", "0", "10", "extra"}, 502, 1, 3, 0, 10},
    };
    for (const auto& c : cases) {
        auto t = parseTestArgs(c.args);
        ASSERT_TRUE(t);
        EXPECT_EQ(t->Host, c.args[0]);
        EXPECT_EQ(t->Port, c.port) << c.args[1];
        EXPECT_EQ(t->Unit, c.unit);
        EXPECT_EQ(t->Function, c.function);
        EXPECT_EQ(t->Address, c.address);
        EXPECT_EQ(t->Count, c.count);
    }
    // With no first argument it is open whether a host or a serial port is meant, so both forms
    // are told.
    auto none = parseTestArgs({});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(),
              std::string("usage: ") + platform::executableName +
                  " test HOST [PORT] [UNIT] [FN] [REGISTER] [COUNT], or " +
                  platform::executableName +
                  " test SERIALPORT [BAUD,8N1] [UNIT] [FN] [REGISTER] [COUNT]");
}

// A port name first reads a unit over Modbus RTU; the line settings come
// next when they hold a comma, else the unit does.
TEST(TestArgs, APortNameReadsAnRtuUnitWithItsLineSettings) {
    struct serialCase {
        std::vector<std::string> args;
        // Where this is false the line fields are fillers; the loop compares them only for serial
        // rows.
        bool serial;
        std::int64_t baud, dataBits;
        std::string parity;
        std::int64_t stopBits, unit, function, address, count;
    };
    // A comma decides what the second argument is: "5" is the unit, while "19200,8E1" holds the
    // line settings and moves the unit one place on. "115200,7o2" is 7 data bits, odd parity and 2
    // stop bits, the letter in either case. "COM" without a number and "COMPUTER" are hosts, so no
    // line settings are read for them. Registers convert as for a host: 40011 gives address 10.
    const std::vector<serialCase> cases = {
        {{"COM3"}, true, 9600, 8, "none", 1, 1, 3, 0, 10},
        {{"com12", "5"}, true, 9600, 8, "none", 1, 5, 3, 0, 10},
        {{"/dev/ttyUSB0", "19200,8E1", "5", "4", "30001", "2"}, true, 19200, 8, "even", 1, 5, 4, 0, 2},
        {{"/dev/serial/by-id/usb-FTDI-if00-port0", "115200,7o2", "247"}, true, 115200, 7, "odd", 2, 247, 3, 0, 10},
        {{"\\\\.\\COM4", "9600,8n1", "2", "3", "40011"}, true, 9600, 8, "none", 1, 2, 3, 10, 10},
        {{"COMPUTER", "502"}, false, 0, 0, "", 0, 1, 3, 0, 10},
        {{"COM", "502"}, false, 0, 0, "", 0, 1, 3, 0, 10},
    };
    for (const auto& c : cases) {
        auto t = parseTestArgs(c.args);
        ASSERT_TRUE(t) << c.args[0] << ": " << t.error().message();
        EXPECT_EQ(t->Serial, c.serial) << c.args[0];
        EXPECT_EQ(t->Host, c.args[0]);
        if (c.serial) {
            EXPECT_EQ(t->Line.Baud, c.baud) << c.args[0];
            EXPECT_EQ(t->Line.DataBits, c.dataBits);
            EXPECT_EQ(t->Line.Parity, c.parity);
            EXPECT_EQ(t->Line.StopBits, c.stopBits);
        }
        EXPECT_EQ(t->Unit, c.unit) << c.args[0];
        EXPECT_EQ(t->Function, c.function);
        EXPECT_EQ(t->Address, c.address);
        EXPECT_EQ(t->Count, c.count);
    }
    const std::string usage = std::string("usage: ") + platform::executableName +
                              " test SERIALPORT [BAUD,8N1] [UNIT] [FN] [REGISTER] [COUNT]";
    struct refusalCase {
        std::vector<std::string> args;
        std::string refusal;
    };
    // A serial unit stops at 247 where a host's goes to 255, and 0 is refused. Line settings that
    // hold a comma are refused when a part is wrong, unlike a host's unreadable port, which falls
    // back to its default.
    const std::vector<refusalCase> refusals = {
        {{"COM3", "0"}, "the unit 0 is outside 1-247"},
        {{"COM3", "19200,8E1", "248"}, "the unit 248 is outside 1-247"},
        {{"COM3", "19200,8X1"}, "the line settings \"19200,8X1\" aren't like 19200,8E1"},
        {{"COM3", "fast,8N1"}, "the line settings \"fast,8N1\" aren't like 19200,8E1"},
        {{"COM3", "19200,9N1"}, "the line settings \"19200,9N1\" aren't like 19200,8E1"},
        {{"COM3", "19200,8N3"}, "the line settings \"19200,8N3\" aren't like 19200,8E1"},
        {{"COM3", "19200,"}, "the line settings \"19200,\" aren't like 19200,8E1"},
    };
    for (const auto& c : refusals) {
        auto t = parseTestArgs(c.args);
        ASSERT_FALSE(t) << c.refusal;
        EXPECT_EQ(t.error().message(), c.refusal + " (" + usage + ")");
    }
}

// A number that the request can't carry as given is refused with the usage,
// not cut down to another port, unit or address than the lines would name.
TEST(TestArgs, RefuseNumbersOutsideWhatARequestCarries) {
    struct rangeCase {
        std::vector<std::string> args;
        std::string refusal;
    };
    // The port is tried just past both its ends, 0 and 65536. A cut to 16 bits would turn 70000
    // into 4464, a port like any other. A minus sign still makes a number, so -1 is refused and
    // doesn't fall back to the default.
    const std::vector<rangeCase> cases = {
        {{"h", "70000"}, "the port 70000 is outside 1-65535"},
        {{"h", "65536"}, "the port 65536 is outside 1-65535"},
        {{"h", "0"}, "the port 0 is outside 1-65535"},
        {{"h", "-502"}, "the port -502 is outside 1-65535"},
        {{"h", "502", "256"}, "the unit 256 is outside 0-255"},
        {{"h", "502", "-1"}, "the unit -1 is outside 0-255"},
        {{"h", "502", "1", "3", "70000"}, "the register 70000 is outside 0-65535"},
        {{"h", "502", "1", "3", "-1"}, "the register -1 is outside 0-65535"},
    };
    std::string usage = std::string("usage: ") + platform::executableName +
                        " test HOST [PORT] [UNIT] [FN] [REGISTER] [COUNT]";
    for (const auto& c : cases) {
        auto t = parseTestArgs(c.args);
        ASSERT_FALSE(t) << c.refusal;
        EXPECT_EQ(t.error().message(), c.refusal + " (" + usage + ")");
    }
}

// Runs the test loop until `lines` lines are printed, then stops it.
std::vector<std::string> runUntil(const testArgs& args, size_t lines) {
    std::vector<std::string> out;
    std::mutex mu;
    context ctx;
    std::thread loop([&] {
        runIndicatorTest(ctx, args, [&](std::string_view s) {
            std::lock_guard lock(mu);
            out.emplace_back(s);
            // Cancelling from inside the callback is what ends the loop. A line printed after that
            // is still kept, so the result can hold more than was asked for.
            if (out.size() >= lines) ctx.cancel();
        });
    });
    // Waits until the loop has returned; from here on nobody else touches the list, so it is
    // returned without the lock. With fewer lines printed than asked for, this would wait without
    // end.
    loop.join();
    return out;
}

TEST(IndicatorTest, PrintsSignedValuesLabelledByAddress) {
    test::modbusSim sim;
    ASSERT_TRUE(sim.start());
    // Both are above 32767 and so negative as signed 16-bit values: 65535 - 65536 = -1 and 32768 -
    // 65536 = -32768.
    sim.setHolding(100, {65535, 32768});
    auto args = parseTestArgs({"127.0.0.1", std::to_string(sim.port()), "1", "3", "100", "2"});
    ASSERT_TRUE(args);
    auto out = runUntil(*args, 3);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], "Reading 2 registers from 127.0.0.1:" + std::to_string(sim.port()) +
                          " unit 1, function 3, address 100. Press Ctrl+C to stop.\n");
    std::regex values(R"(\d\d:\d\d:\d\d  100=-1 101=-32768\n)");
    EXPECT_TRUE(std::regex_match(out[1], values)) << out[1];
    EXPECT_TRUE(std::regex_match(out[2], values)) << out[2];
}

TEST(IndicatorTest, KeepsGoingThroughProblems) {
    test::modbusSim sim;
    ASSERT_TRUE(sim.start());
    // parseTestArgs lets function 6 through; the loop itself judges it, and says so again in the
    // next round instead of ending.
    auto args = parseTestArgs({"127.0.0.1", std::to_string(sim.port()), "1", "6", "0", "2"});
    ASSERT_TRUE(args);
    auto out = runUntil(*args, 3);
    std::regex problem(R"(\d\d:\d\d:\d\d Problem: function 6 not supported \(use 3 or 4\)\n)");
    EXPECT_TRUE(std::regex_match(out[1], problem)) << out[1];
    EXPECT_TRUE(std::regex_match(out[2], problem)) << out[2];
    EXPECT_EQ(sim.requestsTotal(), 0u);
}

// A function or a count that no request can carry is named whole on every
// line, never cut to a byte or a word that could be read.
TEST(IndicatorTest, JudgesTheFunctionAndTheCountWhole) {
    test::modbusSim sim;
    ASSERT_TRUE(sim.start());
    struct wholeCase {
        const char* fn;
        const char* count;
        std::string problem;
    };
    // The texts go into a regular expression, so their brackets need a backslash, doubled here
    // because these are not raw strings.
    const wholeCase cases[] = {
        {"259", "2", "function 259 not supported \\(use 3 or 4\\)"},
        {"3", "65546", "can't read 65546 registers at once"},
    };
    for (const auto& c : cases) {
        auto args =
            parseTestArgs({"127.0.0.1", std::to_string(sim.port()), "1", c.fn, "0", c.count});
        ASSERT_TRUE(args);
        auto out = runUntil(*args, 2);
        std::regex problem(R"(\d\d:\d\d:\d\d Problem: )" + c.problem + "\n");
        EXPECT_TRUE(std::regex_match(out[1], problem)) << out[1];
    }
    EXPECT_EQ(sim.requestsTotal(), 0u);
}

// An indicator that answers with frames of other transactions without end
// gives a problem line per time-out, as a silent one does.
TEST(IndicatorTest, ADeviceThatKeepsSendingGetsAProblemLinePerTimeOut) {
    test::modbusSim sim;
    ASSERT_TRUE(sim.start());
    sim.failAlways(test::fault::streamOtherTransactions());
    auto args = parseTestArgs({"127.0.0.1", std::to_string(sim.port())});
    ASSERT_TRUE(args);
    auto started = steadyClock::now();
    auto out = runUntil(*args, 3);
    // The time-out has to run over the whole wait for an answer: if each foreign frame started it
    // afresh, no problem line would ever come.
    EXPECT_LT(steadyClock::now() - started, std::chrono::seconds(6)) << "two time-outs and a wait";
    std::regex problem(R"(\d\d:\d\d:\d\d Problem: no answer from 127\.0\.0\.1:\d+: timed out\n)");
    EXPECT_TRUE(std::regex_match(out[1], problem)) << out[1];
    EXPECT_TRUE(std::regex_match(out[2], problem)) << out[2];
}

TEST(IndicatorTest, EndsAtOnceWhenCancelledDuringTheWait) {
    test::modbusSim sim;
    ASSERT_TRUE(sim.start());
    auto args = parseTestArgs({"127.0.0.1", std::to_string(sim.port())});
    ASSERT_TRUE(args);
    // The cancel must come from outside the callback here, while the loop waits; runUntil would
    // cancel while a line is being printed.
    context ctx;
    std::atomic<int> lines = 0;
    std::thread loop([&] { runIndicatorTest(ctx, *args, [&](std::string_view) { ++lines; }); });
    while (lines < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The heading and the first result are out, so the loop is at or just before its wait for the
    // next round.
    ctx.cancel();
    loop.join();  // a hang here fails the run
    EXPECT_EQ(lines, 2);
}

}  // namespace
}  // namespace kelvarn
