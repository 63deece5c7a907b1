// Register words and raw numbers into kilograms. Pure functions of their
// inputs, safe on any number of tasks; they run on every poll, so with a
// weightFormat neither allocates unless it fails.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/errors.h"
#include "scales/scale.h"

namespace kelvarn {

struct unitFactor {
    std::string_view name;  // lower case
    double kgPerUnit;
};

// The units a weight may be given in; names are matched regardless of case
// and are not trimmed.
inline constexpr std::array<unitFactor, 5> unitFactors{{
    {"", 1},
    {"kg", 1},
    {"t", 1000},
    {"g", 0.001},
    {"lb", 0.45359237},
}};

// Kilograms per unit for a unit text as configured; none when unknown.
std::optional<double> kgPerUnit(std::string_view unit);

enum class numberType { int16, uint16, int32, uint32, float32 };

// The number type of a type text, letter case ignored ("" is int32); none
// for anything else ("int", "float").
std::optional<numberType> numberTypeOf(std::string_view type);
// Register words the type takes: 1 or 2.
constexpr std::size_t wordsOf(numberType t) {
    return t == numberType::int16 || t == numberType::uint16 ? 1 : 2;
}

// A weight register setting with its number type, unit and word order looked
// up once, when a poller is made, instead of on every poll. Texts that name
// no type or unit are kept as none: the failure is the decoding's, with the
// text as configured in its message.
struct weightFormat {
    regSpec spec;
    std::optional<numberType> type;  // none: spec.Type is not a number type
    std::optional<double> kgInUnit;  // none: spec.Unit is not a unit
    bool lowFirst = false;           // spec.WordOrder is exactly "low_first"

    explicit weightFormat(regSpec spec);
};

// The weight in kilograms held by the words (first register first) as the
// type, word order and byte swap say, corrected by correctWeight.
result<double> decodeWeight(std::span<const std::uint16_t> words, const weightFormat& format);

// x in kilograms after, in this order: the implied decimals (skipped when
// hasDecimals: float32 values, numbers written with a decimal point), the
// factor, the unit, the maximum, the zero band, the rounding step and whole
// grams. Zero comes back as positive zero.
result<double> correctWeight(bool hasDecimals, double x, const weightFormat& format);

// The same for a register setting used once, looked up on the way.
result<double> decodeWeight(std::span<const std::uint16_t> words, const regSpec& spec);
result<double> correctWeight(bool hasDecimals, double x, const regSpec& spec);

// The decimals a weight of this scale is shown with in kilograms (0 to 3):
// enough for the rounding step, or else for the step of one count after
// the implied decimals, factor and unit. None when the indicator writes its
// own decimal point (serial lines, float32) and nothing fixes a step.
std::optional<int> shownDecimals(const scaleDef& def);

}  // namespace kelvarn
