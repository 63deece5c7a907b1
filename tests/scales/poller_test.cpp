/*
 * Checks a scale's settings, its single polls and its running poller, mostly against a simulated
 * Modbus indicator. The first tests need no indicator: they look at defaults, pauses and the
 * change signal. The PollerSim tests shape the shared definition and the simulator's registers,
 * build a reader from them and compare one poll's reading with the requests the simulator saw.
 * RunningPoller adds a thread that runs a whole poller, so its tests wait for readings to appear
 * and must stop the poller before joining. The definition has to be complete before a reader or
 * poller is built, because each works from its own copy.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "base/json.h"
#include "modbus_sim.h"
#include "platform/log.h"
#include "agent/pollers.h"
#include "scales/modbus_reader.h"
#include "support/support.h"

namespace kelvarn {
namespace {

using namespace std::chrono_literals;
using test::fault;

// A poll interval of zero or less becomes 250 ms, and one from 1 to 99 is raised to 100. A window
// of zero or less becomes 1200 ms, but any positive one stays, even 1 ms. Both are capped at
// 3,600,000 ms.
TEST(NewPoller, FillsInDefaultsOnItsOwnCopy) {
    struct defaultsCase {
        std::int64_t pollMs, windowMs, weightFn;
        // No value leaves the definition without a status block, and none may be added. A 0 makes
        // a block whose function code is taken from the weight's after that has its own default:
        // weight 4 gives status 4.
        std::optional<std::int64_t> statusFn;
        std::int64_t wantPoll, wantWindow, wantWeightFn;
        std::optional<std::int64_t> wantStatusFn;
    };
    const defaultsCase cases[] = {
        {0, 0, 0, std::nullopt, 250, 1200, 3, std::nullopt},
        {-5, -1, 4, 0, 250, 1200, 4, 4},
        {50, 300, 3, 0, 100, 300, 3, 3},
        {99, 1, 0, 4, 100, 1, 3, 4},
        {1000, 5000, 4, 3, 1000, 5000, 4, 3},
        // The back end's largest whole numbers are held at an hour.
        {3'600'001, 3'600'001, 3, 0, 3'600'000, 3'600'000, 3, 3},
        {INT64_MAX, INT64_MAX, 3, 0, 3'600'000, 3'600'000, 3, 3},
    };
    for (const auto& c : cases) {
        scaleDef def;
        def.ID = "s1";
        def.Host = "127.0.0.1";
        def.Config.PollMs = c.pollMs;
        def.Config.Stability.WindowMs = c.windowMs;
        def.Config.Weight.Fn = c.weightFn;
        if (c.statusFn) def.Config.Status = statusSpec{.Fn = *c.statusFn};
        auto p = newPoller(def);
        EXPECT_EQ(p->def().Config.PollMs, c.wantPoll);
        EXPECT_EQ(p->def().Config.Stability.WindowMs, c.wantWindow);
        EXPECT_EQ(p->def().Config.Weight.Fn, c.wantWeightFn);
        if (c.wantStatusFn) {
            EXPECT_EQ(p->def().Config.Status->Fn, *c.wantStatusFn);
        }
        EXPECT_EQ(def.Config.PollMs, c.pollMs) << "the caller's definition is untouched";

        // The poller was never run, so this is the placeholder it holds from construction: no
        // weight, not connected, and a text that says why.
        reading first = p->current();
        EXPECT_EQ(first.ScaleID, "s1");
        EXPECT_FALSE(first.Connected);
        EXPECT_FALSE(first.WeightKg);
        EXPECT_EQ(first.Error, "starting");
    }
}

// Each pause is recorded before the next is worked out, so the leading 1 is the seed and the other
// six come from nextPause. Doubling stops at 16 s, and 16 s must give 16 s again.
TEST(Poller, PausesGrowFromOneSecondToSixteen) {
    std::vector<long long> pauses;
    steadyClock::duration pause = 1s;
    for (int i = 0; i < 7; ++i, pause = scalePoller::nextPause(pause))
        pauses.push_back(std::chrono::duration_cast<std::chrono::seconds>(pause).count());
    EXPECT_EQ(pauses, (std::vector<long long>{1, 2, 4, 8, 16, 16, 16}));
}

TEST(Poller, RaisesItsChangeSignalOnlyForADifferentReading) {
    scaleDef def;
    def.ID = "s1";
    def.Host = "127.0.0.1";
    // Declared before the poller, which is given its address, so that it is destroyed after it.
    wakeup changed;
    auto p = newPoller(def, &changed);
    context ctx;
    // A deadline of now asks for the signal without waiting for it. Seeing a raise must also use
    // it up, or the check after the second set would still find the first one.
    auto raised = [&] { return changed.waitUntil(ctx, steadyClock::now()); };

    reading r;
    r.ScaleID = "s1";
    r.Connected = true;
    r.WeightKg = 1500;
    p->set(r);
    EXPECT_TRUE(raised()) << "from starting to a weight";
    r.ReadAt += 100ms;
    r.Raw["weight"] = 1500;
    p->set(r);
    EXPECT_FALSE(raised()) << "only the time and the raw words moved";
    r.Stable = true;
    p->set(r);
    EXPECT_TRUE(raised()) << "the weight settled";
}

class PollerSim : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(sim.start());
        def.ID = "bridge-1";
        def.Name = "Bridge 1";
        def.Host = "127.0.0.1";
        def.Port = sim.port();
        def.UnitID = 1;
        // With one decimal a raw 125 is 12.5 kg. An int32 takes two registers, high word first, so
        // the tests store it as {0, 125}.
        def.Config.Weight = regSpec{.Address = 100, .Type = "int32", .Decimals = 1};
        setLogToConsole(false);
    }
    void TearDown() override { setLogToConsole(true); }

    // A Modbus reader of the current definition, and its first poll.
    result<reading> pollOnce() {
        // A fresh reader picks up the definition as it stands now and starts with no earlier
        // weights or scan. Tests that need state kept between polls call newReader once and then
        // readOnce themselves.
        reader = newReader();
        return reader->readOnce();
    }
    // The defaults are filled in here because no newPoller call does it on this path. They go into
    // a copy, so def keeps what the test wrote.
    std::unique_ptr<modbusReader> newReader() const {
        return std::make_unique<modbusReader>(withPollerDefaults(def));
    }
    // The (start, count) of the last request the simulator saw.
    std::pair<int, int> lastRange() const {
        // In a Modbus TCP request seven header bytes come first, then the function code at 7, the
        // start at 8 and 9 and the count at 10 and 11, high byte first. The bytes 00 64 00 0b give
        // (100, 11).
        auto raw = sim.lastRequest().raw;
        return {raw[8] << 8 | raw[9], raw[10] << 8 | raw[11]};
    }

    test::modbusSim sim;
    scaleDef def;
    std::unique_ptr<scalePoller> poller;
    std::unique_ptr<modbusReader> reader;
    // Must stay above programData, whose initializer calls data.str(): members are built in the
    // order they are declared.
    test::tempFolder data;
    test::scopedEnv programData{"ProgramData", data.str()};
};

// One request may span up to 16 registers here. An int32 at 100 with its status at 115 covers 100
// to 115, which is 16; a status at 116 would make 17, so it is read apart. The same holds below
// the weight: 98 to 100 is 3 registers, 84 to 100 is 17. Different function codes never share a
// request, even when the addresses overlap.
TEST_F(PollerSim, ReadsStatusBesideTheWeightInOneRequestWhenClose) {
    struct layoutCase {
        std::int64_t weightAddress;
        std::string type;
        std::int64_t weightFn, statusAddress, statusFn;
        std::uint64_t requests;
        // When the poll takes two requests this is the status's own range, which also fixes the
        // order: weight first, then status.
        std::pair<int, int> lastRange;
    };
    const layoutCase cases[] = {
        {100, "int32", 3, 110, 3, 1, {100, 11}},
        {100, "int32", 3, 115, 3, 1, {100, 16}},
        {100, "int32", 3, 116, 3, 2, {116, 1}},
        {100, "int16", 3, 98, 3, 1, {98, 3}},
        {100, "int16", 3, 84, 3, 2, {84, 1}},
        {100, "int32", 3, 101, 4, 2, {101, 1}},
        {100, "int32", 4, 110, 0, 1, {100, 11}},  // the status takes the weight's code
    };
    for (const auto& c : cases) {
        def.Config.Weight = regSpec{.Fn = c.weightFn, .Address = c.weightAddress, .Type = c.type};
        def.Config.Status = statusSpec{.Fn = c.statusFn, .Address = c.statusAddress};
        // The simulator counts over all the cases, so only the difference belongs to this poll.
        std::uint64_t before = sim.requestsTotal();
        auto got = pollOnce();
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(sim.requestsTotal() - before, c.requests) << c.statusAddress;
        EXPECT_EQ(lastRange(), c.lastRange) << c.statusAddress;
        EXPECT_EQ(sim.lastRequest().raw[7], c.statusFn == 0 ? c.weightFn : c.statusFn);
    }
}

TEST_F(PollerSim, TakesWeightAndStatusFromTheirPlaces) {
    def.Config.Weight = regSpec{.Address = 100, .Type = "int16", .Decimals = 1};
    def.Config.Status = statusSpec{.Address = 98, .ZeroBit = 0, .OverloadBit = 15};
    // One write fills 98 to 100: the status word, a register nobody asked about, and the weight.
    // 0x8001 has bits 0 and 15 set, counted from the low end, so both the zero and the overload
    // flag are on.
    sim.setHolding(98, {0x8001, 0, 125});
    auto got = pollOnce();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->WeightKg, 12.5);
    EXPECT_TRUE(got->Overload);
    EXPECT_TRUE(got->AtZero);  // the zero bit, whatever the weight says
    // A single reading can't cover the default window of 1200 ms.
    EXPECT_FALSE(got->Stable);
    EXPECT_EQ(got->Raw["weight"], nlohmann::json({125}));
    EXPECT_EQ(got->Raw["status"], 0x8001);
    EXPECT_TRUE(got->Connected);
    EXPECT_EQ(got->Error, "");
}

TEST_F(PollerSim, AppliesTheStatusBitsInOrder) {
    struct bitsCase {
        const char* name;
        statusSpec status;
        std::uint16_t word;
        std::uint16_t weightRaw;
        std::string error;
        // The weight is compared as JSON text because -0.0 == 0.0 holds for doubles and would hide
        // a lost sign.
        std::string weightJson;
        bool atZero = false;
    };
    // ValidWhen = 0 turns the valid bit round: 0x0008 has bit 3 set and is refused, 0x0000 is
    // accepted. Without it the bit must be on. A status word has bits 0 to 15, so NegativeBit = 16
    // leaves the weight positive even when the word is 0xFFFF.
    const bitsCase cases[] = {
        {"data not ready", {.Address = 110, .ValidBit = 3, .ValidWhen = 0}, 0x0008, 125,
         "the indicator says its weight data isn't ready (data-OK bit off)", ""},
        {"data ready", {.Address = 110, .ValidBit = 3, .ValidWhen = 0}, 0x0000, 125, "", "12.5"},
        {"valid bit off by default", {.Address = 110, .ValidBit = 3}, 0x0000, 125,
         "the indicator says its weight data isn't ready (data-OK bit off)", ""},
        {"negative", {.Address = 110, .NegativeBit = 2}, 0x0004, 125, "", "-12.5"},
        {"negative zero", {.Address = 110, .NegativeBit = 2}, 0x0004, 0, "", "-0", true},
        {"bit out of range is not read", {.Address = 110, .NegativeBit = 16}, 0xFFFF, 125, "",
         "12.5"},
    };
    for (const auto& c : cases) {
        def.Config.Status = c.status;
        sim.setHolding(100, {0, c.weightRaw});
        sim.setHolding(110, {c.word});
        auto got = pollOnce();
        if (!c.error.empty()) {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error().message(), c.error) << c.name;
            continue;
        }
        ASSERT_TRUE(got) << c.name << ": " << got.error().message();
        // The comma ends the number, so an expected 12.5 can't match the start of a longer one.
        EXPECT_NE(encodeJson(*got).find("\"weight_kg\":" + c.weightJson + ","), std::string::npos)
            << c.name << ": " << encodeJson(*got);
        EXPECT_EQ(got->AtZero, c.atZero) << c.name;
    }
}

TEST_F(PollerSim, StableNeedsTheWindowTheIndicatorAndNoOverload) {
    // A window of 1 ms lets the 5 ms sleep below cover it, so what follows depends on the status
    // bits and not on timing.
    def.Config.Stability = {.WindowMs = 1, .ToleranceKg = 0.5};
    def.Config.Status = statusSpec{.Address = 110, .StableBit = 0, .OverloadBit = 1};
    sim.setHolding(100, {0, 125});
    sim.setHolding(110, {0x0001});
    // The same reader makes all four polls, since the weights that fill the window are remembered
    // in it.
    reader = newReader();
    auto first = reader->readOnce();
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->Stable) << "one reading can't cover the window";
    std::this_thread::sleep_for(5ms);
    auto second = reader->readOnce();
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->Stable);

    sim.setHolding(110, {0x0000});  // the indicator says it is moving
    EXPECT_FALSE(reader->readOnce()->Stable);
    sim.setHolding(110, {0x0003});  // stable, but overloaded
    auto over = reader->readOnce();
    EXPECT_FALSE(over->Stable);
    EXPECT_TRUE(over->Overload);
}

TEST_F(PollerSim, RefusesSettingsItCantReadWithoutAsking) {
    struct settingsCase {
        regSpec weight;
        std::string error;
    };
    // The numbers are checked at full width. 259 is 0x103, whose low byte is 3, so cutting it to a
    // byte first would let it pass as a supported function.
    const settingsCase cases[] = {
        {{.Address = 100, .Type = "int"}, "unknown number type \"int\" in the scale settings"},
        {{.Fn = 6, .Address = 100}, "function 6 not supported (use 3 or 4)"},
        {{.Fn = 259, .Address = 100}, "function 259 not supported (use 3 or 4)"},
        {{.Address = 70000}, "the weight address 70000 with offset +0 is outside 0-65535"},
    };
    for (const auto& c : cases) {
        def.Config.Weight = c.weight;
        auto got = pollOnce();
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), c.error);
    }
    // The offset is added before the range check: 0 is a valid address, but 0 - 1 is not.
    def.Config.Weight = regSpec{.Address = 0};
    def.Config.AddressOffset = -1;
    auto shifted = pollOnce();
    ASSERT_FALSE(shifted);
    EXPECT_EQ(shifted.error().message(), "the weight address 0 with offset -1 is outside 0-65535");
    // Covers every case above: each refusal comes before anything is sent.
    EXPECT_EQ(sim.requestsTotal(), 0u);
}

TEST_F(PollerSim, ReadsTheScanBlockAtMostEveryTwoSeconds) {
    def.Config.Weight = regSpec{.Fn = 4, .Address = 100, .Type = "int32"};
    def.Config.RawBlock = rawBlockSpec{.Address = 200, .Count = 10};
    sim.setInput(200, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    reader = newReader();
    auto first = reader->readOnce();
    ASSERT_TRUE(first) << first.error().message();
    // One request for the weight and one for the block. The block names no function code and is
    // read with the weight's 4, while its raw entry still shows the 0 that was set.
    EXPECT_EQ(sim.requests(4), 2u);
    EXPECT_EQ(lastRange(), (std::pair{200, 10}));
    nlohmann::json scan = {{"fn", 0}, {"address", 200}, {"registers", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}}};
    EXPECT_EQ(first->Raw["scan"], scan);

    auto second = reader->readOnce();  // within 2 s: the words ride along unread
    ASSERT_TRUE(second);
    // Just one more request than before, the weight's.
    EXPECT_EQ(sim.requests(4), 3u);
    EXPECT_EQ(second->Raw["scan"], scan);
}

TEST_F(PollerSim, AFailedScanDoesNotFailThePoll) {
    // Past the end of the register space: the simulator refuses the block.
    def.Config.RawBlock = rawBlockSpec{.Fn = 3, .Address = 65530, .Count = 10};
    sim.setHolding(100, {0, 1});
    reader = newReader();
    auto got = reader->readOnce();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_FALSE(got->Raw.contains("scan"));
    EXPECT_EQ(got->Raw["scan_error"],
              "Modbus exception 2: illegal data address (check the register number)");

    def.Config.RawBlock->Count = 61;  // switched off: not read at all
    // The earlier reader was built before the count changed, and its two-second scan interval
    // could by itself explain a block that wasn't read.
    reader = newReader();
    std::uint64_t before = sim.requestsTotal();
    auto off = reader->readOnce();
    ASSERT_TRUE(off);
    EXPECT_EQ(sim.requestsTotal() - before, 1u);
    EXPECT_FALSE(off->Raw.contains("scan_error"));
}

// Runs the poller on a task of its own until the test ends.
class RunningPoller : public PollerSim {
protected:
    // The poller must exist before the thread starts, as the thread reaches it through this. The
    // fixture therefore has to outlive the thread, which TearDown sees to.
    void start() {
        poller = newPoller(def);
        task = std::thread([this] { poller->run(); });
    }
    // The predicate runs on the test's own thread, so it can change the test's locals without a
    // lock. It sees samples 5 ms apart, so a reading replaced sooner may be missed.
    bool waitFor(const std::function<bool(const reading&)>& pred, steadyClock::duration within) {
        for (auto until = steadyClock::now() + within; steadyClock::now() < until;
             std::this_thread::sleep_for(5ms))
            if (pred(poller->current())) return true;
        return false;
    }
    std::string logText() { return test::readFile(data.path() / "Kelvarn Scales" / "agent.log"); }
    static size_t count(const std::string& text, const std::string& what) {
        size_t n = 0;
        // Each search starts one character after the last match; starting at the match itself
        // would find it again for ever.
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }
    void TearDown() override {
        // Also reached when an ASSERT ends a test early. Destroying a thread that is still
        // joinable ends the whole program, so it is stopped and joined here unless the test did so
        // itself. The base class comes last, which keeps the console quiet while the poller may
        // still log.
        if (task.joinable()) {
            poller->shutdown();
            task.join();
        }
        PollerSim::TearDown();
    }
    std::thread task;
};

TEST_F(RunningPoller, LogsAVanishedIndicatorOnceAndItsReturn) {
    def.Config.PollMs = 100;
    sim.setHolding(100, {0, 125});
    start();
    ASSERT_TRUE(waitFor([](const reading& r) { return r.Connected; }, 3s));
    sim.stop();
    std::string refused = "Bridge 1: can't connect to 127.0.0.1:" + std::to_string(sim.port()) +
                          ": connection refused";
    // The first failure after the stop may be the open connection breaking, with another text, so
    // this waits for an attempt to connect anew.
    ASSERT_TRUE(waitFor([](const reading& r) { return r.Error.find("refused") != std::string::npos; },
                        5s));
    reading down = poller->current();
    EXPECT_FALSE(down.Connected);
    EXPECT_FALSE(down.WeightKg);
    EXPECT_TRUE(down.Raw.empty());
    // Two refused attempts in a row: the text is logged once.
    std::set<std::chrono::system_clock::time_point> attempts;
    ASSERT_TRUE(waitFor(
        [&](const reading& r) {
            // A failed poll gets a new ReadAt even when its error text is unchanged, so distinct
            // times count attempts. The reading already seen as refused can be the first of the
            // two.
            if (!r.Connected) attempts.insert(r.ReadAt);
            return attempts.size() >= 2;
        },
        10s));
    ASSERT_TRUE(sim.start());
    // The poller still has the port from SetUp, so the simulator must be back on that one. The
    // limit leaves room for the longest pause of 16 s.
    ASSERT_TRUE(waitFor([](const reading& r) { return r.Connected; }, 20s));
    std::string log = logText();
    EXPECT_EQ(count(log, refused), 1u) << log;
    EXPECT_EQ(count(log, "Bridge 1: reading again"), 1u) << log;
    EXPECT_LT(log.find(refused), log.find("reading again"));
}

// newPoller gives a serial definition the serial session, which never
// talks Modbus to the definition's host.
TEST_F(RunningPoller, ASerialScaleIsReadOnItsLineNotOverModbus) {
    def.Connection = "serial";
    // With no name to put in, the expected text has nothing between "open" and the colon.
    def.SerialPort = "";
    start();
    EXPECT_TRUE(waitFor([](const reading& r) { return r.Error == "can't open : no serial port chosen"; },
                        3s))
        << poller->current().Error;
    // The simulator is listening at the definition's host and port, so a Modbus attempt would have
    // been counted.
    EXPECT_EQ(sim.connectionsAccepted(), 0u);
    poller->shutdown();
    task.join();
}

TEST_F(RunningPoller, ShutdownDuringAPauseReturnsAndClosesTheConnection) {
    def.Config.PollMs = 60000;  // a long pause after the first good poll
    start();
    ASSERT_TRUE(waitFor([](const reading& r) { return r.Connected; }, 3s));
    // The connection stays open between polls, so there is one for the shutdown to close.
    EXPECT_EQ(sim.openConnections(), 1);
    // Has to wake the poller from its pause: otherwise the join would wait for up to a minute.
    poller->shutdown();
    task.join();
    EXPECT_TRUE(sim.waitForAllClosed(2s));
}

}  // namespace
}  // namespace kelvarn
