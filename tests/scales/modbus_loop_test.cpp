// The scales' Modbus loop against the simulator: the same answers as the
// blocking client, scales that don't hold each other up, a stop that
// doesn't wait for an indicator, and counters that count what it met.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "modbus/client.h"
#include "modbus_sim.h"
#include "net/socket.h"
#include "platform/log.h"
#include "scales/counters.h"
#include "scales/modbus_reader.h"
#include "scales/poller.h"
#include "support/support.h"

namespace kelvarn {
namespace {

using namespace std::chrono_literals;
using test::fault;

scaleDef simScale(const test::modbusSim& sim, std::string id) {
    scaleDef def;
    def.ID = id;
    def.Name = "Scale " + id;
    def.Host = "127.0.0.1";
    def.Port = sim.port();
    def.UnitID = 1;
    def.Config.PollMs = 100;
    def.Config.Weight = regSpec{.Address = 100, .Type = "int32"};
    return withPollerDefaults(def);
}

std::unique_ptr<scalePoller> loopPoller(const scaleDef& def) {
    return std::make_unique<scalePoller>(
        def, [](const scaleDef& d) { return std::make_unique<modbusReader>(d); });
}

bool eventually(const std::function<bool()>& holds, steadyClock::duration within) {
    for (auto until = steadyClock::now() + within; steadyClock::now() < until;
         std::this_thread::sleep_for(5ms))
        if (holds()) return true;
    return holds();
}

// Every way an indicator can answer badly gets the same error from a poll on
// the loop as from the blocking client, and the poll after it reads again.
TEST(ModbusLoop, AnswersEveryFaultAsTheBlockingClientDoes) {
    test::modbusSim sim;
    ASSERT_TRUE(sim.start());
    sim.setHolding(100, {0, 125});
    scaleDef def = simScale(sim, "s1");
    modbusReader reader(def);
    auto conn = newModbus("127.0.0.1", sim.port(), 1);
    const fault faults[] = {
        fault::exception(2),       fault::exception(5),          fault::exceptionWithoutCode(),
        fault::wrongTxIdThenRight(), fault::wrongTxIdOnly(),     fault::lengthField(1),
        fault::lengthField(261),   fault::shortFrameThenClose(), fault::shortFrameThenStall(),
        fault::byteCount(6),       fault::functionCode(4),       fault::trailingBytes(2),
        fault::headerIds(7, 9),    fault::drop(),                fault::closeAfterReply(),
        fault::silent(),           fault::delay(200ms),      fault::unaskedFrameAfter(9),
        fault::streamOtherTransactions(),
    };
    for (const fault& f : faults) {
        SCOPED_TRACE(int(f.what));
        sim.failNext(f);
        auto blocking = conn->readRegisters(3, 100, 2);
        sim.failNext(f);
        auto looped = reader.readOnce();
        ASSERT_EQ(bool(blocking), bool(looped))
            << (blocking ? "" : blocking.error().message()) << " / "
            << (looped ? "" : looped.error().message());
        if (blocking) {
            EXPECT_EQ(looped->Raw["weight"], nlohmann::json(*blocking));
        } else {
            EXPECT_EQ(looped.error().message(), blocking.error().message());
        }
        auto after = reader.readOnce();
        ASSERT_TRUE(after) << after.error().message();
        EXPECT_EQ(after->WeightKg, 125);
        ASSERT_TRUE(conn->readRegisters(3, 100, 2));
    }
}

// The first request on a connection carries transaction id 1 and each one
// after it the next; a reconnect doesn't start the count again.
TEST(ModbusLoop, CountsTransactionsAcrossReconnects) {
    test::modbusSim sim;
    ASSERT_TRUE(sim.start());
    sim.setHolding(100, {0, 1});
    modbusReader reader(simScale(sim, "s1"));
    std::vector<int> ids;
    for (int i = 0; i < 3; ++i) {
        if (i == 2) sim.failNext(fault::closeAfterReply());
        ASSERT_TRUE(reader.readOnce());
        ids.push_back(sim.lastRequest().raw[0] << 8 | sim.lastRequest().raw[1]);
    }
    ASSERT_TRUE(reader.readOnce());
    ids.push_back(sim.lastRequest().raw[0] << 8 | sim.lastRequest().raw[1]);
    EXPECT_EQ(ids, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(sim.connectionsAccepted(), 2u);
}

class LoopPollers : public ::testing::Test {
protected:
    void SetUp() override { setLogToConsole(false); }
    void TearDown() override { setLogToConsole(true); }
    test::tempFolder data;
    test::scopedEnv programData{"ProgramData", data.str()};
};

// An indicator that stops answering, or never stops sending frames of other
// transactions, costs the others nothing: they go on being read at their
// interval while its requests wait for their deadline.
TEST_F(LoopPollers, AnIndicatorThatDoesntAnswerHoldsUpNoOtherScale) {
    for (const fault& f : {fault::silent(), fault::streamOtherTransactions()}) {
        SCOPED_TRACE(int(f.what));
        test::modbusSim quiet, lively;
        ASSERT_TRUE(quiet.start());
        ASSERT_TRUE(lively.start());
        quiet.failAlways(f);
        lively.setHolding(100, {0, 7});
        auto stuck = loopPoller(simScale(quiet, "quiet"));
        auto reading = loopPoller(simScale(lively, "lively"));
        stuck->start();
        reading->start();
        ASSERT_TRUE(eventually([&] { return reading->current().Connected; }, 2s));
        std::set<std::chrono::system_clock::time_point> reads;
        auto from = steadyClock::now();
        while (steadyClock::now() - from < 1200ms) {
            reads.insert(reading->current().ReadAt);
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_GE(reads.size(), 6u) << "polls every 100 ms while the other waits 1.5 s";
        std::string timedOut = "no answer from " + joinHostPort("127.0.0.1", quiet.port()) +
                               ": timed out";
        EXPECT_TRUE(eventually([&] { return stuck->current().Error == timedOut; }, 3s))
            << stuck->current().Error;
        EXPECT_FALSE(stuck->current().WeightKg);
        stuck->shutdown();
        reading->shutdown();
    }
}

// A device that follows every answer with a frame nobody asked for, carrying
// the next transaction id and another weight: no reading ever has that weight.
TEST_F(LoopPollers, AFrameSentUnaskedIsNeverAReading) {
    test::modbusSim sim;
    ASSERT_TRUE(sim.start());
    sim.setHolding(100, {0, 125});
    sim.failAlways(fault::unaskedFrameAfter(9));  // 9 * 65536 + 9 kg
    auto poller = loopPoller(simScale(sim, "s1"));
    poller->start();
    ASSERT_TRUE(eventually([&] { return poller->current().Connected; }, 2s));
    std::set<double> weights;
    int disconnected = 0;
    for (auto from = steadyClock::now(); steadyClock::now() - from < 1500ms;
         std::this_thread::sleep_for(10ms)) {
        reading r = poller->current();
        if (r.WeightKg) weights.insert(*r.WeightKg);
        if (!r.Connected) ++disconnected;
    }
    poller->shutdown();
    EXPECT_EQ(weights, std::set<double>{125});
    EXPECT_EQ(disconnected, 0);
    EXPECT_GE(sim.requestsTotal(), 10u);
}

// A unit ID that doesn't fit a byte is an error reading that names the range,
// and nothing is asked of the indicator; the other scales read on.
TEST_F(LoopPollers, AUnitIDOutsideAByteIsAnErrorAndNotRead) {
    test::modbusSim wrong, right;
    ASSERT_TRUE(wrong.start());
    ASSERT_TRUE(right.start());
    wrong.setHolding(100, {0, 55});
    right.setHolding(100, {0, 7});
    for (std::int64_t unit : {256, -1, 65537}) {
        SCOPED_TRACE(unit);
        scaleDef def = simScale(wrong, "wrong");
        def.UnitID = unit;
        auto bad = loopPoller(def);
        auto good = loopPoller(simScale(right, "right"));
        bad->start();
        good->start();
        std::string want = "the unit ID " + std::to_string(unit) +
                           " is outside 0-255 (check the scale's unit ID in Kelvarn)";
        EXPECT_TRUE(eventually([&] { return bad->current().Error == want; }, 2s))
            << bad->current().Error;
        ASSERT_TRUE(eventually([&] { return good->current().WeightKg == 7.0; }, 2s));
        auto firstGood = good->current().ReadAt;
        EXPECT_TRUE(eventually([&] { return good->current().ReadAt > firstGood; }, 2s));
        reading r = bad->current();
        EXPECT_FALSE(r.Connected);
        EXPECT_FALSE(r.WeightKg);
        bad->shutdown();
        good->shutdown();
    }
    EXPECT_EQ(wrong.connectionsAccepted(), 0u);
    EXPECT_EQ(wrong.requestsTotal(), 0u);
}

// The largest poll interval and window the back end can send (JSON's
// largest whole number; a larger one fails the list's decoding) leave the
// loop polling calmly and a moving weight unsteady.
TEST_F(LoopPollers, DurationsAtTheJsonMaximumStaySane) {
    test::modbusSim sim;
    ASSERT_TRUE(sim.start());
    sim.setHolding(100, {0, 1});
    scaleDef huge = simScale(sim, "huge");
    huge.Config.PollMs = INT64_MAX;
    huge.Config.Stability.WindowMs = INT64_MAX;
    scaleDef moving = simScale(sim, "moving");
    moving.Config.Stability.WindowMs = INT64_MAX;
    auto hourly = loopPoller(withPollerDefaults(huge));
    auto steadyOnlyAfterAnHour = loopPoller(withPollerDefaults(moving));
    hourly->start();
    steadyOnlyAfterAnHour->start();
    ASSERT_TRUE(eventually([&] { return hourly->current().Connected; }, 2s)) << hourly->current().Error;

    for (int i = 0; i < 10; ++i) {
        sim.setHolding(100, {0, std::uint16_t(1 + i % 2)});
        std::this_thread::sleep_for(120ms);
        reading r = steadyOnlyAfterAnHour->current();
        EXPECT_TRUE(r.Connected) << r.Error;
        EXPECT_FALSE(r.Stable) << "weight " << r.WeightKg.value_or(-1);
    }
    // The moving scale polls every 100 ms; the other one once, at its start.
    EXPECT_LT(sim.requestsTotal(), 30u);
    EXPECT_EQ(hourly->current().WeightKg, 1);
    hourly->shutdown();
    steadyOnlyAfterAnHour->shutdown();
}

// A scale named by a host is looked up off the loop and then read at the
// address that answers (localhost, from the hosts file: ::1 refuses, the
// simulator listens on 127.0.0.1).
TEST_F(LoopPollers, ReadsAScaleNamedByItsHost) {
    test::modbusSim sim;
    ASSERT_TRUE(sim.start());
    sim.setHolding(100, {0, 42});
    scaleDef def = simScale(sim, "named");
    def.Host = "localhost";
    auto named = loopPoller(def);
    named->start();
    EXPECT_TRUE(eventually([&] { return named->current().WeightKg == 42; }, 3s)) << named->current().Error;
    named->shutdown();
}

// A stop ends a request under way at once and closes its connection.
TEST_F(LoopPollers, AStopDoesNotWaitForAnAnswer) {
    test::modbusSim sim;
    ASSERT_TRUE(sim.start());
    sim.failAlways(fault::silent());
    auto poller = loopPoller(simScale(sim, "s1"));
    poller->start();
    ASSERT_TRUE(eventually([&] { return sim.requestsTotal() > 0; }, 2s));
    auto stopping = steadyClock::now();
    poller->shutdown();
    EXPECT_LT(steadyClock::now() - stopping, 1s);
    EXPECT_TRUE(sim.waitForAllClosed(2s));
}

// The reading a running poller hands out has the raw words a single poll
// has, made when it is asked for, and the scan block's words with it.
TEST_F(LoopPollers, HandsOutTheRawWordsOfItsLastPoll) {
    test::modbusSim sim;
    ASSERT_TRUE(sim.start());
    sim.setHolding(100, {0, 125});
    sim.setHolding(110, {0x0001});
    sim.setHolding(200, {4, 5, 6});
    scaleDef def = simScale(sim, "s1");
    def.Config.Status = statusSpec{.Fn = 3, .Address = 110, .StableBit = 0};
    def.Config.RawBlock = rawBlockSpec{.Address = 200, .Count = 3};
    auto poller = loopPoller(def);
    poller->start();
    ASSERT_TRUE(eventually([&] { return poller->current().Connected; }, 2s));
    reading r = poller->current();
    poller->shutdown();
    EXPECT_EQ(r.Raw["weight"], nlohmann::json({0, 125}));
    EXPECT_EQ(r.Raw["status"], 1);
    EXPECT_EQ(r.Raw["scan"], (nlohmann::json{{"fn", 0}, {"address", 200}, {"registers", {4, 5, 6}}}));
    EXPECT_FALSE(r.Raw.contains("scan_error"));
    EXPECT_EQ(r.ScaleID, "s1");
    EXPECT_EQ(r.Error, "");
}

// The counters support reads, driven through a schedule of faults: every
// fault is followed by a good reply, so each pause after a failure is
// the first one (1 s) and the schedule takes a few seconds.
TEST_F(LoopPollers, aFaultScheduleIsCountedExactly) {
    test::modbusSim sim;
    ASSERT_TRUE(sim.start());
    sim.setHolding(100, {0, 1234});
    const fault good = fault::delay(0ms);
    const std::vector<fault> schedule = {
        fault::silent(),          good,  // a time-out; the connection is dropped
        fault::exception(2),      good,  // exceptions keep the connection
        fault::exception(2),      good,
        fault::exception(6),      good,
        fault::lengthField(0),    good,  // bad frames drop it
        fault::functionCode(4),   good,
    };
    for (const fault& f : schedule) sim.failNext(f);
    auto poller = loopPoller(simScale(sim, "s1"));
    poller->start();
    ASSERT_TRUE(sim.waitForRequests(schedule.size() + 3, 20s));
    ASSERT_TRUE(eventually([&] { return poller->counters().seen().readings >= 9; }, 5s));
    poller->shutdown();

    countersSeen seen = poller->counters().seen();
    EXPECT_EQ(seen.failed(failureClass::timeout), 1u);
    EXPECT_EQ(seen.failed(failureClass::exception), 3u);
    EXPECT_EQ(seen.exceptions[2], 2u);
    EXPECT_EQ(seen.exceptions[6], 1u);
    EXPECT_EQ(seen.failed(failureClass::badFrame), 2u);
    for (failureClass none : {failureClass::refused, failureClass::reset, failureClass::noWeight,
                              failureClass::portLost, failureClass::other})
        EXPECT_EQ(seen.failed(none), 0u) << int(none);
    EXPECT_EQ(seen.reconnects, 3u) << "after the time-out and each bad frame";
    EXPECT_EQ(sim.connectionsAccepted(), 4u);
    // A poll may have been under way at the stop.
    EXPECT_GE(seen.polls, seen.readings + 6);
    EXPECT_LE(seen.polls, seen.readings + 7);
    ASSERT_TRUE(seen.lastRoundTrip && seen.medianRoundTrip && seen.lastReadingAt);
    EXPECT_LT(*seen.medianRoundTrip, 500ms);

    // The last eight frames are the last four polls, each request then its reply.
    ASSERT_EQ(seen.frames.size(), scaleCounters::keptFrames);
    for (std::size_t i = 0; i < seen.frames.size(); ++i) {
        const frameSeen& f = seen.frames[i];
        EXPECT_EQ(f.request, i % 2 == 0) << i;
        EXPECT_EQ(f.outcome, f.request ? frameOutcome::sent : frameOutcome::good) << i;
        EXPECT_EQ(hexBytes(f.bytes).substr(6), f.request ? "00 00 00 06 01 03 00 64 00 02"
                                                         : "00 00 00 07 01 03 04 00 00 04 d2")
            << i;
    }
    EXPECT_LE(seen.frames.front().at, seen.frames.back().at);
}

// What each fault's reply looks like in the frames, as support reads it.
TEST_F(LoopPollers, aFaultsReplyIsShownWithItsOutcome) {
    struct faultCase {
        const char* name;
        fault f;
        std::string outcome;
        std::string replyAfterId;  // the reply's hex after its transaction id
    };
    const std::vector<faultCase> cases = {
        {"exception 2", fault::exception(2), "exception 2", "00 00 00 03 01 83 02"},
        {"a function code that wasn't asked", fault::functionCode(4), "bad frame",
         "00 00 00 07 01 04 04 00 00 04 d2"},
        {"no answer", fault::silent(), "no answer", ""},
    };
    for (const auto& c : cases) {
        test::modbusSim sim;
        ASSERT_TRUE(sim.start());
        sim.setHolding(100, {0, 1234});
        sim.failAlways(c.f);
        auto poller = loopPoller(simScale(sim, "s1"));
        poller->start();
        ASSERT_TRUE(eventually([&] { return poller->counters().seen().frames.size() >= 2; }, 3s)) << c.name;
        poller->shutdown();
        countersDoc doc = countersDocOf(poller->counters().seen());
        ASSERT_GE(doc.Frames.size(), 2u) << c.name;
        EXPECT_EQ(doc.Frames[0].Frame, "request") << c.name;
        EXPECT_EQ(doc.Frames[0].Outcome, "sent") << c.name;
        EXPECT_EQ(doc.Frames[1].Frame, "reply") << c.name;
        EXPECT_EQ(doc.Frames[1].Outcome, c.outcome) << c.name;
        std::string hex = doc.Frames[1].Hex;
        EXPECT_EQ(hex.size() > 6 ? hex.substr(6) : hex, c.replyAfterId) << c.name;
    }
}

}  // namespace
}  // namespace kelvarn
