/*
 * Pins down the exact JSON text that records produce and what reading such text does to a record.
 * Each record lists its keys once, in a fields() template that serves both encodeJson and
 * decodeJson, so key order and empty-value options are stated in one place. The writing tests
 * compare whole strings, since spacing, key order and escapes all count. The reading tests fill a
 * record that already holds values where it matters, to show what null, missing keys and failures
 * leave alone. Error messages are compared word for word, including the path to the bad value.
 */
#include "base/json.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace kelvarn::jsontest {

using namespace std::chrono;

// Small record for nesting: "n" is written even when 0, while "s" disappears when empty.
struct inner {
    std::int64_t N = 0;
    std::string S;
    template <class F>
    void fields(F& f) {
        f("n", N);
        f("s", S, omitEmpty);
    }
};

// One member for each kind of value the tests exercise, with different empty-value options so that
// their effects can be compared in one output.
struct sample {
    std::string ID;
    std::int32_t PollMs = 0;
    bool On = false;
    double Kg = 0;
    std::uint16_t Word = 0;
    std::vector<std::string> Tags;
    std::vector<std::int64_t> Words;
    std::map<std::string, double> Extra;
    std::optional<bool> Flag;
    std::optional<inner> Block;
    std::vector<inner> Items;
    nlohmann::json Raw;
    system_clock::time_point At;

    template <class F>
    void fields(F& f) {
        f("id", ID);
        f("poll_ms", PollMs, omitEmpty);
        f("on", On);
        f("kg", Kg);
        f("word", Word, omitEmpty);
        // Without an option an empty list is written as null; emptyAsList on the next field turns
        // that into [].
        f("tags", Tags);
        f("words", Words, emptyAsList);
        f("extra", Extra, omitEmpty);
        // For an optional, omitEmpty looks at presence and not at the value inside. The block
        // below has no option, so its absence is written as null.
        f("flag", Flag, omitEmpty);
        f("block", Block);
        f("items", Items, omitEmpty);
        f("raw", Raw, omitEmpty);
        f("at", At, omitEmpty);
    }
};

// Keys of another record at the top level, followed by its own.
struct named : inner {
    std::string Name;
    template <class F>
    void fields(F& f) {
        // Calling the base first puts its keys into the same object, ahead of "name", instead of
        // nesting them under a key of their own.
        inner::fields(f);
        f("name", Name);
    }
};

// A type that brings its own JSON form.
enum class byteOrder { big, little };

// Declared in the enum's own namespace, where argument-dependent lookup can find it from a
// template. The same holds for the reader below, and the two must agree on the spellings.
void writeJsonValue(std::string& out, const byteOrder& v) {
    appendJsonString(out, v == byteOrder::big ? "big" : "little");
}

// The value is assigned after the text has been accepted, so a failure leaves v as it was. The
// path goes into the error so that the message can say which value was wrong.
result<> readJsonValue(const nlohmann::json& j, byteOrder& v, const jsonPath& at) {
    if (j == "big" || j == "little") {
        v = j == "big" ? byteOrder::big : byteOrder::little;
        return {};
    }
    return std::unexpected(jsonValueError(at, "\"big\" or \"little\""));
}

struct ordered {
    byteOrder Order = byteOrder::big;
    template <class F>
    void fields(F& f) {
        f("order", Order);
    }
};

// The narrowest and widest integers and a float, for range checks at both ends.
struct widths {
    std::int8_t I8 = 0;
    std::uint8_t U8 = 0;
    std::int64_t I64 = 0;
    std::uint64_t U64 = 0;
    float F32 = 0;
    template <class F>
    void fields(F& f) {
        f("i8", I8);
        f("u8", U8);
        f("i64", I64);
        f("u64", U64);
        f("f32", F32);
    }
};

// A negative ns steps back from the given second: -1 at the epoch gives 23:59:59.999999999 on the
// last day of 1969.
system_clock::time_point utc(int y, unsigned mo, unsigned d, int h, int mi, int s, long long ns = 0) {
    return time_point_cast<system_clock::duration>(sys_days{year{y} / mo / d} + hours{h} + minutes{mi} +
                                                   seconds{s} + nanoseconds{ns});
}

// ---- writing ----

TEST(encodeJson, numbersInShortestForm) {
    struct numberCase {
        double in;
        std::string want;
    };
    // Plain digits run from 1e-6 up to below 1e21, and outside that range an exponent is used
    // without zero padding, as in 1e-7. NaN and infinity have no JSON number and become null,
    // while negative zero keeps its sign.
    const numberCase cases[] = {
        {7, "7"},
        {0.5, "0.5"},
        {12.25, "12.25"},
        {1e21, "1e+21"},
        {-1e21, "-1e+21"},
        {1e20, "100000000000000000000"},
        {1e-7, "1e-7"},
        {1.5e-9, "1.5e-9"},
        {1e-10, "1e-10"},
        {1e-6, "0.000001"},
        {123456789.125, "123456789.125"},
        {0.1 + 0.2, "0.30000000000000004"},
        {0, "0"},
        {-0.0, "-0"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(encodeJson(c.in), c.want) << c.want;
    EXPECT_EQ(encodeJson(0.1f), "0.1");  // float digits, not the double's
    // Both extremes need all their digits; passing through a double, which is exact just up to
    // 2^53, would change them.
    EXPECT_EQ(encodeJson(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
    EXPECT_EQ(encodeJson(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
}

TEST(encodeJson, stringEscapes) {
    struct textCase {
        std::string in;
        std::string want;
    };
    // Besides what JSON requires, the characters <, > and & and the line separators U+2028 and
    // U+2029 are escaped. Invalid UTF-8 gives one escaped U+FFFD per bad byte, so the three bytes
    // of a surrogate give three.
    const textCase cases[] = {
        {"plain \u00e9\u65e5", "\"plain \u00e9\u65e5\""},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
        {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"\x7f", "\"\x7f\""},
        {"<b>&</b>", R"("\u003cb\u003e\u0026\u003c/b\u003e")"},
        {"\u2028\u2029", R"("\u2028\u2029")"},
        {"a\xff", R"("a\ufffd")"},
        {"\xe2\x82", R"("\ufffd\ufffd")"},            // cut-off sequence: one per byte
        {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // a surrogate is not UTF-8
        {"\ufffd", "\"\ufffd\""},                     // a real U+FFFD stays as it is
    };
    for (const auto& c : cases) EXPECT_EQ(encodeJson(c.in), c.want) << c.want;
}

TEST(encodeJson, emptyFieldsListsAndOptionals) {
    // With nothing set, the fields marked omitEmpty vanish and the others show their own empty
    // form: "", false, 0, null or [].
    sample zero;
    EXPECT_EQ(encodeJson(zero), R"({"id":"","on":false,"kg":0,"tags":null,"words":[],"block":null})");

    sample s;
    s.ID = "s1";
    s.PollMs = 250;
    s.Word = 7;
    s.Tags = {"a"};
    s.Words = {1, 2};
    // The map orders its keys by byte value, so "B" comes out before "a" whatever the order here.
    s.Extra = {{"b", 2}, {"a", 1}, {"B", 0.5}};
    s.Flag = false;  // present: written although false
    // A present block is written even with default contents; its empty "s" is dropped, which
    // leaves {"n":0}.
    s.Block = inner{};
    s.Items = {inner{3, "x"}};
    // The parsed object keeps its keys sorted, so "a" precedes "z" in the output. Strings inside
    // raw values get the same escapes as other text.
    s.Raw = nlohmann::json::parse(R"({"z":[1,2.5,"<"],"a":null})");
    EXPECT_EQ(encodeJson(s),
              R"({"id":"s1","poll_ms":250,"on":false,"kg":0,"word":7,"tags":["a"],"words":[1,2],)"
              R"("extra":{"B":0.5,"a":1,"b":2},"flag":false,"block":{"n":0},"items":[{"n":3,"s":"x"}],)"
              R"("raw":{"a":null,"z":[1,2.5,"\u003c"]}})");
}

TEST(encodeJson, embeddedRecordAndCustomType) {
    named n;
    n.N = 4;
    n.Name = "Bridge";
    EXPECT_EQ(encodeJson(n), R"({"n":4,"name":"Bridge"})");
    EXPECT_EQ(encodeJson(ordered{byteOrder::little}), R"({"order":"little"})");

    // rawJson text goes into the output as it is, so it must already be JSON: the token carries
    // its own quotes. An empty text is written as null.
    std::map<std::string, rawJson> params{{"p_token", {"\"t\""}}, {"p_readings", {encodeJson(n)}},
                                          {"p_info", {}}};
    EXPECT_EQ(encodeJson(params), R"({"p_info":null,"p_readings":{"n":4,"name":"Bridge"},"p_token":"t"})");
}

TEST(jsonText, isTheTextEncodedAsAJsonString) {
    for (std::string_view text : {"", "Yard <1> & \"2\"", "line\nbreak", "\xff"})
        EXPECT_EQ(jsonText(text).text, encodeJson(std::string(text))) << text;
    EXPECT_EQ(jsonText("").text, R"("")") << "an empty text is still a string, not null";
}

TEST(encodeJson, emptyMapsAndNestedLists) {
    std::map<std::string, int> none;
    EXPECT_EQ(encodeJson(none), "null");
    // The null form of an empty list applies at each depth, so the first inner list becomes null
    // while the outer one stays a list.
    std::vector<std::vector<int>> lists{{}, {1}};
    EXPECT_EQ(encodeJson(lists), "[null,[1]]");
    // The optional is present, yet the empty list inside it is still written as null.
    std::optional<std::vector<int>> maybe = std::vector<int>{};
    EXPECT_EQ(encodeJson(maybe), "null");
}

struct ab {
    int A = 1;
    std::vector<int> B{1};
    // Empty containers and a string full of JSON punctuation, the two places where an indenter
    // working on text could break a line wrongly.
    nlohmann::json C = nlohmann::json::parse(R"({"e":{},"l":[],"s":"x, {y}: [z]"})");
    template <class F>
    void fields(F& f) {
        f("a", A);
        f("b", B);
        f("c", C);
    }
};

TEST(encodeJsonIndent, layoutOfFilesForPeople) {
    EXPECT_EQ(encodeJsonIndent(ab{}), "{\n"
                                      "  \"a\": 1,\n"
                                      "  \"b\": [\n"
                                      "    1\n"
                                      "  ],\n"
                                      "  \"c\": {\n"
                                      "    \"e\": {},\n"
                                      "    \"l\": [],\n"
                                      "    \"s\": \"x, {y}: [z]\"\n"
                                      "  }\n"
                                      "}");
    EXPECT_EQ(encodeJsonIndent(nlohmann::json::object()), "{}");
    // The second argument is the indent for one level, so list items two levels down get two tabs.
    EXPECT_EQ(indentJson(R"({"a":[1,2]})", "\t"), "{\n\t\"a\": [\n\t\t1,\n\t\t2\n\t]\n}");
    // An escaped quote must not end the string; otherwise the brace and comma after it would be
    // taken for structure.
    EXPECT_EQ(indentJson(R"({"q":"say \"{hi}\", ok"})", " "), "{\n \"q\": \"say \\\"{hi}\\\", ok\"\n}");
}

// ---- times ----

TEST(rfc3339, utcForms) {
    struct timeCase {
        system_clock::time_point at;
        std::string want;
    };
    // The fraction keeps as many digits as it needs, without trailing zeros, and is left out with
    // its point when it is zero. An instant before 1970 still has to count its fraction forwards
    // from the earlier second.
    const timeCase cases[] = {
        {system_clock::time_point{}, "1970-01-01T00:00:00Z"},
        {utc(2024, 3, 5, 13, 7, 9), "2024-03-05T13:07:09Z"},
        {utc(2024, 3, 5, 13, 7, 9, 250000000), "2024-03-05T13:07:09.25Z"},
        {utc(2024, 3, 5, 13, 7, 9, 1), "2024-03-05T13:07:09.000000001Z"},
        {utc(1970, 1, 1, 0, 0, 0, -1), "1969-12-31T23:59:59.999999999Z"},
        {utc(2000, 2, 29, 23, 59, 59, 123456780), "2000-02-29T23:59:59.12345678Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(rfc3339Utc(c.at), c.want) << c.want;
}

TEST(rfc3339, parsesAnyOffset) {
    // The offset is subtracted to reach UTC: 14:07:09 at +01:00 is 13:07:09. On the next line a
    // negative offset adds, so 08:37:09.5 at -03:30 is 12:07:09.5.
    EXPECT_EQ(parseRfc3339("2024-03-05T14:07:09+01:00"), utc(2024, 3, 5, 13, 7, 9));
    EXPECT_EQ(parseRfc3339("2024-03-05T08:37:09.5-03:30"), utc(2024, 3, 5, 12, 7, 9, 500000000));
    EXPECT_EQ(parseRfc3339("2024-03-05t13:07:09z"), utc(2024, 3, 5, 13, 7, 9));
    // Digits past the ninth are accepted and dropped, so the final 1 has no effect.
    EXPECT_EQ(parseRfc3339("2024-03-05T13:07:09.1234567891Z"), utc(2024, 3, 5, 13, 7, 9, 123456789));
    // Each text breaks one rule, such as a missing offset, a day its month lacks, second 60, an
    // offset without its colon or trailing characters. A failure is an empty result.
    for (std::string_view bad : {"", "2024-03-05", "2024-03-05T13:07:09", "2024-03-05 13:07:09Z",
                                 "2024-02-30T00:00:00Z", "2024-13-01T00:00:00Z", "2024-03-05T24:00:00Z",
                                 "2024-03-05T13:07:60Z", "2024-03-05T13:07:09.Z", "2024-03-05T13:07:09+01:60",
                                 "2024-03-05T13:07:09+0100", "2024-03-05T13:07:09Zx", "24-03-05T13:07:09Z"})
        EXPECT_FALSE(parseRfc3339(bad)) << bad;
}

TEST(rfc3339, localFormReadsBack) {
    auto at = utc(2024, 7, 1, 12, 0, 0, 987654321);
    // The local form depends on the zone of the machine, so the test checks the round trip instead
    // of a fixed text. A summer and a winter date cover both offsets where clocks change.
    EXPECT_EQ(parseRfc3339(rfc3339(at)), at) << rfc3339(at);
    auto winter = utc(2024, 1, 15, 12, 0, 0);
    EXPECT_EQ(parseRfc3339(rfc3339(winter)), winter) << rfc3339(winter);
}

// ---- reading ----

TEST(decodeJson, keysMatchRegardlessOfCaseExactFirst) {
    sample s;
    // "ID" and "id" both match the field, and the exact spelling wins although it comes second.
    // Keys without an exact match still find their field.
    ASSERT_TRUE(decodeJson(R"({"ID":"upper","id":"exact","POLL_MS":5,"Tags":["x"]})", s));
    EXPECT_EQ(s.ID, "exact");
    EXPECT_EQ(s.PollMs, 5);
    EXPECT_EQ(s.Tags, std::vector<std::string>{"x"});
}

TEST(decodeJson, nullAndMissingLeaveFieldsUnknownKeysIgnored) {
    sample s;
    // Preset values make a field that was left alone distinguishable from one reset to its
    // default.
    s.ID = "keep";
    s.PollMs = 9;
    s.Flag = true;
    s.Tags = {"old"};
    ASSERT_TRUE(decodeJson(R"({"id":null,"tags":null,"flag":null,"other":[1,{"a":2}],"block":{"n":2}})", s));
    EXPECT_EQ(s.ID, "keep");
    EXPECT_EQ(s.PollMs, 9);
    EXPECT_EQ(s.Tags, std::vector<std::string>{"old"});
    EXPECT_FALSE(s.Flag);  // null is an absent optional
    ASSERT_TRUE(s.Block);
    EXPECT_EQ(s.Block->N, 2);

    // A document that is just null succeeds and changes nothing, as null does for a plain field.
    ASSERT_TRUE(decodeJson("null", s));
    EXPECT_EQ(s.ID, "keep");
}

TEST(decodeJson, readsBackWhatItWrites) {
    sample s;
    s.ID = "s<1>";
    s.Kg = 0.1 + 0.2;
    s.Words = {-1, 65536};
    s.Extra = {{"a", -0.5}};
    s.Block = inner{1, "\u00e9"};
    s.Raw = nlohmann::json::parse(R"({"w":[1,2],"t":"x"})");
    s.At = utc(2024, 3, 5, 13, 7, 9, 5);
    sample back;
    ASSERT_TRUE(decodeJson(encodeJson(s), back));
    // The records define no equality, so their encodings are compared. The empty tags are written
    // as null, which leaves the fresh record's list empty and so still matches.
    EXPECT_EQ(encodeJson(back), encodeJson(s));
    EXPECT_EQ(back.At, s.At);

    ordered o;
    ASSERT_TRUE(decodeJson(R"({"order":"little"})", o));
    EXPECT_EQ(o.Order, byteOrder::little);

    rawJson raw;
    // The text is rewritten on the way in, not copied: spaces go, keys are sorted, 2.50 becomes
    // 2.5 and < is escaped.
    ASSERT_TRUE(decodeJson(R"( {"b" : [1, 2.50], "a":"<"} )", raw));
    EXPECT_EQ(raw.text, R"({"a":"\u003c","b":[1,2.5]})");

    std::vector<inner> list;
    // A null element still takes its place in the list, as a default record, so later elements
    // keep their positions.
    ASSERT_TRUE(decodeJson(R"([{"n":1},null,{"n":3}])", list));
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[1].N, 0);
    EXPECT_EQ(list[2].N, 3);
}

TEST(decodeJson, integerWidthsAtTheirLimits) {
    // Written in the encoder's own form and field order, so that the text can serve as both input
    // and expected output.
    const std::string limits =
        R"({"i8":-128,"u8":255,"i64":-9223372036854775808,"u64":18446744073709551615,"f32":0.1})";
    widths w;
    ASSERT_TRUE(decodeJson(limits, w));
    EXPECT_EQ(encodeJson(w), limits);
}

TEST(decodeJson, wrongTypeFailsTheWholeDocument) {
    struct failCase {
        std::string member;  // follows "id" in the document
        std::string message;
    };
    // A whole-number field rejects 1e3 for its notation although the value is whole.
    // 99999999999999999999 does not fit in 64 bits, so it is held as a double and reported
    // rounded, as 100000000000000000000. Paths use brackets for list positions, counted from 0,
    // and dots for keys.
    const failCase cases[] = {
        {R"("poll_ms":"5")", R"("poll_ms" should be a whole number, not text)"},
        {R"("poll_ms":1.5)", R"("poll_ms" should be a whole number, not a number with a fraction)"},
        {R"("poll_ms":1e3)", R"("poll_ms" should be a whole number, not a number written with a fraction or exponent)"},
        {R"("poll_ms":3000000000)",
         R"("poll_ms" should be a whole number from -2147483648 to 2147483647, not 3000000000)"},
        {R"("poll_ms":99999999999999999999)",
         R"("poll_ms" should be a whole number from -2147483648 to 2147483647, not 100000000000000000000)"},
        {R"("word":-1)", R"("word" should be a whole number from 0 to 65535, not -1)"},
        {R"("word":65536)", R"("word" should be a whole number from 0 to 65535, not 65536)"},
        {R"("on":"true")", R"("on" should be true or false, not text)"},
        {R"("on":1)", R"("on" should be true or false, not a number)"},
        {R"("kg":"5")", R"("kg" should be a number, not text)"},
        {R"("id":5)", R"("id" should be text, not a number)"},
        {R"("tags":{})", R"("tags" should be a list, not an object)"},
        {R"("tags":["a",1])", R"("tags[1]" should be text, not a number)"},
        {R"("items":[{"n":1},{"n":"x"}])", R"("items[1].n" should be a whole number, not text)"},
        {R"("block":[])", R"("block" should be an object, not a list)"},
        {R"("flag":0)", R"("flag" should be true or false, not a number)"},
        {R"("extra":{"a":true})", R"("extra.a" should be a number, not true/false)"},
        {R"("at":5)", R"("at" should be an RFC 3339 time, not a number)"},
        {R"("at":"yesterday")", R"("at" should be an RFC 3339 time, not "yesterday")"},
    };
    for (const auto& c : cases) {
        sample s;
        s.ID = "before";
        // The good "id" comes before the bad member, so a reader that stored values as it went
        // would already have changed the record.
        auto r = decodeJson(R"({"id":"after",)" + c.member + "}", s);
        ASSERT_FALSE(r) << c.member;
        EXPECT_EQ(r.error().message(), c.message);
        EXPECT_EQ(s.ID, "before") << "a failed document must not change the record";
    }
    sample s;
    // At the top there is no key to name, so the message speaks of the document itself.
    auto top = decodeJson("[]", s);
    ASSERT_FALSE(top);
    EXPECT_EQ(top.error().message(), "the JSON document should be an object, not a list");

    widths w;
    auto narrow = decodeJson(R"({"i8":128})", w);
    ASSERT_FALSE(narrow);
    EXPECT_EQ(narrow.error().message(), R"("i8" should be a whole number from -128 to 127, not 128)");
    // 1e39 is a valid double but lies above the largest float, about 3.4e38.
    auto big = decodeJson(R"({"f32":1e39})", w);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().message(), R"("f32" should be a number within a float's range)");
}

TEST(decodeJson, brokenDocuments) {
    struct syntaxCase {
        std::string text;
        std::string message;
    };
    // Input that merely stops early gets the same message wherever it stops. Otherwise the column
    // counts from 1 and points at the last character of the unexpected token: in the first such
    // case "x" spans columns 7 to 9. The unclosed brackets report their depth, not the missing
    // end.
    const syntaxCase cases[] = {
        {"", "unexpected end of JSON input"},
        {" \r\n\t", "unexpected end of JSON input"},
        {R"({"id":)", "unexpected end of JSON input"},
        {R"({"id":"x")", "unexpected end of JSON input"},
        {R"({"id":"x)", "unexpected end of JSON input"},
        {R"({"id" "x"})", "broken JSON at line 1, column 9"},
        {"{\n  \"id\": x\n}", "broken JSON at line 2, column 9"},
        {"{} x", "broken JSON at line 1, column 4"},
        {std::string(1001, '['), "JSON nested more than 1000 levels deep"},
    };
    for (const auto& c : cases) {
        sample s;
        auto r = decodeJson(c.text, s);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().message(), c.message) << c.text;
    }
}

TEST(parseJson, bracketsInsideStringsAreNotNesting) {
    // Each run of brackets alone exceeds the limit of 1000 levels. The escaped quote between them
    // checks that the string is not thought to end there. Unescaped, the text has 1001 + 1 + 1001
    // = 2003 characters.
    std::string deepText = "\"" + std::string(1001, '[') + "\\\"" + std::string(1001, '{') + "\"";
    auto parsed = parseJson("[" + deepText + "]");
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ((*parsed)[0].get<std::string>().size(), 2003u);
}

}  // namespace kelvarn::jsontest
