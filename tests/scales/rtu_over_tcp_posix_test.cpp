// Modbus RTU through a serial server: scales polled on the Modbus loop
// through a stand-in that carries their frames to libmodbus RTU servers on
// kernel ptys, all on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "modbus/rtu_frame.h"
#include "platform/log.h"
#include "scales/poller.h"
#include "scales/rtu_over_tcp.h"
#include "support/libmodbus_server_posix.h"
#include "support/pty_posix.h"
#include "support/reader_checks_posix.h"
#include "support/serial_server_posix.h"
#include "support/support.h"

namespace kelvarn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::libmodbusRtuServer;
using test::ptyPair;
using test::serialServerStandIn;

// A scale read as RTU through the serial server at `port`.
scaleDef rtuScale(const std::string& id, std::uint16_t port, std::int64_t unit) {
    scaleDef def;
    def.ID = id;
    def.Name = "Scale " + id;
    def.Connection = "modbus_rtu_tcp";
    def.Host = "127.0.0.1";
    def.Port = port;
    def.UnitID = unit;
    def.Config.Weight = regSpec{.Fn = 3, .Address = 10, .Type = "int32"};
    def.Config.PollMs = 100;
    return def;
}

std::unique_ptr<scalePoller> startPoller(const scaleDef& def) {
    auto poller = std::make_unique<scalePoller>(
        def, [](const scaleDef& d) { return std::make_unique<rtuOverTcpReader>(d); });
    poller->start();
    return poller;
}

bool weighs(const scalePoller& poller, double kg, steadyClock::duration within = 3s) {
    return test::waitForReading(
        poller, [&](const reading& r) { return r.Connected && r.WeightKg == kg; }, within);
}

// When each good reading after `from` came, for `within`.
std::vector<steadyClock::time_point> goodReadingsAt(const scalePoller& poller, steadyClock::duration within) {
    std::vector<steadyClock::time_point> at;
    auto last = poller.current().ReadAt;
    for (auto until = steadyClock::now() + within; steadyClock::now() < until;
         std::this_thread::sleep_for(2ms)) {
        reading r = poller.current();
        if (r.Connected && r.ReadAt != last) at.push_back(steadyClock::now());
        last = r.ReadAt;
    }
    return at;
}

steadyClock::duration longestGap(const std::vector<steadyClock::time_point>& at) {
    steadyClock::duration longest{};
    for (size_t i = 1; i < at.size(); ++i) longest = std::max(longest, at[i] - at[i - 1]);
    return longest;
}

// A unit on the bus, answered by its own libmodbus RTU server.
std::unique_ptr<libmodbusRtuServer> unitOn(const ptyPair& line, int unit,
                                           std::initializer_list<std::uint16_t> weight) {
    auto server = std::make_unique<libmodbusRtuServer>();
    auto started = server->start(line.slave(), unit, 19200);
    EXPECT_TRUE(started) << started.error().message();
    const std::vector<std::uint16_t> words(weight);
    server->setHolding(10, words);
    return server;
}

class rtuThroughAServer : public ::testing::Test {
protected:
    void SetUp() override {
        setLogToConsole(false);
        ASSERT_TRUE(busA.ok() && busB.ok());
        ASSERT_TRUE(server.ok());
        unit1 = unitOn(busA, 1, {0, 1234});
        unit2 = unitOn(busB, 2, {0xFFFF, 0xFFF6});  // -10
    }
    void TearDown() override { setLogToConsole(true); }
    std::string logText() const { return fs::exists(logPath()) ? test::readFile(logPath()) : ""; }

    test::tempFolder data;
    test::scopedEnv programData{"ProgramData", data.str()};
    // Two indicators on one bus behind the serial server: each has a line
    // of its own here, and the server carries every byte to both.
    ptyPair busA, busB;
    std::unique_ptr<libmodbusRtuServer> unit1, unit2;
    serialServerStandIn server{{busA.master(), busB.master()}};
};

TEST_F(rtuThroughAServer, twoUnitsShareOneConnectionAndReadTheirOwnWeights) {
    auto first = startPoller(rtuScale("a", server.port(), 1));
    auto second = startPoller(rtuScale("b", server.port(), 2));
    EXPECT_TRUE(weighs(*first, 1234)) << first->current().Error;
    EXPECT_TRUE(weighs(*second, -10)) << second->current().Error;
    unit1->setHolding(10, std::vector<std::uint16_t>{0, 1500});
    EXPECT_TRUE(weighs(*first, 1500)) << first->current().Error;
    EXPECT_EQ(server.accepted(), 1);
    EXPECT_EQ(first->current().Raw.at("weight"), nlohmann::json::array({0, 1500}));
    first->shutdown();
    EXPECT_TRUE(weighs(*second, -10)) << "the other unit reads on";
    second->shutdown();
}

// A silent unit is backed off alone: the other keeps its pace within one
// response time-out, the silent one says why, and reads again when it answers.
TEST_F(rtuThroughAServer, aSilentUnitIsBackedOffAloneAndReadsAgain) {
    auto first = startPoller(rtuScale("a", server.port(), 1));
    auto second = startPoller(rtuScale("b", server.port(), 2));
    ASSERT_TRUE(weighs(*first, 1234) && weighs(*second, -10));
    unit2.reset();  // switched off
    const std::string silent = "no answer from unit 2 through 127.0.0.1:" + std::to_string(server.port()) +
                               " in 1 s (is the indicator switched on, and is its unit ID 2?)";
    ASSERT_TRUE(test::waitForReading(*second, [&](const reading& r) { return r.Error == silent; }, 3s))
        << second->current().Error;
    auto paced = goodReadingsAt(*first, 5s);
    EXPECT_GT(paced.size(), 15u);
    EXPECT_LT(longestGap(paced), 100ms + rtuOverTcpTimeout + 200ms);
    EXPECT_EQ(test::occurrences(logText(), "Scale b: " + silent), 1u) << logText();
    unit2 = unitOn(busB, 2, {0xFFFF, 0xFFF6});
    EXPECT_TRUE(weighs(*second, -10, 20s)) << second->current().Error;
    EXPECT_EQ(test::occurrences(logText(), "Scale b: reading again"), 1u) << logText();
    EXPECT_EQ(server.accepted(), 1);
}

TEST_F(rtuThroughAServer, aUnitAserialLineCantCarryIsRefusedWithoutAByteSent) {
    for (std::int64_t unit : {0, 248}) {
        auto poller = startPoller(rtuScale("a", server.port(), unit));
        EXPECT_TRUE(test::waitForReading(
            *poller, [&](const reading& r) { return r.Error.starts_with("unit ID " + std::to_string(unit)); }, 2s))
            << poller->current().Error;
        poller->shutdown();
    }
    EXPECT_EQ(server.accepted(), 0);
}

// A register-read reply from `unit` with these words, its CRC as `crc` makes it.
std::string replyFrame(std::uint8_t unit, std::initializer_list<std::uint16_t> words,
                       std::uint16_t crcFlip = 0) {
    std::vector<std::uint8_t> pdu{3, std::uint8_t(words.size() * 2)};
    for (std::uint16_t w : words) {
        pdu.push_back(std::uint8_t(w >> 8));
        pdu.push_back(std::uint8_t(w));
    }
    std::vector<std::uint8_t> frame(pdu.size() + 3);
    putRtuFrame(frame, unit, pdu);
    frame[frame.size() - 1] ^= std::uint8_t(crcFlip);
    return std::string(frame.begin(), frame.end());
}

// The requests a scripted serial server receives, each answered as `answer`
// says (by the unit asked and the how-many-th request to it), until stopped.
class scriptedServer {
public:
    using answerFn = std::function<std::string(std::uint8_t unit, int nth)>;
    explicit scriptedServer(answerFn answer) : answer_(std::move(answer)) {
        task_ = std::thread([this] {
            std::string pending;
            std::map<std::uint8_t, int> asked;
            while (!stop_) {
                pending += server.receive(20ms);
                while (pending.size() >= 8) {
                    const std::uint8_t unit = std::uint8_t(pending[0]);
                    pending.erase(0, 8);
                    if (std::string reply = answer_(unit, asked[unit]++); !reply.empty()) server.send(reply);
                }
            }
        });
    }
    ~scriptedServer() {
        stop_ = true;
        task_.join();
    }
    serialServerStandIn server;

private:
    answerFn answer_;
    std::atomic<bool> stop_{false};
    std::thread task_;
};

// Replies that are no answers: never a weight, each the asking unit's error,
// and the next good reply reads at once.
TEST(rtuThroughAScriptedServer, aReplyThatIsNoAnswerIsNeverAWeight) {
    test::tempFolder data;
    test::scopedEnv programData{"ProgramData", data.str()};
    setLogToConsole(false);
    struct faultCase {
        std::string name;
        std::function<std::string()> first;  // the first reply to unit 1
        std::string error;                  // how unit 1's error begins
        std::optional<failureClass> counted;  // the failure support counts
    } cases[] = {
        {"a bad CRC", [] { return replyFrame(1, {0, 999}, 1); }, "the indicator's reply failed its CRC",
         failureClass::badFrame},
        {"trailing bytes", [] { return replyFrame(1, {0, 999}) + "xy"; },
         "2 stray bytes came after the indicator's reply", failureClass::badFrame},
        {"cut short", [] { return replyFrame(1, {0, 999}).substr(0, 6); }, "no answer from unit 1 through",
         failureClass::timeout},
        {"another unit's reply, then its own",
         [] { return replyFrame(2, {0, 999}) + replyFrame(1, {0, 1234}); }, "", std::nullopt},
    };
    for (const faultCase& c : cases) {
        SCOPED_TRACE(c.name);
        scriptedServer peer([&](std::uint8_t unit, int nth) {
            if (unit != 1) return std::string();
            return nth == 0 ? c.first() : replyFrame(1, {0, 1234});
        });
        ASSERT_TRUE(peer.server.ok());
        auto poller = startPoller(rtuScale("a", peer.server.port(), 1));
        bool wrong = false, toldWhy = c.error.empty();
        for (auto until = steadyClock::now() + 4s; steadyClock::now() < until && !weighs(*poller, 1234, 1ms);
             std::this_thread::sleep_for(2ms)) {
            reading r = poller->current();
            wrong = wrong || (r.WeightKg && *r.WeightKg != 1234);
            toldWhy = toldWhy || r.Error.starts_with(c.error);
        }
        EXPECT_TRUE(weighs(*poller, 1234, 1ms)) << poller->current().Error;
        EXPECT_FALSE(wrong);
        EXPECT_TRUE(toldWhy);
        // Counted as the unit's failure of its class, the last frame good.
        const countersSeen seen = poller->counters().seen();
        for (std::size_t k = 0; k < failureClasses; ++k) {
            const bool expected = c.counted && failureClass(k) == *c.counted;
            EXPECT_EQ(seen.failures[k], expected ? 1u : 0u) << k;
        }
        EXPECT_GE(seen.readings, 1u);
        ASSERT_FALSE(seen.frames.empty());
        EXPECT_EQ(seen.frames.back().outcome, frameOutcome::good);
        EXPECT_EQ(seen.reconnects, 0u);
        poller->shutdown();
    }
    setLogToConsole(true);
}

// Unit 1 answers late, during unit 2's turn: unit 1's late words are never
// a weight, and unit 2 skips them and takes its own reply.
TEST(rtuThroughAScriptedServer, aLateReplyDuringTheNextTurnIsNoAnswer) {
    test::tempFolder data;
    test::scopedEnv programData{"ProgramData", data.str()};
    setLogToConsole(false);
    std::atomic<bool> lateSent = false;
    scriptedServer peer([&](std::uint8_t unit, int nth) {
        if (unit == 1 && nth == 0) return std::string();  // answered late, below
        if (unit == 2 && !lateSent) {
            lateSent = true;
            return replyFrame(1, {0, 999}) + replyFrame(2, {0, 2222});
        }
        return replyFrame(unit, {0, std::uint16_t(unit * 1111)});
    });
    ASSERT_TRUE(peer.server.ok());
    auto first = startPoller(rtuScale("a", peer.server.port(), 1));
    auto second = startPoller(rtuScale("b", peer.server.port(), 2));
    bool wrong = false, secondFailed = false;
    for (auto until = steadyClock::now() + 5s; steadyClock::now() < until; std::this_thread::sleep_for(2ms)) {
        reading a = first->current(), b = second->current();
        wrong = wrong || (a.WeightKg && *a.WeightKg != 1111) || (b.WeightKg && *b.WeightKg != 2222);
        secondFailed = secondFailed || (b.Error != "starting" && !b.Connected);
        if (lateSent && weighs(*first, 1111, 1ms) && weighs(*second, 2222, 1ms)) break;
    }
    EXPECT_TRUE(lateSent);
    EXPECT_TRUE(weighs(*first, 1111)) << first->current().Error;
    EXPECT_TRUE(weighs(*second, 2222)) << second->current().Error;
    EXPECT_FALSE(wrong);
    EXPECT_FALSE(secondFailed) << second->current().Error;
    setLogToConsole(true);
}

// A serial server that restarted leaves this side's connection open and
// silent: once it has brought nothing for a while, a time-out makes it again.
TEST(rtuThroughAScriptedServer, aConnectionThatBringsNothingIsMadeAgain) {
    test::tempFolder data;
    test::scopedEnv programData{"ProgramData", data.str()};
    setLogToConsole(false);
    std::atomic<bool> answering = false;
    scriptedServer peer([&](std::uint8_t unit, int) {
        return answering ? replyFrame(unit, {0, 1234}) : std::string();
    });
    ASSERT_TRUE(peer.server.ok());
    auto poller = startPoller(rtuScale("a", peer.server.port(), 1));
    for (auto until = steadyClock::now() + 12s; peer.server.accepted() < 2 && steadyClock::now() < until;)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(peer.server.accepted(), 2) << "the attempts at 0, 2 and 5 s time out; by the third nothing has come for 6 s";
    answering = true;
    EXPECT_TRUE(weighs(*poller, 1234, 20s)) << poller->current().Error;
    setLogToConsole(true);
}

// Serial servers that misbehave: one that takes the connection and never
// answers, one that floods bytes. Each is told, never read as a weight,
// bounded in time and CPU, and a stop comes at once.
TEST(rtuThroughABadServer, aSilentOrFloodingServerIsToldAndBounded) {
    test::tempFolder data;
    test::scopedEnv programData{"ProgramData", data.str()};
    setLogToConsole(false);
    struct badCase {
        std::string name;
        bool flood;
        std::string error;  // logged once
    } cases[] = {
        {"never answers", false, ""},
        {"floods", true, ""},
    };
    for (badCase& c : cases) {
        SCOPED_TRACE(c.name);
        serialServerStandIn server;
        ASSERT_TRUE(server.ok());
        const std::string at = "127.0.0.1:" + std::to_string(server.port());
        c.error = c.flood ? at + " sends bytes nobody asked for (is the indicator behind it set to "
                                 "answer Modbus RTU, not to send on its own?)"
                          : "no answer from unit 1 through " + at +
                                " in 1 s (is the indicator switched on, and is its unit ID 1?)";
        if (c.flood) server.flood(std::string("\x01\x03\x04\x00\x00\x04\xd2\x00\x00", 9));
        auto poller = startPoller(rtuScale("a", server.port(), 1));
        const double cpuBefore = test::processCpuSeconds();
        bool weighed = false;
        for (auto until = steadyClock::now() + 3s; steadyClock::now() < until;
             std::this_thread::sleep_for(5ms))
            weighed = weighed || poller->current().WeightKg.has_value();
        const double cpu = test::processCpuSeconds() - cpuBefore;
        EXPECT_FALSE(weighed);
        const std::string error = poller->current().Error;
        EXPECT_FALSE(poller->current().Connected);
        EXPECT_FALSE(error.empty());
        const std::string log = fs::exists(logPath()) ? test::readFile(logPath()) : "";
        EXPECT_EQ(test::occurrences(log, "Scale a: " + c.error), 1u) << log;
        EXPECT_LT(cpu, 1.5) << "of 3 s, reader and flooder together";
        auto stopping = steadyClock::now();
        poller->shutdown();
        EXPECT_LT(steadyClock::now() - stopping, 200ms);
    }
    setLogToConsole(true);
}

}  // namespace
}  // namespace kelvarn
