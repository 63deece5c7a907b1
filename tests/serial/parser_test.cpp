/*
 * Checks the path from a serial line's bytes to a weight in kilograms, mostly with tables of
 * inputs and exact messages. A parser is built from a scale's settings, and building fails on a
 * bad pattern; parsing then finds the number with the weight pattern's first group or the default
 * rule, scales it and reads the flags. The steps underneath are tested on their own too: default
 * settings, the scan for a number, number cleaning and escapes. Random input with fixed seeds
 * compares the scan with its expression and checks that garbage gives errors instead of weights.
 */
#include "serial/parser.h"

#include <gtest/gtest.h>

#include <bit>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/pattern.h"
#include "base/text.h"

namespace kelvarn {
namespace {

// Values outside the accepted ones fall back one by one, without spoiling their neighbours: 5 data
// bits become 8 while the parity beside them is kept. Parity is matched without regard to case but
// not trimmed, so "EVEN" gives "even" and " odd" gives "none".
TEST(withDefaults, completesTheLineSettingsAndKeepsThePatterns) {
    const serialSpec none = withDefaults(std::nullopt);
    EXPECT_EQ(none.Baud, 9600);
    EXPECT_EQ(none.DataBits, 8);
    EXPECT_EQ(none.Parity, "none");
    EXPECT_EQ(none.StopBits, 1);
    EXPECT_EQ(none.Request, "");
    EXPECT_EQ(none.Pattern, "");

    // The request comes back with its backslashes as typed; turning \r\n into bytes is not part of
    // filling in defaults.
    const serialSpec odd = withDefaults(serialSpec{.Baud = -1, .DataBits = 5, .Parity = "EVEN", .StopBits = 0,
                                                   .Request = "P\\r\\n", .Pattern = "W(\\d+)"});
    EXPECT_EQ(odd.Baud, 9600);
    EXPECT_EQ(odd.DataBits, 8);
    EXPECT_EQ(odd.Parity, "even");
    EXPECT_EQ(odd.StopBits, 1);
    EXPECT_EQ(odd.Request, "P\\r\\n");
    EXPECT_EQ(odd.Pattern, "W(\\d+)");

    const serialSpec kept = withDefaults(serialSpec{.Baud = 2400, .DataBits = 7, .Parity = "Odd", .StopBits = 2});
    EXPECT_EQ(kept.Baud, 2400);
    EXPECT_EQ(kept.DataBits, 7);
    EXPECT_EQ(kept.Parity, "odd");
    EXPECT_EQ(kept.StopBits, 2);
    for (const char* other : {"", "mark", "space", " odd", "even "})
        EXPECT_EQ(withDefaults(serialSpec{.Parity = other}).Parity, "none") << other;
}

// When error is set, the test compares the message alone, so kg, stable and overload in that row
// are not looked at.
struct lineCase {
    std::string name;
    std::string line;
    serialSpec serial;
    regSpec weight;
    double kg = 0;
    // No value means that no stability pattern was set, which differs from false: a stable pattern
    // that doesn't match gives false.
    std::optional<bool> stable;
    bool overload = false;
    std::string error;  // when set, the exact message and nothing else
};

// Implied decimals count only for a number without a separator: "1234" becomes 12.34, but "1234.5"
// stays 1234.5 and "12,5" stays 12.5.
const regSpec twoDecimals{.Decimals = 2};

// A 7E1 indicator's line as an 8N1 reader gets it: each character's even
// parity bit in bit 7.
std::string sevenEvenAsEightNone(std::string_view line) {
    std::string bytes;
    // 'T' is 0x54 with three bits set, so it becomes 0xD4; 'S' is 0x53 with four and stays. The
    // cast to unsigned char is needed because popcount takes unsigned types only, and % binds
    // before <<, so the shift moves just the 0 or 1.
    for (char c : line) bytes += static_cast<char>(c | (std::popcount(static_cast<unsigned char>(c)) % 2 << 7));
    return bytes;
}

// This string and the decimals above are copied into the table below while it is built. Globals in
// one file are set up from top to bottom, so both must stay above it.
const std::string notText = "the line holds bytes that aren't text";

// Some rows worked out: in "W 01 +00123.4 kg" the second number has six digits against two and
// wins. "1.234,5" is read as 1.234, because one separator ends the number and the 5 left over has
// fewer digits. 100 lb are 45.359237 kg, rounded to 45.359. An optional group that took no part in
// the match counts as empty text, hence the message about "".
const std::vector<lineCase> lineCases = {
    // the default rule: the number with the most digits, the earlier on a tie
    {"signSpacesAndPoint", "ST,GS,+  1234.5kg", {}, twoDecimals, 1234.5},
    {"leadingZeros", "ST,GS,+0001234kg", {}, {}, 1234},
    {"mostDigitsWins", "W 01 +00123.4 kg", {}, {}, 123.4},
    {"tieGoesToTheFirst", "1234 5678", {}, twoDecimals, 12.34},
    {"decimalComma", "12,5", {}, twoDecimals, 12.5},
    {"minusSpace", "- 40", {}, {}, -40},
    {"negativeInTonnes", "US,NT,-0001.250 t", {}, {.Unit = "t"}, -1250},
    {"thousandsPointThenComma", "1.234,5", {}, {}, 1.234},
    {"framedBySTXAndETX", "\x02" "12.5\x03", {}, {}, 12.5},
    {"poundsToWholeGrams", "GS 100 lb", {}, {.Unit = "lb"}, 45.359},
    {"noDigits", "OL", {.OverloadPattern = "OL"}, {}, 0, std::nullopt, false, "no number in the line"},
    {"emptyLine", "", {}, {}, 0, std::nullopt, false, "no number in the line"},
    {"overTheMaximum", "70000", {}, {.MaxKg = 60000}, 0, std::nullopt, false,
     "reading 70000 kg is over the 60000 kg maximum set for this scale"},
    {"unknownUnit", "5", {}, {.Unit = "stone"}, 0, std::nullopt, false, "unknown unit \"stone\""},
    // the weight pattern's first group
    {"groupWithDecimals", "W00120", {.Pattern = R"(W(\d+))"}, twoDecimals, 1.2},
    {"groupOutOfTheMatch", "WX", {.Pattern = R"((?:W)(\d+)?X)"}, {}, 0, std::nullopt, false,
     "\"\" isn't a number"},
    {"patternMisses", "ST,GS,12", {.Pattern = R"(N(\d+))"}, {}, 0, std::nullopt, false,
     "no weight found with the weight pattern"},
    {"groupNotANumber", "W1.2.3", {.Pattern = R"(W([\d.]+))"}, {}, 0, std::nullopt, false,
     "\"1.2.3\" isn't a number"},
    {"groupWithSpacesAndComma", "G: -  3,75 kg", {.Pattern = R"(G:\s*([+-]?[ \d,]+))"}, {}, -3.75},
    // flags, read only once a weight was found
    {"motionBeatsStable", "SM 10", {.StablePattern = "S", .MotionPattern = "M"}, {}, 10, false},
    {"stableMatches", "ST,GS,+10", {.StablePattern = "^ST"}, {}, 10, true},
    {"stableMisses", "US,GS,+10", {.StablePattern = "^ST"}, {}, 10, false},
    {"noStabilityPatterns", "ST,GS,+10", {}, {}, 10, std::nullopt},
    {"overCapacity", "OL,GS,+99999", {.OverloadPattern = "^OL"}, {}, 99999, std::nullopt, true},
    {"flagsNeedAWeight", "ST OL", {.StablePattern = "ST", .OverloadPattern = "OL"}, {}, 0, std::nullopt, false,
     "no number in the line"},
    // the default rule reads only text: a line at the wrong baud rate or
    // parity is never a weight (7E1 read at 8N1 leaves 560 of 0012560)
    {"sevenEvenReadAtEightNone", sevenEvenAsEightNone("ST,GS,+0012560kg"), {}, {}, 0, std::nullopt,
     false, notText},
    {"notUtf8", "ST,GS,+12\xb0", {}, {}, 0, std::nullopt, false, notText},
    {"controlCharacter", "ST\x01GS,+1234", {}, {}, 0, std::nullopt, false, notText},
    {"tabSeparatedFieldsAreText", "GS\t1234", {}, {}, 1234},
    {"delete", "1234\x7f", {}, {}, 0, std::nullopt, false, notText},
    {"c1Control", "1234\xc2\x85", {}, {}, 0, std::nullopt, false, notText},
    {"utf8DegreeSignIsText", "+12.5 kg 21\xc2\xb0" "C", {}, {}, 12.5},
    {"patternReadsAnyBytes", "\xd4W00120\x01", {.Pattern = R"(W(\d+))"}, twoDecimals, 1.2},
};

TEST(serialParser, turnsLinesIntoKilograms) {
    for (const lineCase& c : lineCases) {
        SCOPED_TRACE(c.name);
        auto parser = newSerialParser(scaleConfig{.Weight = c.weight, .Serial = c.serial});
        ASSERT_TRUE(parser) << parser.error().message();
        auto got = parser->parse(c.line);
        // A row with an error ends here, since a failed result holds no weight to compare.
        if (!c.error.empty()) {
            ASSERT_FALSE(got) << "got " << got->weight;
            EXPECT_EQ(got.error().message(), c.error);
            continue;
        }
        ASSERT_TRUE(got) << got.error().message();
        // Scaling by decimals or a unit can end a rounding step away from the literal, so this
        // comparison allows a few units in the last place.
        EXPECT_DOUBLE_EQ(got->weight, c.kg);
        EXPECT_EQ(got->stable, c.stable);
        EXPECT_EQ(got->overload, c.overload);
    }
}

struct buildCase {
    serialSpec serial;
    std::string error;
};

// The messages fix the order of the checks: the stable pattern is reported before the in motion
// one, and the patterns are compiled before the weight pattern's groups are counted. "(?:W)"
// groups without capturing, so it doesn't satisfy the group rule.
TEST(serialParser, reportsTheFirstBadPatternOnly) {
    const buildCase cases[] = {
        {{.Pattern = "("}, "the weight pattern isn't valid: missing ): ("},
        {{.StablePattern = "[", .MotionPattern = "("}, "the stable pattern isn't valid: missing ]: ["},
        {{.MotionPattern = "a**"}, "the in motion pattern isn't valid: bad repetition operator: **"},
        {{.OverloadPattern = "(?<x"}, "the over capacity pattern isn't valid: invalid perl operator: (?<"},
        {{.Pattern = R"(\d+)"}, "the weight pattern needs a group in brackets around the weight"},
        // a bad flag pattern comes first: the group rule is not looked at
        {{.Pattern = R"(\d+)", .StablePattern = "["}, "the stable pattern isn't valid: missing ]: ["},
        {{.Pattern = R"((?:W)\d+)"}, "the weight pattern needs a group in brackets around the weight"},
    };
    for (const buildCase& c : cases) {
        auto parser = newSerialParser(scaleConfig{.Serial = c.serial});
        ASSERT_FALSE(parser) << c.error;
        EXPECT_EQ(parser.error().message(), c.error);
    }
}

// The hand-made scan finds what the expression it stands for finds, from
// every start, over lines of signs, spaces, digits, separators and letters.
TEST(serialParser, theDefaultRulesScanIsItsExpression) {
    const auto expression = pattern::compile(R"([+-]?[ ]*\d+(?:[.,]\d+)?)");
    ASSERT_TRUE(expression);
    // The tab is a near miss on purpose: the expression allows spaces between sign and digits but
    // no tab, so "-\t5" must give 5 without its sign.
    constexpr std::string_view alphabet = "+- 0123456789.,\tkgST";
    std::mt19937 random(20270103);
    // Both ends of the range are included, hence size() - 1; lengths run from 0 to 24, so empty
    // lines occur too.
    std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1), length(0, 24);
    for (int i = 0; i < 20000; i++) {
        std::string line(length(random), ' ');
        for (char& c : line) c = alphabet[pick(random)];
        // Starts run to one past the end of the line, so that both searches also agree where there
        // is nothing left to read.
        for (size_t from = 0; from <= line.size() + 1; from++) {
            auto want = expression->findFrom(line, from);
            auto got = defaultRuleNumber(line, from);
            // Stops at the first difference, because the checks below read through both results.
            ASSERT_EQ(got.has_value(), want.has_value()) << quote(line) << " from " << from;
            if (want) {
                // The address is compared as well as the text: in "1 1" both numbers read the
                // same, and only the position tells which one was found.
                EXPECT_EQ(got->data(), want->data()) << quote(line) << " from " << from;
                EXPECT_EQ(*got, *want) << quote(line) << " from " << from;
            }
        }
    }
}

TEST(serialParser, neverFailsOnGarbage) {
    auto plain = newSerialParser(scaleConfig{});
    auto patterned = newSerialParser(scaleConfig{
        .Serial = serialSpec{.Pattern = R"(([+-]?\s*\d+(?:[.,]\d+)?)\s*kg)", .StablePattern = "ST"}});
    ASSERT_TRUE(plain && patterned);
    std::mt19937 random(20260612);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int i = 0; i < 2000; i++) {
        std::string line(size_t(byte(random)), '\0');
        for (char& c : line) c = static_cast<char>(byte(random));
        // Every third line ends in a weight the pattern can find. Only success is checked, not the
        // value, because random digits just before it can join the number.
        if (i % 3 == 0) line += "12.5kg";
        auto a = plain->parse(line);
        auto b = patterned->parse(line);
        if (i % 3 == 0) {
            EXPECT_TRUE(b) << b.error().message();
        }
        // The length is given because the set begins with a zero byte, where a plain C string
        // would end. The tab is not in the set, as it counts as text.
        const bool control = line.find_first_of(std::string("\0\x01\x04\x1b\x7f", 5)) != std::string::npos;
        if (control) {
            // This holds in one direction only: a line without these bytes may still fail, for
            // want of digits or of valid UTF-8.
            EXPECT_FALSE(a) << "a line holding control characters gave " << a->weight;
        }
        const std::string shown = printable(line);
        EXPECT_EQ(shown.find_first_of(std::string("\r\n\x02\x03\x7f\0", 6)), std::string::npos);
    }
    // A line far longer than any indicator sends, digits and all.
    std::string overlong(1'000'000, '9');
    // A million nines lie far beyond the largest double, about 1.8e308, so the number is refused
    // rather than read as infinity. The message starts by quoting the digits.
    auto huge = plain->parse(overlong);
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().message().substr(0, 2), "\"9");
    // The same line separates the two ways of reading: the default rule refuses it for its bytes,
    // while the pattern searches past them and reads "+1,5" as 1.5.
    const std::string noisy = std::string(1'000'000, '\xff') + "+1,5kg";
    auto noise = plain->parse(noisy);
    ASSERT_FALSE(noise) << noise->weight;
    EXPECT_EQ(noise.error().message(), notText);
    auto found = patterned->parse(noisy);
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(found->weight, 1.5);
}

TEST(parseSerialNumber, cleansSignsSpacesAndCommas) {
    struct numberCase {
        std::string text;
        double value = 0;
        // True when the number held a point or a comma; "1e3" has neither and gives false.
        bool separator = false;
        std::string error;
    };
    // Commas become points before the number is read, which is why "1,234.5" is reported as
    // "1.234.5". Surrounding white space goes first, the no-break and ideographic spaces included,
    // and so does a trailing \r, while a \r inside is kept and shown escaped. Too large a number
    // is refused, but 1e-400, too small for a double, is accepted as 0.
    const numberCase cases[] = {
        {"  +  12 ", 12},
        {"\u00a012,50\u3000", 12.5, true},
        {"-0.5", -0.5, true},
        {"1e3", 1000},
        {"7", 7},
        {"1,234.5", 0, false, "\"1.234.5\" isn't a number"},
        {"", 0, false, "\"\" isn't a number"},
        {"+-5", 0, false, "\"+-5\" isn't a number"},
        {"inf", 0, false, "\"inf\" isn't a number"},
        {"nan", 0, false, "\"nan\" isn't a number"},
        {"1e999", 0, false, "\"1e999\" isn't a number"},
        {"-1e999", 0, false, "\"-1e999\" isn't a number"},
        {"1e-400", 0},
        {"+.5", 0.5, true},
        {"12kg", 0, false, "\"12kg\" isn't a number"},
        {"0x10", 0, false, "\"0x10\" isn't a number"},
        {"\"\\\r", 0, false, R"("\"\\" isn't a number)"},
        {"1\r2", 0, false, R"("1\r2" isn't a number)"},
    };
    for (const numberCase& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = parseSerialNumber(c.text);
        if (!c.error.empty()) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message(), c.error);
            continue;
        }
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(got->value, c.value);
        EXPECT_EQ(got->hasSeparator, c.separator);
    }
}

TEST(unescape, turnsEscapesIntoBytesAndKeepsOtherBackslashes) {
    // \x needs a lower-case x and two hex digits of either case. When it falls short, only its own
    // characters are kept and reading goes on behind them, so in \x\n the \n still becomes a line
    // feed. A lone backslash at the end stays.
    const std::pair<std::string, std::string> cases[] = {
        {R"(W\r\n)", "W\r\n"},
        {R"(\x05)", "\x05"},
        {R"(\x02P\X03)", "\x02P\\X03"},
        {R"(\xfF)", "\xff"},
        {R"(\x00)", std::string(1, '\0')},
        {R"(\x5)", R"(\x5)"},
        {R"(\xg1)", R"(\xg1)"},
        {R"(\x\n)", "\\x\n"},
        {R"(a\\b)", R"(a\b)"},
        {R"(\q)", R"(\q)"},
        {R"(\t)", "\t"},
        {"end\\", "end\\"},
        {"", ""},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(unescape(in), want) << in;
}

}  // namespace
}  // namespace kelvarn
