/*
 * Checks how Modbus RTU requests are built and replies are taken apart, with tables of cases run
 * through the calls under test. Two helpers make the input: framed puts a CRC on hand-written
 * bytes, and withBitFlipped spoils a finished frame so that its CRC no longer fits. The expected
 * error texts are compared whole, so a change of wording in the code under test has to be made
 * here too.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modbus/rtu_frame.h"

namespace kelvarn {
namespace {

using bytes = std::vector<std::uint8_t>;

// A frame with its CRC put on, as an indicator sends it.
bytes framed(bytes unitAndPdu) {
    // Two bytes longer than the input, to leave room for the CRC. The input must hold at least the
    // unit byte, which is read without a check.
    bytes out(unitAndPdu.size() + 2);
    putRtuFrame(out, unitAndPdu[0], std::span(unitAndPdu).subspan(1));
    return out;
}

// Takes the frame by value, so the caller's copy stays whole for the next case. The index must lie
// inside the frame.
bytes withBitFlipped(bytes frame, std::size_t at) {
    frame[at] ^= 0x40;
    return frame;
}

bytes operator+(bytes a, const bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(rtuFrame, requestsCarryTheCrcLowByteFirst) {
    struct requestCase {
        std::uint8_t unit, fn;
        std::uint16_t start, count;
        // Words go high byte first but the CRC goes low byte first: a count of 10 is 00 0A, while
        // the CRC 0xCDC5 ends the frame as C5 CD.
        bytes want;
    } cases[] = {
        {1, 3, 0, 1, {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A}},
        {1, 3, 0, 10, {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD}},
        {17, 4, 8, 1, {0x11, 0x04, 0x00, 0x08, 0x00, 0x01, 0xB2, 0x98}},
    };
    for (const requestCase& c : cases) {
        std::array<std::uint8_t, rtuReadRequestSize> out{};
        auto frame = putRtuReadRequest(out, c.unit, c.fn, c.start, c.count);
        EXPECT_EQ(bytes(frame.begin(), frame.end()), c.want) << int(c.unit);
        // A frame with its CRC on has a CRC of 0 over the whole.
        EXPECT_EQ(rtuCrc(frame), 0);
    }
}

TEST(rtuFrame, onlyUnitsOneTo247AreRead) {
    struct unitCase {
        // Wider than the one byte a frame has for the unit, so 256 and -1 reach the check as they
        // are instead of wrapping to 0 and 255.
        std::int64_t unit;
        std::string message;  // empty when allowed
    } cases[] = {
        {1, ""},
        {247, ""},
        {0, "unit ID 0 is the broadcast address on a serial line, which no indicator answers "
            "(set the indicator's own unit ID, 1-247)"},
        {248, "unit ID 248 can't be read on a serial line (use the indicator's own unit ID, 1-247)"},
        {255, "unit ID 255 can't be read on a serial line (use the indicator's own unit ID, 1-247)"},
        {-1, "unit ID -1 can't be read on a serial line (use the indicator's own unit ID, 1-247)"},
        {256, "unit ID 256 can't be read on a serial line (use the indicator's own unit ID, 1-247)"},
    };
    for (const unitCase& c : cases) {
        auto checked = checkRtuUnit(c.unit);
        EXPECT_EQ(checked ? "" : checked.error().message(), c.message) << c.unit;
    }
}

TEST(rtuFrame, repliesAreJudgedByUnitFunctionCountAndCrc) {
    // Nine bytes: unit, function, a byte count of 4, two words and the CRC. Index 8 below is
    // therefore the last CRC byte, and index 3 the first data byte. Flipping index 0 turns unit 5
    // into 69, yet the CRC message is expected, so the CRC has to be judged before the unit.
    const bytes twoWords = framed({5, 3, 4, 0x12, 0x34, 0xAB, 0xCD});
    const std::string badCrc = "the indicator's reply failed its CRC check (check the line settings, the wiring and its termination)";
    const std::string mismatch = "the indicator's reply didn't match the request";
    struct replyCase {
        std::string name;
        bytes frame;
        std::string message;  // empty for the two words
        // True only for an exception reply whose CRC holds; one with a bad CRC must be reported as
        // line damage, not as the indicator's own refusal.
        bool exception = false;
    } cases[] = {
        {"whole", twoWords, ""},
        {"a flipped crc bit", withBitFlipped(twoWords, 8), badCrc},
        {"a flipped data bit", withBitFlipped(twoWords, 3), badCrc},
        {"a flipped unit bit", withBitFlipped(twoWords, 0), badCrc},
        {"another unit", framed({6, 3, 4, 0x12, 0x34, 0xAB, 0xCD}), "unit 6 answered when unit 5 was asked (check each indicator's unit ID)"},
        {"cut short", bytes(twoWords.begin(), twoWords.end() - 1), "the indicator's reply was cut short (8 bytes)"},
        {"three bytes", {5, 3, 4}, "the indicator's reply was cut short (3 bytes)"},
        {"trailing bytes", twoWords + bytes{0x00, 0xFF}, "2 stray bytes came after the indicator's reply (check the wiring and its termination)"},
        {"one word too few", framed({5, 3, 2, 0x12, 0x34}), mismatch},
        {"one word too many", framed({5, 3, 6, 0x12, 0x34, 0xAB, 0xCD, 0, 0}), mismatch},
        {"another function", framed({5, 4, 4, 0x12, 0x34, 0xAB, 0xCD}), mismatch},
        {"exception 2", framed({5, 0x83, 2}), "Modbus exception 2: illegal data address (check the register number)", true},
        {"exception 5", framed({5, 0x83, 5}), "Modbus exception 5", true},
        {"exception with a bad crc", withBitFlipped(framed({5, 0x83, 2}), 2), badCrc},
    };
    for (const replyCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case is judged as the answer to unit 5, function 3 and two registers, so a matching
        // reply carries exactly four data bytes.
        auto got = rtuRegisterBytes(c.frame, 5, 3, 2);
        if (c.message.empty()) {
            ASSERT_TRUE(got) << got.error().message();
            // Only the data is returned, without the three bytes before it and the CRC. The extra
            // parentheses keep the macro from splitting the braced list at its commas.
            EXPECT_EQ(bytes(got->begin(), got->end()), (bytes{0x12, 0x34, 0xAB, 0xCD}));
            continue;
        }
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), c.message);
        EXPECT_EQ(got.error().is(errorKind::modbusException), c.exception);
    }
}

TEST(rtuFrame, theLengthOfAReplyIsKnownFromItsThirdByte) {
    // A normal reply is three bytes, the data and a two-byte CRC, so a byte count of 4 gives 3 + 4
    // + 2 = 9. An exception reply is 5 whatever its code. With fewer than three bytes, or a
    // function other than the one asked, no length is given.
    struct lengthCase {
        bytes head;
        std::optional<std::size_t> want;
    } cases[] = {
        {{}, std::nullopt},
        {{1, 3}, std::nullopt},
        {{1, 3, 4}, 9},
        {{1, 3, 0}, 5},
        {{1, 0x83, 2}, 5},
        {{1, 4, 2}, std::nullopt},
        {{1, 0x84, 2}, std::nullopt},
    };
    for (const lengthCase& c : cases)
        EXPECT_EQ(rtuFrameLength(c.head, 3), c.want) << c.head.size();
}

TEST(rtuFrame, anEchoOfTheWholeRequestIsSkipped) {
    std::array<std::uint8_t, rtuReadRequestSize> out{};
    auto sent = putRtuReadRequest(out, 2, 3, 0, 2);
    const bytes request(sent.begin(), sent.end());
    // Starts with the same unit and function as the request, so those two bytes can't tell an echo
    // from a reply. The echo of another request differs only in its start register and CRC, and
    // must be left in place.
    const bytes reply = framed({2, 3, 4, 0, 1, 0, 2});
    struct echoCase {
        std::string name;
        bytes received;
        bytes want;
    } cases[] = {
        {"no echo", reply, reply},
        {"echo then reply", request + reply, reply},
        {"echo alone", request, {}},
        {"part of the echo", bytes(request.begin(), request.begin() + 5), bytes(request.begin(), request.begin() + 5)},
        {"an echo of another request", framed({2, 3, 0, 1, 0, 2}) + reply, framed({2, 3, 0, 1, 0, 2}) + reply},
    };
    for (const echoCase& c : cases) {
        auto got = skipEcho(c.received, request);
        EXPECT_EQ(bytes(got.begin(), got.end()), c.want) << c.name;
    }
}

TEST(rtuFrame, silentIntervalsFollowTheBaudRateUpTo19200) {
    using std::chrono::microseconds;
    // The times are 1.5 and 3.5 characters of 11 bits, rounded up to a whole microsecond: at 1200
    // baud 3.5 * 11 / 1200 s is 32083.3, so 32084. Above 19200 they stay at 750 and 1750.
    struct silenceCase {
        std::int64_t baud;
        microseconds within, between;
    } cases[] = {
        {1200, microseconds(13750), microseconds(32084)},
        {9600, microseconds(1719), microseconds(4011)},
        {19200, microseconds(860), microseconds(2006)},
        {38400, microseconds(750), microseconds(1750)},
        {115200, microseconds(750), microseconds(1750)},
    };
    for (const silenceCase& c : cases) {
        rtuSilence s = rtuSilenceAt(c.baud);
        EXPECT_EQ(s.withinFrame, c.within) << c.baud;
        EXPECT_EQ(s.betweenFrames, c.between) << c.baud;
    }
}

}  // namespace
}  // namespace kelvarn
