// The search's serial half as staff and the back end run it: seven kernel
// ptys whose far ends behave as indicators' UARTs do, the only ports the
// program is given (KELVARN_SERIAL_PORTS), in the runner's own namespace.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/agent_fixture.h"
#include "e2e/find_fixture.h"
#include "serial/port.h"
#include "support/libmodbus_server_posix.h"
#include "support/uart_indicator_posix.h"

namespace kelvarn::e2e {
namespace {

using namespace std::chrono_literals;
using test::uartIndicator;
using mode = uartIndicator::mode;

// Upper limit for a whole search, both for the find command to exit and for the agent's result to
// reach the back end.
constexpr auto searchWithin = 60s;

// What find prints before its first port when the network half has nothing to search. The 7 is the
// number of ports in lines() and has to change with it.
const std::string noNetwork =
    "This PC isn't connected to a network. Connect it to the same network as the scales.\n\n"
    "Looking at 0 addresses for Modbus TCP indicators...\n"
    "Listening on 7 serial port(s) for indicators...\n"
    "0 device(s) answer on port 502. Checking which profile fits...\n\n"
    "No Modbus TCP indicators answered. Check each indicator has Modbus TCP switched on, is "
    "connected to the network and has an address in the range above.\n\n";

class serialYard : public agentTest {
protected:
    void SetUp() override {
        agentTest::SetUp();
        if (IsSkipped()) return;
        for (auto* l : lines()) ASSERT_TRUE(l->ok());
        unit5 = std::make_unique<test::libmodbusRtuServer>();
        // The int32-at-0 profile reads these two registers as one number, high word first: 0 *
        // 65536 + 7000 = 7000 kg.
        unit5->setHolding(0, std::vector<std::uint16_t>{0, 7000});
        // Unit number, speed and parity here are what the search must report for rtu; speed and
        // parity also have to match that indicator's own settings below.
        auto serving = unit5->start(rtu.farPath(), 5, 19200, 'E');
        ASSERT_TRUE(serving) << serving.error().message();
        // Plays the other program using the port. The flock belongs to this open file, so it lasts
        // until the descriptor is closed in TearDown. O_CLOEXEC keeps programs the test starts
        // from inheriting the descriptor and the lock with it; O_NOCTTY keeps the pty from
        // becoming the test's controlling terminal.
        holder = ::open(held.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(holder, 0);
        ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
        writeProfiles();
        setScales("r1", nlohmann::json::array({{{"id", "s1"},
                                                {"name", "Weighbridge 1"},
                                                {"connection", "serial"},
                                                {"serial_port", configured.path()},
                                                {"config", {{"poll_ms", 100}}}}}));
        pair();
    }
    void TearDown() override {
        // holder is still -1 when SetUp ended before opening the port.
        if (holder >= 0) ::close(holder);
    }

    // This order is the order of the ports given to the program, and so of find's output and of
    // the uploaded ports array. The tests rely on it by position.
    std::vector<uartIndicator*> lines() { return {&fast, &slow, &asked, &silent, &configured, &held, &rtu}; }
    envAdditions env() {
        std::string ports;
        for (auto* l : lines()) ports += (ports.empty() ? "" : ",") + l->path();
        return {{"KELVARN_URL", backend->url()}, {serialPortsSetting, ports}};
    }

    void writeProfiles() {
        auto folder = dataFolder() / "profiles";
        std::filesystem::create_directories(folder);
        // The key serves as both file name and first JSON field, and body supplies the remaining
        // fields without the outer braces. The temporary stream closes at the end of the
        // statement, so each file is complete before a program reads it.
        auto write = [&](const std::string& key, const std::string& body) {
            std::ofstream(folder / (key + ".kvscale"), std::ios::binary)
                << R"({"key":")" << key << "\"," << body << "}";
        };
        // After JSON decoding the request is still the text W\r\n with visible backslashes, not
        // control characters. The indicator asked below is set up with the real carriage return
        // and line feed, so the program has to translate between them.
        write("asked-w", R"("name":"Asked with W","config":{"serial":{"baud":4800,"request":"W\\r\\n"}})");
        write("int32-at-0", R"("name":"Int32 at 0","config":{"weight":{"address":0,"type":"int32"}})");
        write("continuous", R"("name":"Continuous ST,GS","config":{"serial":{"pattern":"ST,GS,([+-]\\d+)kg"}})");
        write("slow-7e1", R"("name":"Slow 7E1","config":{"serial":{"baud":2400,"data_bits":7,)"
                          R"("parity":"even","stable_pattern":"^ST"}})");
    }

    // Left at the helper's defaults, which the tests expect to be found as 9600 8N1 sending
    // ST,GS,+0001234kg.
    uartIndicator fast{{.how = mode::streams}};
    uartIndicator slow{{.how = mode::streams, .own = {2400, 7, 'E'}, .line = "ST,GS,+0000850kg\r\n"}};
    uartIndicator asked{{.how = mode::answers, .own = {4800, 8, 'N'}, .line = "+0000420kg\r\n", .request = "W\r\n"}};
    uartIndicator silent{{.how = mode::silent}};
    uartIndicator configured{{.how = mode::streams}};
    uartIndicator held{{.how = mode::streams}};
    // Passes bytes between its port and farPath(), where unit5 answers them.
    uartIndicator rtu{{.how = mode::relays, .own = {19200, 8, 'E'}}};
    std::unique_ptr<test::libmodbusRtuServer> unit5;
    int holder = -1;
};

TEST_F(serialYard, findReportsEachPortAsItIs) {
    auto p = start({"find"}, env());
    ASSERT_EQ(p->wait(searchWithin), 0) << p->out();
    const std::string expected =
        noNetwork +
        fast.path() + ": 9600 8N1, a line every 0.1 s\n"
        "   sends \"ST,GS,+0001234kg\"\n"
        "   sends \"ST,GS,+0001234kg\"\n" +
        readsLine("Continuous ST,GS", "1234 kg") +
        slow.path() + ": 2400 7E1, a line every 0.1 s\n"
        "   sends \"ST,GS,+0000850kg\"\n"
        "   sends \"ST,GS,+0000850kg\"\n" +
        readsLine("Slow 7E1", "850 kg") +
        asked.path() + ": 4800 8N1, answers the request \"W\\\\r\\\\n\"\n"
        "   sends \"+0000420kg\"\n"
        "   sends \"+0000420kg\"\n" +
        readsLine("Asked with W", "420 kg") +
        silent.path() + ": silent at every speed, no clean answer to \"W\\\\r\\\\n\", no Modbus RTU "
        "unit 1 to 10 at 9600 or 19200 baud: check the cable and that the indicator's serial output is on\n" +
        configured.path() + ": read by scale \"Weighbridge 1\"\n" +
        held.path() + ": it's in use by another program (close any other weighbridge software using it)\n" +
        rtu.path() + ": Modbus RTU at 19200 8E1, unit 5\n" + readsLine("Int32 at 0", "7000 kg") +
        closingAdvice;
    std::vector<std::string> want = wholeLines(expected), got = wholeLines(p->out());
    // Runs to the longer of the two outputs, so a missing or an extra line fails as well, each
    // under its line number.
    for (size_t i = 0; i < std::max(want.size(), got.size()); ++i)
        EXPECT_EQ(i < got.size() ? got[i] : "(missing)", i < want.size() ? want[i] : "(none)")
            << "line " << i + 1;
    // No agent runs in this test, so any open would be the search's own: it has to name the scale
    // from the saved settings alone.
    EXPECT_EQ(configured.opens(), 0) << "the configured scale's port was opened";
    EXPECT_EQ(fast.received(), "") << "a port that sends on its own was written to";
    for (auto* l : {&fast, &slow, &asked, &silent}) EXPECT_TRUE(l->free()) << l->path();
}

TEST_F(serialYard, ctrlCEndsTheSerialHalfWithEveryPortClosed) {
    auto p = start({"find"}, env());
    ASSERT_TRUE(p->waitForLine(std::regex("Listening on 7 serial port\\(s\\) .*"), 10s)) << p->out();
    // Long enough for the streaming port, with a line every 0.1 s, to be judged, and short enough
    // that the silent one is not; the checks below need both.
    std::this_thread::sleep_for(1500ms);  // the silent ports are being asked by now
    auto interrupted = std::chrono::steady_clock::now();
    p->sendSignal(SIGINT);
    // The wait allows more than the one second demanded next, so a slow stop is reported as slow
    // rather than as a missing exit.
    ASSERT_EQ(p->wait(5s), 0) << p->out();
    EXPECT_LT(std::chrono::steady_clock::now() - interrupted, 1s);
    EXPECT_NE(p->out().find(silent.path() + ": the search was stopped before this port was judged\n"),
              std::string::npos)
        << p->out();
    EXPECT_NE(p->out().find(fast.path() + ": 9600 8N1, a line every 0.1 s\n"), std::string::npos)
        << p->out();
    for (auto* l : {&fast, &slow, &asked, &silent}) EXPECT_TRUE(l->free()) << l->path();
}

TEST_F(serialYard, theAgentAskedToSearchUploadsThePortsAndKeepsReadingItsScale) {
    agent = start({"run"}, env());
    // The scale's own poller must be at work before the search is asked for, so that the search
    // meets a port already being read.
    ASSERT_TRUE(waitForLog("reading Weighbridge 1 on " + configured.path())) << agent->out();
    backend->setReportAnswer({.discover = true});
    ASSERT_TRUE(waitForLog("Kelvarn asked this PC to look for scales on the network")) << agent->out();
    // Withdrawn once the request is logged, so that later reports don't ask for another search;
    // the port's line is expected in the log exactly once.
    backend->setReportAnswer({.discover = false});
    ASSERT_TRUE(backend->waitForCalls(test::discoveryFunction, 1, searchWithin)) << agent->out();
    EXPECT_EQ(logged(fast.path() + ": 9600 8N1, a line every 0.1 s"), 1u) << agent->out();

    nlohmann::json ports = backend->calls(test::discoveryFunction)[0].params["p_result"]["ports"];
    ASSERT_TRUE(ports.is_array()) << ports.dump();
    // Fatal, because the checks below index the array up to 6.
    ASSERT_EQ(ports.size(), 7u) << ports.dump();
    const struct {
        uartIndicator* line;
        const char* outcome;
    } want[] = {{&fast, "lines"}, {&slow, "lines"},  {&asked, "answers"},
                {&silent, "silent"}, {&configured, "read_by_scale"}, {&held, "in_use"},
                {&rtu, "modbus_rtu"}};
    for (size_t i = 0; i < std::size(want); ++i) {
        EXPECT_EQ(ports[i]["name"], want[i].line->path()) << ports[i].dump();
        EXPECT_EQ(ports[i]["outcome"], want[i].outcome) << ports[i].dump();
    }
    EXPECT_EQ(ports[0]["serial"]["baud"], 9600);
    // An exact comparison: the upload has to carry the rounded interval, not a measured value such
    // as 0.1003.
    EXPECT_EQ(ports[0]["interval_s"], 0.1);
    EXPECT_EQ(ports[0]["lines"], nlohmann::json::array({"ST,GS,+0001234kg", "ST,GS,+0001234kg"}));
    EXPECT_EQ(ports[0]["candidates"][0]["key"], "continuous");
    EXPECT_EQ(ports[0]["candidates"][0]["weight_kg"], 1234);
    EXPECT_EQ(ports[1]["serial"]["baud"], 2400);
    EXPECT_EQ(ports[1]["serial"]["data_bits"], 7);
    EXPECT_EQ(ports[1]["serial"]["parity"], "even");
    EXPECT_EQ(ports[1]["candidates"][0]["score"], 13);
    EXPECT_EQ(ports[2]["serial"]["baud"], 4800);
    // The request is uploaded in its escaped form, as a profile writes it, not as control
    // characters.
    EXPECT_EQ(ports[2]["serial"]["request"], "W\\r\\n");
    EXPECT_EQ(ports[2]["candidates"][0]["weight_kg"], 420);
    // Holds for a null field and for an absent one, since indexing a non-const JSON object with an
    // unknown key yields null.
    EXPECT_TRUE(ports[3]["lines"].is_null());
    EXPECT_EQ(ports[4]["configured"], "Weighbridge 1");
    EXPECT_EQ(ports[6]["unit_id"], 5);
    EXPECT_EQ(ports[6]["serial"]["baud"], 19200);
    EXPECT_EQ(ports[6]["serial"]["parity"], "even");
    EXPECT_EQ(ports[6]["candidates"][0]["weight_kg"], 7000);
    // Its scale's own poller opened it once; the search never did.
    EXPECT_EQ(configured.opens(), 1);
    stopAgent();
}

}  // namespace
}  // namespace kelvarn::e2e
