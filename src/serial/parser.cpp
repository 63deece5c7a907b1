#include "serial/parser.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "base/text.h"

namespace kelvarn {

namespace {

// Compiles a configured pattern under its name; none for an empty text.
result<std::optional<pattern>> compileNamed(const std::string& expression, std::string_view name) {
    if (expression.empty()) return std::nullopt;
    auto compiled = pattern::compile(expression);
    if (!compiled) {
        std::string message = fmt::format("the {} pattern isn't valid: {}", name, compiled.error().message());
        return fail(wrapAs(std::move(compiled.error()), std::move(message)));
    }
    return std::optional<pattern>(std::move(*compiled));
}

// Valid UTF-8 without control characters, the line ends and STX/ETX aside.
// A line read at the wrong baud rate or parity fails this: 7E1 read as 8N1
// sets the top bit of every character with an odd number of one bits, and
// the digits that are left would make another number.
bool isText(std::string_view line) {
    while (!line.empty()) {
        const utf8Rune r = decodeRune(line);
        if (!r.valid) return false;
        // A tab separates fields in some indicators' lines: it is text.
        const bool framing = r.value == 0x02 || r.value == 0x03 || r.value == '\n' || r.value == '\r' ||
                             r.value == '\t';
        const bool control = r.value < 0x20 || (r.value >= 0x7f && r.value < 0xa0);
        if (control && !framing) return false;
        line.remove_prefix(r.size);
    }
    return true;
}

size_t asciiDigits(std::string_view s) {
    size_t n = 0;
    for (char c : s) n += c >= '0' && c <= '9';
    return n;
}

// Unicode white space (the White_Space property).
bool isWhiteSpace(char32_t r) {
    switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xa0: case 0x1680: case 0x2028: case 0x2029: case 0x202f: case 0x205f:
    case 0x3000:
        return true;
    }
    return r >= 0x2000 && r <= 0x200a;
}

// s without Unicode white space at either end.
std::string_view trimWhiteSpace(std::string_view s) {
    while (!s.empty()) {
        utf8Rune r = decodeRune(s);
        if (!r.valid || !isWhiteSpace(r.value)) break;
        s.remove_prefix(r.size);
    }
    // Backwards: step to the start of the last character.
    while (!s.empty()) {
        size_t start = s.size() - 1;
        while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80)
            start--;
        utf8Rune r = decodeRune(s.substr(start));
        if (!r.valid || r.size != s.size() - start || !isWhiteSpace(r.value)) break;
        s.remove_suffix(r.size);
    }
    return s;
}

}  // namespace

std::optional<std::string_view> defaultRuleNumber(std::string_view line, size_t from) {
    auto isDigit = [&](size_t i) { return i < line.size() && line[i] >= '0' && line[i] <= '9'; };
    auto pastDigits = [&](size_t i) {
        while (isDigit(i)) i++;
        return i;
    };
    for (size_t start = from; start < line.size(); start++) {
        size_t i = start;
        if (line[i] == '+' || line[i] == '-') i++;
        while (i < line.size() && line[i] == ' ') i++;
        if (!isDigit(i)) {
            // No start inside these spaces does better; the byte after
            // them may still begin a number.
            if (i > start + 1) start = i - 1;
            continue;
        }
        i = pastDigits(i);
        if (i < line.size() && (line[i] == '.' || line[i] == ',') && isDigit(i + 1)) i = pastDigits(i + 1);
        return line.substr(start, i - start);
    }
    return std::nullopt;
}

bool sameLine(const serialSpec& a, const serialSpec& b) {
    return a.Baud == b.Baud && a.DataBits == b.DataBits && a.Parity == b.Parity &&
           a.StopBits == b.StopBits;
}

serialSpec withDefaults(const std::optional<serialSpec>& spec) {
    serialSpec s = spec.value_or(serialSpec{});
    if (s.Baud <= 0) s.Baud = 9600;
    if (s.DataBits != 7) s.DataBits = 8;
    const std::string parity = lowerAscii(s.Parity);
    s.Parity = parity == "odd" || parity == "even" ? parity : "none";
    if (s.StopBits != 2) s.StopBits = 1;
    return s;
}

result<serialParser> serialParser::make(const scaleConfig& config) {
    const serialSpec spec = withDefaults(config.Serial);
    serialParser parser(config.Weight);
    struct named {
        const std::string& expression;
        std::string_view name;
        std::optional<pattern>& into;
    };
    const named patterns[] = {
        {spec.Pattern, "weight", parser.weight_},
        {spec.StablePattern, "stable", parser.stable_},
        {spec.MotionPattern, "in motion", parser.motion_},
        {spec.OverloadPattern, "over capacity", parser.overload_},
    };
    for (const named& p : patterns) {
        auto compiled = compileNamed(p.expression, p.name);
        if (!compiled) return fail(std::move(compiled.error()));
        p.into = std::move(*compiled);
    }
    if (parser.weight_ && parser.weight_->groupCount() == 0)
        return fail("the weight pattern needs a group in brackets around the weight");
    return parser;
}

result<std::string> serialParser::numberText(std::string_view line) const {
    if (weight_) {
        auto found = weight_->find(line);
        if (!found) return fail("no weight found with the weight pattern");
        // A group that took no part gives an empty text, which is no number.
        return found->groups.front().value_or(std::string());
    }
    if (!isText(line)) return fail("the line holds bytes that aren't text");
    std::optional<std::string_view> best;
    size_t bestDigits = 0;
    for (size_t from = 0; from <= line.size();) {
        auto match = defaultRuleNumber(line, from);
        if (!match) break;
        const size_t digits = asciiDigits(*match);
        if (!best || digits > bestDigits) {  // on a tie the earlier one stays
            best = match;
            bestDigits = digits;
        }
        from = size_t(match->data() - line.data()) + std::max<size_t>(match->size(), 1);
    }
    if (!best) return fail("no number in the line");
    return std::string(*best);
}

result<serialReading> serialParser::parse(std::string_view line) const {
    auto text = numberText(line);
    if (!text) return fail(std::move(text.error()));
    auto number = parseSerialNumber(*text);
    if (!number) return fail(std::move(number.error()));
    auto kg = correctWeight(number->hasSeparator, number->value, format_);
    if (!kg) return fail(std::move(kg.error()));
    serialReading reading{.weight = *kg};
    reading.overload = overload_ && overload_->matches(line);
    if (motion_ && motion_->matches(line))
        reading.stable = false;
    else if (stable_)
        reading.stable = stable_->matches(line);
    return reading;
}

result<serialNumber> parseSerialNumber(std::string_view text) {
    std::string cleaned;
    for (char c : trimWhiteSpace(text)) {
        if (c == ' ') continue;
        cleaned += c == ',' ? '.' : c;
    }
    serialNumber n;
    n.hasSeparator = cleaned.find('.') != std::string::npos;
    const char* first = cleaned.data();
    const char* last = first + cleaned.size();
    // from_chars takes no plus sign; a second sign after it stays and fails.
    if (first != last && *first == '+' && last - first > 1 && first[1] != '-' && first[1] != '+') first++;
    auto [end, ec] = std::from_chars(first, last, n.value, std::chars_format::general);
    // Out of range is too large or too small: a value too close to zero to
    // hold reads as (nearly) zero, as the C library reads it.
    if (ec == std::errc::result_out_of_range && end == last) {
        n.value = std::strtod(first, nullptr);
        ec = std::errc();
    }
    if (ec != std::errc() || end != last || !std::isfinite(n.value))
        return fail(quote(cleaned) + " isn't a number");
    return n;
}

std::string unescape(std::string_view request) {
    auto hexValue = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(request.size());
    for (size_t i = 0; i < request.size(); i++) {
        const char c = request[i];
        const char next = i + 1 < request.size() ? request[i + 1] : '\0';
        if (c != '\\' || i + 1 == request.size()) {
            out += c;
        } else if (next == '\\' || next == 'n' || next == 'r' || next == 't') {
            out += next == '\\' ? '\\' : next == 'n' ? '\n' : next == 'r' ? '\r' : '\t';
            i++;
        } else if (next == 'x' && i + 3 < request.size() && hexValue(request[i + 2]) >= 0 &&
                   hexValue(request[i + 3]) >= 0) {
            out += static_cast<char>(hexValue(request[i + 2]) * 16 + hexValue(request[i + 3]));
            i += 3;
        } else {
            out += c;  // a plain backslash; what follows is read as usual
        }
    }
    return out;
}

}  // namespace kelvarn
