#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/console.h"

namespace kelvarn {
namespace {

// A source that hands out its text in pieces of a fixed size.
lineReader::source pieces(std::string text, size_t size) {
    auto rest = std::make_shared<std::string>(std::move(text));
    return [rest, size](char* buffer, size_t n) -> long {
        size_t take = std::min({n, size, rest->size()});
        rest->copy(buffer, take);
        rest->erase(0, take);
        return long(take);
    };
}

TEST(LineReader, KeepsLinesTypedAheadForTheNextQuestion) {
    for (size_t size : {1, 3, 4096}) {
        lineReader in(pieces("first answer\r\nsecond\nlast without end", size));
        EXPECT_EQ(in.readLine(), "first answer\r\n") << size;
        EXPECT_EQ(in.readLine(), "second\n");
        EXPECT_EQ(in.readLine(), "last without end");
        EXPECT_EQ(in.readLine(), "");
        EXPECT_EQ(in.readLine(), "");
    }
}

// A question that asks again on an empty answer stops once nothing more can come.
TEST(LineReader, IsExhaustedOnlyOnceTheEndIsReachedAndEveryLineTaken) {
    lineReader in(pieces("one\nlast", 4096));
    EXPECT_FALSE(in.exhausted());
    EXPECT_EQ(in.readLine(), "one\n");
    EXPECT_FALSE(in.exhausted());
    EXPECT_EQ(in.readLine(), "last");
    EXPECT_TRUE(in.exhausted());
    EXPECT_EQ(in.readLine(), "");
    EXPECT_TRUE(in.exhausted());
}

// Everything the queue holds, in the order it would be written.
std::vector<std::string> drain(echoQueue& queue) {
    std::vector<std::string> out;
    while (auto text = queue.pop()) out.push_back(*text);
    return out;
}

// A full queue drops lines; one note stands where they would have been, and
// lines that fit again follow it. A line that is written frees its room.
TEST(EchoQueue, DropsWhatDoesntFitAndSaysHowManyWhereTheyWere) {
    echoQueue queue(12);
    EXPECT_TRUE(queue.push("aaaa"));
    EXPECT_TRUE(queue.push("bbbb"));
    EXPECT_TRUE(queue.push("cccccc"));   // the note
    EXPECT_FALSE(queue.push("dddddd"));  // counted in the same note
    EXPECT_TRUE(queue.push("ee"));       // fits again
    EXPECT_EQ(queue.pop(), "aaaa");
    EXPECT_TRUE(queue.push("ffff"));  // aaaa's room
    EXPECT_TRUE(queue.push("ggg"));   // a second note
    EXPECT_EQ(drain(queue), (std::vector<std::string>{"bbbb", droppedLinesNote(2), "ee", "ffff",
                                                       droppedLinesNote(1)}));
    EXPECT_TRUE(queue.empty());
    EXPECT_TRUE(queue.push(std::string(12, 'h')));
    EXPECT_EQ(drain(queue), std::vector<std::string>{std::string(12, 'h')});
}

TEST(EchoQueue, TheNoteSaysTheLinesAreInTheLogFile) {
    EXPECT_EQ(droppedLinesNote(1), "(1 log line was not shown here; it is in the log file)\r\n");
    EXPECT_EQ(droppedLinesNote(37),
              "(37 log lines were not shown here; they are in the log file)\r\n");
}

TEST(TrimUnicodeSpace, TrimsEveryKindOfWhiteSpaceFromBothEnds) {
    const std::pair<std::string, std::string> cases[] = {
        {"  abcd-2345 \r\n", "abcd-2345"},
        {"\tC:\\My Files\\a b.kvscale\t", "C:\\My Files\\a b.kvscale"},
        {"\xC2\xA0" "yes" "\xE3\x80\x80", "yes"},          // no-break and ideographic spaces
        {"\xE2\x80\x83" "x y" "\xE2\x80\xA8", "x y"},      // em space, line separator
        {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},        // letters are kept
        {"\xFF ", "\xFF"},                                 // a broken byte is not space
        {" \r\n", ""},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(trimUnicodeSpace(in), out) << in;
}

}  // namespace
}  // namespace kelvarn
