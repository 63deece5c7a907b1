// Text lines through a serial server: the serial session on a TCP
// connection to a stand-in on loopback, beside the same session on a pty.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "net/socket.h"
#include "platform/log.h"
#include "scales/poller.h"
#include "serial/framing.h"
#include "serial/server_stream.h"
#include "serial/session.h"
#include "support/pty_posix.h"
#include "support/reader_checks_posix.h"
#include "support/serial_server_posix.h"
#include "support/support.h"

namespace kelvarn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ptyPair;
using test::serialServerStandIn;

// The indicator's end of its line, reached through a port or a serial server.
struct farEnd {
    std::string kind;
    std::function<void(scaleDef&)> reach;      // points the scale at it
    std::function<std::string()> name;         // what messages call the line
    std::function<bool(std::string_view)> send;
};

class textLinesThroughAServer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pty.ok());
        ASSERT_TRUE(server.ok());
        def.ID = "line-1";
        def.Name = "Line 1";
        def.Config.Serial = serialSpec{};
        setLogToConsole(false);
    }
    void TearDown() override {
        stop();
        setLogToConsole(true);
    }
    void throughTheServer() {
        def.Connection = "serial_tcp";
        def.Host = "127.0.0.1";
        def.Port = server.port();
    }
    std::string serverName() const { return "127.0.0.1:" + std::to_string(server.port()); }
    void start() {
        poller = std::make_unique<scalePoller>(
            withPollerDefaults(def), [](const scaleDef& d) { return std::make_unique<serialReader>(d); });
        task = std::thread([this] { poller->run(); });
    }
    void stop() {
        if (!task.joinable()) return;
        poller->shutdown();
        task.join();
    }
    bool waitFor(const std::function<bool(const reading&)>& pred, steadyClock::duration within) {
        return test::waitForReading(*poller, pred, within);
    }
    bool waitForError(const std::string& text, steadyClock::duration within) {
        return waitFor([&](const reading& r) { return r.Error == text; }, within);
    }
    bool weighs(double kg, steadyClock::duration within = 3s) {
        return waitFor([&](const reading& r) { return r.Connected && r.WeightKg == kg; }, within);
    }
    std::string logText() const { return fs::exists(logPath()) ? test::readFile(logPath()) : ""; }
    static size_t count(const std::string& text, const std::string& what) {
        return test::occurrences(text, what);
    }

    test::tempFolder data;
    test::scopedEnv programData{"ProgramData", data.str()};
    ptyPair pty;
    serialServerStandIn server;
    scaleDef def;
    std::unique_ptr<scalePoller> poller;
    std::thread task;
};

// The same indicator's lines, read on a pty and through a serial server:
// the same weights, recent lines and diagnoses, each naming its line.
TEST_F(textLinesThroughAServer, readsAndDiagnosesAsOnAPort) {
    const farEnd ends[] = {
        {"a port", [&](scaleDef& d) { d.Connection = "serial"; d.SerialPort = pty.slave(); },
         [&] { return pty.slave(); }, [&](std::string_view b) { return pty.send(b); }},
        {"a serial server", [&](scaleDef&) { throughTheServer(); }, [&] { return serverName(); },
         [&](std::string_view b) { return server.send(b); }},
    };
    for (const farEnd& end : ends) {
        SCOPED_TRACE(end.kind);
        end.reach(def);
        start();
        ASSERT_TRUE(end.send("ST,GS,+0001234kg\r\n\x02" "12.5\x03"));
        EXPECT_TRUE(weighs(12.5)) << poller->current().Error;
        reading r = poller->current();
        EXPECT_EQ(r.Raw.at("port"), end.name());
        EXPECT_EQ(r.Raw.at("lines"), nlohmann::json::array({"ST,GS,+0001234kg", "12.5"}));

        EXPECT_TRUE(waitForError(nothingArrivingMessage(end.name(), false), 5s)) << poller->current().Error;
        auto began = steadyClock::now();
        while (!waitForError(noWeightMessage(end.name(), "OK?"), 100ms) &&
               steadyClock::now() - began < 6s)
            ASSERT_TRUE(end.send("OK?\r\n"));
        EXPECT_EQ(poller->current().Error, noWeightMessage(end.name(), "OK?"));
        stop();
        EXPECT_EQ(count(logText(), "Line 1"), 0u) << logText();
    }
    EXPECT_EQ(server.accepted(), 1);
}

TEST_F(textLinesThroughAServer, sendsTheRequestAtThePollInterval) {
    throughTheServer();
    def.Config.Serial->Request = "W\\r\\n";
    def.Config.PollMs = 250;
    start();
    std::vector<steadyClock::time_point> sentAt;
    for (int i = 0; i < 4; ++i) {
        std::string got = server.receive(2000ms);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.substr(0, 3), "W\r\n");
        sentAt.push_back(steadyClock::now());
    }
    for (size_t i = 1; i < sentAt.size(); ++i) {
        EXPECT_GE(sentAt[i] - sentAt[i - 1], 180ms);
        EXPECT_LT(sentAt[i] - sentAt[i - 1], 1s);
    }
}

// The serial server closes its end: the loss is told and logged once, and
// the session connects again after its pause and reads on.
TEST_F(textLinesThroughAServer, aClosedFarEndIsToldAndConnectedAgain) {
    throughTheServer();
    start();
    ASSERT_TRUE(server.send("ST,GS,+0001234kg\r\n"));
    ASSERT_TRUE(weighs(1234)) << poller->current().Error;
    server.hangUp();
    const std::string lost = "lost " + serverName() +
                             ": the connection was closed (is the serial server switched on and on "
                             "the network?)";
    ASSERT_TRUE(waitForError(lost, 2s)) << poller->current().Error;
    EXPECT_FALSE(poller->current().Connected);
    for (auto until = steadyClock::now() + 3s; server.accepted() < 2 && steadyClock::now() < until;)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(server.accepted(), 2);
    ASSERT_TRUE(server.send("ST,GS,+0001500kg\r\n"));
    EXPECT_TRUE(weighs(1500)) << poller->current().Error;
    EXPECT_EQ(count(logText(), "Line 1: " + lost), 1u) << logText();
}

// Nobody listening: every attempt fails with the cause, logged once, and
// the attempts back off.
TEST_F(textLinesThroughAServer, aServerThatRefusesIsToldLoggedOnceAndTriedAgain) {
    std::uint16_t closedPort;
    {
        serialServerStandIn gone;
        closedPort = gone.port();
    }
    def.Connection = "serial_tcp";
    def.Host = "127.0.0.1";
    def.Port = closedPort;
    start();
    const std::string refused =
        "can't connect to 127.0.0.1:" + std::to_string(closedPort) + ": connection refused";
    EXPECT_TRUE(waitForError(refused, 2s)) << poller->current().Error;
    std::this_thread::sleep_for(3500ms);  // attempts at 0, 1 and 3 s
    stop();
    EXPECT_EQ(count(logText(), "Line 1: " + refused), 1u) << logText();

    def.Port = 70000;
    start();
    EXPECT_TRUE(waitForError("can't connect to 127.0.0.1:70000: the port 70000 is outside 1-65535 "
                             "(check the port number)", 2s))
        << poller->current().Error;
}

// A server that takes the connection and never sends: told as a silent
// line, and a stop is not held up by it.
TEST_F(textLinesThroughAServer, aServerThatNeverSendsIsToldAndStopsAtOnce) {
    throughTheServer();
    start();
    EXPECT_TRUE(waitForError(nothingArrivingMessage(serverName(), false), 5s)) << poller->current().Error;
    auto stopping = steadyClock::now();
    stop();
    EXPECT_LT(steadyClock::now() - stopping, 500ms);
}

// A server that floods bytes is read at a serial line's pace: the agent
// takes no more than that, so neither its CPU nor its readings run away,
// and a stop still comes at once.
TEST_F(textLinesThroughAServer, aFloodIsReadAtASerialLinesPace) {
    throughTheServer();
    start();
    server.flood("ST,GS,+0001234kg\r\n");
    ASSERT_TRUE(weighs(1234)) << poller->current().Error;
    const std::uint64_t floodedBefore = server.flooded();
    const double cpuBefore = test::processCpuSeconds();
    std::this_thread::sleep_for(2s);
    const double cpu = test::processCpuSeconds() - cpuBefore;
    const std::uint64_t flooded = server.flooded() - floodedBefore;
    // The socket's buffers hold a few megabytes at most; the rest is what was read.
    EXPECT_LT(flooded, 2 * serialServerBytesPerSecond + 8 * 1024 * 1024);
    EXPECT_LT(cpu, 1.0) << "of 2 s, reader and flooder together";
    EXPECT_TRUE(poller->current().Connected);
    auto stopping = steadyClock::now();
    stop();
    EXPECT_LT(steadyClock::now() - stopping, 500ms);
}

}  // namespace
}  // namespace kelvarn
