// Checks shared by the fuzz targets: a broken property ends the run with
// its name, which libFuzzer reports as a finding with the input that did it.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fuzzer/FuzzedDataProvider.h>

#include "base/errors.h"
#include "base/json.h"
#include "base/text.h"
#include "scales/scale.h"

namespace kelvarn::fuzz {

[[noreturn]] inline void broken(std::string_view property, std::string_view detail = {}) {
    std::fprintf(stderr, "property broken: %.*s\n", int(property.size()), property.data());
    if (!detail.empty())
        std::fprintf(stderr, "  %s\n", printableWithin(detail, 2000).c_str());
    std::abort();
}

inline void require(bool holds, std::string_view property, std::string_view detail = {}) {
    if (!holds) broken(property, detail);
}

// Every byte of s starts or continues a valid UTF-8 character.
inline bool validUtf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        utf8Rune r = decodeRune(s.substr(i));
        if (!r.valid) return false;
        i += r.size;
    }
    return true;
}

// Encoded JSON that holds no U+FFFD escape: every text was UTF-8.
inline bool validUtf8Texts(std::string_view encoded) {
    return encoded.find("\\ufffd") == std::string_view::npos;
}

// A C0 or C1 control, or DEL, anywhere in s (which must be valid UTF-8).
inline bool hasControl(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        utf8Rune r = decodeRune(s.substr(i));
        if (r.value < 0x20 || (r.value >= 0x7f && r.value < 0xa0)) return true;
        i += r.size;
    }
    return false;
}

// A weight an indicator reading may end in: finite, no negative zero, and
// the double nearest to a whole number of grams.
inline void requireWholeGrams(const result<double>& kg, std::string_view what) {
    if (!kg) {
        require(!kg.error().message().empty(), "a failed weight says why", what);
        return;
    }
    const double x = *kg;
    require(std::isfinite(x), "a weight is finite", what);
    require(!(x == 0 && std::signbit(x)), "a weight of zero is positive zero", what);
    // x * 1000 is itself rounded, so the grams are one of the three nearest.
    const double grams = std::round(x * 1000);
    bool whole = false;
    for (double g : {grams - 1, grams, grams + 1}) whole = whole || g / 1000 == x;
    require(whole, "a weight is a whole number of grams", formatG(x) + " kg from " + std::string(what));
}

// A register setting with every field taken from the input: numbers any
// finite double (what JSON can carry), texts from the names that exist and
// a few that don't.
inline regSpec fuzzedRegSpec(FuzzedDataProvider& in) {
    static constexpr std::string_view types[] = {"", "int16", "UINT16", "int32", "uint32",
                                                 "float32", "int", "float"};
    static constexpr std::string_view units[] = {"", "kg", "T", "g", "lb", "oz"};
    auto finite = [&] {
        double x = in.ConsumeFloatingPoint<double>();
        return std::isfinite(x) ? x : 0.0;
    };
    auto pick = [&](auto& names) { return std::string(in.PickValueInArray(names)); };
    regSpec spec;
    spec.Type = pick(types);
    spec.Unit = pick(units);
    spec.WordOrder = in.ConsumeBool() ? "low_first" : "";
    spec.ByteSwap = in.ConsumeBool();
    spec.Decimals = in.ConsumeIntegralInRange<std::int64_t>(-3, 400);
    if (in.ConsumeBool()) spec.Factor = finite();
    if (in.ConsumeBool()) spec.MaxKg = finite();
    if (in.ConsumeBool()) spec.ZeroBandKg = finite();
    if (in.ConsumeBool()) spec.RoundKg = finite();
    return spec;
}

// A value encoded, decoded and encoded again: the decoding succeeds and
// gives the same JSON value (texts that weren't UTF-8 were written as
// U+FFFD, which now comes back as itself), and from then on the same bytes.
// Returns the decoded copy.
template <class T>
T requireRoundTrip(const T& value, std::string_view what) {
    const std::string once = encodeJson(value);
    require(validUtf8(once), "encoded JSON is valid UTF-8", once);
    T again{};
    auto decoded = decodeJson(std::string_view(once), again);
    require(decoded.has_value(), "encoded JSON decodes again", once);
    const std::string twice = encodeJson(again);
    require(*parseJson(twice) == *parseJson(once), what, once);
    T third{};
    require(decodeJson(std::string_view(twice), third).has_value() && encodeJson(third) == twice,
            what, twice);
    if (validUtf8Texts(once)) require(twice == once, what, once);
    const std::string indented = encodeJsonIndent(again);
    T fromIndented{};
    require(decodeJson(std::string_view(indented), fromIndented).has_value() &&
                encodeJson(fromIndented) == twice,
            "the indented form reads as the compact one", indented);
    return again;
}

}  // namespace kelvarn::fuzz
