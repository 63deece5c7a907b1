/*
 * Checks the path from raw registers to a weight in kilograms. decodeWeight() joins the words into
 * a number by type, word order and byte order, and correctWeight() then applies the scale's
 * settings in a fixed order. Tables compare each result with an exact weight or an exact error
 * text through expectOutcome(). The lookups of units and number types, the prepared weightFormat
 * and the decimals for display are tested on their own after that.
 */
#include "scales/weight.h"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kelvarn {
namespace {

// A weight, or the exact error text when `error` is set.
struct outcome {
    double kg = 0;
    std::string error;
};

// An ASSERT here leaves only this helper, not the calling test, so the remaining rows of a table
// still run.
void expectOutcome(const result<double>& got, const outcome& want) {
    if (!want.error.empty()) {
        ASSERT_FALSE(got) << "got " << *got;
        EXPECT_EQ(got.error().message(), want.error);
        return;
    }
    ASSERT_TRUE(got) << got.error().message();
    // Exact equality works because results are rounded to whole grams, which gives the same double
    // as the literal in the table.
    EXPECT_EQ(*got, want.kg);
    // -0.0 compares equal to 0, so the check above can't tell them apart; the sign needs its own
    // test. A negative zero would print as "-0".
    if (*got == 0) {
        EXPECT_FALSE(std::signbit(*got)) << "zero is always positive zero";
    }
}

struct decodeCase {
    const char* name;
    std::vector<std::uint16_t> words;
    regSpec spec;
    outcome want;
};

TEST(DecodeWeight, NumberTypesWordOrdersAndByteSwap) {
    // Word order example: 0xFFFF, 0xFFFE is -2 with the high word first, but low first it becomes
    // 0xFFFEFFFF, which is -65537. A byte swap works inside each word: 0x0100, 0x3930 turns into
    // 0x0001, 0x3039, which is 65536 + 12345 = 77881. The type is looked up before the words are
    // counted, so an unknown type is reported even when there are none.
    const decodeCase cases[] = {
        {"int32 with decimals", {0x0000, 0x3039}, {.Type = "int32", .Decimals = 2, .Unit = "kg"}, {123.45}},
        {"empty type is int32", {0xFFFF, 0xFFFE}, {}, {-2}},
        {"uint32", {0xFFFF, 0xFFFE}, {.Type = "uint32"}, {4294967294.0}},
        {"int32 low first", {0xFFFF, 0xFFFE}, {.Type = "int32", .WordOrder = "low_first"}, {-65537}},
        {"word order is case sensitive", {0xFFFF, 0xFFFE}, {.Type = "int32", .WordOrder = "LOW_FIRST"}, {-2}},
        {"int16", {0xFFFF}, {.Type = "int16"}, {-1}},
        {"uint16", {0xFFFF}, {.Type = "uint16"}, {65535}},
        {"type in any case", {0xFFFF}, {.Type = "INT16"}, {-1}},
        {"int16 takes only the first word", {0x0005, 0x7777}, {.Type = "int16"}, {5}},
        {"int16 byte swap", {0x3930}, {.Type = "int16", .ByteSwap = true}, {12345}},
        {"int32 byte swap of both words", {0x0100, 0x3930}, {.Type = "int32", .ByteSwap = true}, {77881}},
        {"byte swap then low first", {0x3930, 0x0100}, {.Type = "uint32", .WordOrder = "low_first", .ByteSwap = true},
         {77881}},
        {"float32", {0x4144, 0x0000}, {.Type = "float32"}, {12.25}},
        {"float32 low first", {0x0000, 0x4144}, {.Type = "Float32", .WordOrder = "low_first"}, {12.25}},
        {"float32 ignores decimals", {0x4144, 0x0000}, {.Type = "float32", .Decimals = 2}, {12.25}},
        {"float32 keeps its factor", {0x4144, 0x0000}, {.Type = "float32", .Factor = 2}, {24.5}},
        {"float32 negative", {0xC144, 0x0000}, {.Type = "float32"}, {-12.25}},
        {"float32 NaN", {0x7FC0, 0x0000}, {.Type = "float32"}, {0, "the indicator sent an invalid number"}},
        {"float32 negative NaN", {0xFFC0, 0x0001}, {.Type = "float32"}, {0, "the indicator sent an invalid number"}},
        {"float32 infinity", {0x7F80, 0x0000}, {.Type = "float32"}, {0, "the indicator sent an invalid number"}},
        {"float32 minus infinity", {0xFF80, 0x0000}, {.Type = "float32"}, {0, "the indicator sent an invalid number"}},
        {"float32 largest finite", {0x7F7F, 0xFFFF}, {.Type = "float32"},
         {std::round(double(std::numeric_limits<float>::max()) * 1000) / 1000}},
        {"unknown type quoted as configured", {0, 0}, {.Type = "Int"}, {0, R"(unknown number type "Int")"}},
        {"float is not a type", {0, 0}, {.Type = "float"}, {0, R"(unknown number type "float")"}},
        {"quoting escapes", {0, 0}, {.Type = "int\"32\n"}, {0, R"(unknown number type "int\"32\n")"}},
        {"type checked before the word count", {}, {.Type = "uint"}, {0, R"(unknown number type "uint")"}},
        {"one word for int32", {0x3039}, {}, {0, "not enough registers"}},
        {"no words for int16", {}, {.Type = "int16"}, {0, "not enough registers"}},
        {"correction errors come through", {0x0001}, {.Type = "uint16", .Unit = "lbs"}, {0, R"(unknown unit "lbs")"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectOutcome(decodeWeight(c.words, c.spec), c.want);
    }
}

// Shared by the rows whose input is finite but whose settings push it past the largest double,
// about 1.8e308. For example, 1e306 tonnes would be 1e309 kg. The text points to the factor, and
// an infinity must never come out as a weight.
constexpr const char* tooLarge =
    "the reading is too large to be a weight (check the factor set for this scale)";

struct correctCase {
    const char* name;
    // True when the number already carries its own decimal point, in which case the Decimals
    // setting is skipped so that the point isn't applied twice.
    bool hasDecimals;
    double x;
    regSpec spec;
    outcome want;
};

TEST(CorrectWeight, StepsInOrder) {
    // The order is decimals, factor, unit, maximum, zero band, rounding step, whole grams. So 1234
    // with one decimal and factor 2 is 123.4, then 246.8. Halves round away from zero: 1250 / 20
    // is 62.5, which becomes 63 and gives 1260, where rounding halves to even would give 1240.
    // Above 308 decimals the power of ten no longer fits a double, and the result is 0 instead of
    // an error.
    const correctCase cases[] = {
        // decimals
        {"decimals divide", false, 12345, {.Decimals = 3}, {12.345}},
        {"decimals skipped for a number with a point", true, 12.345, {.Decimals = 3}, {12.345}},
        {"negative decimals do nothing", false, 12345, {.Decimals = -2}, {12345}},
        {"decimals 308", false, 1e308, {.Decimals = 308}, {1}},
        {"decimals above 308 give zero", false, 1e308, {.Decimals = 309}, {0}},
        {"decimals 400", false, 123456789, {.Decimals = 400}, {0}},
        {"decimals 400 on a negative value", false, -5, {.Decimals = 400}, {0}},
        // factor and unit
        {"factor after decimals", false, 1234, {.Decimals = 1, .Factor = 2}, {246.8}},
        {"pounds", true, 12.25, {.Unit = "LB"}, {5.557}},
        {"tonnes", false, 5, {.Unit = "t"}, {5000}},
        {"grams", false, 1500, {.Unit = "g"}, {1.5}},
        {"kg in any case", false, 7, {.Unit = "Kg"}, {7}},
        {"unknown unit", false, 1, {.Unit = "lbs"}, {0, R"(unknown unit "lbs")"}},
        {"units are not trimmed", false, 1, {.Unit = " kg"}, {0, R"(unknown unit " kg")"}},
        // maximum: after the unit, before the zero band and the rounding
        {"over the maximum", true, 60000.4, {.MaxKg = 60000},
         {0, "reading 60000 kg is over the 60000 kg maximum set for this scale"}},
        {"under minus the maximum", true, -60000.6, {.MaxKg = 60000},
         {0, "reading -60001 kg is over the 60000 kg maximum set for this scale"}},
        {"exactly the maximum", true, 60000, {.MaxKg = 60000}, {60000}},
        {"maximum after the unit", false, 61, {.Unit = "t", .MaxKg = 60000},
         {0, "reading 61000 kg is over the 60000 kg maximum set for this scale"}},
        {"maximum before gram rounding", true, 60000.0004, {.MaxKg = 60000},
         {0, "reading 60000 kg is over the 60000 kg maximum set for this scale"}},
        {"maximum before the rounding step", true, 59995, {.MaxKg = 59999, .RoundKg = 10},
         {60000}},  // 59995 passes, then rounds up past the maximum
        // zero band
        {"band edge", true, 0.5, {.ZeroBandKg = 0.5}, {0}},
        {"inside the band, negative", true, -0.4, {.ZeroBandKg = 0.5}, {0}},
        {"outside the band", true, 0.501, {.ZeroBandKg = 0.5}, {0.501}},
        {"band after the unit", false, 400, {.Unit = "g", .ZeroBandKg = 0.5}, {0}},
        // rounding step, halves away from zero
        {"step up", true, 1234, {.RoundKg = 20}, {1240}},
        {"step half up", true, 1230, {.RoundKg = 20}, {1240}},
        {"step half down", true, -1230, {.RoundKg = 20}, {-1240}},
        {"step half up from an even multiple", true, 1250, {.RoundKg = 20}, {1260}},
        {"step down", true, 1229, {.RoundKg = 20}, {1220}},
        {"fine step", true, 1.26, {.RoundKg = 0.5}, {1.5}},
        {"step to zero", true, -4, {.RoundKg = 10}, {0}},
        // whole grams
        {"half a gram up", true, 0.0005, {}, {0.001}},
        {"under half a gram", true, 0.0004, {}, {0}},
        {"tiny negative", true, -0.0001, {}, {0}},
        {"half a gram down", true, -0.0005, {}, {-0.001}},
        {"just under half a gram", true, 0.00049999999999999994, {}, {0}},
        {"grams kept", true, 12.3456, {}, {12.346}},
        // a finite reading that a setting takes past a double
        {"factor overflows", false, 1000, {.Factor = 1e306}, {0, tooLarge}},
        {"factor overflows below zero", true, -2, {.Factor = 1.7e308}, {0, tooLarge}},
        {"tonnes overflow", true, 1e306, {.Unit = "t"}, {0, tooLarge}},
        {"a fine step overflows", true, 1e10, {.RoundKg = 1e-300}, {0, tooLarge}},
        {"grams overflow", true, 1e306, {}, {0, tooLarge}},
        {"the largest that fits", true, 1e305, {}, {1e305}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectOutcome(correctWeight(c.hasDecimals, c.x, c.spec), c.want);
    }
}

TEST(CorrectWeight, ZeroIsPositiveZero) {
    // The table rows reach zero by rounding or by the zero band; here the input itself is a
    // negative zero, which must lose its sign as well.
    auto zero = correctWeight(true, -0.0, regSpec{});
    ASSERT_TRUE(zero);
    EXPECT_FALSE(std::signbit(*zero));
}

TEST(UnitFactors, LookupIgnoresLetterCaseOnly) {
    // An empty unit means kilograms, so a scale without a configured unit still has a conversion
    // of 1.
    EXPECT_EQ(kgPerUnit(""), 1);
    EXPECT_EQ(kgPerUnit("KG"), 1);
    EXPECT_EQ(kgPerUnit("T"), 1000);
    EXPECT_EQ(kgPerUnit("g"), 0.001);
    EXPECT_EQ(kgPerUnit("Lb"), 0.45359237);
    EXPECT_FALSE(kgPerUnit("kg "));
    // The explicit length keeps the zero byte in the view. A comparison that stopped at that byte,
    // as C string functions do, would wrongly accept this as "kg".
    EXPECT_FALSE(kgPerUnit(std::string_view("kg\0", 3)));
    EXPECT_FALSE(kgPerUnit("kilogram"));
    EXPECT_FALSE(kgPerUnit("\x4b\xc7"));  // K and a UTF-8 byte that is G with its top bit
}

TEST(NumberType, LookupIgnoresLetterCaseOnlyAndCountsWords) {
    EXPECT_EQ(wordsOf(*numberTypeOf("Int16")), 1u);
    EXPECT_EQ(wordsOf(*numberTypeOf("uint16")), 1u);
    // Empty text stands for int32, which takes two 16-bit registers.
    EXPECT_EQ(wordsOf(*numberTypeOf("")), 2u);
    EXPECT_EQ(wordsOf(*numberTypeOf("UINT32")), 2u);
    EXPECT_EQ(wordsOf(*numberTypeOf("float32")), 2u);
    EXPECT_EQ(numberTypeOf("fLoAt32"), numberType::float32);
    EXPECT_FALSE(numberTypeOf("int"));
    EXPECT_FALSE(numberTypeOf(" int32"));
    // The whole text has to match; a valid name at the start isn't enough.
    EXPECT_FALSE(numberTypeOf("int16int16"));
    // Only letters change case: 0x11 | 0x20 would be "1".
    EXPECT_FALSE(numberTypeOf("int\x11" "6"));
    EXPECT_FALSE(numberTypeOf("INT\x16"));
}

TEST(WeightFormat, LooksUpTypeUnitAndWordOrderOnce) {
    // The texts are turned into a type, a conversion and a flag at construction, so decoding many
    // readings needn't compare strings each time.
    const weightFormat format(regSpec{.Type = "Float32", .WordOrder = "low_first", .Unit = "LB"});
    EXPECT_EQ(format.type, numberType::float32);
    EXPECT_EQ(format.kgInUnit, 0.45359237);
    EXPECT_TRUE(format.lowFirst);

    // Unknown text doesn't make construction fail; it leaves the type or the conversion empty, and
    // the error comes when a reading is decoded. "LOW_FIRST" isn't an error at all: word order is
    // case sensitive, so it means high word first.
    const weightFormat unknown(regSpec{.Type = "int", .WordOrder = "LOW_FIRST", .Unit = "lbs"});
    EXPECT_FALSE(unknown.type);
    EXPECT_FALSE(unknown.kgInUnit);
    EXPECT_FALSE(unknown.lowFirst);
    // Two words are enough for a 32-bit type, so the error can't come from the count. Both the
    // type and the unit are unknown here, and the type is reported first, quoted as configured.
    auto decoded = decodeWeight(std::vector<std::uint16_t>{0, 1}, unknown);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().message(), R"(unknown number type "int")");
}

// The live view writes every weight a scale can give with the same decimals.
TEST(ShownDecimals, FitTheStepOfOneCountOrTheRounding) {
    struct decimalsCase {
        std::string name;
        regSpec weight;
        bool serial;
        // Empty when no fixed number of decimals follows from the settings, as for a plain float32
        // or a text line that brings its own point.
        std::optional<int> shown;
    };
    // The step of one count in kilograms sets the decimals: 0.001 t is 1 kg and needs none, while
    // 1 g is 0.001 kg and needs three. Three is also the most, because weights are rounded to
    // whole grams, so tenths of grams and pounds stop there. A rounding step takes over when set:
    // with two decimals and a step of 0.5 kg, one decimal is shown.
    const std::vector<decimalsCase> cases = {
        {"whole kilograms", {}, false, 0},
        {"one decimal", {.Decimals = 1}, false, 1},
        {"tonnes with three decimals", {.Decimals = 3, .Unit = "t"}, false, 0},
        {"tonnes with two decimals", {.Decimals = 2, .Unit = "T"}, false, 0},
        {"grams", {.Unit = "g"}, false, 3},
        {"tenths of grams still whole grams", {.Decimals = 1, .Unit = "g"}, false, 3},
        {"pounds", {.Unit = "lb"}, false, 3},
        {"a factor of 20", {.Factor = 20}, false, 0},
        {"a factor of 0.5", {.Factor = 0.5}, false, 1},
        {"rounded to 20 kg", {.Decimals = 2, .RoundKg = 20}, false, 0},
        {"rounded to 0.5 kg", {.Decimals = 2, .RoundKg = 0.5}, false, 1},
        {"negative decimals", {.Decimals = -2}, false, 0},
        {"float32 writes its own point", {.Type = "float32"}, false, std::nullopt},
        {"float32 with decimals set", {.Type = "FLOAT32", .Decimals = 2}, false, 2},
        {"serial line", {}, true, std::nullopt},
        {"serial line rounded", {.RoundKg = 0.2}, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scaleDef def;
        def.Config.Weight = c.weight;
        // Setting the connection is enough to make this a scale read as text lines; the weight
        // settings stay as the row gives them.
        if (c.serial) def.Connection = "serial";
        EXPECT_EQ(shownDecimals(def), c.shown);
    }
}

}  // namespace
}  // namespace kelvarn
