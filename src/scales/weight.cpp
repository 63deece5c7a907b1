#include "scales/weight.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "base/text.h"

namespace kelvarn {

namespace {

struct typeName {
    std::string_view name;
    numberType type;
};

// The usual settings first: the lookup tries the entries in order.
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

// Names of up to eight characters are compared as one lower-cased 64-bit
// word: the lookups run twice for every weight, and comparing character by
// character against each table entry was most of the time spent here.
constexpr std::size_t packedMax = 8;
constexpr std::uint64_t everyByte = 0x0101010101010101;

static_assert(std::endian::native == std::endian::little, "names are packed first byte lowest");

// The bytes of s (at most eight), first byte lowest.
constexpr std::uint64_t packed(std::string_view s) {
    std::uint64_t v = 0;
    for (size_t i = 0; i < s.size(); i++) v |= std::uint64_t(static_cast<unsigned char>(s[i])) << (8 * i);
    return v;
}

template <class T>
T loadAt(const char* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// packed(s) with two overlapping loads instead of a loop over the bytes.
std::uint64_t packedFast(std::string_view s) {
    const char* p = s.data();
    const size_t n = s.size();
    if (n >= 4) {
        std::uint64_t tail = loadAt<std::uint32_t>(p + n - 4);
        return loadAt<std::uint32_t>(p) | tail << (8 * (n - 4));
    }
    if (n >= 2) {
        std::uint64_t tail = loadAt<std::uint16_t>(p + n - 2);
        return loadAt<std::uint16_t>(p) | tail << (8 * (n - 2));
    }
    return n == 1 ? static_cast<unsigned char>(p[0]) : 0;
}

// ASCII A-Z to a-z in every byte at once; other bytes (UTF-8 ones included)
// unchanged. No byte's sum carries into the next.
constexpr std::uint64_t lowerPacked(std::uint64_t v) {
    const std::uint64_t low7 = v & (0x7f * everyByte);
    const std::uint64_t fromA = low7 + (0x80 - 'A') * everyByte;
    const std::uint64_t pastZ = low7 + (0x80 - 'Z' - 1) * everyByte;
    const std::uint64_t upper = fromA & ~pastZ & ~v & (0x80 * everyByte);
    return v | (upper >> 2);
}

template <class Entry, std::size_t N>
struct packedTable {
    std::array<std::uint64_t, N> names{};
    std::array<std::size_t, N> sizes{};

    constexpr explicit packedTable(const std::array<Entry, N>& entries) {
        for (size_t i = 0; i < N; i++) {
            names[i] = packed(entries[i].name);
            sizes[i] = entries[i].name.size();
        }
    }
    // The entry's index whose name equals text regardless of ASCII case, or N.
    std::size_t find(std::string_view text) const {
        if (text.size() > packedMax) return N;
        const std::uint64_t key = lowerPacked(packedFast(text));
        for (size_t i = 0; i < N; i++)
            if (names[i] == key && sizes[i] == text.size()) return i;
        return N;
    }
};

constexpr packedTable unitTable(unitFactors);
constexpr packedTable typeTable(typeNames);

const unitFactor* findUnit(std::string_view unit) {
    std::size_t i = unitTable.find(unit);
    return i < unitFactors.size() ? &unitFactors[i] : nullptr;
}

const typeName* findType(std::string_view type) {
    std::size_t i = typeTable.find(type);
    return i < typeNames.size() ? &typeNames[i] : nullptr;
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

// Halves away from zero, as std::round, but inline: std::round is a library
// call on baseline x86-64, and this runs twice for every weight.
double roundHalfAway(double x) {
    if (!(std::fabs(x) < 0x1p52)) return x;  // already whole, or not a number
    double whole = static_cast<double>(static_cast<std::int64_t>(x));
    if (std::fabs(x - whole) >= 0.5) whole += std::copysign(1.0, x);
    return std::copysign(whole, x);
}

// The hot path carries a failure code; the message is only built on failure,
// out of line, so that the path every poll takes stays small.
enum class failure : unsigned char { none, unknownType, fewWords, invalidNumber, unknownUnit, overMaximum };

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
    case failure::none: break;
    }
    return o.kg;
}

result<double> resultOf(const outcome& o, const regSpec& spec) {
    if (o.why != failure::none) return failed(o, spec);
    return o.kg;
}

[[gnu::always_inline]] inline outcome correct(bool hasDecimals, double x, const regSpec& spec) {
    if (!hasDecimals && spec.Decimals > 0) x /= powerOfTen(spec.Decimals);
    if (spec.Factor != 0) x *= spec.Factor;

    const unitFactor* unit = findUnit(spec.Unit);
    if (!unit) return {0, failure::unknownUnit};
    x *= unit->kgPerUnit;

    if (spec.MaxKg > 0 && std::fabs(x) > spec.MaxKg) return {x, failure::overMaximum};
    if (spec.ZeroBandKg > 0 && std::fabs(x) <= spec.ZeroBandKg) x = 0;
    if (spec.RoundKg > 0) x = roundHalfAway(x / spec.RoundKg) * spec.RoundKg;
    x = roundHalfAway(x * 1000) / 1000;
    return {x + 0.0};  // -0 + 0 is +0; every other x is unchanged
}

outcome decode(std::span<const std::uint16_t> words, const regSpec& spec) {
    const typeName* found = findType(spec.Type);
    if (!found) return {0, failure::unknownType};
    const numberType type = found->type;
    const size_t needed = wordsOf(type);
    if (words.size() < needed) return {0, failure::fewWords};

    // Only the words the type takes are swapped, in a copy of our own.
    std::array<std::uint16_t, 2> w{};
    for (size_t i = 0; i < needed; i++) w[i] = spec.ByteSwap ? swapBytes(words[i]) : words[i];

    std::uint32_t bits = w[0];
    if (needed == 2) {
        const bool lowFirst = spec.WordOrder == "low_first";
        const std::uint32_t high = lowFirst ? w[1] : w[0];
        const std::uint32_t low = lowFirst ? w[0] : w[1];
        bits = high << 16 | low;
    }
    const double value = valueOf(type, bits);
    if (!std::isfinite(value)) return {0, failure::invalidNumber};
    return correct(type == numberType::float32, value, spec);
}

}  // namespace

std::optional<double> kgPerUnit(std::string_view unit) {
    if (const unitFactor* u = findUnit(unit)) return u->kgPerUnit;
    return std::nullopt;
}

std::optional<numberType> numberTypeOf(std::string_view type) {
    if (const typeName* t = findType(type)) return t->type;
    return std::nullopt;
}

result<double> decodeWeight(std::span<const std::uint16_t> words, const regSpec& spec) {
    return resultOf(decode(words, spec), spec);
}

result<double> correctWeight(bool hasDecimals, double x, const regSpec& spec) {
    return resultOf(correct(hasDecimals, x, spec), spec);
}

}  // namespace kelvarn
