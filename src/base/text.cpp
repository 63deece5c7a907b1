/*
 * Turns raw bytes and numbers into text that can be shown, logged or compared, and undoes percent
 * escapes. The UTF-8 work rests on decodeRune, which gives one character and its byte length;
 * quote, printable and the length-limited form walk a text with it, advance by that length and
 * append either the character or an escape. Number formatting first reduces a value to sign,
 * digits and a decimal exponent, which plainForm and exponentForm then lay out. Case and space
 * handling looks at ASCII only, so multi-byte characters pass through unchanged.
 */
#include "base/text.h"

#include "base/pattern.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iterator>

namespace kelvarn {

namespace {

constexpr char hexDigits[] = "0123456789abcdef";

// Writes exactly width digits, highest first, padding with zeros and dropping higher digits: 0x85
// at width 4 gives 0085.
void appendHex(std::string& out, unsigned long value, int width) {
    for (int shift = (width - 1) * 4; shift >= 0; shift -= 4) out += hexDigits[(value >> shift) & 0xf];
}

bool isContinuation(unsigned char c) { return (c & 0xc0) == 0x80; }

// Above ASCII, printable means a letter, mark, number, punctuation or symbol
// (Unicode general categories L, M, N, P and S): every space but the ASCII
// one, controls, format characters, private use, noncharacters and
// unassigned code points are not. The categories are RE2's tables, built
// from the same Unicode data on both builds, so both give the same answers.
bool isPrintable(char32_t r) {
    if (r < 0x80) return r >= 0x20 && r < 0x7f;
    // Compiled once, on the first non-ASCII character. The result is dereferenced directly, so a
    // changed expression must still compile. The anchors tie the class to the single character
    // encoded below.
    static const pattern graphic = *pattern::compile(R"(^[\p{L}\p{M}\p{N}\p{P}\p{S}]$)");
    std::string bytes;
    appendUtf8(bytes, r);
    return graphic.matches(bytes);
}

void appendQuotedRune(std::string& out, std::string_view bytes, const utf8Rune& r) {
    if (!r.valid) {
        out += "\\x";
        appendHex(out, static_cast<unsigned char>(bytes[0]), 2);
        return;
    }
    // These come before the printable test because the quote mark and the backslash are printable
    // and would otherwise go out unescaped.
    switch (r.value) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    }
    if (isPrintable(r.value)) {
        out.append(bytes.substr(0, r.size));
    } else if (r.value < 0x80) {
        out += "\\x";
        appendHex(out, r.value, 2);
    } else if (r.value < 0x10000) {
        out += "\\u";
        appendHex(out, r.value, 4);
    } else {
        out += "\\U";
        appendHex(out, r.value, 8);
    }
}

bool isAsciiSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

char lowerAsciiChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Splits to_chars' shortest scientific text ("-1.25e-07") into its parts.
shortestDecimal fromScientific(std::string_view text) {
    shortestDecimal d;
    if (!text.empty() && text[0] == '-') {
        d.negative = true;
        text.remove_prefix(1);
    }
    size_t e = text.find('e');
    for (char c : text.substr(0, e))
        if (c != '.') d.digits += c;
    std::string_view exp = text.substr(e + 1);
    // from_chars accepts a minus sign but not a plus.
    if (!exp.empty() && exp[0] == '+') exp.remove_prefix(1);
    std::from_chars(exp.data(), exp.data() + exp.size(), d.exponent);
    return d;
}

// Kept generic so that a float gets its own shortest digits: 0.1f yields "1", where widening it to
// double first would yield 10000000149011612.
template <class F>
shortestDecimal shortestOfFloat(F x) {
    std::array<char, 64> buf;
    auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::scientific);
    if (ec != std::errc()) return {};
    return fromScientific(std::string_view(buf.data(), end - buf.data()));
}

}  // namespace

utf8Rune decodeRune(std::string_view s) {
    // A bad sequence uses up one byte, so callers move on and try again at the next. Only empty
    // input gives size 0, which would stall a loop that steps by size.
    const utf8Rune bad{0xfffd, 1, false};
    if (s.empty()) return {0xfffd, 0, false};
    auto c0 = static_cast<unsigned char>(s[0]);
    if (c0 < 0x80) return {c0, 1, true};
    size_t size;
    char32_t value;
    unsigned char low = 0x80, high = 0xbf;  // allowed range of the second byte
    // 0x80 to 0xbf cannot start a character, and 0xc0 and 0xc1 could only begin overlong forms of
    // ASCII.
    if (c0 < 0xc2) return bad;
    if (c0 < 0xe0) {
        size = 2;
        value = c0 & 0x1f;
    } else if (c0 < 0xf0) {
        size = 3;
        value = c0 & 0x0f;
        if (c0 == 0xe0) low = 0xa0;   // overlong
        if (c0 == 0xed) high = 0x9f;  // surrogates
    } else if (c0 < 0xf5) {
        size = 4;
        value = c0 & 0x07;
        if (c0 == 0xf0) low = 0x90;   // overlong
        if (c0 == 0xf4) high = 0x8f;  // above U+10FFFF
    } else {
        return bad;
    }
    if (s.size() < size) return bad;
    auto c1 = static_cast<unsigned char>(s[1]);
    if (c1 < low || c1 > high) return bad;
    // Each further byte adds six bits: E2 82 AC starts with 2, becomes 0x82, then 0x20AC.
    value = (value << 6) | (c1 & 0x3f);
    for (size_t i = 2; i < size; i++) {
        auto c = static_cast<unsigned char>(s[i]);
        if (!isContinuation(c)) return bad;
        value = (value << 6) | (c & 0x3f);
    }
    return {value, size, true};
}

// Each invalid byte counts as one character.
size_t runeCount(std::string_view s) {
    size_t count = 0;
    for (size_t i = 0; i < s.size(); i += decodeRune(s.substr(i)).size) count++;
    return count;
}

void appendUtf8(std::string& out, char32_t r) {
    // Surrogates and values above U+10FFFF have no UTF-8 form, so U+FFFD is written instead.
    if (r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) r = 0xfffd;
    if (r < 0x80) {
        out += static_cast<char>(r);
    } else if (r < 0x800) {
        out += static_cast<char>(0xc0 | (r >> 6));
        out += static_cast<char>(0x80 | (r & 0x3f));
    } else if (r < 0x10000) {
        out += static_cast<char>(0xe0 | (r >> 12));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (r & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (r >> 18));
        out += static_cast<char>(0x80 | ((r >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (r & 0x3f));
    }
}

std::string quote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    for (size_t i = 0; i < s.size();) {
        utf8Rune r = decodeRune(s.substr(i));
        appendQuotedRune(out, s.substr(i), r);
        i += r.size;
    }
    out += '"';
    return out;
}

shortestDecimal shortestOf(double x) { return shortestOfFloat(x); }
shortestDecimal shortestOf(float x) { return shortestOfFloat(x); }

// With digits "125", exponent -3 gives 0.00125, exponent 1 gives 12.5 and exponent 4 gives 12500.
std::string plainForm(const shortestDecimal& d) {
    std::string out = d.negative ? "-" : "";
    int n = static_cast<int>(d.digits.size());
    if (d.exponent < 0) {
        out += "0.";
        out.append(static_cast<size_t>(-d.exponent - 1), '0');
        out += d.digits;
    } else if (d.exponent >= n - 1) {
        out += d.digits;
        out.append(static_cast<size_t>(d.exponent - (n - 1)), '0');
    } else {
        out.append(d.digits, 0, d.exponent + 1);
        out += '.';
        out.append(d.digits, d.exponent + 1);
    }
    return out;
}

// Needs at least one digit. The exponent has a sign and two or more digits, as in 1e-07 or
// 1.25e+100.
std::string exponentForm(const shortestDecimal& d) {
    std::string out = d.negative ? "-" : "";
    out += d.digits[0];
    if (d.digits.size() > 1) {
        out += '.';
        out.append(d.digits, 1);
    }
    out += d.exponent < 0 ? "e-" : "e+";
    int e = std::abs(d.exponent);
    if (e < 10) out += '0';
    out += std::to_string(e);
    return out;
}

std::string formatG(double x) {
    // NaN and infinities have no digits to lay out, so they must be handled before shortestOf.
    if (std::isnan(x)) return "NaN";
    if (std::isinf(x)) return x > 0 ? "+Inf" : "-Inf";
    shortestDecimal d = shortestOf(x);
    // 100000 has exponent 5 and stays plain, 1000000 becomes 1e+06; 0.0001 stays plain, 0.00001
    // becomes 1e-05.
    return d.exponent >= -4 && d.exponent < 6 ? plainForm(d) : exponentForm(d);
}

// Width counts code points, not bytes; a longer text is returned uncut.
std::string padRight(std::string_view s, size_t width) {
    std::string out(s);
    size_t count = runeCount(s);
    if (count < width) out.append(width - count, ' ');
    return out;
}

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    // Setting this bit folds A-F onto a-f; digits have already been handled.
    c = char(c | 0x20);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

std::string percentDecoded(std::string_view text, nulDecoded nul) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        int high = i + 2 < text.size() && text[i] == '%' ? hexDigit(text[i + 1]) : -1;
        int low = high >= 0 ? hexDigit(text[i + 2]) : -1;
        // A malformed escape keeps its percent sign, and scanning resumes at the next character,
        // so "%%41" gives "%A". With nulDecoded::no, "%00" stays as written. Decoded output is not
        // scanned again: "%2541" gives "%41".
        if (low < 0 || (nul == nulDecoded::no && high == 0 && low == 0)) {
            out += text[i];
            continue;
        }
        out += char(high << 4 | low);
        i += 2;
    }
    return out;
}

std::string lowerAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lowerAsciiChar(c);
    return out;
}

std::string trimSpace(std::string_view s) {
    while (!s.empty() && isAsciiSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isAsciiSpace(s.back())) s.remove_suffix(1);
    return std::string(s);
}

bool equalFoldAscii(std::string_view a, std::string_view b) {
    // Comparing sizes first keeps std::equal from reading past the end of b; ASCII folding does
    // not change a length.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](char x, char y) { return lowerAsciiChar(x) == lowerAsciiChar(y); });
}

std::string lowerFirst(std::string text) {
    auto isUpper = [](char c) { return c >= 'A' && c <= 'Z'; };
    // A second capital marks an abbreviation: "Port lost" becomes "port lost", but "COM3 lost"
    // stays.
    if (!text.empty() && isUpper(text[0]) && !(text.size() > 1 && isUpper(text[1])))
        text[0] = lowerAsciiChar(text[0]);
    return text;
}

namespace {

// One character's printable form: the character itself, or its escape.
void appendPrintableRune(std::string& out, std::string_view bytes, const utf8Rune& r) {
    // The byte's value is not kept here, unlike in quote.
    if (!r.valid) {
        appendUtf8(out, 0xfffd);
    } else if (r.value == 0x02) {
        out += "<STX>";
    } else if (r.value == 0x03) {
        out += "<ETX>";
    } else if (isPrintable(r.value)) {
        out.append(bytes.substr(0, r.size));
    } else {
        // Uses at least two digits and as many more as the value needs: U+0007 gives \x07, U+200B
        // gives \x200b.
        int width = 2;
        while (width < 8 && (r.value >> (width * 4)) != 0) width++;
        out += "\\x";
        appendHex(out, r.value, width);
    }
}

}  // namespace

std::string printable(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        utf8Rune r = decodeRune(s.substr(i));
        appendPrintableRune(out, s.substr(i), r);
        i += r.size;
    }
    return out;
}

std::string printableWithin(std::string_view s, size_t maxBytes) {
    std::string out;
    assignPrintableWithin(out, s, maxBytes);
    return out;
}

// s must not view out, which is cleared before s is read. Work stops at the first character that
// overflows, so a long input is not walked to its end.
void assignPrintableWithin(std::string& out, std::string_view s, size_t maxBytes) {
    out.clear();
    // Whole characters and escapes only: once the form outgrows maxBytes it
    // goes back to the longest start that leaves room for the mark.
    size_t roomForMark = 0;
    for (size_t i = 0; i < s.size();) {
        utf8Rune r = decodeRune(s.substr(i));
        appendPrintableRune(out, s.substr(i), r);
        // A form of exactly maxBytes is kept whole, without the mark. If the mark took 3 bytes and
        // maxBytes were 10, twelve plain letters would overflow at the eleventh and be cut back to
        // seven plus the mark.
        if (out.size() > maxBytes) {
            out.resize(roomForMark);
            out += cutMark;
            return;
        }
        if (out.size() + cutMark.size() <= maxBytes) roomForMark = out.size();
        i += r.size;
    }
}

}  // namespace kelvarn
