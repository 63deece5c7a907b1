#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "modbus/client.h"
#include "modbus_sim.h"

namespace kelvarn {
namespace {

using test::fault;
using test::modbusSim;

// An IPv6 host is put in brackets so that its own colons can't be taken for the one before the
// port. The last line pins the default timeout, which the fixture below shortens for its own
// connection.
TEST(NewModbus, BuildsTheDialAddress) {
    EXPECT_EQ(newModbus("fe80::1", 502, 1)->addr(), "[fe80::1]:502");
    EXPECT_EQ(newModbus("10.0.0.5", 502, 1)->addr(), "10.0.0.5:502");
    EXPECT_EQ(newModbus("scale-1.yard", 5020, 7)->addr(), "scale-1.yard:5020");
    EXPECT_EQ(newModbus("10.0.0.5", 502, 1)->timeout, std::chrono::milliseconds(1500));
}

// Each test gets a fresh simulator and client, so connection, request and transaction counts start
// anew and can be compared with exact numbers.
class Modbus : public ::testing::Test {
protected:
    // The simulator has to start first, as its port goes into the client's address. If that fails,
    // the assertion ends the setup and GoogleTest doesn't run the test body.
    void SetUp() override {
        ASSERT_TRUE(sim.start());
        sim.setHolding(0, {1, 65535, 32768, 7});
        sim.setInput(9, {42});
        conn = newModbus("127.0.0.1", sim.port(), 1);
        // Short enough to keep the time-out tests quick, and below the 600 ms delay of the tooLate
        // case, which has to miss the deadline.
        conn->timeout = std::chrono::milliseconds(300);
    }
    std::string addr() const { return conn->addr(); }
    // Gives the error text of one read, or "(no error)" when it succeeds, so an unexpected success
    // shows up as a plain mismatch in the comparison.
    std::string failure(std::uint8_t fn = 3, std::uint16_t start = 0, std::uint16_t count = 4) {
        auto got = conn->readRegisters(fn, start, count);
        return got ? std::string("(no error)") : got.error().message();
    }
    // Members are destroyed in reverse order, so the client goes before the simulator it talks to.
    modbusSim sim;
    std::unique_ptr<modbusConn> conn;
};

TEST_F(Modbus, ReadsHoldingAndInputRegisters) {
    auto holding = conn->readRegisters(3, 0, 4);
    ASSERT_TRUE(holding) << holding.error().message();
    EXPECT_EQ(*holding, (std::vector<std::uint16_t>{1, 65535, 32768, 7}));
    auto input = conn->readRegisters(4, 9, 1);
    ASSERT_TRUE(input) << input.error().message();
    EXPECT_EQ(*input, std::vector<std::uint16_t>{42});
    EXPECT_EQ(sim.connectionsAccepted(), 1u);  // one long-lived connection
    EXPECT_EQ(sim.lastRequest().unit, 1);
}

TEST(CheckReadFunction, AllowsHoldingAndInputRegistersOnly) {
    EXPECT_TRUE(checkReadFunction(3));
    EXPECT_TRUE(checkReadFunction(4));
    // Codes are judged whole: 259 would be 3 as a byte.
    for (std::int64_t fn : {0, 1, 6, 16, 259, -1}) {
        auto got = checkReadFunction(fn);
        ASSERT_FALSE(got) << fn;
        EXPECT_EQ(got.error().message(), fmt::format("function {} not supported (use 3 or 4)", fn));
    }
}

// The function and the count are judged before anything is sent, so three refusals leave the
// simulator with no connection. A count of 125 is the largest accepted: 126 is refused, and the
// read of 125 comes back whole.
TEST_F(Modbus, RefusesBadRequestsWithoutConnecting) {
    EXPECT_EQ(failure(6), "function 6 not supported (use 3 or 4)");
    EXPECT_EQ(failure(3, 0, 0), "can't read 0 registers at once");
    EXPECT_EQ(failure(3, 0, 126), "can't read 126 registers at once");
    EXPECT_EQ(sim.connectionsAccepted(), 0u);
    auto most = conn->readRegisters(3, 0, 125);
    ASSERT_TRUE(most) << most.error().message();
    EXPECT_EQ(most->size(), 125u);
}

TEST_F(Modbus, CountsTransactionsFromOneAndWraps) {
    ASSERT_TRUE(conn->readRegisters(3, 0, 1));
    EXPECT_EQ(sim.lastRequest().txId, 1);
    // The counter holds the last id used, so after 65534 the next request carries 65535. The one
    // after that wraps to 0, which is sent like any other id.
    conn->setCounter(65534);
    ASSERT_TRUE(conn->readRegisters(3, 0, 1));
    EXPECT_EQ(sim.lastRequest().txId, 65535);
    ASSERT_TRUE(conn->readRegisters(3, 0, 1));
    EXPECT_EQ(sim.lastRequest().txId, 0);
    ASSERT_TRUE(conn->readRegisters(3, 0, 1));
    EXPECT_EQ(sim.lastRequest().txId, 1);
}

TEST_F(Modbus, SendsTheTwelveByteRequest) {
    ASSERT_TRUE(conn->readRegisters(4, 0x1234, 3));
    // By bytes: transaction 1, protocol 0, length 6, unit 1, function 4, start 0x1234, count 3,
    // with the high byte first in each 16-bit field. The length counts what follows it: one byte
    // each for unit and function, two each for start and count.
    EXPECT_EQ(sim.lastRequest().raw,
              (test::bytes{0, 1, 0, 0, 0, 6, 1, 4, 0x12, 0x34, 0, 3}));
}

// Each malformed reply and what it must give; `keeps` is whether the
// connection survives it.
struct replyCase {
    // It also becomes part of the test's name, so it has to be unique in the table and made of
    // letters, digits or underscores.
    const char* name;
    fault f;
    std::string error;  // "%s" stands for the address; empty: success
    bool keeps;
};

// Test names show the case, not its bytes.
void PrintTo(const replyCase& c, std::ostream* out) { *out << c.name; }

// Deriving from Modbus gives each case its own simulator and connection. The faulty reply
// therefore answers the first request on a new connection, where a drop is reported and not
// retried.
class ModbusReplies : public Modbus, public ::testing::WithParamInterface<replyCase> {};

TEST_P(ModbusReplies, AreJudgedAsSpecified) {
    const replyCase& c = GetParam();
    sim.failNext(c.f);
    auto got = conn->readRegisters(3, 0, 4);
    std::string expected = c.error;
    // The address is filled in here because the simulator's port isn't known when the table is
    // built.
    if (auto at = expected.find("%s"); at != std::string::npos) expected.replace(at, 2, addr());
    if (expected.empty()) {
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, (std::vector<std::uint16_t>{1, 65535, 32768, 7}));
    } else {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), expected);
    }
    // The next request shows whether the connection was kept.
    ASSERT_TRUE(conn->readRegisters(3, 0, 4));
    // The faulty read opened the first connection. If the client gave it up, the read just above
    // had to open a second: shortThenClose gives 2, exceptionKnown gives 1.
    EXPECT_EQ(sim.connectionsAccepted(), c.keeps ? 1u : 2u);
}

// A well-formed exception leaves the connection in use, while a reply that can't be read or
// matched, or that doesn't come in time, ends it. A length of 1 has no room for both unit and
// function, and 261 is more than the 254 a Modbus TCP frame allows. The read asks for 4 registers,
// which take 8 data bytes, so a byte count of 6 doesn't match. Frames of another transaction are
// passed over until the right one comes or time runs out.
INSTANTIATE_TEST_SUITE_P(
    Malformed, ModbusReplies,
    ::testing::Values(
        replyCase{"exceptionKnown", fault::exception(2),
                  "Modbus exception 2: illegal data address (check the register number)", true},
        replyCase{"exceptionGateway", fault::exception(11),
                  "Modbus exception 11: gateway target didn't respond (check the unit ID)", true},
        replyCase{"exceptionUnknown", fault::exception(5), "Modbus exception 5", true},
        replyCase{"exceptionWithoutCode", fault::exceptionWithoutCode(),
                  "the indicator's reply didn't match the request", false},
        replyCase{"lengthOne", fault::lengthField(1),
                  "the indicator sent a reply Kelvarn can't read", false},
        replyCase{"length261", fault::lengthField(261),
                  "the indicator sent a reply Kelvarn can't read", false},
        replyCase{"shortThenClose", fault::shortFrameThenClose(),
                  "reply from %s cut short: the connection was closed", false},
        replyCase{"shortThenStall", fault::shortFrameThenStall(),
                  "reply from %s cut short: timed out", false},
        replyCase{"byteCount", fault::byteCount(6),
                  "the indicator's reply didn't match the request", false},
        replyCase{"functionCode", fault::functionCode(4),
                  "the indicator's reply didn't match the request", false},
        replyCase{"trailingBytes", fault::trailingBytes(2), "", true},
        replyCase{"otherHeaderIds", fault::headerIds(7, 9), "", true},
        replyCase{"staleFrameFirst", fault::wrongTxIdThenRight(), "", true},
        replyCase{"onlyStaleFrames", fault::wrongTxIdOnly(), "no answer from %s: timed out",
                  false},
        replyCase{"streamOfOtherTransactions", fault::streamOtherTransactions(),
                  "no answer from %s: timed out", false},
        replyCase{"tooLate", fault::delay(std::chrono::milliseconds(600)),
                  "no answer from %s: timed out", false},
        replyCase{"dropped", fault::drop(), "no answer from %s: the connection was closed",
                  false},
        replyCase{"silent", fault::silent(), "no answer from %s: timed out", false}),
    [](const auto& info) { return std::string(info.param.name); });

// A device that keeps sending frames of other transactions holds a request
// no longer than its deadline.
TEST_F(Modbus, AStreamOfOtherTransactionsEndsAtTheDeadline) {
    sim.failNext(fault::streamOtherTransactions());
    auto started = steadyClock::now();
    EXPECT_EQ(failure(), "no answer from " + addr() + ": timed out");
    // The deadline is 300 ms for the whole request, and the rest is slack for a busy machine. If
    // each passing frame started the wait anew, the stream could hold the request past this limit.
    EXPECT_LT(steadyClock::now() - started, std::chrono::milliseconds(800));
}

// A frame that comes while nothing is asked is dropped, though it carries
// the next request's transaction id: the next answer is the device's own.
TEST_F(Modbus, AFrameSentUnaskedIsNeverTheNextAnswer) {
    for (int i = 0; i < 3; ++i) {
        sim.failNext(fault::unaskedFrameAfter(4321));
        auto got = conn->readRegisters(3, 0, 4);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, (std::vector<std::uint16_t>{1, 65535, 32768, 7})) << "read " << i;
    }
    // This read has no fault of its own but still meets the frame left behind by the third one.
    auto last = conn->readRegisters(3, 0, 4);
    ASSERT_TRUE(last) << last.error().message();
    EXPECT_EQ(*last, (std::vector<std::uint16_t>{1, 65535, 32768, 7}));
    // Three reads in the loop and this last one make 4. With a single connection as well, it shows
    // that the stray frames were dropped without sending a request again or reconnecting.
    EXPECT_EQ(sim.requestsTotal(), 4u);
    EXPECT_EQ(sim.connectionsAccepted(), 1u);

    // Nor is one taken for the answer to an identification.
    sim.setIdentity(test::basicIdentity("ACME", "X5", ""));
    // Identification accepts a frame of any transaction, so the id can't tell a leftover from the
    // answer. What has already arrived must be gone before the request is sent.
    sim.failNext(fault::unaskedFrameAfter(4321));
    ASSERT_TRUE(conn->readRegisters(3, 0, 4));
    auto id = conn->deviceID();
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_EQ(id->vendor, "ACME");
}

TEST_F(Modbus, ExceptionsCarryTheirKindAndCode) {
    sim.failNext(fault::exception(3));
    auto got = conn->readRegisters(3, 0, 4);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(errorKind::modbusException));
    // The code from the reply can be read apart from the message, so a caller needn't parse the
    // text.
    EXPECT_EQ(got.error().code(), 3);
    EXPECT_TRUE(got.error().message().starts_with("Modbus exception"));
}

TEST_F(Modbus, ByteCountMustMatchTheRequest) {
    // A byte count of 4 in reply to a request for 3 registers.
    sim.failNext(fault::byteCount(4));
    // Three registers take 6 data bytes. A reply announcing 4 is refused as a whole, not returned
    // as two registers.
    auto got = conn->readRegisters(3, 0, 3);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "the indicator's reply didn't match the request");
}

TEST_F(Modbus, TimeOutsKeepTheirKindUnderTheContext) {
    sim.failNext(fault::silent());
    auto got = conn->readRegisters(3, 0, 4);
    ASSERT_FALSE(got);
    // The message gains a prefix with the address, but the kind underneath has to stay, so that
    // callers can still tell a time-out from other failures.
    EXPECT_TRUE(got.error().is(errorKind::timeout));
}

TEST_F(Modbus, ReconnectsAfterTheIndicatorCameBack) {
    ASSERT_TRUE(conn->readRegisters(3, 0, 4));
    sim.stop();
    // The closed connection is noticed and replaced at once, which fails
    // while the indicator is away.
    std::string refused = "can't connect to " + addr() + ": connection refused";
    EXPECT_EQ(failure(), refused);
    // A second failure with the same text shows that a failed attempt leaves the client ready to
    // try again.
    EXPECT_EQ(failure(), refused);
    // The client keeps the address it was built with, so the simulator has to come back on the
    // same port for the next read to reach it.
    ASSERT_TRUE(sim.start());
    auto back = conn->readRegisters(3, 0, 4);
    ASSERT_TRUE(back) << back.error().message();
}

// Indicators and gateways that hang up after every reply still answer every
// request: each one goes on a new connection.
TEST_F(Modbus, APeerThatClosesAfterEachReplyIsReadEveryTime) {
    sim.failAlways(fault::closeAfterReply());
    for (int i = 0; i < 5; ++i) {
        auto got = conn->readRegisters(3, 0, 4);
        ASSERT_TRUE(got) << "read " << i << ": " << got.error().message();
        EXPECT_EQ((*got)[3], 7);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));  // its close arrives meanwhile
    }
    // Five of each: every read had its own connection, and none was sent twice. The pause in the
    // loop matters here, as it lets the client notice the close before it sends the next request.
    EXPECT_EQ(sim.connectionsAccepted(), 5u);
    EXPECT_EQ(sim.requestsTotal(), 5u);
}

// A kept connection closed as the request went out: it is sent once more on
// a new connection, and only once.
TEST_F(Modbus, AKeptConnectionThatEndsBeforeTheAnswerIsRetriedOnce) {
    ASSERT_TRUE(conn->readRegisters(3, 0, 4));
    sim.failNext(fault::drop());
    auto again = conn->readRegisters(3, 0, 4);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(sim.connectionsAccepted(), 2u);
    // The first read, the dropped one and its repeat make 3 requests. The repeat went over the
    // second connection.
    EXPECT_EQ(sim.requestsTotal(), 3u);

    // Two drops use up the retry. Request 4 is dropped on the kept connection, request 5 on the
    // new one, and then the error is reported. That brings the totals to 3 connections and 5
    // requests.
    sim.failNext(fault::drop(), 2);
    EXPECT_EQ(failure(), "no answer from " + addr() + ": the connection was closed");
    EXPECT_EQ(sim.connectionsAccepted(), 3u);
    EXPECT_EQ(sim.requestsTotal(), 5u);
}

// A request that got part of an answer is never sent again.
TEST_F(Modbus, AnAnswerCutShortOnAKeptConnectionIsNotRetried) {
    ASSERT_TRUE(conn->readRegisters(3, 0, 4));
    sim.failNext(fault::shortFrameThenClose());
    EXPECT_EQ(failure(), "reply from " + addr() + " cut short: the connection was closed");
    // The first read and the one cut short make 2; a retry would have made it 3.
    EXPECT_EQ(sim.requestsTotal(), 2u);
}

// A name is looked up on a task of its own (localhost, from the hosts file:
// no name server is asked); its addresses are tried in turn, and it may give
// ::1 first, where the simulator doesn't listen.
TEST_F(Modbus, ConnectsToAHostByName) {
    // A client of its own, with the default timeout: the fixture's 300 ms applies to conn alone.
    auto named = newModbus("localhost", sim.port(), 1);
    auto got = named->readRegisters(3, 0, 4);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ((*got)[3], 7);
}

// Closing is harmless before the first connection and when repeated. The second connection comes
// from the read after the two closes, as the close at the start had nothing to end.
TEST_F(Modbus, CloseIsSafeAnyTimeAndTheNextRequestReconnects) {
    conn->close();
    ASSERT_TRUE(conn->readRegisters(3, 0, 4));
    conn->close();
    conn->close();
    ASSERT_TRUE(conn->readRegisters(3, 0, 4));
    EXPECT_EQ(sim.connectionsAccepted(), 2u);
}

// Four threads share one client. Their requests must not mix on the one connection, or a thread
// would get a wrong reply or an error and the count would fall short of 4 × 50 = 200.
TEST_F(Modbus, RequestsFromSeveralTasksFollowOneAnother) {
    std::vector<std::thread> tasks;
    // The threads count successes here and the main thread checks the total after joining them, so
    // it has to be atomic.
    std::atomic<int> good = 0;
    for (int t = 0; t < 4; ++t)
        tasks.emplace_back([&] {
            for (int i = 0; i < 50; ++i)
                if (auto got = conn->readRegisters(3, 0, 4); got && (*got)[3] == 7) ++good;
        });
    for (auto& t : tasks) t.join();
    EXPECT_EQ(good, 200);
    EXPECT_EQ(sim.connectionsAccepted(), 1u);
}

// ---- device identification ----

struct identityCase {
    const char* name;
    test::identityAnswer answer;
    deviceIdentity expected;
};

void PrintTo(const identityCase& c, std::ostream* out) { *out << c.name; }

class ModbusIdentity : public Modbus, public ::testing::WithParamInterface<identityCase> {};

// Objects 0, 1 and 2 fill vendor, product and revision. One that is missing or unusable leaves its
// field empty, and the call still succeeds.
TEST_P(ModbusIdentity, TakesTheBasicObjects) {
    const identityCase& c = GetParam();
    sim.setIdentity(c.answer);
    auto got = conn->deviceID();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->vendor, c.expected.vendor);
    EXPECT_EQ(got->product, c.expected.product);
    EXPECT_EQ(got->revision, c.expected.revision);
    // The connection stays open, ready for register reads.
    ASSERT_TRUE(conn->readRegisters(3, 0, 4));
    EXPECT_EQ(sim.connectionsAccepted(), 1u);
}

// Spaces and tabs around a value are trimmed, object 4 is ignored, and a repeated object replaces
// the earlier one. In cutShort the answer announces 5 objects but holds 2, and those 2 are kept.
// In pastTheFrame the second object claims 200 bytes, more than the frame has, so it is left out
// while the first stays. In beyondTheCount the answer announces 1 object, so the second isn't
// read.
INSTANTIATE_TEST_SUITE_P(
    Objects, ModbusIdentity,
    ::testing::Values(
        identityCase{"basic", test::basicIdentity("ACME", "X500", "2.1"), {"ACME", "X500", "2.1"}},
        identityCase{"paddedWithSpaces", test::basicIdentity("  ACME Scales ", " X5\t", "1.0 "),
                     {"ACME Scales", "X5", "1.0"}},
        identityCase{"cutShort", {{{0, "ACME"}, {2, "3.4"}}, 5}, {"ACME", "", "3.4"}},
        identityCase{"productNameOnly", {{{0, "ACME"}, {4, "Truck indicator"}}}, {"ACME", "", ""}},
        identityCase{"laterObjectReplaces", {{{0, "first"}, {1, "X5"}, {0, "second"}}},
                     {"second", "X5", ""}},
        identityCase{"pastTheFrame", {{{0, "ACME"}, {1, "X500", 200}}}, {"ACME", "", ""}},
        identityCase{"beyondTheCount", {{{0, "ACME"}, {1, "X500"}}, 1}, {"ACME", "", ""}},
        identityCase{"none", {{}}, {"", "", ""}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Modbus, AsksForTheBasicObjectsInOneElevenByteRequest) {
    test::identityAnswer more = test::basicIdentity("ACME", "", "");
    more.moreFollows = true;
    sim.setIdentity(more);
    ASSERT_TRUE(conn->deviceID());
    // The length of 5 counts unit 1, function 43 (0x2B), 0x0E for device identification, 1 for the
    // basic objects and 0 for the first object to send.
    EXPECT_EQ(sim.lastRequest().raw, (test::bytes{0, 1, 0, 0, 0, 5, 1, 0x2B, 0x0E, 1, 0}));
    EXPECT_EQ(sim.requestsTotal(), 1u) << "more to follow is not asked for";
}

// A register read given the same fault passes the frame over and times out; identification takes
// it as its answer.
TEST_F(Modbus, IdentificationTakesTheFirstFrameWhateverItsTransaction) {
    sim.setIdentity(test::basicIdentity("ACME", "X5", ""));
    sim.failNext(fault::wrongTxIdOnly());
    auto got = conn->deviceID();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->vendor, "ACME");
}

// What a device that can't identify itself, or answers badly, gives; `keeps`
// is whether the connection survives it.
struct identityFailure {
    // Part of the test's name too, under the same limits as in the other tables.
    const char* name;
    fault f;
    std::string error;
    bool keeps;
};

void PrintTo(const identityFailure& c, std::ostream* out) { *out << c.name; }

class ModbusIdentityFailures : public Modbus,
                               public ::testing::WithParamInterface<identityFailure> {};

TEST_P(ModbusIdentityFailures, AreReportedAsTheyCame) {
    const identityFailure& c = GetParam();
    // The simulator could answer properly here, so the failure can come from the queued fault
    // alone.
    sim.setIdentity(test::basicIdentity("ACME", "X5", "1"));
    sim.failNext(c.f);
    auto got = conn->deviceID();
    ASSERT_FALSE(got);
    // The texts are bare causes, without the address that register reads put in front.
    EXPECT_EQ(got.error().message(), c.error);
    ASSERT_TRUE(conn->readRegisters(3, 0, 4));
    EXPECT_EQ(sim.connectionsAccepted(), c.keeps ? 1u : 2u);
}

// An exception or a reply of another function arrives as a whole frame, so both read as "not
// supported" and the connection stays. After a bad length, a cut, a drop or a time-out the client
// starts over on a new one.
INSTANTIATE_TEST_SUITE_P(
    Replies, ModbusIdentityFailures,
    ::testing::Values(
        identityFailure{"exception", fault::exception(1), "device identification not supported",
                        true},
        identityFailure{"otherFunction", fault::functionCode(3),
                        "device identification not supported", true},
        identityFailure{"lengthOne", fault::lengthField(1), "bad reply", false},
        identityFailure{"length261", fault::lengthField(261), "bad reply", false},
        identityFailure{"cutShort", fault::shortFrameThenClose(), "the connection was closed",
                        false},
        identityFailure{"dropped", fault::drop(), "the connection was closed", false},
        identityFailure{"silent", fault::silent(), "timed out", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Modbus, ADeviceWithoutIdentificationKeepsItsConnection) {
    auto got = conn->deviceID();  // the simulator refuses function 43 with exception 1
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "device identification not supported");
    // The refusal came as a Modbus exception, but it is reported under another kind, so code that
    // looks for modbusException won't match a device that merely lacks this function.
    EXPECT_FALSE(got.error().is(errorKind::modbusException));
    ASSERT_TRUE(conn->readRegisters(3, 0, 4));
    EXPECT_EQ(sim.connectionsAccepted(), 1u);
    // The refused identification used id 1, so the read that follows carries 2.
    EXPECT_EQ(sim.lastRequest().txId, 2) << "one counter for both requests";
}

TEST_F(Modbus, AFunction43AnswerShorterThanSevenBytesIsNoIdentification) {
    // The refusal {0xAB, 0x01} with its function byte made 43: two bytes.
    sim.failNext(fault::functionCode(43));
    // The function byte now matches the request, so the reply has to be refused for its length. It
    // was still a complete frame, and the connection is kept.
    auto got = conn->deviceID();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "device identification not supported");
    ASSERT_TRUE(conn->readRegisters(3, 0, 4));
    EXPECT_EQ(sim.connectionsAccepted(), 1u);
}

// Nothing was connected yet, so the error comes from the attempt to connect. Register reads put
// "can't connect to" and the address before the same cause.
TEST_F(Modbus, IdentificationOpensTheConnectionOrFailsWithTheCause) {
    sim.stop();
    auto refused = conn->deviceID();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "connection refused");
}

}  // namespace
}  // namespace kelvarn
