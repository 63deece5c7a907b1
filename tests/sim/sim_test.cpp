// The Modbus TCP simulator, spoken to byte for byte over loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "modbus_sim.h"
#include "support/raw_modbus_client.h"
#include "sim_options.h"

namespace kelvarn::test {
namespace {

using namespace std::chrono_literals;

// Joins frames into the one run of bytes the peer reads, since TCP keeps no borders between
// writes.
bytes concat(std::initializer_list<bytes> parts) {
    bytes all;
    for (const bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Gives each test its own simulator on a free port, with holding registers 100 and 101 and input
// register 7 set, and one client already connected. That client counts in connectionsAccepted and
// openConnections, so tests that compare those figures must include it.
class simTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim.setHolding(100, {0x1234, 0xABCD});
        sim.setInput(7, {42});
        result<> started = sim.start();
        ASSERT_TRUE(started) << started.error().message();
        connect(client);
    }

    // A fatal assertion leaves only this function. Called from SetUp it also keeps the test body
    // from running; called from a test body, the lines after the call still run. The port must be
    // read after start, because a simulator made with port 0 has no real one before.
    void connect(rawClient& c) {
        result<> connected = c.connect(sim.port());
        ASSERT_TRUE(connected) << connected.error().message();
    }

    // The reply to `request`, or the error text.
    static std::string exchangeHex(rawClient& c, const bytes& request) {
        // Success and failure both become text, so a single comparison with the expected hex shows
        // either the differing bytes or the transport error.
        result<bytes> reply = c.exchange(request);
        return reply ? hex(*reply) : "error: " + reply.error().message();
    }

    // Two lower-case digits a byte with single spaces between: {0x02, 0xAB} gives "02 ab", and no
    // bytes give an empty string. The streaming test compares with a literal in this form.
    static std::string hex(const bytes& b) {
        std::string out;
        for (std::uint8_t x : b) {
            static constexpr char digits[] = "0123456789abcdef";
            if (!out.empty()) out += ' ';
            out += digits[x >> 4];
            out += digits[x & 15];
        }
        return out;
    }

    // Reading one byte does two jobs: a stray byte after the expected ones makes the read succeed
    // and fails the check, and the error kind tells a close from a mere timeout.
    static void expectClosed(rawClient& c) {
        result<bytes> more = c.read(1);
        ASSERT_FALSE(more) << "got " << hex(*more);
        EXPECT_EQ(more.error().kind(), errorKind::closed) << more.error().message();
    }

    // Silence can only be shown by waiting, so each call costs 300 ms. A timeout, unlike closed,
    // also shows that the connection is still open.
    static void expectQuiet(rawClient& c) {
        result<bytes> more = c.read(1, 300ms);
        ASSERT_FALSE(more) << "got " << hex(*more);
        EXPECT_EQ(more.error().kind(), errorKind::timeout) << more.error().message();
    }

    // Declared before client, so at teardown the client is destroyed first and the simulator after
    // it.
    modbusSim sim;
    rawClient client;

    // Holding registers 100 and 101, asked for by unit 0x11 in transaction 0x0203.
    const bytes request = readRequest(0x0203, 0x11, 3, 100, 2);
    // The length field 7 counts the unit, the function, the byte count and four data bytes. The
    // words follow high byte first: 0x1234 from register 100, 0xABCD from 101.
    const bytes reply = {0x02, 0x03, 0x00, 0x00, 0x00, 0x07, 0x11,
                         0x03, 0x04, 0x12, 0x34, 0xAB, 0xCD};
};

TEST_F(simTest, AnswersReadsFromItsRegistersOrWithAnException) {
    // Set while the simulator already serves and the client is connected; the case for the last
    // address reads the 9 back.
    sim.setHolding(65535, {9, 10});  // the 10 falls off the end
    struct testCase {
        const char* name;
        bytes request;
        bytes reply;
    };
    // The first request is spelled out by hand, so it checks the simulator without leaning on
    // readRequest. A refusal is the function with 0x80 added (3 gives 0x83, 43 gives 0xAB) and one
    // code. Count 126 is one over the limit and gets code 3, while 2 registers from 65535 is a
    // valid count that runs off the table and gets code 2.
    const testCase cases[] = {
        {"holding registers", {0x01, 0x02, 0x00, 0x00, 0x00, 0x06, 0x11, 0x03, 0x00, 0x64, 0x00, 0x02},
         {0x01, 0x02, 0x00, 0x00, 0x00, 0x07, 0x11, 0x03, 0x04, 0x12, 0x34, 0xAB, 0xCD}},
        {"input registers", readRequest(5, 1, 4, 7, 1),
         {0x00, 0x05, 0x00, 0x00, 0x00, 0x05, 0x01, 0x04, 0x02, 0x00, 0x2A}},
        {"input and holding are separate tables", readRequest(6, 1, 4, 100, 1),
         {0x00, 0x06, 0x00, 0x00, 0x00, 0x05, 0x01, 0x04, 0x02, 0x00, 0x00}},
        {"unset registers read 0", readRequest(7, 1, 3, 101, 3),
         {0x00, 0x07, 0x00, 0x00, 0x00, 0x09, 0x01, 0x03, 0x06, 0xAB, 0xCD, 0, 0, 0, 0}},
        {"the last address", readRequest(8, 1, 3, 65535, 1),
         {0x00, 0x08, 0x00, 0x00, 0x00, 0x05, 0x01, 0x03, 0x02, 0x00, 0x09}},
        {"count 0", readRequest(9, 1, 3, 0, 0),
         {0x00, 0x09, 0x00, 0x00, 0x00, 0x03, 0x01, 0x83, 0x03}},
        {"count 126", readRequest(10, 1, 4, 0, 126),
         {0x00, 0x0A, 0x00, 0x00, 0x00, 0x03, 0x01, 0x84, 0x03}},
        {"past address 65535", readRequest(11, 1, 3, 65535, 2),
         {0x00, 0x0B, 0x00, 0x00, 0x00, 0x03, 0x01, 0x83, 0x02}},
        {"a read without its count", frame(12, 1, bytes{0x03, 0x00, 0x64}),
         {0x00, 0x0C, 0x00, 0x00, 0x00, 0x03, 0x01, 0x83, 0x03}},
        {"an unsupported function", readRequest(13, 1, 6, 0, 1),
         {0x00, 0x0D, 0x00, 0x00, 0x00, 0x03, 0x01, 0x86, 0x01}},
        {"device identification, none set", frame(14, 1, bytes{0x2B, 0x0E, 0x01, 0x00}),
         {0x00, 0x0E, 0x00, 0x00, 0x00, 0x03, 0x01, 0xAB, 0x01}},
    };
    for (const testCase& c : cases) {  // one connection throughout, exceptions included
        SCOPED_TRACE(c.name);
        EXPECT_EQ(exchangeHex(client, c.request), hex(c.reply));
    }
}

TEST_F(simTest, AnswersDeviceIdentificationWithItsObjects) {
    const bytes ask = frame(3, 1, bytes{0x2B, 0x0E, 0x01, 0x00});
    // Function, MEI type, read code, conformity, more follows, next object, count.
    auto answer = [](std::uint8_t count, bytes objects, std::uint8_t more = 0) {
        // The count is written as given and not taken from the objects, so a case can announce
        // five objects and hold one.
        bytes pdu{0x2B, 0x0E, 0x01, 0x01, more, 0x00, count};
        pdu.insert(pdu.end(), objects.begin(), objects.end());
        return frame(3, 1, pdu);
    };
    struct testCase {
        const char* name;
        identityAnswer identity;
        bytes request;
        bytes reply;
    };
    // An object is its id, its length and its text. In 1, 9, 'X' the object claims nine bytes and
    // brings one, while the frame's own length field still counts just the bytes sent.
    const testCase cases[] = {
        {"the basic objects", basicIdentity("AC", "X5", "1.2"), ask,
         answer(3, {0, 2, 'A', 'C', 1, 2, 'X', '5', 2, 3, '1', '.', '2'})},
        {"an empty text is left out", basicIdentity("AC", "", "9"), ask,
         answer(2, {0, 2, 'A', 'C', 2, 1, '9'})},
        {"a list cut short", {{{0, "AC"}}, 5}, ask, answer(5, {0, 2, 'A', 'C'})},
        {"an object past the frame", {{{0, "AC"}, {1, "X", 9}}}, ask,
         answer(2, {0, 2, 'A', 'C', 1, 9, 'X'})},
        {"more to follow", {{{4, "Name"}}, std::nullopt, true}, ask,
         answer(1, {4, 4, 'N', 'a', 'm', 'e'}, 0xFF)},
        {"another MEI type", basicIdentity("AC", "", ""), frame(3, 1, bytes{0x2B, 0x0D, 0x01, 0x00}),
         frame(3, 1, bytes{0xAB, 0x01})},
        {"a bad read code", basicIdentity("AC", "", ""), frame(3, 1, bytes{0x2B, 0x0E, 0x07, 0x00}),
         frame(3, 1, bytes{0xAB, 0x03})},
    };
    for (const testCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Replaces the whole identity, and the connection already open sees the new one. The two
        // refused cases set an identity as well, so their exceptions come from the request and not
        // from a device without one.
        sim.setIdentity(c.identity);
        EXPECT_EQ(exchangeHex(client, c.request), hex(c.reply));
    }
    sim.clearIdentity();
    EXPECT_EQ(exchangeHex(client, ask), hex(frame(3, 1, bytes{0xAB, 0x01})));
}

TEST_F(simTest, AnswersOnlyTheUnitItIsToldTo) {
    sim.answerOnlyUnit(0x11);
    EXPECT_EQ(exchangeHex(client, request), hex(reply));
    // Sent without waiting for an answer, because none is due for unit 0x12.
    ASSERT_TRUE(client.send(readRequest(4, 0x12, 3, 100, 2)));
    expectQuiet(client);
    EXPECT_EQ(sim.requestsTotal(), 2u) << "an unanswered request is still counted";
}

TEST_F(simTest, ReadsUpTo125RegistersAtOnce) {
    result<bytes> got = client.exchange(readRequest(1, 1, 3, 0, 125));
    ASSERT_TRUE(got) << got.error().message();
    // Seven header bytes, function and byte count, then 125 words of two bytes: 259 in all. The
    // length field leaves out the first six, hence 253. One more register would need 254 bytes of
    // protocol data, one over what Modbus allows.
    ASSERT_EQ(got->size(), 7u + 2 + 250);
    EXPECT_EQ(getWord(*got, 4), 253);
    EXPECT_EQ((*got)[8], 250);
}

TEST_F(simTest, RecordsWhatItWasAsked) {
    rawClient second;
    connect(second);
    // Function 6 is refused with an exception, yet it must be counted and recorded like the reads.
    const bytes last = readRequest(0xBEEF, 0x22, 6, 1, 1);
    // Each exchange waits for its reply before the next begins, which fixes the order across the
    // two connections and so which request is the last.
    ASSERT_TRUE(client.exchange(request));
    ASSERT_TRUE(second.exchange(readRequest(2, 1, 4, 7, 1)));
    ASSERT_TRUE(client.exchange(request));
    ASSERT_TRUE(second.exchange(last));

    EXPECT_EQ(sim.requests(3), 2u);
    EXPECT_EQ(sim.requests(4), 1u);
    EXPECT_EQ(sim.requests(6), 1u);
    EXPECT_EQ(sim.requestsTotal(), 4u);
    seenRequest seen = sim.lastRequest();
    EXPECT_EQ(seen.txId, 0xBEEF);
    EXPECT_EQ(seen.unit, 0x22);
    EXPECT_EQ(hex(seen.raw), hex(last));
    EXPECT_EQ(sim.connectionsAccepted(), 2u);
    EXPECT_EQ(sim.openConnections(), 2);
}

TEST_F(simTest, FaultsShapeOneReplyEach) {
    // What the connection does once the faulty bytes are read: serves the next request at once,
    // closes, or sends nothing for a while and then serves the next request.
    enum class then { answers, closes, staysQuiet };
    struct testCase {
        const char* name;
        fault f;
        bytes sent;  // every byte written, all writes together
        then after;
    };
    // Most entries are the fixture's reply with one change laid over it: length 261 is 0x0105 and
    // shows as 01 05 at offsets 4 and 5, and byte count 6 replaces the 04 at offset 8.
    const testCase cases[] = {
        {"exception", fault::exception(2),
         {0x02, 0x03, 0x00, 0x00, 0x00, 0x03, 0x11, 0x83, 0x02}, then::answers},
        {"exception without its code", fault::exceptionWithoutCode(),
         {0x02, 0x03, 0x00, 0x00, 0x00, 0x02, 0x11, 0x83}, then::answers},
        {"wrong transaction id, then the right one", fault::wrongTxIdThenRight(),
         concat({{0x02, 0x04, 0x00, 0x00, 0x00, 0x07, 0x11, 0x03, 0x04, 0x12, 0x34, 0xAB, 0xCD},
                 reply}),
         then::answers},
        {"wrong transaction id only", fault::wrongTxIdOnly(),
         {0x02, 0x04, 0x00, 0x00, 0x00, 0x07, 0x11, 0x03, 0x04, 0x12, 0x34, 0xAB, 0xCD},
         then::answers},
        {"length field 1", fault::lengthField(1),
         {0x02, 0x03, 0x00, 0x00, 0x00, 0x01, 0x11, 0x03, 0x04, 0x12, 0x34, 0xAB, 0xCD},
         then::answers},
        {"length field 261", fault::lengthField(261),
         {0x02, 0x03, 0x00, 0x00, 0x01, 0x05, 0x11, 0x03, 0x04, 0x12, 0x34, 0xAB, 0xCD},
         then::answers},
        {"short frame, then close", fault::shortFrameThenClose(),
         {0x02, 0x03, 0x00, 0x00, 0x00, 0x07, 0x11, 0x03, 0x04, 0x12}, then::closes},
        {"short frame, then stall", fault::shortFrameThenStall(),
         {0x02, 0x03, 0x00, 0x00, 0x00, 0x07, 0x11, 0x03, 0x04, 0x12}, then::staysQuiet},
        {"wrong byte count", fault::byteCount(6),
         {0x02, 0x03, 0x00, 0x00, 0x00, 0x07, 0x11, 0x03, 0x06, 0x12, 0x34, 0xAB, 0xCD},
         then::answers},
        {"wrong function code", fault::functionCode(4),
         {0x02, 0x03, 0x00, 0x00, 0x00, 0x07, 0x11, 0x04, 0x04, 0x12, 0x34, 0xAB, 0xCD},
         then::answers},
        {"trailing bytes", fault::trailingBytes(2),
         {0x02, 0x03, 0x00, 0x00, 0x00, 0x09, 0x11, 0x03, 0x04, 0x12, 0x34, 0xAB, 0xCD, 0xEE, 0xEE},
         then::answers},
        {"other protocol and unit ids", fault::headerIds(1, 0x22),
         {0x02, 0x03, 0x00, 0x01, 0x00, 0x07, 0x22, 0x03, 0x04, 0x12, 0x34, 0xAB, 0xCD},
         then::answers},
        {"a frame unasked after the reply", fault::unaskedFrameAfter(9),
         concat({reply,
                 {0x02, 0x04, 0x00, 0x00, 0x00, 0x07, 0x11, 0x03, 0x04, 0x00, 0x09, 0x00, 0x09}}),
         then::answers},
        {"drop", fault::drop(), {}, then::closes},
        {"close after the reply", fault::closeAfterReply(), reply, then::closes},
        {"silent", fault::silent(), {}, then::staysQuiet},
    };
    for (const testCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new connection for each case, because some faults close theirs.
        rawClient fresh;
        connect(fresh);
        // The fault belongs to the simulator, not to a connection, and goes to the next reply. It
        // must be planned before the request is sent, or that reply could go out unfaulted.
        sim.failNext(c.f);
        ASSERT_TRUE(fresh.send(request));
        // For drop and silent this asks for 0 bytes and compares two empty strings; the proof for
        // them lies in the closed or quiet check that follows.
        result<bytes> sent = fresh.read(c.sent.size());
        ASSERT_TRUE(sent) << sent.error().message();
        EXPECT_EQ(hex(*sent), hex(c.sent));
        if (c.after == then::closes) {
            expectClosed(fresh);
            continue;
        }
        if (c.after == then::staysQuiet) expectQuiet(fresh);
        // The faulty bytes have been read by now, so this reply begins at a frame start, even
        // after the short frame, whose second half never comes.
        EXPECT_EQ(exchangeHex(fresh, request), hex(reply)) << "the fault outlived its reply";
    }
}

// A stream of the shortest frames, none with the request's transaction id,
// and it doesn't stop to read the next request.
TEST_F(simTest, StreamsFramesOfOtherTransactionsWithoutEnd) {
    sim.failNext(fault::streamOtherTransactions());
    ASSERT_TRUE(client.send(request));
    // Two whole frames of 8 bytes, a header and the function byte each. The request's id is
    // 0x0203, so they carry 0x0204 and 0x0205.
    result<bytes> first = client.read(16);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(hex(*first), "02 04 00 00 00 02 11 03 02 05 00 00 00 02 11 03");
    ASSERT_TRUE(client.send(request));
    // 1 << 20 bytes are 131072 frames, more than there are 16-bit transaction ids, so ids must
    // repeat here and still leave out 0x0203.
    result<bytes> more = client.read(1 << 20);
    ASSERT_TRUE(more) << more.error().message();
    // The steps of 8 stay on frame starts because the first read took exactly two frames.
    for (std::size_t at = 0; at + 8 <= more->size(); at += 8)
        ASSERT_NE(getWord(*more, at), 0x0203) << "at " << at;
    // Two requests were sent; the second stays unread behind the stream and is not counted.
    EXPECT_EQ(sim.requestsTotal(), 1u);
}

TEST_F(simTest, DelayedReplyComesAfterTheDelay) {
    sim.failNext(fault::delay(300ms));
    // Taken before the request goes out, so the span covers the whole wait. Only a lower bound is
    // checked, since a busy machine may add any amount.
    auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(exchangeHex(client, request), hex(reply));
    EXPECT_GE(std::chrono::steady_clock::now() - asked, 300ms);
}

TEST_F(simTest, PlannedFaultsRunInOrderThenTheStandingOne) {
    sim.failNext(fault::exception(4), 2);
    sim.failNext(fault::exception(6));
    sim.failAlways(fault::exception(10));
    // The first plan lasts two replies and the second one, giving 4, 4, 6. The 10 comes twice to
    // show that the standing fault is not used up.
    const std::uint8_t codes[] = {4, 4, 6, 10, 10};
    for (std::uint8_t code : codes) {
        bytes expected = {0x02, 0x03, 0x00, 0x00, 0x00, 0x03, 0x11, 0x83, code};
        EXPECT_EQ(exchangeHex(client, request), hex(expected));
    }
    // Without this the standing fault would answer the last request with code 10 too.
    sim.clearFaults();
    EXPECT_EQ(exchangeHex(client, request), hex(reply));
}

TEST_F(simTest, ClosingAfterEveryReplyMeansAConnectionPerRead) {
    sim.failAlways(fault::closeAfterReply());
    for (int round = 0; round < 3; ++round) {
        // The connection is gone after one reply, so each round needs its own; three rounds and
        // the fixture's client make the 4 below.
        rawClient c;
        connect(c);
        EXPECT_EQ(exchangeHex(c, request), hex(reply));
        expectClosed(c);
    }
    EXPECT_EQ(sim.connectionsAccepted(), 4u);  // the fixture's own included
}

TEST_F(simTest, OneSlowConnectionDoesNotHoldUpAnother) {
    sim.failNext(fault::delay(30s));
    ASSERT_TRUE(client.send(request));
    // Makes sure the first request is in before the other client asks. Otherwise the other's
    // request could arrive first and take the 30 s delay itself.
    ASSERT_TRUE(sim.waitForRequests(1, 5s));
    rawClient other;
    connect(other);
    // Within its 5 s, long before the first reply is due.
    EXPECT_EQ(exchangeHex(other, request), hex(reply));
}

TEST_F(simTest, BadRequestFramesCloseTheConnection) {
    // The second frame announces 300 (0x012C) but sends only two bytes after the length field, so
    // the simulator must close on the header alone and not wait for the rest.
    const bytes cases[] = {
        {0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x01},        // no function code
        {0x00, 0x01, 0x00, 0x00, 0x01, 0x2C, 0x01, 0x03},  // length 300
    };
    for (const bytes& c : cases) {
        SCOPED_TRACE(hex(c));
        rawClient fresh;
        connect(fresh);
        ASSERT_TRUE(fresh.send(c));
        expectClosed(fresh);
    }
    // Neither frame counts as a request, unlike a refused function or a request for another unit,
    // which do.
    EXPECT_EQ(sim.requestsTotal(), 0u);
}

TEST_F(simTest, StopsAndComesBackOnTheSamePort) {
    std::uint16_t port = sim.port();
    sim.failNext(fault::delay(30s));  // stop must not wait for it
    ASSERT_TRUE(client.send(request));
    // The delay must be under way when stop is called, or the test would not show that stop cuts
    // it short. Faults also outlive a stop, so one still unused would hold up the exchange after
    // the restart.
    ASSERT_TRUE(sim.waitForRequests(1, 5s));

    sim.stop();
    EXPECT_FALSE(sim.running());
    // The waiting client gets a close and no late reply.
    expectClosed(client);
    rawClient refused;
    EXPECT_FALSE(refused.connect(port));

    result<> again = sim.start();
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(sim.port(), port);
    rawClient back;
    connect(back);
    EXPECT_EQ(exchangeHex(back, request), hex(reply)) << "registers kept across the restart";
    // The fixture's client and the one after the restart: the count carries over the stop, and the
    // refused attempt adds nothing.
    EXPECT_EQ(sim.connectionsAccepted(), 2u);
}

TEST(simOptionsTest, ParsesTheCommandLine) {
    // Mixes both ways of giving a value. In --holding=0=-1 the first equals sign ends the option's
    // name and the second parts address 0 from the value -1, stored as 0xFFFF.
    const std::string_view args[] = {"--listen", "::1",         "--port=1502",
                                     "--holding", "100=1,65535", "--holding=0=-1",
                                     "--input",   "7=-32768"};
    result<simOptions> o = parseSimArgs(args);
    ASSERT_TRUE(o) << o.error().message();
    EXPECT_EQ(o->listen, "::1");
    EXPECT_EQ(o->port, 1502);
    // A repeated option adds an entry in the order given and does not replace the earlier one.
    ASSERT_EQ(o->holding.size(), 2u);
    EXPECT_EQ(o->holding[0].address, 100);
    EXPECT_EQ(o->holding[0].values, (std::vector<std::uint16_t>{1, 65535}));
    EXPECT_EQ(o->holding[1].address, 0);
    EXPECT_EQ(o->holding[1].values, (std::vector<std::uint16_t>{0xFFFF}));
    ASSERT_EQ(o->input.size(), 1u);
    EXPECT_EQ(o->input[0].values, (std::vector<std::uint16_t>{0x8000}));
    // Options not given keep their defaults: an empty text, and no unit rather than unit 0.
    EXPECT_EQ(o->vendor, "");
    EXPECT_FALSE(o->unit);

    const std::string_view device[] = {"--vendor", "ACME Scales", "--product=X500",
                                       "--revision", "2.1", "--unit", "255"};
    result<simOptions> d = parseSimArgs(device);
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(d->vendor, "ACME Scales");
    EXPECT_EQ(d->product, "X500");
    EXPECT_EQ(d->revision, "2.1");
    EXPECT_EQ(d->unit, 255);
}

TEST(simOptionsTest, RefusesWhatItCannotServe) {
    // Several cases lie one step past a limit: port 65536, value -32769, unit 256. The values 1,2
    // from address 65535 would need an address 65536; the command line refuses that, whereas
    // setHolding drops the surplus.
    const std::vector<std::vector<std::string_view>> cases = {
        {"--port", "65536"},       {"--port", "15x"},       {"--port"},
        {"--holding", "100"},      {"--holding", "100="},   {"--holding", "100=1,,2"},
        {"--holding", "1=65536"},  {"--input", "1=-32769"}, {"--input", "x=1"},
        {"--input", "65535=1,2"},  {"--weight-kg", "12"},   {"--unit", "256"},
        {"--unit", "-1"},          {"--vendor"},
    };
    for (const auto& args : cases) {
        result<simOptions> o = parseSimArgs(args);
        // Some cases are an option without its value, a list of one, so the second element is
        // printed only when it exists.
        EXPECT_FALSE(o) << args[0] << " " << (args.size() > 1 ? args[1] : "");
    }
}

}  // namespace
}  // namespace kelvarn::test
