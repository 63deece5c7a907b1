// Probing one device: the unit that answers, its identity, and each
// profile's score, against the simulator over loopback.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "discovery/discover.h"
#include "discovery/probe.h"
#include "modbus_sim.h"

namespace kelvarn {
namespace {

using namespace std::chrono_literals;
using test::fault;
using test::modbusSim;

TEST(IpLess, OrdersIPv4AddressesByNumberAndAnythingElseByText) {
    struct testCase {
        const char* a;
        const char* b;
        bool less;
    };
    const testCase cases[] = {
        {"192.168.1.9", "192.168.1.10", true},
        {"192.168.1.10", "192.168.1.9", false},
        {"10.0.0.1", "10.0.0.1", false},
        {"9.255.255.255", "10.0.0.0", true},
        {"::ffff:10.0.0.2", "10.0.0.10", true},  // an IPv4-mapped address counts as IPv4
        {"scale-b", "scale-a", false},
        {"10.0.0.10", "scale", true},             // text order: "1" before "s"
        {"10.0.0.9", "10.0.0.010", false},        // a leading zero is no IPv4 literal: text
        {"fe80::2", "fe80::10", false},           // IPv6 by its text
    };
    for (const testCase& c : cases) EXPECT_EQ(ipLess(c.a, c.b), c.less) << c.a << " < " << c.b;
}

TEST(ProbeOrder, SortsAnswersThatCameInAnyOrderByAddress) {
    EXPECT_EQ(probeOrder({"192.168.1.10", "192.168.1.9", "192.168.1.200", "10.1.0.1",
                          "192.168.1.11"}),
              (std::vector<std::string>{"10.1.0.1", "192.168.1.9", "192.168.1.10", "192.168.1.11",
                                        "192.168.1.200"}));
    EXPECT_TRUE(probeOrder({}).empty());
}

// What counts is the words "Modbus exception" with that capital and a number after them, not only
// at the start of the text: a wrapped error puts its own words in front. Such an error proves that
// something answered, which a timeout doesn't.
TEST(IsModbusException, TellsADeviceThatAnsweredFromOneThatDidNot) {
    struct testCase {
        error e;
        bool exception;
    };
    const testCase cases[] = {
        {error("Modbus exception 2: illegal data address (check the register number)"), true},
        {error("Modbus exception 5"), true},
        {error("Modbus exception"), false},  // the words alone name no reply
        {error("modbus exception 2"), false},
        {error("no answer from 10.0.0.5:502: timed out"), false},
        {wrap(error("Modbus exception 4"), "can't read its weight register"), true},
    };
    for (const testCase& c : cases)
        EXPECT_EQ(isModbusException(c.e), c.exception) << c.e.message();
    EXPECT_FALSE(isModbusException(result<int>(1)));
    EXPECT_TRUE(isModbusException(result<int>(fail("Modbus exception 11"))));
}

// The simulator sees a closed connection a moment after the client closed it.
bool allClosed(const modbusSim& sim) {
    // Looks at once, then every 10 ms for up to 2 s, since the sleep stands in the loop's step.
    for (auto until = steadyClock::now() + 2s; steadyClock::now() < until;
         std::this_thread::sleep_for(10ms))
        if (sim.openConnections() == 0) return true;
    return false;
}

// High word first, the order in which the profiles here read a float32: 1.0f is 0x3F800000 and
// gives 0x3F80 and 0x0000.
std::pair<std::uint16_t, std::uint16_t> floatWords(float kg) {
    auto bits = std::bit_cast<std::uint32_t>(kg);
    return {std::uint16_t(bits >> 16), std::uint16_t(bits)};
}

profileDef profileReading(regSpec weight, std::optional<statusSpec> status = std::nullopt) {
    profileDef p{.Key = "p", .Name = "P"};
    p.Config.Weight = std::move(weight);
    p.Config.Status = std::move(status);
    return p;
}

// The simulator's registers, one block per case.
class Scoring : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(sim.start());
        sim.setHolding(0, {0, 12000});              // 12,000 kg as int32
        // 3 x 65536 + 3392 = 200000, the largest weight that still counts as plausible.
        sim.setHolding(2, {0x0003, 0x0D40});        // 200,000 kg
        // Beyond the limit by half a kilogram, and negative, so the limit has to hold for the size
        // of the weight without its sign. A float holds this value exactly, so the test can
        // compare it with ==.
        auto [hi, lo] = floatWords(-200000.5f);
        sim.setHolding(4, {hi, lo});                // too big as float32
        auto [nanHi, nanLo] = floatWords(std::numeric_limits<float>::quiet_NaN());
        sim.setHolding(6, {nanHi, nanLo});
        sim.setHolding(8, {0});                     // a status word of 0
        sim.setHolding(20, {0, 300});
        sim.setInput(10, {0xFFFF});                 // -1 as int16
        conn = newModbus("127.0.0.1", sim.port(), 1);
        conn->timeout = probeTimeout;
    }
    // Declared before conn, so the connection is closed before the simulator goes.
    modbusSim sim;
    std::unique_ptr<modbusConn> conn;
};

// A weight that reads scores 10, or 2 when it lies beyond 200000 kg either way. A status that can
// be read adds 3 and one that can't takes 3 away: 10 + 3 = 13, 10 - 3 = 7, 2 - 3 = -1. A weight
// register that can't be read gives -10; an unknown unit, an invalid number or a weight over the
// maximum gives -5.
TEST_F(Scoring, ScoresWhatEachProfileReads) {
    const statusSpec statusAt8{.Address = 8};
    // Function 6 isn't one for reading, so this status fails although register 8 holds a value.
    const statusSpec unreadable{.Fn = 6, .Address = 8};
    struct testCase {
        const char* name;
        profileDef profile;
        std::int64_t score;
        // Empty when no usable weight came out, even if the registers were read, as with 300 kg
        // over a maximum of 100.
        std::optional<double> kg;
        std::optional<std::uint16_t> status;
        std::string reason;
    };
    const std::string good = "its weight register can be read";
    const std::string big = "reads, but the weight looks too big to be right";
    const testCase cases[] = {
        {"plausible", profileReading({.Address = 0}), 10, 12000, {}, good},
        {"exactly the limit", profileReading({.Address = 2, .Type = "uint32"}), 10, 200000, {}, good},
        {"with a status of 0", profileReading({.Address = 0}, statusAt8), 13, 12000, 0, good},
        {"status unreadable", profileReading({.Address = 0}, unreadable), 7, 12000, {}, good},
        {"too big", profileReading({.Address = 4, .Type = "float32"}), 2, -200000.5, {}, big},
        {"too big with status", profileReading({.Address = 4, .Type = "Float32"}, statusAt8), 5,
         -200000.5, 0, big},
        {"too big, status unreadable", profileReading({.Address = 4, .Type = "float32"}, unreadable),
         -1, -200000.5, {}, big},
        {"input registers", profileReading({.Fn = 4, .Address = 10, .Type = "int16"}), 10, -1, {},
         good},
        {"status from the weight's function", profileReading({.Fn = 4, .Address = 10, .Type = "int16"},
                                                             statusSpec{.Address = 10}),
         13, -1, 0xFFFF, good},
        {"offset applied", [] {
             profileDef p = profileReading({.Address = 15});
             p.Config.AddressOffset = 5;  // reads 20 and 21
             return p;
         }(), 10, 300, {}, good},
        {"function 6", profileReading({.Fn = 6}), -10, {}, {},
         "can't read its weight register: function 6 not supported (use 3 or 4)"},
        {"function 259 is not 3", profileReading({.Fn = 259}), -10, {}, {},
         "can't read its weight register: function 259 not supported (use 3 or 4)"},
        {"exception", profileReading({.Address = 65535}), -10, {}, {},
         "can't read its weight register: Modbus exception 2: illegal data address (check the "
         "register number)"},
        {"unknown unit", profileReading({.Address = 0, .Unit = "stone"}), -5, {}, {},
         "unknown unit \"stone\""},
        {"invalid number", profileReading({.Address = 6, .Type = "float32"}), -5, {}, {},
         "the indicator sent an invalid number"},
        {"over its maximum", profileReading({.Address = 20, .MaxKg = 100}), -5, {}, {},
         "reading 300 kg is over the 100 kg maximum set for this scale"},
    };
    for (const testCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one connection, so an exception in one must leave it fit for the next.
        // The empty identity keeps the points for a match out of these scores.
        auto got = scoreProfile(*conn, c.profile, {});
        ASSERT_TRUE(got);
        EXPECT_EQ(got->Key, "p");
        EXPECT_EQ(got->Name, "P");
        EXPECT_EQ(got->Score, c.score);
        EXPECT_EQ(got->WeightKg, c.kg);
        EXPECT_EQ(got->Status, c.status);
        EXPECT_EQ(got->Reason, c.reason);
    }
}

TEST_F(Scoring, ADeviceThatNamesTheProfileAddsAHundred) {
    // The weight can't be read here, which makes -10; the match brings it to 90 and puts its own
    // reason in front.
    profileDef p = profileReading({.Address = 65535});
    // Vendor and product both have to fit when both are set. "acme" matches whatever the case, and
    // ^ ties X5 to the start of the product, so X500 fits and AX5 doesn't.
    p.Match = {"acme", "^X5"};
    auto got = scoreProfile(*conn, p, {"ACME Scales", "X500", "1.0"});
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Score, 90);
    EXPECT_EQ(got->Reason,
              "the indicator identifies itself as ACME Scales X500; can't read its weight "
              "register: Modbus exception 2: illegal data address (check the register number)");
    auto other = scoreProfile(*conn, p, {"ACME Scales", "AX5", ""});
    ASSERT_TRUE(other);
    EXPECT_EQ(other->Score, -10);
}

// These get no candidate at all, not a low score, and that is settled from the profile before a
// request goes out.
TEST_F(Scoring, AProfileThatCantApplyGivesNoCandidate) {
    profileDef blank = profileReading({.Address = 0});
    // The key alone rules this one out: its weight register could be read.
    blank.Key = "custom-blank";
    profileDef shiftedOut = profileReading({.Address = 65530});
    // 65530 + 10 = 65540, past 65535, the last register address, although the address by itself is
    // valid.
    shiftedOut.Config.AddressOffset = 10;
    profileDef outOfRange = profileReading({.Address = 70000});
    profileDef statusOutOfRange = profileReading({.Address = 0}, statusSpec{.Address = -1});
    profileDef otherType = profileReading({.Address = 0, .Type = "double"});
    for (const profileDef& p : {blank, shiftedOut, outOfRange, statusOutOfRange, otherType})
        EXPECT_FALSE(scoreProfile(*conn, p, {})) << encodeJson(p.Config);
    EXPECT_EQ(sim.requestsTotal(), 0u) << "nothing is read for them";
}

profileDef keyed(std::string key, regSpec weight, std::optional<statusSpec> status = std::nullopt) {
    profileDef p = profileReading(std::move(weight), std::move(status));
    p.Key = key;
    p.Name = "Profile " + key;
    return p;
}

TEST_F(Scoring, ProbeListsCandidatesBestFirstKeepingTheListOrderAmongEquals) {
    sim.setIdentity(test::basicIdentity("ACME Scales", "X500", "2.1"));
    // Its weight can't be read, yet the vendor's match lifts it from -10 to 90, ahead of profiles
    // that do read. With no product pattern the vendor is enough.
    profileDef named = keyed("named", {.Address = 65535});
    named.Match.Vendor = "acme";
    const std::vector<profileDef> profiles = {
        keyed("fails", {.Fn = 6}),
        keyed("first-ten", {.Address = 0}),
        keyed("with-status", {.Address = 0}, statusSpec{.Address = 8}),
        named,
        keyed("custom-blank", {.Address = 0}),
        keyed("second-ten", {.Address = 2, .Type = "uint32"}),
    };
    foundDevice d = probeDevice("127.0.0.1", sim.port(), profiles, {});
    EXPECT_EQ(d.IP, "127.0.0.1");
    EXPECT_EQ(d.Port, sim.port());
    EXPECT_EQ(d.UnitID, 1);
    EXPECT_EQ(d.Vendor, "ACME Scales");
    EXPECT_EQ(d.Product, "X500");
    EXPECT_EQ(d.Revision, "2.1");
    EXPECT_EQ(d.Configured, "");
    std::vector<std::string> keys;
    std::vector<std::int64_t> scores;
    for (const candidate& c : d.Candidates) {
        keys.push_back(c.Key);
        scores.push_back(c.Score);
    }
    // first-ten and second-ten both score 10 and stay in the order of the list, so the sort has to
    // be stable. custom-blank is left out, which makes five candidates from six profiles.
    EXPECT_EQ(keys, (std::vector<std::string>{"named", "with-status", "first-ten", "second-ten",
                                              "fails"}));
    EXPECT_EQ(scores, (std::vector<std::int64_t>{90, 13, 10, 10, -10}));
    // One connection to find the unit, one for every profile.
    EXPECT_EQ(sim.connectionsAccepted(), 2u);
    EXPECT_TRUE(allClosed(sim));
}

// Devices that answer on one unit only: the configured scale's unit is tried
// first, then 1, 0 and 255, each unit on its own connection.
TEST(ProbeUnits, FindsTheOneUnitThatAnswers) {
    struct testCase {
        std::uint8_t answers;
        std::int64_t configuredUnit;  // 0 for no configured scale: fallback 1
        // A silent unit's three requests each time out on a connection of their own.
        std::uint64_t connectionsBefore;
    };
    // A silent unit costs three connections. Without a configured scale the fallback is unit 1,
    // and the fixed row 1, 0, 255 then asks unit 1 again. So unit 0 comes after 2 x 3 = 6
    // connections and unit 255 after 3 x 3 = 9; a configured unit 7 answers first.
    const testCase cases[] = {{7, 7, 0}, {1, 0, 0}, {0, 0, 6}, {255, 0, 9}};
    for (const testCase& c : cases) {
        SCOPED_TRACE(int(c.answers));
        modbusSim sim;
        ASSERT_TRUE(sim.start());
        sim.setHolding(0, {0, 500});
        sim.setIdentity(test::basicIdentity("ACME", "X5", ""));
        sim.answerOnlyUnit(c.answers);
        std::vector<scaleDef> scales;
        if (c.configuredUnit)
            scales.push_back({.Name = "North", .Host = "127.0.0.1", .Port = sim.port(),
                              .UnitID = c.configuredUnit});
        foundDevice d = probeDevice("127.0.0.1", sim.port(), {keyed("k", {.Address = 0})}, scales);
        EXPECT_EQ(d.UnitID, c.answers);
        EXPECT_EQ(d.Vendor, "ACME");
        EXPECT_EQ(d.Configured, c.configuredUnit ? "North" : "");
        ASSERT_EQ(d.Candidates.size(), 1u);
        EXPECT_EQ(d.Candidates[0].Score, 10) << d.Candidates[0].Reason;
        EXPECT_EQ(sim.lastRequest().unit, c.answers);
        // The 2 are the connection on which the unit answered and the one for the profiles.
        EXPECT_EQ(sim.connectionsAccepted(), c.connectionsBefore + 2);
    }
}

TEST(ProbeUnits, AnExceptionToBothReadsIsAnAnswer) {
    modbusSim sim;
    ASSERT_TRUE(sim.start());
    // An exception is a reply from the unit, so the search stops at the first one asked, and the
    // profile is still tried.
    sim.failAlways(fault::exception(2));
    std::vector<scaleDef> scales = {
        {.Name = "First", .Host = "127.0.0.1", .Port = sim.port(), .UnitID = 9},
        {.Name = "Second", .Host = "127.0.0.1", .Port = sim.port(), .UnitID = 4},
        {.Name = "By name", .Host = "localhost", .Port = sim.port(), .UnitID = 5},
    };
    foundDevice d = probeDevice("127.0.0.1", sim.port(), {keyed("k", {.Address = 0})}, scales);
    EXPECT_EQ(d.UnitID, 4) << "the last configured scale at this host and port wins";
    EXPECT_EQ(d.Configured, "Second");
    EXPECT_EQ(d.Vendor, "");
    EXPECT_EQ(sim.connectionsAccepted(), 2u);
    ASSERT_EQ(d.Candidates.size(), 1u);
    EXPECT_EQ(d.Candidates[0].Score, -10);
}

// A configured unit that doesn't fit a byte is not asked as another (256 as
// unit 0): the record keeps it when no unit answers, and no profile is read
// through a unit it doesn't name.
TEST(ProbeUnits, AConfiguredUnitOutsideAByteIsNotAskedAsAnother) {
    modbusSim sim;
    ASSERT_TRUE(sim.start());
    sim.failAlways(fault::drop());
    std::vector<scaleDef> scales = {
        {.Name = "North", .Host = "127.0.0.1", .Port = sim.port(), .UnitID = 256}};
    foundDevice d = probeDevice("127.0.0.1", sim.port(), {keyed("k", {.Address = 0})}, scales);
    EXPECT_EQ(d.UnitID, 256);
    EXPECT_EQ(d.Configured, "North");
    // Unlike a device that misbehaves, this one gets no candidates with low scores, since no unit
    // is left to read through.
    EXPECT_TRUE(d.Candidates.empty());
    EXPECT_EQ(sim.requestsTotal(), 9u) << "three requests to each of units 1, 0 and 255";
}

// Devices that accept a connection and then misbehave: each is reported,
// with the fallback unit and no identity when nothing sensible came back,
// within the probe's bound: twelve requests to find the unit and one read
// per profile, each waiting at most 800 ms.
TEST(ProbeMisbehaving, DevicesAreReportedWithinTheProbesBound) {
    struct testCase {
        const char* name;
        std::optional<fault> f;
        std::optional<test::identityAnswer> identity;
        std::int64_t unit;
        std::string vendor;
    };
    const testCase cases[] = {
        {"never answers", fault::silent(), {}, 1, ""},
        {"unreadable frames", fault::lengthField(0xFFFF), {}, 1, ""},
        {"the wrong function", fault::functionCode(0x55), {}, 1, ""},
        {"closes at once", fault::drop(), {}, 1, ""},
        {"half a reply then closes", fault::shortFrameThenClose(), {}, 1, ""},
        {"keeps sending other transactions", fault::streamOtherTransactions(), {}, 1, ""},
        {"objects past the frame", {}, test::identityAnswer{{{0, "ACME"}, {1, "X5", 250}}, 9}, 1,
         "ACME"},
    };
    const std::vector<profileDef> profiles = {keyed("a", {.Address = 0}),
                                              keyed("b", {.Address = 2, .Type = "int16"})};
    // Twelve is four units asked, the fallback 1 and then 1, 0 and 255, with three requests each.
    // Two profiles make 14 waits of 800 ms, 11.2 s, and 2 s are added for slack.
    const auto bound = (12 + profiles.size()) * probeTimeout + 2s;
    for (const testCase& c : cases) {
        SCOPED_TRACE(c.name);
        modbusSim sim;
        ASSERT_TRUE(sim.start());
        if (c.f) sim.failAlways(*c.f);
        // The product's object claims 250 bytes and the frame ends long before that, so the vendor
        // is kept and the product stays empty.
        if (c.identity) sim.setIdentity(*c.identity);
        auto began = steadyClock::now();
        foundDevice d = probeDevice("127.0.0.1", sim.port(), profiles, {});
        EXPECT_LT(steadyClock::now() - began, bound);
        EXPECT_EQ(d.UnitID, c.unit);
        EXPECT_EQ(d.Vendor, c.vendor);
        EXPECT_EQ(d.Product, "");
        // Each profile gets its candidate even when no request brought a usable reply.
        EXPECT_EQ(d.Candidates.size(), 2u);
        EXPECT_TRUE(allClosed(sim)) << "every connection is closed";
    }
}

// ---- revisiting configured scales, with nothing to sweep ----

TEST(DiscoverConfigured, RevisitsEachReachableModbusScaleOnceInListOrder) {
    modbusSim sim;
    ASSERT_TRUE(sim.start());
    sim.setHolding(0, {0, 42});
    modbusSim gone;
    // Started first to be given a port, then stopped, so nothing listens there.
    ASSERT_TRUE(gone.start());
    gone.stop();  // its port now refuses
    // North and North again name the same host and port, so that device is probed once and carries
    // the last name. Away refuses the connection and drops out. localhost is another text and
    // makes a device of its own, though it is the same simulator.
    const std::vector<scaleDef> scales = {
        {.Name = "North", .Host = "127.0.0.1", .Port = sim.port(), .UnitID = 1},
        {.Name = "Away", .Host = "127.0.0.1", .Port = gone.port(), .UnitID = 1},
        {.Name = "North again", .Host = "127.0.0.1", .Port = sim.port(), .UnitID = 1},
        {.Name = "By name", .Host = "localhost", .Port = sim.port(), .UnitID = 1},
        // A serial scale's leftover host names no Modbus device.
        {.Name = "Serial", .Host = "127.0.0.1", .Port = sim.port(), .Connection = "serial"},
    };
    std::vector<std::string> lines;
    // The plan is empty, so both counts in the lines are 0; devices come only from the configured
    // scales.
    discoveryResult r = discover(context(), {}, {keyed("k", {.Address = 0})}, scales,
                                 [&](const std::string& line) { lines.push_back(line); });
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "Looking at 0 addresses for Modbus TCP indicators...",
                         "0 device(s) answer on port 502. Checking which profile fits..."}));
    EXPECT_EQ(r.Searched, 0);
    EXPECT_TRUE(r.Networks.empty());
    EXPECT_EQ(r.AgentVersion, "1.7.0");
    ASSERT_EQ(r.Devices.size(), 2u);
    EXPECT_EQ(r.Devices[0].IP, "127.0.0.1");
    EXPECT_EQ(r.Devices[0].Port, sim.port());
    EXPECT_EQ(r.Devices[0].Configured, "North again");
    ASSERT_EQ(r.Devices[0].Candidates.size(), 1u);
    EXPECT_EQ(r.Devices[0].Candidates[0].WeightKg, 42);
    EXPECT_EQ(r.Devices[1].IP, "localhost");
    EXPECT_EQ(r.Devices[1].Configured, "By name");
    EXPECT_GE(r.Seconds, 0);
    // Tenths aren't exact in binary, so ten times the value is compared with its rounding within
    // 1e-9.
    EXPECT_NEAR(r.Seconds * 10, std::round(r.Seconds * 10), 1e-9) << "one decimal";
    auto age = std::chrono::system_clock::now() - r.StartedAt;
    EXPECT_TRUE(age >= 0s && age < 60s);
}

TEST(DiscoverConfigured, ACancelledSearchRevisitsNothingButStillTells) {
    modbusSim sim;
    ASSERT_TRUE(sim.start());
    context cancelled = context().withCancel();
    // Cancelled before discover runs, so not even a connect may be made; the two lines of progress
    // still come.
    cancelled.cancel();
    std::vector<std::string> lines;
    discoveryResult r = discover(cancelled, {}, {keyed("k", {.Address = 0})},
                                 {{.Name = "North", .Host = "127.0.0.1", .Port = sim.port()}},
                                 [&](const std::string& line) { lines.push_back(line); });
    EXPECT_TRUE(r.Devices.empty());
    EXPECT_EQ(lines.size(), 2u);
    EXPECT_EQ(sim.connectionsAccepted(), 0u);
}

}  // namespace
}  // namespace kelvarn
