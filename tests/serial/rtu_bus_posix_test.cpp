// The Modbus RTU bus against kernel ptys: the test's indicators answer on
// the master, the scales' bus opens the slave as their port.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/pollers.h"
#include "platform/log.h"
#include "scales/poller.h"
#include "serial/port.h"
#include "serial/rtu_bus.h"
#include "serial/rtu_line.h"
#include "support/counting_opener.h"
#include "support/pty_posix.h"
#include "support/rtu_indicators_posix.h"
#include "support/support.h"

namespace kelvarn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::rtuBehaviour;
using test::rtuFault;

using test::countingOpener;

// Runs real pollers against simulated indicators over one pty: a test sets registers and faults on
// the master side, starts a poller per unit on the slave side, then samples the pollers' readings
// until the expected weight or error shows. The opener's count tells whether units share one open
// port, and the log file tells how often a fault was reported. Members are destroyed in reverse
// order, so the pollers go before the indicators and the pty they talk through.
class rtuBusTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A failure here skips the test's body, but TearDown still runs, with no pollers to stop.
        ASSERT_TRUE(pty.ok());
        setLogToConsole(false);
    }
    void TearDown() override {
        // Every poller is stopped before the first one is freed, since they share a bus, and while
        // the pty and the indicators still exist.
        for (auto& [unit, p] : pollers) p->shutdown();
        pollers.clear();
        setLogToConsole(true);
    }

    // Unit N holds 100 * N in its weight register (int16 at 0) until told otherwise.
    scaleDef unitDef(std::int64_t unit) {
        scaleDef d;
        d.ID = "unit-" + std::to_string(unit);
        d.Name = "Unit " + std::to_string(unit);
        d.Connection = "modbus_rtu";
        d.SerialPort = pty.slave();
        d.UnitID = unit;
        // longestGap counts on this interval, so the two have to change together.
        d.Config.PollMs = 100;
        d.Config.Weight.Type = "int16";
        return d;
    }
    void startUnits(std::initializer_list<std::uint8_t> units) {
        for (std::uint8_t u : units) {
            // The register is filled before the poller starts, so even the first answer holds the
            // unit's own weight. The largest unit number a byte can hold, 255, gives 25500, which
            // still fits an int16.
            indicators.setRegisters(u, 0, {std::uint16_t(100 * u)});
            startScale(unitDef(u));
        }
    }
    void startScale(const scaleDef& d) {
        auto p = newPoller(d);
        p->start();
        // Pollers are kept by unit ID, so starting a second one with the same ID replaces and
        // destroys the first.
        pollers[d.UnitID] = std::move(p);
    }
    reading current(std::int64_t unit) { return pollers.at(unit)->current(); }
    // Samples the reading about every 2 ms, so a state that lasts less than that can be missed.
    // The predicate sees each sample, which lets tests put checks in it that have to hold during
    // the whole wait, not just at its end.
    bool waitFor(std::int64_t unit, const std::function<bool(const reading&)>& pred,
                 steadyClock::duration within) {
        for (auto until = steadyClock::now() + within; steadyClock::now() < until;
             std::this_thread::sleep_for(2ms))
            if (pred(current(unit))) return true;
        return false;
    }
    bool waitForWeight(std::int64_t unit, double kg, steadyClock::duration within = 3s) {
        // Comparing doubles exactly works because the weights are small whole numbers. A reading
        // without a weight never equals kg.
        return waitFor(unit, [&](const reading& r) { return r.Connected && r.WeightKg == kg; }, within);
    }
    bool waitForError(std::int64_t unit, const std::string& text, steadyClock::duration within = 3s) {
        return waitFor(unit, [&](const reading& r) { return r.Error == text; }, within);
    }
    // Before anything is logged there may be no file; an empty text then lets count() return 0.
    std::string logText() const { return fs::exists(logPath()) ? test::readFile(logPath()) : ""; }
    static std::size_t count(const std::string& text, const std::string& what) {
        std::size_t n = 0;
        // The search goes on one character after each hit, so overlapping matches count
        // separately.
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }

    // The folder has to come before programData, which is given its path, and it outlives the
    // pollers declared below.
    test::tempFolder data;
    test::scopedEnv programData{"ProgramData", data.str()};
    countingOpener opener;
    test::ptyPair pty;
    test::rtuIndicators indicators{pty.master()};
    std::map<std::int64_t, std::unique_ptr<scalePoller>> pollers;
};

// The longest gap between a unit's requests while another unit on the bus
// is silent: its own interval, one time-out of the silent unit, and slack
// for a loaded machine.
constexpr auto longestGap = 100ms + rtuResponseTimeout + 150ms;

// Only gaps that begin at or after "from" count, so one that was already running when the fault
// was set is left out. Fewer than two requests give zero.
std::chrono::steady_clock::duration widestGap(const std::vector<steadyClock::time_point>& times,
                                              steadyClock::time_point from) {
    steadyClock::duration widest{};
    for (std::size_t i = 1; i < times.size(); ++i)
        if (times[i - 1] >= from) widest = std::max(widest, times[i] - times[i - 1]);
    return widest;
}

TEST_F(rtuBusTest, threeUnitsShareOnePortAndASilentOneIsBackedOffAlone) {
    startUnits({1, 2, 3});
    for (std::int64_t u : {1, 2, 3}) ASSERT_TRUE(waitForWeight(u, 100.0 * u)) << u;
    // Three units are being read by now, so a single open shows that they share the port.
    EXPECT_EQ(opener.opens(), 1u);

    indicators.behave(2, {rtuFault::silent});
    const auto silentFrom = steadyClock::now();
    const std::string noAnswer = "no answer from unit 2 on " + pty.slave() +
                                 " (check the unit ID, the line settings and the wiring)";
    ASSERT_TRUE(waitForError(2, noAnswer));
    // Attempts at about 0, 1, 3 and 7 s: the pause doubles from 1 s.
    std::this_thread::sleep_for(7500ms);
    auto attempts = indicators.requests(2);
    std::vector<steadyClock::duration> pauses;
    // These gaps run from one request to the next, so each holds the time-out of the unanswered
    // request as well as the pause. That is why the upper bounds below add rtuResponseTimeout,
    // with 300 ms of slack.
    for (std::size_t i = 1; i < attempts.size(); ++i)
        if (attempts[i - 1] >= silentFrom) pauses.push_back(attempts[i] - attempts[i - 1]);
    // Attempts at 0, 1, 3 and 7 s would give three gaps; two are enough to show the doubling and
    // leave room for a slow machine.
    ASSERT_GE(pauses.size(), 2u);
    EXPECT_GE(pauses[0], 1s);
    EXPECT_LT(pauses[0], 1s + rtuResponseTimeout + 300ms);
    EXPECT_GE(pauses[1], 2s);
    EXPECT_LT(pauses[1], 2s + rtuResponseTimeout + 300ms);
    for (std::int64_t u : {1, 3}) {
        EXPECT_LT(widestGap(indicators.requests(std::uint8_t(u)), silentFrom), longestGap) << u;
        EXPECT_TRUE(current(u).Connected) << u;
    }
    // Several attempts have failed by now, but the same error is logged just once, and under the
    // silent unit's name alone.
    EXPECT_EQ(count(logText(), "Unit 2: " + noAnswer), 1u) << logText();
    EXPECT_EQ(count(logText(), "Unit 1:"), 0u) << logText();

    // Answering again, it reads again within its pause.
    indicators.behave(2, {});
    // After gaps of 1, 2 and 4 s the next pause is 8 s, so the unit may not be asked again until
    // then.
    EXPECT_TRUE(waitForWeight(2, 200, 8s + rtuResponseTimeout));
    EXPECT_EQ(count(logText(), "Unit 2: reading again"), 1u) << logText();
    EXPECT_EQ(opener.opens(), 1u);
}

// Whatever goes wrong on the line, no reading of either unit holds a weight
// other than its own, and a unit's fault is its own.
TEST_F(rtuBusTest, aBadReplyIsItsUnitsErrorAndNeverAWeight) {
    // Used for the reply that is too long, which gets this general message and not one of its own.
    const std::string mismatch = "the indicator's reply didn't match the request";
    struct faultCase {
        rtuFault fault;
        std::string error;  // empty: the weight is read
    } cases[] = {
        {rtuFault::badCrc, "the indicator's reply failed its CRC check (check the line settings, the wiring and its termination)"},
        {rtuFault::wrongUnit, "unit 2 answered when unit 1 was asked (check each indicator's unit ID)"},
        {rtuFault::cutShort, "the indicator's reply was cut short (6 bytes)"},
        {rtuFault::tooLong, mismatch},
        {rtuFault::trailing, "2 stray bytes came after the indicator's reply (check the wiring and its termination)"},
        {rtuFault::exception2, "Modbus exception 2: illegal data address (check the register number)"},
        {rtuFault::echo, ""},
    };
    startUnits({1, 3});
    ASSERT_TRUE(waitForWeight(1, 100));
    ASSERT_TRUE(waitForWeight(3, 300));
    for (const faultCase& c : cases) {
        SCOPED_TRACE(c.error.empty() ? "echo" : c.error);
        indicators.behave(1, {c.fault});
        if (c.error.empty()) {
            // The old weight of 100 could still be showing from before the echo began; 99 can only
            // come from a request made since.
            indicators.setRegisters(1, 0, {99});
            EXPECT_TRUE(waitForWeight(1, 99)) << current(1).Error;
        } else {
            EXPECT_TRUE(waitFor(1, [&](const reading& r) {
                // Checked on each sample: until the error shows, a connected reading may hold the
                // earlier 100 and nothing else. The -1 only stands in for a missing weight in the
                // failure message.
                EXPECT_FALSE(r.Connected && r.WeightKg != 100) << r.WeightKg.value_or(-1);
                return r.Error == c.error;
            }, 3s)) << current(1).Error;
        }
        indicators.behave(1, {});
        // 101 proves a fresh read after the fault, where 100 might be left over. The wait is long
        // because failed attempts may have lengthened the unit's pause. The register then goes
        // back to 100, which the next case's check relies on.
        indicators.setRegisters(1, 0, {101});
        EXPECT_TRUE(waitForWeight(1, 101, 20s));
        indicators.setRegisters(1, 0, {100});
        EXPECT_TRUE(waitForWeight(1, 100, 3s));
        // Unit 3 was never given a fault, so it has to be connected with its own weight after each
        // of unit 1's.
        reading other = current(3);
        EXPECT_TRUE(other.Connected && other.WeightKg == 300) << other.Error;
    }
}

// Unit 1 answers after its time-out, while unit 3 is being asked: the late
// frame is unit 3's error, never its weight, and unit 1's reply is never
// taken either.
TEST_F(rtuBusTest, aLateReplyDuringTheNextUnitsTurnIsNoAnswer) {
    startUnits({1, 3});
    ASSERT_TRUE(waitForWeight(1, 100));
    ASSERT_TRUE(waitForWeight(3, 300));
    // If unit 3 is asked as soon as unit 1 times out, unit 1's frame arrives about 80 ms into that
    // turn, ahead of unit 3's own answer at 150 ms. With a shorter delay for unit 3, its answer
    // could come first and the frames wouldn't cross.
    indicators.behave(1, {rtuFault::none, rtuResponseTimeout + 80ms});
    indicators.behave(3, {rtuFault::none, 150ms});
    const std::string wrongUnit = "unit 1 answered when unit 3 was asked (check each indicator's unit ID)";
    // The two turns have to follow each other closely for the frames to cross, so up to 10 s are
    // allowed for it. Both units' weights are checked on each sample meanwhile; 100 and 300
    // differ, so a swapped reply would show.
    bool sawIt = waitFor(3, [&](const reading& r) {
        EXPECT_FALSE(r.Connected && r.WeightKg != 300) << r.WeightKg.value_or(-1);
        reading first = current(1);
        EXPECT_FALSE(first.Connected && first.WeightKg != 100) << first.WeightKg.value_or(-1);
        return r.Error == wrongUnit;
    }, 10s);
    EXPECT_TRUE(sawIt) << current(3).Error;
}

TEST_F(rtuBusTest, unitsNoRequestCanReachAreRefusedBeforeThePortOpens) {
    struct unitCase {
        // Wider than the single byte a request carries: 300 cut down to a byte would be 44, a
        // valid unit, so the range has to be checked on the full value.
        std::int64_t unit;
        std::string error;
    } cases[] = {
        {0, "unit ID 0 is the broadcast address on a serial line, which no indicator answers (set the indicator's own unit ID, 1-247)"},
        {248, "unit ID 248 can't be read on a serial line (use the indicator's own unit ID, 1-247)"},
        {300, "unit ID 300 can't be read on a serial line (use the indicator's own unit ID, 1-247)"},
    };
    for (const unitCase& c : cases) {
        startScale(unitDef(c.unit));
        EXPECT_TRUE(waitForError(c.unit, c.error)) << current(c.unit).Error;
    }
    // Two poll intervals, so that a later attempt to open the port would be counted too.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(opener.opens(), 0u);
}

TEST_F(rtuBusTest, aPortThatCantBeOpenedIsEveryUnitsErrorLoggedOnce) {
    struct portCase {
        std::string name;
        std::int64_t baud;
        std::string error;
        bool heldElsewhere = false;
    } cases[] = {
        {"/dev/kelvarn-no-such-port", 9600,
         "can't open /dev/kelvarn-no-such-port: there's no such port on this computer (is the USB converter plugged in?)"},
        {pty.slave(), 12345,
         "can't open " + pty.slave() + ": the port doesn't accept 12345 baud, 8 data bits, none parity: not a baud rate this port offers"},
        {pty.slave(), 9600,
         "can't open " + pty.slave() + ": it's in use by another program (close any other weighbridge software using it)", true},
    };
    for (const portCase& c : cases) {
        SCOPED_TRACE(c.error);
        // Declared outside the if so that the port stays held until the end of this pass, after
        // the pollers have been stopped.
        std::optional<serialPort> other;
        if (c.heldElsewhere) {
            auto held = openSerial(c.name, rtuLineSettings({}));
            ASSERT_TRUE(held) << held.error().message();
            other = std::move(*held);
        }
        for (std::int64_t u : {1, 2}) {
            scaleDef d = unitDef(u);
            d.SerialPort = c.name;
            // Both units get the same settings, so the port's own error is what shows and not a
            // clash between them.
            d.Config.Serial = serialSpec{.Baud = c.baud};
            startScale(d);
        }
        for (std::int64_t u : {1, 2}) EXPECT_TRUE(waitForError(u, c.error)) << current(u).Error;
        std::this_thread::sleep_for(1500ms);  // one more attempt
        // Two units and at least one retry share a single log line. The log isn't emptied between
        // cases, but each case has its own error text, so one is the right count every time.
        EXPECT_EQ(count(logText(), c.error), 1u) << logText();
        // The next case starts units 1 and 2 again, so these have to be stopped first.
        for (auto& [unit, p] : pollers) p->shutdown();
        pollers.clear();
    }
}

// A line that never falls silent holds the bus no longer than a time-out
// or two a turn, and gives no weight.
TEST_F(rtuBusTest, aFloodedLineIsBoundedAndNeverAWeight) {
    startUnits({1});
    ASSERT_TRUE(waitForWeight(1, 100));
    test::streamingIndicator flood(pty, std::string(64, '\x55'), 1ms);
    const std::string never = pty.slave() + " never falls silent: bytes keep arriving (is another "
                                            "master on the line? check the wiring)";
    // Timed from the start of the flood: a request already under way may use up one time-out
    // before the next turn meets the noise, hence two of them and some slack below.
    const auto from = steadyClock::now();
    EXPECT_TRUE(waitFor(1, [&](const reading& r) {
        EXPECT_FALSE(r.Connected && r.WeightKg != 100) << r.WeightKg.value_or(-1);
        return r.Error == never;
    }, 5s)) << current(1).Error;
    EXPECT_LT(steadyClock::now() - from, 2 * rtuResponseTimeout + 500ms);
}

TEST_F(rtuBusTest, aLostPortIsEveryUnitsErrorLoggedOnce) {
    startUnits({1, 2});
    ASSERT_TRUE(waitForWeight(1, 100));
    ASSERT_TRUE(waitForWeight(2, 200));
    // The indicators answer on the master, so they are stopped before it is closed.
    indicators.stop();
    pty.closeMaster();
    for (std::int64_t u : {1, 2})
        EXPECT_TRUE(waitFor(u, [](const reading& r) { return r.Error.starts_with("lost "); }, 3s))
            << current(u).Error;
    // Read only after both units show the error, so a second line from the other unit would have
    // had its chance to appear.
    std::string log = logText();
    EXPECT_EQ(count(log, "lost " + pty.slave() + ":"), 1u) << log;
    EXPECT_EQ(count(log, "(is the USB converter still plugged in?)"), 1u) << log;
}

TEST(rtuPortClashes, aPortIsReadByOneKindAndOneLineSetting) {
    auto scale = [](std::string id, std::string connection, std::string port, std::int64_t baud = 0) {
        scaleDef d;
        d.ID = d.Name = std::move(id);
        d.Connection = std::move(connection);
        d.SerialPort = std::move(port);
        // With a baud of 0 the settings stay unset, which counts as 9600 baud: an unset scale and
        // one set to 9600 share a port without a clash.
        if (baud) d.Config.Serial = serialSpec{.Baud = baud};
        return d;
    };
    struct clashCase {
        std::string name;
        std::vector<scaleDef> scales;
        // Messages by scale ID, empty when nothing clashes. "ttyUSB0" and "/dev/ttyUSB0" are the
        // same port, yet each message keeps its own scale's spelling. A scale is set against the
        // first one that differs from it: A and C agree and both name B, while B names A.
        std::map<std::string, std::string> want;
    } cases[] = {
        {"rtu units share a port", {scale("A", "modbus_rtu", "ttyUSB0"), scale("B", "modbus_rtu", "/dev/ttyUSB0", 9600)}, {}},
        {"other ports", {scale("A", "modbus_rtu", "ttyUSB0"), scale("B", "serial", "ttyUSB1"), scale("C", "modbus_rtu", "ttyUSB2", 19200)}, {}},
        {"modbus tcp ignores the port", {scale("A", "modbus_rtu", "ttyUSB0"), scale("B", "", "ttyUSB0", 19200)}, {}},
        {"text and rtu",
         {scale("A", "serial", "ttyUSB0"), scale("B", "modbus_rtu", "/dev/ttyUSB0")},
         {{"A", "ttyUSB0 is also named by \"B\", which reads Modbus RTU (give each port one kind of scale)"},
          {"B", "/dev/ttyUSB0 is also named by \"A\", which reads text lines (give each port one kind of scale)"}}},
        {"other line settings",
         {scale("A", "modbus_rtu", "ttyUSB0"), scale("B", "modbus_rtu", "ttyUSB0", 19200), scale("C", "modbus_rtu", "ttyUSB0")},
         {{"A", "ttyUSB0 is also named by \"B\" at 19200 baud, 8 data bits, none parity, 1 stop bits (give every scale on one port the same line settings)"},
          {"B", "ttyUSB0 is also named by \"A\" at 9600 baud, 8 data bits, none parity, 1 stop bits (give every scale on one port the same line settings)"},
          {"C", "ttyUSB0 is also named by \"B\" at 19200 baud, 8 data bits, none parity, 1 stop bits (give every scale on one port the same line settings)"}}},
    };
    for (const clashCase& c : cases) EXPECT_EQ(portClashes(c.scales), c.want) << c.name;
}

TEST_F(rtuBusTest, aRefusedScaleOpensNothingAndSaysWhy) {
    scaleDef d = unitDef(1);
    // The definition is one that would otherwise be read; the reason given here is what stops it.
    // This poller isn't in the fixture's map, so TearDown won't stop it and the test does so
    // itself.
    auto p = newPoller(d, nullptr, "why it can't be read");
    p->start();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(p->current().Error, "why it can't be read");
    EXPECT_EQ(opener.opens(), 0u);
    p->shutdown();
}

}  // namespace
}  // namespace kelvarn
