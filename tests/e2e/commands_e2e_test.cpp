// The command words and the indicator test command, run as a person runs
// them: the built program, its console output and its exit code.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "e2e/fixture.h"
#include "e2e/silent_name_server.h"
#include "modbus_sim.h"

namespace kelvarn::e2e {

namespace {

using kelvarn::test::modbusSim;

// A command that only prints ends at once; under wine each test boots a
// wine server of its own first, which takes seconds.
constexpr auto quick = 5s;
constexpr auto wineBoot = 60s;

const std::string versionOut = "Kelvarn Scales 1.7.0\n";

std::string escapeRegex(std::string_view text) {
    static const std::string special = R"(\^$.|?*+()[]{}-)";
    std::string out;
    for (char c : text) {
        if (special.find(c) != std::string::npos) out += '\\';
        out += c;
    }
    return out;
}

// A line of the test command: the local time, then `rest` exactly.
std::regex stamped(std::string_view rest) {
    return std::regex(R"(\d\d:\d\d:\d\d)" + escapeRegex(rest));
}

std::string readingHeader(int count, std::uint16_t port, std::string_view where) {
    return fmt::format("Reading {} registers from 127.0.0.1:{} {}. Press Ctrl+C to stop.", count,
                       port, where);
}

// The line's HH:MM:SS stamp lies within a few seconds of now in the zone
// `utcOffset` seconds east of UTC (a POSIX TZ given to the program).
void expectStampNear(const std::string& line, int utcOffset) {
    int h = 0, m = 0, s = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "%2d:%2d:%2d", &h, &m, &s), 3) << line;
    long expected = (long(std::time(nullptr)) + utcOffset) % 86400;
    long gap = std::labs(h * 3600L + m * 60 + s - expected);
    EXPECT_LE(std::min(gap, 86400 - gap), 3) << "stamp of \"" << line << "\" is not local time";
}

int ctrlC(process& p, std::chrono::milliseconds within = quick) {
    p.sendSignal(SIGINT);
    return p.wait(within);
}

// Called right after a line arrived, while the command sits in its 500 ms
// pause: whatever comes after this would have been printed after Ctrl+C.
int ctrlCPrintsNothingMore(process& p, std::chrono::milliseconds within = quick) {
    size_t before = p.out().size();
    int code = ctrlC(p, within);
    EXPECT_EQ(p.out().substr(before), "") << "printed after Ctrl+C";
    return code;
}

// ---- command words ----

struct commandCase {
    const char* name;
    std::vector<std::string> args;
    std::string out;
    int exitCode;
};

// CTest names each case by what its printer shows.
void PrintTo(const commandCase& c, std::ostream* os) {
    *os << c.name;
}

class commandWords : public e2eTest, public testing::WithParamInterface<commandCase> {};

TEST_P(commandWords, printOnStandardOutputAndSetTheExitCode) {
    const commandCase& c = GetParam();
    auto p = start(c.args);
    EXPECT_EQ(p->wait(quick), c.exitCode);
    EXPECT_EQ(p->out(), c.out);
    EXPECT_EQ(p->err(), "") << "messages go to standard output only";
}

const std::string unknownOut =
    "Unknown command. Run KelvarnScales on its own to set up. (KelvarnScales help lists the commands)\n";

INSTANTIATE_TEST_SUITE_P(
    linuxBuild, commandWords,
    testing::Values(
        commandCase{"version", {"version"}, versionOut, 0},
        commandCase{"versionUpperCaseDashes", {"--VERSION"}, versionOut, 0},
        commandCase{"versionSlash", {"/version"}, versionOut, 0},
        commandCase{"versionMixedPrefix", {"-/-version"}, versionOut, 0},
        commandCase{"versionIgnoresFurtherArguments", {"version", "extra"}, versionOut, 0},
        commandCase{"trailingDashIsNotVersion", {"version-"}, unknownOut, 2},
        commandCase{"trailingDashIsNotRun", {"run-"}, unknownOut, 2},
        commandCase{"aWordNobodyKnows", {"frobnicate"}, unknownOut, 2},
        commandCase{"testWithoutHost",
                    {"test"},
                    "Problem: usage: KelvarnScales test HOST [PORT] [UNIT] [FN] [REGISTER] "
                    "[COUNT], or KelvarnScales test SERIALPORT [BAUD,8N1] [UNIT] [FN] [REGISTER] "
                    "[COUNT]\n",
                    1},
        commandCase{"testPortThatWouldWrap",
                    {"test", "127.0.0.1", "70000"},
                    "Problem: the port 70000 is outside 1-65535 (usage: KelvarnScales test HOST "
                    "[PORT] [UNIT] [FN] [REGISTER] [COUNT])\n",
                    1},
        commandCase{"testUnitThatWouldWrap",
                    {"test", "127.0.0.1", "502", "256"},
                    "Problem: the unit 256 is outside 0-255 (usage: KelvarnScales test HOST "
                    "[PORT] [UNIT] [FN] [REGISTER] [COUNT])\n",
                    1}));

// ---- the test command against the simulated indicator ----

class testCommand : public e2eTest {
protected:
    void SetUp() override {
        sim.setHolding(0, {1, 65535, 32768, 7});
        sim.setHolding(100, {250, 40000});
        sim.setInput(9, {12345, 65534});
        auto started = sim.start();
        ASSERT_TRUE(started) << started.error().message();
    }

    std::vector<std::string> testArgs(std::vector<std::string> rest) const {
        std::vector<std::string> args{"test", "127.0.0.1", std::to_string(sim.port())};
        args.insert(args.end(), rest.begin(), rest.end());
        return args;
    }

    modbusSim sim;
};

struct readCase {
    const char* name;
    std::vector<std::string> args;  // UNIT FN REGISTER COUNT
    int count;
    std::string where;   // of the header line
    std::string values;  // of each line after the time
};

void PrintTo(const readCase& c, std::ostream* os) {
    *os << c.name;
}

class testCommandReads : public testCommand, public testing::WithParamInterface<readCase> {};

// Half an hour off any whole-hour zone: stamps in UTC or in the machine's
// own zone would show.
constexpr int testZoneOffset = 5 * 3600 + 30 * 60;
const char* const testZone = "IST-5:30";

TEST_P(testCommandReads, printTheHeaderThenStampedValuesUntilCtrlC) {
    const readCase& c = GetParam();
    auto p = start(testArgs(c.args), {{"TZ", testZone}});
    ASSERT_TRUE(p->waitForLines(3, quick)) << p->out();
    auto lines = p->outLines();
    EXPECT_EQ(lines[0], readingHeader(c.count, sim.port(), c.where));
    std::regex values = stamped(c.values);
    for (size_t i = 1; i < lines.size(); ++i)
        EXPECT_TRUE(std::regex_match(lines[i], values)) << lines[i];
    expectStampNear(lines.back(), testZoneOffset);
    EXPECT_EQ(ctrlCPrintsNothingMore(*p), 0);
    EXPECT_EQ(p->err(), "");
}

INSTANTIATE_TEST_SUITE_P(simulator, testCommandReads,
                         testing::Values(readCase{"holdingBy4xxxxNumberSigned",
                                                  {"1", "3", "40001", "4"},
                                                  4,
                                                  "unit 1, function 3, address 0",
                                                  "  0=1 1=-1 2=-32768 3=7"},
                                         readCase{"inputBy3xxxxNumberWhateverFn",
                                                  {"1", "3", "30010", "2"},
                                                  2,
                                                  "unit 1, function 4, address 9",
                                                  "  9=12345 10=-2"},
                                         readCase{"plainAddressLabelsFromIt",
                                                  {"1", "3", "100", "2"},
                                                  2,
                                                  "unit 1, function 3, address 100",
                                                  "  100=250 101=-25536"}));

TEST_F(testCommand, valuesResumeWhenTheIndicatorComesBack) {
    auto p = start(testArgs({"1", "3", "40001", "4"}));
    std::regex values = stamped("  0=1 1=-1 2=-32768 3=7");
    std::regex problem(R"(\d\d:\d\d:\d\d Problem: .+)");
    ASSERT_TRUE(p->waitForLine(values, quick)) << p->out();

    sim.stop();
    ASSERT_TRUE(p->waitForLine(problem, quick)) << p->out();
    size_t linesWhileOff = p->outLines().size();
    auto restarted = sim.start();
    ASSERT_TRUE(restarted) << restarted.error().message() << "\n" << p->out();
    ASSERT_TRUE(p->waitForLine(values, quick, linesWhileOff)) << p->out();

    EXPECT_EQ(ctrlCPrintsNothingMore(*p), 0);
    auto lines = p->outLines();
    for (size_t i = 1; i < lines.size(); ++i)
        EXPECT_TRUE(std::regex_match(lines[i], values) || std::regex_match(lines[i], problem))
            << lines[i];
}

// ---- the test command with nothing to read ----

using testCommandOffline = e2eTest;

TEST_F(testCommandOffline, refusedPortRepeatsTheProblemUntilCtrlC) {
    std::uint16_t port = closedLoopbackPort();
    auto p = start({"test", "127.0.0.1", std::to_string(port)});
    ASSERT_TRUE(p->waitForLines(3, quick)) << p->out();
    auto lines = p->outLines();
    EXPECT_EQ(lines[0], readingHeader(10, port, "unit 1, function 3, address 0"));
    std::regex refused =
        stamped(fmt::format(" Problem: can't connect to 127.0.0.1:{}: connection refused", port));
    for (size_t i = 1; i < lines.size(); ++i)
        EXPECT_TRUE(std::regex_match(lines[i], refused)) << lines[i];
    EXPECT_EQ(ctrlCPrintsNothingMore(*p), 0);
    EXPECT_EQ(p->err(), "");
}

const std::regex& lookUpTooSlow() {
    static const std::regex line = stamped(
        " Problem: can't connect to scale1.yard:502: can't look up scale1.yard in time (is the "
        "name right, and does this PC reach its name server?)");
    return line;
}

// Each read gives up within the connect time-out, and Ctrl+C ends a look-up
// under way.
TEST_F(testCommandOffline, aHostNameWithASilentNameServerEndsSoonAfterCtrlC) {
    if (!inFreshNetns()) KELVARN_SKIP_WITHOUT(needsNetns);
    silentNameServer names(scratch.path());
    ASSERT_TRUE(names.ready());
    process p(names.inMountNamespace({kelvarnExe(), "test", "scale1.yard"}), userEnv());
    ASSERT_TRUE(p.waitForLine(lookUpTooSlow(), 3s)) << p.out() << p.err();
    // The next look-up starts after the 500 ms pause: Ctrl+C in its middle.
    std::this_thread::sleep_for(800ms);
    EXPECT_EQ(ctrlC(p, 2s), 0) << p.out();
}

struct headerCase {
    const char* name;
    std::vector<std::string> args;  // after the host
    std::string header;
};

void PrintTo(const headerCase& c, std::ostream* os) {
    *os << c.name;
}

class testCommandDefaults : public e2eTest, public testing::WithParamInterface<headerCase> {};

// Both fall back to port 502 of loopback, where nothing listens: only the
// header matters, so Ctrl+C follows it at once.
TEST_P(testCommandDefaults, headerShowsTheDefaults) {
    std::vector<std::string> args{"test", "127.0.0.1"};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    auto p = start(args);
    ASSERT_TRUE(p->waitForLines(1, quick)) << p->out();
    EXPECT_EQ(p->outLines()[0], GetParam().header);
    EXPECT_EQ(ctrlC(*p), 0);
}

INSTANTIATE_TEST_SUITE_P(
    noIndicator, testCommandDefaults,
    testing::Values(
        headerCase{"hostAlone", {}, readingHeader(10, 502, "unit 1, function 3, address 0")},
        headerCase{"portNotANumber",
                   {"abc", "1", "3", "40001", "4"},
                   readingHeader(4, 502, "unit 1, function 3, address 0")}));

// ---- KelvarnScales.exe under wine ----
// Wine adds its own messages on standard error, so only standard output is
// looked at.

class windowsCommandWords : public windowsE2eTest,
                            public testing::WithParamInterface<commandCase> {};

TEST_P(windowsCommandWords, printOnStandardOutputAndSetTheExitCode) {
    const commandCase& c = GetParam();
    auto p = startWindows(c.args);
    EXPECT_EQ(p->wait(wineBoot), c.exitCode);
    EXPECT_EQ(p->out(), c.out);
}

INSTANTIATE_TEST_SUITE_P(
    windowsBuild, windowsCommandWords,
    testing::Values(commandCase{"version", {"version"}, versionOut, 0},
                    commandCase{"unknownWord",
                                {"version-"},
                                "Unknown command. Run KelvarnScales.exe on its own to set up. "
                                "(KelvarnScales.exe help lists the commands)\n",
                                2},
                    commandCase{
                        "testWithoutHost",
                        {"test"},
                        "Problem: usage: KelvarnScales.exe test HOST [PORT] [UNIT] [FN] [REGISTER] "
                        "[COUNT], or KelvarnScales.exe test SERIALPORT [BAUD,8N1] [UNIT] [FN] "
                        "[REGISTER] [COUNT]\n",
                        1}));

class windowsTestCommand : public windowsE2eTest {
protected:
    void SetUp() override {
        windowsE2eTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        sim.setHolding(0, {1, 65535, 32768, 7});
        auto started = sim.start();
        ASSERT_TRUE(started) << started.error().message();
    }

    modbusSim sim;
};

// Wine turns SIGINT into the Ctrl+C event of the console control handlers.
// Its own default handler also ends the program with exit code 0, but says
// so on the console debug channel: silence there means ours took the event.
TEST_F(windowsTestCommand, readsTheSimulatorUntilCtrlC) {
    auto p = startWindows({"test", "127.0.0.1", std::to_string(sim.port()), "1", "3", "40001", "4"},
                          {{"WINEDEBUG", "-all,fixme+console"}});
    ASSERT_TRUE(p->waitForLines(3, wineBoot)) << p->out();
    auto lines = p->outLines();
    EXPECT_EQ(lines[0], readingHeader(4, sim.port(), "unit 1, function 3, address 0"));
    std::regex values = stamped("  0=1 1=-1 2=-32768 3=7");
    for (size_t i = 1; i < lines.size(); ++i)
        EXPECT_TRUE(std::regex_match(lines[i], values)) << lines[i];
    EXPECT_EQ(ctrlCPrintsNothingMore(*p, 10s), 0);
    EXPECT_EQ(p->err().find("default_ctrl_handler"), std::string::npos) << p->err();
}

// The same under wine: the Windows build's look-up keeps its deadline too.
TEST_F(windowsE2eTest, aHostNameWithASilentNameServerGivesUpInTime) {
    if (!inFreshNetns()) KELVARN_SKIP_WITHOUT(needsNetns);
    silentNameServer names(scratch.path());
    ASSERT_TRUE(names.ready());
    auto run = windowsCommand({"test", "scale1.yard"});
    envAdditions env = userEnv();
    for (auto& [name, value] : run->env) env[name] = value;
    process p(names.inMountNamespace(run->argv), env);
    ASSERT_TRUE(p.waitForLines(1, wineBoot)) << p.out() << p.err();
    ASSERT_TRUE(p.waitForLine(lookUpTooSlow(), 3s)) << p.out() << p.err();
    std::this_thread::sleep_for(800ms);
    EXPECT_EQ(ctrlC(p, 2s), 0) << p.out();
}

}  // namespace

}  // namespace kelvarn::e2e
