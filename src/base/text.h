// The system's own printf-style text helpers, built beside fmt. Messages are
// formatted with fmt; the verbs fmt has no exact match for live here:
//   %q     quote(s)
//   %g     formatG(x)
//   %-50s  padRight(s, 50)       (width in code points, not bytes)
//   %+d    fmt "{:+d}"           (plain fmt)
//   %.0f   fmt "{:.0f}"          (plain fmt: exact binary value, ties to even,
//                                 so 0.5 -> "0", 1.5 -> "2", 2.5 -> "2",
//                                 -0.4 -> "-0", 60000.4 -> "60000")
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvarn {

// The text between double quotes with backslash escapes: \" \\ \a \b \f \n
// \r \t \v, other ASCII controls and bytes that are not UTF-8 as \xHH,
// non-printable code points (C1 controls, separators, format characters,
// private use, noncharacters, unassigned) as \uHHHH or \UHHHHHHHH; printable UTF-8 kept.
std::string quote(std::string_view s);

// The shortest digits that read back as the same double, plain when the
// decimal exponent is -4 to 5, else d.ddde±XX; "NaN", "+Inf", "-Inf".
std::string formatG(double x);

// s followed by spaces up to `width` code points; a longer s comes back whole.
std::string padRight(std::string_view s, size_t width);

std::string lowerAscii(std::string_view s);
// %XX escapes decoded (two hexadecimal digits, nothing else); a broken one
// stays as written, and so does %00 unless asked for.
enum class nulDecoded { no, yes };
std::string percentDecoded(std::string_view text, nulDecoded nul = nulDecoded::yes);
// s without leading and trailing ASCII white space.
std::string trimSpace(std::string_view s);
// Equal when ASCII letters are compared regardless of case.
bool equalFoldAscii(std::string_view a, std::string_view b);
// A system's message in our manner, its first letter lowered: "Connection
// refused" reads as a cause. A leading acronym ("SSL ...") keeps its capitals.
std::string lowerFirst(std::string text);

// ---- UTF-8 ----

struct utf8Rune {
    char32_t value = 0;  // U+FFFD when not valid
    size_t size = 0;     // bytes taken: 1 for a byte that starts no valid sequence
    bool valid = false;
};

// The code point at the start of s (s must not be empty). Overlong forms,
// surrogates and values above U+10FFFF are not valid.
utf8Rune decodeRune(std::string_view s);
// Code points in s, an invalid byte counting as one.
size_t runeCount(std::string_view s);
void appendUtf8(std::string& out, char32_t r);

// ---- shortest round-trip digits, for %g and for JSON numbers ----

struct shortestDecimal {
    bool negative = false;
    std::string digits;  // no leading zeros; "0" for zero
    int exponent = 0;    // of the first digit: value = d.ddd × 10^exponent
};

// For finite values only.
shortestDecimal shortestOf(double x);
shortestDecimal shortestOf(float x);
// "123.45", "0.001", "100"
std::string plainForm(const shortestDecimal& d);
// "1.2345e+02", "1e-07" (sign and at least two exponent digits)
std::string exponentForm(const shortestDecimal& d);

// ---- texts from outside, made safe to show ----

// The text with every character that isn't printable escaped, so that it
// stays on one line and can't pass for something else: STX and ETX as
// "<STX>" and "<ETX>", other controls, DEL and non-printable code points as
// \x followed by at least two lower-case hex digits (\x0d, \x85, \x200b);
// a byte that isn't UTF-8 shows as U+FFFD; printable UTF-8 is kept.
std::string printable(std::string_view s);

// The printable form cut to at most maxBytes at a character's boundary,
// ending in cutMark when something was left out. maxBytes must be at
// least the size of cutMark.
inline constexpr std::string_view cutMark = "\u2026 (cut)";
std::string printableWithin(std::string_view s, size_t maxBytes);
// The same into `out`, which keeps its storage: nothing is allocated once
// it has grown to fit (at most maxBytes and one escape).
void assignPrintableWithin(std::string& out, std::string_view s, size_t maxBytes);

}  // namespace kelvarn
