#include "scales/weight.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"

namespace kelvarn {

namespace {

struct typeName {
    std::string_view name;
    numberType type;
};

constexpr std::array<typeName, 6> typeNames{{
    {"", numberType::int32},
    {"int32", numberType::int32},
    {"float32", numberType::float32},
    {"uint32", numberType::uint32},
    {"int16", numberType::int16},
    {"uint16", numberType::uint16},
}};

constexpr int largestExact = 22;  // 10^22 is the last power a double holds exactly
constexpr int largestPower = 308;

constexpr std::array<double, largestExact + 1> exactPowers = [] {
    std::array<double, largestExact + 1> table{};
    double p = 1;
    for (double& entry : table) {
        entry = p;
        p *= 10;
    }
    return table;
}();

// 10^n for 22 < n <= 308, correctly rounded from its decimal text; out of
// line so that the static table's set-up stays off the per-poll path.
[[gnu::noinline]] double largePowerOfTen(std::int64_t n) {
    static const auto powers = [] {
        std::array<double, largestPower + 1> table{};
        for (int i = 0; i <= largestPower; i++) {
            std::string text = "1e" + std::to_string(i);
            std::from_chars(text.data(), text.data() + text.size(), table[i]);
        }
        return table;
    }();
    return powers[n];
}

// 10^n correctly rounded, the same on every platform (pow need not be);
// beyond 10^308 a double holds only infinity.
double powerOfTen(std::int64_t n) {
    if (n <= largestExact) return exactPowers[n];
    if (n > largestPower) return std::numeric_limits<double>::infinity();
    return largePowerOfTen(n);
}

// The entry whose name equals `name` when ASCII letters are compared
// regardless of case.
template <class Entry, std::size_t N>
const Entry* findByName(const std::array<Entry, N>& entries, std::string_view name) {
    for (const Entry& e : entries)
        if (equalFoldAscii(e.name, name)) return &e;
    return nullptr;
}

std::uint16_t swapBytes(std::uint16_t w) {
    return static_cast<std::uint16_t>((w << 8) | (w >> 8));
}

double valueOf(numberType type, std::uint32_t bits) {
    switch (type) {
    case numberType::int16: return static_cast<std::int16_t>(bits);
    case numberType::uint16: return static_cast<std::uint16_t>(bits);
    case numberType::int32: return static_cast<std::int32_t>(bits);
    case numberType::uint32: return bits;
    case numberType::float32: return std::bit_cast<float>(bits);
    }
    return 0;
}

// The hot path carries a failure code; the message is only built on failure,
// out of line, so that the path every poll takes stays small.
enum class failure : unsigned char {
    none, unknownType, fewWords, invalidNumber, unknownUnit, overMaximum, tooLarge
};

struct outcome {
    double kg = 0;  // the weight, or for overMaximum the weight that was too much
    failure why = failure::none;
};

[[gnu::noinline, gnu::cold]] result<double> failed(const outcome& o, const regSpec& spec) {
    switch (o.why) {
    case failure::unknownType: return fail("unknown number type " + quote(spec.Type));
    case failure::fewWords: return fail("not enough registers");
    case failure::invalidNumber: return fail("the indicator sent an invalid number");
    case failure::unknownUnit: return fail("unknown unit " + quote(spec.Unit));
    case failure::overMaximum:
        return fail(fmt::format("reading {:.0f} kg is over the {:.0f} kg maximum set for this scale", o.kg,
                                spec.MaxKg));
    case failure::tooLarge:
        return fail("the reading is too large to be a weight (check the factor set for this scale)");
    case failure::none: break;
    }
    return o.kg;
}

result<double> resultOf(const outcome& o, const weightFormat& format) {
    if (o.why != failure::none) return failed(o, format.spec);
    return o.kg;
}

[[gnu::always_inline]] inline outcome correct(bool hasDecimals, double x, const weightFormat& format) {
    const regSpec& spec = format.spec;
    if (!hasDecimals && spec.Decimals > 0) x /= powerOfTen(spec.Decimals);
    if (spec.Factor != 0) x *= spec.Factor;

    if (!format.kgInUnit) return {0, failure::unknownUnit};
    x *= *format.kgInUnit;

    if (spec.MaxKg > 0 && std::fabs(x) > spec.MaxKg) return {x, failure::overMaximum};
    if (spec.ZeroBandKg > 0 && std::fabs(x) <= spec.ZeroBandKg) x = 0;
    if (spec.RoundKg > 0) x = std::round(x / spec.RoundKg) * spec.RoundKg;
    x = std::round(x * 1000) / 1000;
    // A factor or step can take a finite number past what a double holds.
    if (!std::isfinite(x)) return {0, failure::tooLarge};
    return {x + 0.0};  // -0 + 0 is +0; every other x is unchanged
}

outcome decode(std::span<const std::uint16_t> words, const weightFormat& format) {
    if (!format.type) return {0, failure::unknownType};
    const numberType type = *format.type;
    const size_t needed = wordsOf(type);
    if (words.size() < needed) return {0, failure::fewWords};

    // Only the words the type takes are swapped, in a copy of our own.
    std::array<std::uint16_t, 2> w{};
    for (size_t i = 0; i < needed; i++) w[i] = format.spec.ByteSwap ? swapBytes(words[i]) : words[i];

    std::uint32_t bits = w[0];
    if (needed == 2) {
        const std::uint32_t high = format.lowFirst ? w[1] : w[0];
        const std::uint32_t low = format.lowFirst ? w[0] : w[1];
        bits = high << 16 | low;
    }
    const double value = valueOf(type, bits);
    if (!std::isfinite(value)) return {0, failure::invalidNumber};
    return correct(type == numberType::float32, value, format);
}

}  // namespace

std::optional<double> kgPerUnit(std::string_view unit) {
    if (const unitFactor* u = findByName(unitFactors, unit)) return u->kgPerUnit;
    return std::nullopt;
}

std::optional<numberType> numberTypeOf(std::string_view type) {
    if (const typeName* t = findByName(typeNames, type)) return t->type;
    return std::nullopt;
}

weightFormat::weightFormat(regSpec s)
    : spec(std::move(s)),
      type(numberTypeOf(spec.Type)),
      kgInUnit(kgPerUnit(spec.Unit)),
      lowFirst(spec.WordOrder == "low_first") {}

result<double> decodeWeight(std::span<const std::uint16_t> words, const weightFormat& format) {
    return resultOf(decode(words, format), format);
}

result<double> correctWeight(bool hasDecimals, double x, const weightFormat& format) {
    return resultOf(correct(hasDecimals, x, format), format);
}

namespace {

// The fewest decimals (at most 3, whole grams) that write every multiple of
// the step exactly.
int decimalsOfStep(double stepKg) {
    double scaled = std::fabs(stepKg);
    for (int d = 0; d < 3; ++d, scaled *= 10)
        if (std::fabs(scaled - std::round(scaled)) < 1e-6 * std::max(1.0, scaled)) return d;
    return 3;
}

}  // namespace

std::optional<int> shownDecimals(const scaleDef& def) {
    const regSpec& spec = def.Config.Weight;
    if (spec.RoundKg > 0) return decimalsOfStep(spec.RoundKg);
    const bool writesItsPoint = readsTextLines(def.kind()) || numberTypeOf(spec.Type) == numberType::float32;
    if (writesItsPoint && spec.Decimals <= 0) return std::nullopt;
    double step = spec.Decimals > 0 ? 1 / powerOfTen(spec.Decimals) : 1;
    if (spec.Factor != 0) step *= spec.Factor;
    return decimalsOfStep(step * kgPerUnit(spec.Unit).value_or(1));
}

result<double> decodeWeight(std::span<const std::uint16_t> words, const regSpec& spec) {
    return decodeWeight(words, weightFormat(spec));
}

result<double> correctWeight(bool hasDecimals, double x, const regSpec& spec) {
    return correctWeight(hasDecimals, x, weightFormat(spec));
}

}  // namespace kelvarn
