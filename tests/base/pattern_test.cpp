#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/pattern.h"

namespace kelvarn {
namespace {

struct patternCase {
    std::string expression;
    std::string text;
    bool compiles = true;
    std::optional<std::string> match;                 // the whole match; none: no match
    std::optional<std::string> group = std::nullopt;  // group 1, when the case checks one
};

const std::optional<std::string> none;

// One table for both builds, which both match with RE2.
const std::vector<patternCase> patternCases = {
    // letter case and the leading (?i)
    {"acme", "ACME Scales Ltd", true, none},
    {"(?i)acme", "ACME Scales Ltd", true, "ACME"},
    {"(?i)(?i)acme", "Acme", true, "Acme"},
    {"(?i)^X5", "x500", true, "x5"},
    {"(?i)^X5", "AX5", true, none},
    {"(?i)[a-c]+", "xBCA", true, "BCA"},
    // anchors hold at the ends of the whole text only
    {"X5$", "AX5\n", true, none},
    {"^b", "a\nb", true, none},
    {R"(\Aab\z)", "ab", true, "ab"},
    // "." is one code point, never "\n", but "\r" is fine
    {"a.c", "a\nc", true, none},
    {"a.c", "a\rc", true, "a\rc"},
    {"a.c", "aéc", true, "aéc"},
    {"^.$", "😀", true, "😀"},
    {"😀+", "x😀😀", true, "😀😀"},
    // Perl classes are ASCII; \s has no \v
    {R"(^x\d)", "x١", true, none},
    {R"((\d+)\s*kg)", "ST,GS,  +12.50 kg", true, "50 kg", "50"},
    {R"(a\s+b)", "a\vb", true, none},
    {R"(a\s+b)", "a \t\r\n\fb", true, "a \t\r\n\fb"},
    {R"(\w+)", "café", true, "caf"},
    {R"([\d.]+)", "w 12.5", true, "12.5"},
    {R"([^\s]+)", "  ab c", true, "ab"},
    {R"(\bkg\b)", "12 kg", true, "kg"},
    {R"(\bkg\b)", "12kgs", true, none},
    {"é\\b", "éa", true, "é"},
    // groups, alternation and repetition
    {"(?:ab)+(c)", "ababc", true, "ababc", "c"},
    {"(a|ab)", "ab", true, "a", "a"},
    {"<(.+?)>", "<a><b>", true, "<a>", "a"},
    {R"((?P<num>\d+))", "w=42", true, "42", "42"},
    {"(x)?y", "y", true, "y", none},
    {"a{2}", "caab", true, "aa"},
    {"a{,2}", "a{,2}", true, "a{,2}"},
    {"a{2,}", "aaaa", true, "aaaa"},
    {"a*?b", "aab", true, "aab"},
    {"(a*)*", "aa", true, "aa", "aa"},
    {"x{1001}", "x", false, none},
    {"[]a]+", "]a]", true, "]a]"},
    {"", "anything", true, ""},
    {"a|", "b", true, ""},
    {R"(\x41\x{263A})", "A☺", true, "A☺"},
    {R"(\.\+\()", "a.+(", true, ".+("},
    {R"(\123\0x)", std::string("S\0x", 3), true, std::string("S\0x", 3)},
    {R"([\101-\103]+)", "xABCD", true, "ABC"},
    // not expressions (in RE2 terms)
    {"[", "[", false, none},
    {"(", "(", false, none},
    {"a)", "a)", false, none},
    {"*a", "a", false, none},
    {"a**", "a", false, none},
    {"a*??", "a", false, none},
    {"a?+", "a", false, none},
    {"a{2}*", "aa", false, none},
    {"a{2}{3}", "aa", false, none},
    {"a\\", "a", false, none},
    {R"(\y)", "y", false, none},
    {R"((a)\1)", "aa", false, none},
    {R"(\8)", "8", false, none},
    {R"(\e)", "e", false, none},
    {"[z-a]", "a", false, none},
    {"(?=a)", "a", false, none},
    {"(?<=a)b", "ab", false, none},
    {"(?!a)b", "b", false, none},
    // Unicode classes, flags, quoting, POSIX classes
    {R"(\pL+)", "ab1", true, "ab"},
    {R"(\p{Greek})", "α", true, "α"},
    // Unicode 15's tables, Debian's unicode-data, which Linux's libre2 was made from
    {R"(x\p{Kawi}+)", "ax\U00011F02\U00011F04", true, "x\U00011F02\U00011F04"},
    {"(?s)a.b", "a\nb", true, "a\nb"},
    {"a(?i)b", "aB", true, "aB"},
    {"(?i:a)b", "Ab", true, "Ab"},
    {R"(\Qa.b\E)", "a.b", true, "a.b"},
    {"[[:digit:]]+", "x42", true, "42"},
    {R"([\D])", "a", true, "a"},
    {R"(\C)", "a", true, "a"},
    {"^*a", "a", true, "a"},
};

TEST(Pattern, MatchesAsRe2DoesOnBothBuilds) {
    for (const auto& c : patternCases) {
        SCOPED_TRACE("pattern " + c.expression + " on text " + c.text);
        auto compiled = pattern::compile(c.expression);
        EXPECT_EQ(compiled.has_value(), c.compiles)
            << (compiled ? std::string("compiled") : compiled.error().message());
        if (!compiled) {
            if (!c.compiles) {
                EXPECT_FALSE(compiled.error().message().empty());
            }
            continue;
        }
        if (!c.compiles) continue;
        EXPECT_EQ(compiled->matches(c.text), c.match.has_value());
        auto found = compiled->find(c.text);
        EXPECT_EQ(found.has_value(), c.match.has_value());
        if (!found || !c.match) continue;
        EXPECT_EQ(found->text, *c.match);
        if (c.group || !found->groups.empty()) {
            EXPECT_EQ(
                found->groups.empty() ? std::optional<std::string>("(no group)") : found->groups[0],
                c.group);
        }
    }
}

struct longTextCase {
    std::string name;
    std::string expression;
    std::string text;
    std::optional<std::string> group;  // group 1 of the match; none: no match
};

// Texts that make a backtracking engine recurse once a character or try
// every split of a digit run; RE2 walks each of them once.
std::vector<longTextCase> longTextCases() {
    const std::string reading = "ST,GS,+1.50kg";
    const std::string noise(200'000 - reading.size(), 'x');
    const std::string line = noise + reading;
    const std::string lineInPounds = noise + "ST,GS,+1.50lb";
    const std::string digits(768, '7');
    return {
        {"200,000-character line, reading at its end", R"(([+-]?\d+\.\d+)\s*kg$)", line, "+1.50"},
        {"200,000-character line, whole of it", "^(.*)kg$", line, noise + "ST,GS,+1.50"},
        {"200,000-character line, no reading", R"((\d+)\s*kg)", lineInPounds, none},
        {"768 digits, no unit", R"((\d+)+kg)", digits, none},
        {"768 digits and the unit", R"((\d+)+kg)", digits + "kg", digits},
    };
}

TEST(Pattern, LongTextsAndNestedRepetitionsMatch) {
    for (const auto& c : longTextCases()) {
        SCOPED_TRACE(c.name);
        auto compiled = pattern::compile(c.expression);
        ASSERT_TRUE(compiled) << compiled.error().message();
        EXPECT_EQ(compiled->matches(c.text), c.group.has_value());
        auto found = compiled->find(c.text);
        ASSERT_EQ(found.has_value(), c.group.has_value());
        if (!found) continue;
        ASSERT_EQ(found->groups.size(), 1u);
        EXPECT_EQ(found->groups[0], c.group);
    }
}

TEST(Pattern, CompiledPatternIsSharedByCopies) {
    auto compiled = pattern::compile(R"(([+-]?\d+(?:[.,]\d+)?))");
    ASSERT_TRUE(compiled);
    pattern copy = *compiled;
    auto found = copy.find("\x02  -12,5kg\x03");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->groups.at(0), "-12,5");
}

TEST(Pattern, FindsLaterMatchesInPlaceAndCountsGroups) {
    auto number = *pattern::compile(R"(\d+)");
    const std::string_view line = "a12 b345";
    auto second = number.findFrom(line, 3);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, "345");
    EXPECT_EQ(second->data(), line.data() + 5);  // a view into the line, not a copy
    EXPECT_FALSE(number.findFrom(line, 8));
    EXPECT_FALSE(number.findFrom(line, 9));
    // "^" stays the start of the text, not of the search
    EXPECT_FALSE(pattern::compile("^b")->findFrom(line, 4));
    EXPECT_EQ(number.groupCount(), 0);
    EXPECT_EQ(pattern::compile(R"((?:W)(\d+)?(x(y))?)")->groupCount(), 3);
}

}  // namespace
}  // namespace kelvarn
