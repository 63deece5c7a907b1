#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/pattern.h"

namespace kelvarn {
namespace {

#ifdef _WIN32
constexpr bool windows = true;
#else
constexpr bool windows = false;
#endif

struct patternCase {
    std::string expression;
    std::string text;
    bool compiles = true;
    std::optional<std::string> match;                 // the whole match; none: no match
    std::optional<std::string> group = std::nullopt;  // group 1, when the case checks one
    // The Windows engine refuses this RE2 construct (a documented difference).
    bool refusedOnWindows = false;
    // Group 1 as the Windows engine captures it, where that differs.
    std::optional<std::string> windowsGroup = std::nullopt;
};

const std::optional<std::string> none;

// One table for both engines; the rows with a Windows field are the
// differences the README lists.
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
    // An empty last pass of the outer loop still sets the group on Windows.
    {"(a*)*", "aa", true, "aa", "aa", false, ""},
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
    // RE2 syntax the Windows engine does not carry over
    {R"(\pL+)", "ab1", true, "ab", none, true},
    {R"(\p{Greek})", "α", true, "α", none, true},
    {"(?s)a.b", "a\nb", true, "a\nb", none, true},
    {"a(?i)b", "aB", true, "aB", none, true},
    {"(?i:a)b", "Ab", true, "Ab", none, true},
    {R"(\Qa.b\E)", "a.b", true, "a.b", none, true},
    {"[[:digit:]]+", "x42", true, "42", none, true},
    {R"([\D])", "a", true, "a", none, true},
    {R"(\C)", "a", true, "a", none, true},
    {"^*a", "a", true, "a", none, true},
};

TEST(Pattern, MatchesAsRe2DoesOnBothBuilds) {
    for (const auto& c : patternCases) {
        SCOPED_TRACE("pattern " + c.expression + " on text " + c.text);
        bool compiles = c.compiles && !(windows && c.refusedOnWindows);
        auto compiled = pattern::compile(c.expression);
        EXPECT_EQ(compiled.has_value(), compiles)
            << (compiled ? std::string("compiled") : compiled.error().message());
        if (!compiled) {
            if (!compiles) {
                EXPECT_FALSE(compiled.error().message().empty());
            }
            continue;
        }
        if (!compiles) continue;
        EXPECT_EQ(compiled->matches(c.text), c.match.has_value());
        auto found = compiled->find(c.text);
        EXPECT_EQ(found.has_value(), c.match.has_value());
        if (!found || !c.match) continue;
        EXPECT_EQ(found->text, *c.match);
        if (c.group || !found->groups.empty()) {
            EXPECT_EQ(
                found->groups.empty() ? std::optional<std::string>("(no group)") : found->groups[0],
                windows && c.windowsGroup ? c.windowsGroup : c.group);
        }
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

}  // namespace
}  // namespace kelvarn
