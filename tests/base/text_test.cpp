/*
 * Pins down, by example, the exact strings the helpers in base/text.h produce: quoted text,
 * shortest-form numbers, padded and trimmed text, UTF-8 decoding, and the printable form with its
 * length limit. Most checks walk a table of inputs and wanted results and label a failure with the
 * wanted string, so one bad row doesn't hide the rest. The limit tests build their expectations
 * from cutMark itself and don't assume its length. The last test takes printableWithin as the
 * reference for assignPrintableWithin, so it relies on the tests before it.
 */
#include "base/text.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace kelvarn {
namespace {

// Both members are std::string so a row can hold a NUL byte, but such a row must pass the length:
// a bare literal would end at its first NUL.
struct textCase {
    std::string in;
    std::string want;
};

TEST(quote, escapesLikeThePrintfVerb) {
    const textCase cases[] = {
        {"", R"("")"},
        {"COM5 ready", R"("COM5 ready")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
        {"caf\u00e9 \u65e5\u672c \U0001F642", "\"caf\u00e9 \u65e5\u672c \U0001F642\""},
        {"\xff", R"("\xff")"},
        {"ab\xc3", R"("ab\xc3")"},                  // cut-off sequence
        {"\xc0\xaf", R"("\xc0\xaf")"},              // overlong '/'
        {"\xed\xa0\x80", R"("\xed\xa0\x80")"},      // a surrogate
        {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
        {"\u0085", R"("\u0085")"},                  // C1 control
        {"\u00a0\u00ad", R"("\u00a0\u00ad")"},
        {"\u2028\u2029\ufeff", R"("\u2028\u2029\ufeff")"},
        {"\U000F0000", R"("\U000f0000")"},          // private use
        {"\ufffd", "\"\ufffd\""},                   // a real replacement character
    };
    for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.want;
}

TEST(formatG, shortestDigitsInPlainOrExponentForm) {
    struct numberCase {
        double in;
        std::string want;
    };
    // The rows fence in the switch to exponent form: 0.0001 and 123456 stay plain, 1e-5 and 1e6 do
    // not. 0.1 + 0.2 needs all 17 digits to read back as the same double.
    const numberCase cases[] = {
        {850, "850"},
        {0.5, "0.5"},
        {123456, "123456"},
        {0.0001, "0.0001"},
        {100000, "100000"},
        {1234567, "1.234567e+06"},
        {1e6, "1e+06"},
        {1e-5, "1e-05"},
        {-1.5e-7, "-1.5e-07"},
        {1e100, "1e+100"},
        {5.557, "5.557"},
        {0.1 + 0.2, "0.30000000000000004"},
        {0, "0"},
        {-0.0, "-0"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {std::numeric_limits<double>::infinity(), "+Inf"},
        {-std::numeric_limits<double>::infinity(), "-Inf"},
    };
    // Comparing text lets the NaN row work, since NaN equals nothing, and tells -0 from 0, which
    // compare equal as doubles.
    for (const auto& c : cases) EXPECT_EQ(formatG(c.in), c.want) << c.want;
}

// The verbs left to fmt: rounding uses the exact binary value, ties to even.
TEST(fmtVerbs, roundAndSignAsThePrintfVerbs) {
    // 0.5, 1.5 and 2.5 are exact in binary, so they are true ties and go to the even neighbours 0,
    // 2 and 2.
    EXPECT_EQ(fmt::format("{:.0f}", 0.5), "0");
    EXPECT_EQ(fmt::format("{:.0f}", 1.5), "2");
    EXPECT_EQ(fmt::format("{:.0f}", 2.5), "2");
    // The sign survives rounding to zero.
    EXPECT_EQ(fmt::format("{:.0f}", -0.4), "-0");
    EXPECT_EQ(fmt::format("{:.0f}", 60000.4), "60000");
    EXPECT_EQ(fmt::format("{:+d}", 5), "+5");
    EXPECT_EQ(fmt::format("{:+d}", 0), "+0");
    EXPECT_EQ(fmt::format("{:+d}", -3), "-3");
}

TEST(padRight, countsCodePoints) {
    EXPECT_EQ(padRight("abc", 5), "abc  ");
    // The two letters take four bytes, so counting bytes would add no padding at all.
    EXPECT_EQ(padRight("\u00e4\u00f6", 4), "\u00e4\u00f6  ");
    EXPECT_EQ(padRight("\xff", 2), "\xff ");  // a stray byte counts as one
    EXPECT_EQ(padRight("", 2), "  ");
    EXPECT_EQ(padRight("longer", 3), "longer");
}

TEST(asciiHelpers, touchOnlyAscii) {
    EXPECT_EQ(lowerAscii("INT16 \u00c4B"), "int16 \u00c4b");
    EXPECT_EQ(trimSpace(" \t\v\f\r\n x y \r\n"), "x y");
    // A no-break space is not ASCII white space, so it stays.
    EXPECT_EQ(trimSpace("\u00a0x\u00a0"), "\u00a0x\u00a0");
    EXPECT_EQ(trimSpace(" \t "), "");
    EXPECT_TRUE(equalFoldAscii("Poll_MS", "poll_ms"));
    EXPECT_FALSE(equalFoldAscii("poll_ms", "poll_m"));
    EXPECT_FALSE(equalFoldAscii("\u00c4", "\u00e4"));
}

TEST(lowerFirst, lowersASystemMessageButNotALeadingAcronym) {
    EXPECT_EQ(lowerFirst("Connection refused"), "connection refused");
    EXPECT_EQ(lowerFirst("SSL connect error"), "SSL connect error");
    EXPECT_EQ(lowerFirst("STREAMS pipe error"), "STREAMS pipe error");
    // With no second capital after it, a lone letter doesn't count as an acronym.
    EXPECT_EQ(lowerFirst("A"), "a");
    EXPECT_EQ(lowerFirst("already lower"), "already lower");
    EXPECT_EQ(lowerFirst("\u00c4rger"), "\u00c4rger");
    EXPECT_EQ(lowerFirst(""), "");
}

TEST(utf8, decodesAndEncodesEveryLength) {
    // One value for each encoded length from one to four bytes, then the highest code point.
    for (char32_t r : {U'A', U'\u00e9', U'\u65e5', U'\U0001F642', U'\U0010FFFF'}) {
        std::string bytes;
        appendUtf8(bytes, r);
        utf8Rune got = decodeRune(bytes);
        EXPECT_TRUE(got.valid);
        EXPECT_EQ(got.value, r);
        EXPECT_EQ(got.size, bytes.size());
    }
    EXPECT_EQ(runeCount("a\u00e9\U0001F642\xff"), 4u);
}

TEST(printable, escapesWhatCouldBreakALineOrPassForSomethingElse) {
    // The literal is split after \x02 because a hex escape swallows every hex digit that follows,
    // here the 12 of the weight. Escapes use at least two digits and more as needed: \x85, \x200b,
    // \xf0000.
    const textCase cases[] = {
        {"", ""},
        {"\x02" "12.5 kg\x03", "<STX>12.5 kg<ETX>"},
        {"a\r\nb\tc", R"(a\x0d\x0ab\x09c)"},
        {std::string("\x00\x1b[2J\x7f", 6), R"(\x00\x1b[2J\x7f)"},
        {"\xb0", "\ufffd"},                          // a lone byte of another code page
        {"25 \u00b0C caf\u00e9 \u65e5\u672c", "25 \u00b0C caf\u00e9 \u65e5\u672c"},
        {"\u0085", R"(\x85)"},
        {"no\u00a0break", R"(no\xa0break)"},
        {"zero\u200bwidth\u2028", R"(zero\x200bwidth\x2028)"},
        {"\U000F0000", R"(\xf0000)"},
        {R"(C:\data \x41)", R"(C:\data \x41)"},       // backslashes are kept as they are
    };
    for (const auto& c : cases) EXPECT_EQ(printable(c.in), c.want) << c.want;
}

TEST(printable, keepsLettersMarksNumbersPunctuationAndSymbolsOnly) {
    const std::pair<std::string, std::string> cases[] = {
        {"\x02" "12.5\x03", "<STX>12.5<ETX>"},
        {"\t", R"(\x09)"},
        {"\xb0", "\ufffd"},
        {"\u00b0", "\u00b0"},
        {"\u00ad", R"(\xad)"},        // soft hyphen: a format character
        {"\u0890", R"(\x890)"},       // a format character of a newer Unicode
        {"\u0378", R"(\x378)"},       // unassigned
        {"\ue000", R"(\xe000)"},      // private use
        {"\u2007", R"(\x2007)"},      // figure space
        {"\u00e9\u0301", "\u00e9\u0301"},  // a letter and a combining mark
        {"\u20ac\u00bd", "\u20ac\u00bd"},  // a symbol and a number
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(printable(in), want) << want;
}

TEST(printable, cutsAtACharacterAndMarksTheCut) {
    EXPECT_EQ(printableWithin("short", 64), "short");
    std::string mark(cutMark);
    // Exactly filling the room is not a cut.
    EXPECT_EQ(printableWithin(std::string(20, 'x'), 20), std::string(20, 'x'));
    // The mark counts towards the room, so the text gives up mark.size() characters to it.
    EXPECT_EQ(printableWithin(std::string(21, 'x'), 20),
              std::string(20 - mark.size(), 'x') + mark);
    // A three-byte character or an escape is never split.
    std::string wide;
    for (int i = 0; i < 10; ++i) wide += "\u65e5";
    // Ten bytes are left for text: three characters take nine, a fourth would need twelve, so one
    // byte stays unused.
    std::string cut = printableWithin(wide, 10 + mark.size());
    EXPECT_EQ(cut, "\u65e5\u65e5\u65e5" + mark);
    // "ab" and one four-byte escape fill the six bytes exactly.
    EXPECT_EQ(printableWithin("ab\r\n\r\n\r\n", 6 + mark.size()), "ab\\x0d" + mark);
}

// A string that held a longer form before gets the same form as a new one.
TEST(printable, assignedIntoAUsedStringIsTheFormMadeAfresh) {
    // Each \x01 becomes four characters, so the form is cut at 256 and leaves a long old value to
    // overwrite.
    std::string into = printableWithin(std::string(300, '\x01'), 256);
    for (std::string_view s : {"ST,GS,+0001234kg", "", "\x02" "12\x03", "\xff\xfe", "ab\r\n\r\n\r\n"}) {
        // At 64 even the longest form, 26 bytes, fits whole; the small room leaves six bytes
        // beside the mark, which forces cuts.
        for (size_t room : {size_t(64), cutMark.size() + 6}) {
            // The string is carried from row to row on purpose: a leftover tail or an append would
            // show in the next comparison, above all for the empty input.
            assignPrintableWithin(into, s, room);
            EXPECT_EQ(into, printableWithin(s, room)) << room;
        }
    }
}

}  // namespace
}  // namespace kelvarn
