/*
 * Reads and writes JSON around nlohmann::json, with error texts that name the place or path at
 * fault. parseJson turns away blank and too deeply nested text before the library sees it, which
 * also bounds the recursion of appendJsonValue for documents read here. The writers append to the
 * caller's string, so nested values grow in one buffer. The depth check and indentJson both rely
 * on stringScanner to leave the contents of strings alone.
 */
#include "base/json.h"

#include <array>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "base/text.h"

namespace kelvarn {

namespace {

constexpr char hexDigits[] = "0123456789abcdef";
// Deeper documents are refused before parsing: nothing we read nests beyond a
// handful of levels, and the reader and writer recurse per level.
constexpr int maxJsonDepth = 1000;

void appendEscape(std::string& out, unsigned char c) {
    switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    }
    out += "\\u00";
    out += hexDigits[c >> 4];
    out += hexDigits[c & 0xf];
}

bool needsEscape(unsigned char c) {
    // JSON itself doesn't require escaping <, > and &; doing so keeps HTML markup characters out
    // of the output.
    return c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
}

// Shortest digits; exponent form outside [1e-6, 1e21), with "e-7" not "e-07".
std::string numberText(const shortestDecimal& d, bool exponent) {
    if (!exponent) return plainForm(d);
    std::string text = exponentForm(d);
    // `at` is the position of the "e", so at + 2 is the padding zero: "1e-07" becomes "1e-7",
    // while "1e-10" doesn't match.
    if (size_t at = text.find("e-0"); at != std::string::npos) text.erase(at + 2, 1);
    return text;
}

// Follows JSON text character by character to tell what lies inside a
// string, so that brackets and spaces there are left alone.
class stringScanner {
public:
    // True when c belongs to a string opened before it (its closing quote
    // included); an opening quote is noted and answers false.
    bool inside(char c) {
        if (!inString_) {
            inString_ = c == '"';
            return false;
        }
        // An escape covers one character only. In "\\" the second backslash uses it up, so the
        // quote that follows closes the string.
        if (escaped_)
            escaped_ = false;
        else if (c == '\\')
            escaped_ = true;
        else if (c == '"')
            inString_ = false;
        return true;
    }

private:
    bool inString_ = false, escaped_ = false;
};

bool nestedTooDeep(std::string_view text) {
    int depth = 0;
    stringScanner strings;
    for (char c : text) {
        if (strings.inside(c)) continue;
        if (c == '{' || c == '[') {
            // A depth of exactly maxJsonDepth still passes; one more level is refused.
            if (++depth > maxJsonDepth) return true;
        } else if (c == '}' || c == ']') {
            // Stray closing brackets can take this below zero, which does no harm: the parser
            // stops at the first of them anyway.
            depth--;
        }
    }
    return false;
}

bool onlySpace(std::string_view text) {
    return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

error syntaxError(std::string_view text, size_t byte) {
    // byte counts the characters read, the offending one included.
    size_t at = byte == 0 ? 0 : byte - 1;
    // When only white space is left from the fault onwards, the document was cut short, and a line
    // and column would not help.
    if (at >= text.size() || onlySpace(text.substr(at))) return error("unexpected end of JSON input");
    size_t line = 1, lineStart = 0;
    for (size_t i = 0; i < at; i++) {
        if (text[i] != '\n') continue;
        line++;
        lineStart = i + 1;
    }
    return error(fmt::format("broken JSON at line {}, column {}", line, at - lineStart + 1));
}

std::string describe(const nlohmann::json& j) {
    switch (j.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "true/false";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "a number";
    case nlohmann::json::value_t::number_float: {
        double x = j.get<double>();
        // 3.0 and 1e3 arrive as floating point although their values are whole; saying how they
        // were written keeps "should be a whole number, not ..." from sounding contradictory.
        return x == std::trunc(x) ? "a number written with a fraction or exponent" : "a number with a fraction";
    }
    case nlohmann::json::value_t::string: return "text";
    case nlohmann::json::value_t::array: return "a list";
    case nlohmann::json::value_t::object: return "an object";
    default: return "an unknown value";
    }
}

std::string subject(const jsonPath& at) {
    std::string path = at.text();
    return path.empty() ? "the JSON document" : quote(path);
}

}  // namespace

// Parents are written first, so key a, index 0 and key b give "a[0].b". A root with an empty key
// adds nothing, and subject() then names the whole document instead.
std::string jsonPath::text() const {
    std::string out = parent ? parent->text() : std::string();
    if (isIndex) {
        out += fmt::format("[{}]", index);
    } else if (!key.empty() || parent) {
        if (!out.empty()) out += '.';
        out += key;
    }
    return out;
}

void appendJsonString(std::string& out, std::string_view s) {
    out += '"';
    for (size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            if (needsEscape(c))
                appendEscape(out, c);
            else
                out += static_cast<char>(c);
            i++;
            continue;
        }
        utf8Rune r = decodeRune(s.substr(i));
        // Bytes that aren't valid UTF-8 become the replacement character, so the output stays
        // valid. The loop advances by r.size, which therefore has to be at least 1 here too.
        if (!r.valid)
            out += "\\ufffd";
        else if (r.value == 0x2028 || r.value == 0x2029)  // line breaks to JavaScript
            out += r.value == 0x2028 ? "\\u2028" : "\\u2029";
        else
            out.append(s.substr(i, r.size));
        i += r.size;
    }
    out += '"';
}

rawJson jsonText(std::string_view s) {
    rawJson json;
    appendJsonString(json.text, s);
    return json;
}

namespace {

// The shortest form that reads back as the same value of its own type.
template <class Float>
void appendShortest(std::string& out, Float x) {
    // JSON has no way to write NaN or infinity.
    if (!std::isfinite(x)) {
        out += "null";
        return;
    }
    Float a = std::fabs(x);
    // Zero is excluded by name; it lies below 1e-6 and would otherwise take the exponent form.
    out += numberText(shortestOf(x), a != 0 && (a < Float(1e-6) || a >= Float(1e21)));
}

}  // namespace

void appendJsonNumber(std::string& out, double x) { appendShortest(out, x); }
// Not routed through the double version: widened first, 0.1f would come out as 0.10000000149011612
// instead of 0.1.
void appendJsonNumber(std::string& out, float x) { appendShortest(out, x); }

namespace jsonDetail {

void appendInteger(std::string& out, std::int64_t v) {
    // The longest 64-bit values take 20 characters, sign included, so to_chars can't run out of
    // room and its error code needs no check.
    std::array<char, 24> buf;
    auto end = std::to_chars(buf.data(), buf.data() + buf.size(), v).ptr;
    out.append(buf.data(), end);
}

void appendInteger(std::string& out, std::uint64_t v) {
    std::array<char, 24> buf;
    auto end = std::to_chars(buf.data(), buf.data() + buf.size(), v).ptr;
    out.append(buf.data(), end);
}

error rangeError(const jsonPath& at, std::string_view min, std::string_view max, const nlohmann::json& found) {
    std::string value;
    // Written out as JSON so that the message shows the offending number itself. The limits come
    // as text, which lets signed and unsigned ranges share this function.
    appendJsonValue(value, found);
    return error(fmt::format("{} should be a whole number from {} to {}, not {}", subject(at), min, max, value));
}

error notWholeError(const jsonPath& at, const nlohmann::json& found, std::string_view min, std::string_view max) {
    // Integers beyond 64 bits arrive as doubles; they are whole, just too large.
    double x = found.get<double>();
    // 1e30 is reported as out of range; 2.5 and 2.0 are reported as the wrong type. `found` must
    // be a number, or get<double> throws.
    if (x == std::trunc(x) && std::fabs(x) >= 0x1p63) return rangeError(at, min, max, found);
    return jsonTypeError(at, "a whole number", found);
}

result<std::chrono::system_clock::time_point> readTimeText(const nlohmann::json& j, const jsonPath& at) {
    if (!j.is_string()) return fail(jsonTypeError(at, "an RFC 3339 time", j));
    const std::string& text = j.get_ref<const std::string&>();
    auto parsed = parseRfc3339(text);
    if (!parsed) return fail(jsonValueError(at, "an RFC 3339 time, not " + quote(text)));
    return *parsed;
}

}  // namespace jsonDetail

void appendJsonValue(std::string& out, const nlohmann::json& j) {
    using type = nlohmann::json::value_t;
    switch (j.type()) {
    case type::boolean: out += j.get<bool>() ? "true" : "false"; return;
    case type::number_integer: jsonDetail::appendInteger(out, j.get<std::int64_t>()); return;
    case type::number_unsigned: jsonDetail::appendInteger(out, j.get<std::uint64_t>()); return;
    case type::number_float: appendJsonNumber(out, j.get<double>()); return;
    case type::string: appendJsonString(out, j.get_ref<const std::string&>()); return;
    case type::array: {
        out += '[';
        for (size_t i = 0; i < j.size(); i++) {
            if (i) out += ',';
            appendJsonValue(out, j[i]);
        }
        out += ']';
        return;
    }
    case type::object: {
        out += '{';
        bool first = true;
        // The library's default object is a map sorted by key, so members come out in key order,
        // whatever their order in the text that was read.
        for (const auto& [key, value] : j.get_ref<const nlohmann::json::object_t&>()) {
            if (!first) out += ',';
            first = false;
            appendJsonString(out, key);
            out += ':';
            appendJsonValue(out, value);
        }
        out += '}';
        return;
    }
    // Takes null as well as the library's binary and discarded values.
    default: out += "null"; return;
    }
}

// Expects well-formed JSON and checks nothing. Existing white space outside strings is dropped, so
// text that is already indented can be passed in as well.
std::string indentJson(std::string_view compact, std::string_view indent) {
    std::string out;
    out.reserve(compact.size() * 2);
    int depth = 0;
    stringScanner strings;
    bool opened = false;  // just after { or [: indent only if something follows
    auto newline = [&] {
        out += '\n';
        for (int i = 0; i < depth; i++) out += indent;
    };
    for (char c : compact) {
        if (strings.inside(c)) {
            out += c;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        // The line break after an opening bracket waits for the next character, so {} and [] stay
        // on one line. The opening quote of a string gets here too, because stringScanner answers
        // false for it.
        if (opened && c != '}' && c != ']') {
            opened = false;
            depth++;
            newline();
        }
        switch (c) {
        case '{':
        case '[':
            opened = true;
            out += c;
            break;
        case ',':
            out += c;
            newline();
            break;
        case ':': out += ": "; break;
        case '}':
        case ']':
            // Still `opened` means an empty pair: depth was never raised, so it must not be
            // lowered.
            if (opened) {
                opened = false;
            } else {
                depth--;
                newline();
            }
            out += c;
            break;
        default: out += c;
        }
    }
    return out;
}

result<nlohmann::json> parseJson(std::string_view text) {
    if (onlySpace(text)) return fail("unexpected end of JSON input");
    if (nestedTooDeep(text)) return fail(fmt::format("JSON nested more than {} levels deep", maxJsonDepth));
    try {
        return nlohmann::json::parse(text.data(), text.data() + text.size());
    } catch (const nlohmann::json::parse_error& e) {
        return fail(syntaxError(text, e.byte));
    } catch (const std::exception& e) {
        // Reached by failures other than syntax, such as a number too large for a double.
        return fail(fmt::format("can't read JSON ({})", e.what()));
    }
}

// An exact match wins. Otherwise the first name in key order that differs only in ASCII case is
// taken: asked for "port", with "PORT" and "Port" present, it finds "PORT". `object` must be a
// JSON object, or get_ref throws; the pointer leads into it and is good only while that member
// exists.
const nlohmann::json* findJsonMember(const nlohmann::json& object, std::string_view key) {
    const auto& members = object.get_ref<const nlohmann::json::object_t&>();
    if (auto it = members.find(key); it != members.end()) return &it->second;
    for (const auto& [name, value] : members)
        if (equalFoldAscii(name, key)) return &value;
    return nullptr;
}

error jsonTypeError(const jsonPath& at, std::string_view expected, const nlohmann::json& found) {
    // Gives the kind of value found, not its content; jsonValueError leaves the whole wording to
    // its caller.
    return error(fmt::format("{} should be {}, not {}", subject(at), expected, describe(found)));
}

error jsonValueError(const jsonPath& at, std::string_view want) {
    return error(fmt::format("{} should be {}", subject(at), want));
}

}  // namespace kelvarn
