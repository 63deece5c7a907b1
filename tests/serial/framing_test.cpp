/*
 * Feeds chunks of bytes to the line splitter as a port would deliver them, and compares the lines
 * that come out and the bytes still held back. The splitter keeps its state from one read to the
 * next, so the order of the reads is part of each case. The later tests check the bounded store of
 * recent lines and the messages that quote such a line to the operator.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "serial/framing.h"

namespace kelvarn {
namespace {

using lines = std::vector<std::string>;
using framed = std::vector<framedLine>;

// False marks text that ran up to a line end; true, in the helper below, marks a piece forced out
// by the size bound or the tail of such a piece.
framedLine whole(std::string text) { return {std::move(text), false}; }
framedLine cut(std::string text) { return {std::move(text), true}; }

TEST(lineFramer, cutsOnStxEtxLfAndCrAndDropsEmptyLines) {
    struct framingCase {
        std::vector<std::string> reads;
        framed want;
        // Bytes held after the last read because no line end has followed them: "12\n34\n56"
        // leaves the 2 bytes of "56".
        size_t pendingAfter;
    } cases[] = {
        {{"ST,GS,+0001234kg\r\n"}, {whole("ST,GS,+0001234kg")}, 0},
        {{"\x02" "12.5\x03"}, {whole("12.5")}, 0},
        {{"\r\n\r\n\x02\x03"}, {}, 0},
        {{"ST,GS,+00", "01234kg\r", "\nST,GS,+0001235kg\r\n"},
         {whole("ST,GS,+0001234kg"), whole("ST,GS,+0001235kg")}, 0},
        {{"12\n34\n56"}, {whole("12"), whole("34")}, 2},
        {{std::string(512, 'x')}, {}, 512},
        {{std::string(513, 'x')}, {cut(std::string(513, 'x'))}, 0},
        {{"1\r\n" + std::string(513, 'x')}, {whole("1"), cut(std::string(513, 'x'))}, 0},
    };
    for (const framingCase& c : cases) {
        SCOPED_TRACE(c.reads.front().substr(0, 20));
        // A fresh framer for each case; bytes left pending by one would otherwise join the first
        // line of the next.
        lineFramer framer;
        framed got;
        for (const std::string& read : c.reads)
            for (framedLine& line : framer.add(read)) got.push_back(std::move(line));
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(framer.pending(), c.pendingAfter);
    }
}

// A flush that falls inside a number leaves two pieces of it, neither of
// which is a line of its own; the line after the next line end is whole.
TEST(lineFramer, theRestOfAFlushedLineIsCutToo) {
    // In the first case 511 + 2 = 513 bytes pass the bound of 512 and are flushed. In the second
    // the line end closes an empty remainder, so no empty cut line comes out and "7" is whole
    // again.
    struct flushCase {
        std::vector<std::string> reads;
        framed want;
    } cases[] = {
        {{std::string(511, 'x') + "12", "345.6 kg\r\n", "1.5\r\n"},
         {cut(std::string(511, 'x') + "12"), cut("345.6 kg"), whole("1.5")}},
        {{std::string(513, 'x'), "\r\n", "7\r\n"}, {cut(std::string(513, 'x')), whole("7")}},
        {{std::string(513, 'x'), std::string(513, 'y'), "9\n8\n"},
         {cut(std::string(513, 'x')), cut(std::string(513, 'y')), cut("9"), whole("8")}},
    };
    for (const flushCase& c : cases) {
        lineFramer framer;
        framed got;
        for (const std::string& read : c.reads)
            for (framedLine& line : framer.add(read)) got.push_back(std::move(line));
        EXPECT_EQ(got, c.want) << c.reads.size();
    }
}

// Reads of at most 256 bytes: nothing pending beyond 512 bytes, no line
// beyond 768, whatever arrives.
TEST(lineFramer, staysWithinItsBoundsOnEndlessBytes) {
    lineFramer framer;
    size_t longest = 0;
    for (int i = 0; i < 100; ++i) {
        // The fill bytes run from 0x80 to 0xE3, none of them a line end, so only the planted '\n'
        // ends a line.
        std::string read(256, char(0x80 + i));
        if (i % 7 == 6) read[100] = '\n';
        for (const framedLine& line : framer.add(read)) longest = std::max(longest, line.text.size());
        EXPECT_LE(framer.pending(), lineFramer::maxPending);
    }
    // The bound is tested after a read is added: two reads leave 512 pending, which is allowed,
    // and the third makes 768, flushed in one piece.
    EXPECT_EQ(longest, lineFramer::maxPending + 256);
}

TEST(recentLines, keepsTheEightLatestPrintableAndCut) {
    recentLines recent;
    EXPECT_TRUE(recent.empty());
    for (int i = 1; i <= 10; ++i) recent.add("line " + std::to_string(i) + "\x01");
    lines want;
    for (int i = 3; i <= 10; ++i) want.push_back("line " + std::to_string(i) + "\\x01");
    EXPECT_EQ(recent.copy(), want);

    // Invalid UTF-8 grows when shown: U+FFFD takes three bytes, so 768 bad bytes replaced one by
    // one would need 2304. The bound therefore has to hold for the shown text, not for the input.
    recent.add(std::string(768, '\xff'));
    std::string shown = recent.copy().back();
    EXPECT_LE(shown.size(), recentLines::maxShownBytes);
    EXPECT_TRUE(shown.starts_with("\uFFFD"));
    EXPECT_EQ(recent.copy().size(), 8u);
}

TEST(serialDiagnosis, namesThePortAndQuotesThePrintableLine) {
    // True leaves out the advice to set a request; false adds it.
    EXPECT_EQ(nothingArrivingMessage("COM3", true),
              "COM3 is open but nothing is arriving. Check the cable, that the indicator's serial "
              "output is switched on");
    EXPECT_EQ(nothingArrivingMessage("COM3", false),
              "COM3 is open but nothing is arriving. Check the cable, that the indicator's serial "
              "output is switched on, and whether it only sends the weight when asked (set a "
              "request)");
    // Two steps of escaping show here: the byte 0x01 first becomes the four characters \x01, then
    // quoting doubles that backslash and puts one before the quote mark.
    EXPECT_EQ(noWeightMessage("COM3", "OK\x01?\""),
              "receiving from COM3 but can't find a weight in \"OK\\\\x01?\\\"\". Check the baud "
              "rate and parity, or set a weight pattern");
    EXPECT_EQ(noWeightMessage("COM3", ""),
              "receiving from COM3 but can't find a weight in \"\". Check the baud rate and parity, "
              "or set a weight pattern");
    // The line is shown cut, its backslashes doubled by the quoting.
    EXPECT_LT(noWeightMessage("COM3", std::string(768, '\x01')).size(),
              2 * recentLines::maxShownBytes + 200);
}

}  // namespace
}  // namespace kelvarn
