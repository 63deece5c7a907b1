// JSON for records. One field list per record drives both directions:
//
//   struct statusSpec { ... };
//   struct scaleDef {
//       std::string ID;
//       std::int64_t PollMs = 0;
//       std::vector<std::string> Tags;
//       std::optional<statusSpec> Status;
//       template <class F> void fields(F& f) {
//           f("id", ID);
//           f("poll_ms", PollMs, omitEmpty);
//           f("tags", Tags, emptyAsList);
//           f("status", Status);
//       }
//   };
//
// A record whose keys stand beside another's (an embedded record) calls the
// other's fields(f) first. Writing calls fields() on a const record through
// a const_cast; the writer only reads the members.
//
// Reading (nlohmann-json underneath) is lenient: unnamed keys are ignored,
// a missing key or null leaves the field as it was (its zero value in a new
// record), keys match exactly or else regardless of ASCII case. A value of
// the wrong JSON type fails the whole document and leaves the target alone.
//
// Writing produces the system's byte forms: fields in declaration order,
// omitEmpty fields left out when empty, empty lists and maps as null unless
// emptyAsList, map keys in byte order, numbers in the shortest form that
// reads back the same, "<" ">" "&" U+2028 U+2029 escaped, invalid UTF-8 as
// \ufffd, times in local RFC 3339.
//
// Field types: bool, integers, float, double, std::string, std::vector,
// std::map with text keys, std::optional (absent is null), records,
// nlohmann::json (any value), rawJson (ready-made JSON text), and
// std::chrono::system_clock time points. Another type joins by declaring,
// beside it, any of:
//   void writeJsonValue(std::string& out, const T&);
//   result<> readJsonValue(const nlohmann::json&, T&, const jsonPath&);  // never sees null
//   bool isEmptyJsonValue(const T&);                                       // for omitEmpty
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/calendar.h"
#include "base/errors.h"

namespace kelvarn {

enum class jsonOpt : unsigned { none = 0, omitEmpty = 1, emptyAsList = 2 };

constexpr jsonOpt operator|(jsonOpt a, jsonOpt b) {
    return static_cast<jsonOpt>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
constexpr bool hasOpt(jsonOpt set, jsonOpt o) {
    return (static_cast<unsigned>(set) & static_cast<unsigned>(o)) != 0;
}

// Left out when empty: false, 0, "", an empty list or map, an absent
// optional, null, the zero time.
inline constexpr jsonOpt omitEmpty = jsonOpt::omitEmpty;
// An empty list written [] (an empty map {}) instead of null.
inline constexpr jsonOpt emptyAsList = jsonOpt::emptyAsList;

// JSON text that is already encoded (by encodeJson, so already in our byte
// forms): written as it is, null when empty, and not checked. Read as our own
// encoding of the value found.
struct rawJson {
    std::string text;
    friend bool operator==(const rawJson&, const rawJson&) = default;
};

// Where a value sits in a document, named for messages: "scales[2].poll_ms".
struct jsonPath {
    const jsonPath* parent = nullptr;
    std::string_view key;
    size_t index = 0;
    bool isIndex = false;

    jsonPath member(std::string_view k) const { return {this, k, 0, false}; }
    jsonPath element(size_t i) const { return {this, {}, i, true}; }
    std::string text() const;
};

// ---- building blocks ----

void appendJsonString(std::string& out, std::string_view s);
// A text as ready-made JSON, for a parameter or field that takes rawJson.
rawJson jsonText(std::string_view s);
// A non-finite number is written null: JSON has no form for it, and one bad
// value should not make a whole report or file unwritable.
void appendJsonNumber(std::string& out, double x);
void appendJsonNumber(std::string& out, float x);
// Any nlohmann value in our byte forms (object keys in byte order).
void appendJsonValue(std::string& out, const nlohmann::json& j);
// Compact JSON laid out with one value per line, each level one `indent`
// deeper, ": " after keys, empty {} and [] kept; no final line break.
std::string indentJson(std::string_view compact, std::string_view indent = "  ");

// Parses a whole document; errors for site staff ("unexpected end of JSON
// input", "broken JSON at line 3, column 7").
result<nlohmann::json> parseJson(std::string_view text);
// The member named key: an exact match, else one that differs in ASCII case.
const nlohmann::json* findJsonMember(const nlohmann::json& object, std::string_view key);

// "\"scales[2].poll_ms\" should be a whole number, not text"
error jsonTypeError(const jsonPath& at, std::string_view expected, const nlohmann::json& found);
// "\"<at>\" should be <want>", for a value of the right type that is still wrong.
error jsonValueError(const jsonPath& at, std::string_view want);

namespace jsonDetail {

struct anyField {
    template <class V>
    void operator()(std::string_view, V&, jsonOpt = jsonOpt::none) {}
};

template <class T>
concept record = requires(T& t, anyField& f) { t.fields(f); };
template <class T>
concept customWrite = requires(std::string& out, const T& v) { writeJsonValue(out, v); };
template <class T>
concept customRead = requires(const nlohmann::json& j, T& v, const jsonPath& p) {
    { readJsonValue(j, v, p) } -> std::same_as<result<>>;
};
template <class T>
concept customEmpty = requires(const T& v) {
    { isEmptyJsonValue(v) } -> std::convertible_to<bool>;
};
template <class T>
concept wholeNumber = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                      !std::same_as<T, char8_t> && !std::same_as<T, char16_t> &&
                      !std::same_as<T, char32_t> && !std::same_as<T, wchar_t>;

template <class T>
struct isOptional : std::false_type {};
template <class T>
struct isOptional<std::optional<T>> : std::true_type {};
template <class T>
struct isVector : std::false_type {};
template <class T, class A>
struct isVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct isTextMap : std::false_type {};
template <class T, class C, class A>
struct isTextMap<std::map<std::string, T, C, A>> : std::true_type {};
template <class T>
struct isTime : std::false_type {};
template <class D>
struct isTime<std::chrono::time_point<std::chrono::system_clock, D>> : std::true_type {};

template <class T>
inline constexpr bool unsupported = false;

// ---- writing ----

template <class V>
bool isEmpty(const V& v) {
    if constexpr (customEmpty<V>) {
        return isEmptyJsonValue(v);
    } else if constexpr (std::same_as<V, nlohmann::json>) {
        return v.is_null();
    } else if constexpr (std::same_as<V, rawJson>) {
        return v.text.empty() || v.text == "null";
    } else if constexpr (std::is_arithmetic_v<V>) {
        return v == V{};
    } else if constexpr (isTime<V>::value) {
        return v.time_since_epoch().count() == 0;
    } else if constexpr (isOptional<V>::value) {
        return !v.has_value();
    } else if constexpr (requires { v.empty(); }) {
        return v.empty();
    } else {
        return false;  // records always count as present
    }
}

template <class V>
void writeValue(std::string& out, const V& v, jsonOpt opts);

struct fieldWriter {
    std::string& out;
    bool first = true;

    template <class V>
    void operator()(std::string_view key, const V& v, jsonOpt opts = jsonOpt::none) {
        if (hasOpt(opts, omitEmpty) && isEmpty(v)) return;
        if (!first) out += ',';
        first = false;
        appendJsonString(out, key);
        out += ':';
        writeValue(out, v, opts);
    }
};

void appendInteger(std::string& out, std::int64_t v);
void appendInteger(std::string& out, std::uint64_t v);

template <class V>
void writeList(std::string& out, const V& list, jsonOpt opts) {
    if (list.empty() && !hasOpt(opts, emptyAsList)) {
        out += "null";
        return;
    }
    out += '[';
    bool first = true;
    for (const auto& element : list) {
        if (!first) out += ',';
        first = false;
        writeValue(out, element, jsonOpt::none);
    }
    out += ']';
}

template <class V>
void writeMap(std::string& out, const V& map, jsonOpt opts) {
    if (map.empty() && !hasOpt(opts, emptyAsList)) {
        out += "null";
        return;
    }
    out += '{';
    bool first = true;
    for (const auto& [key, value] : map) {
        if (!first) out += ',';
        first = false;
        appendJsonString(out, key);
        out += ':';
        writeValue(out, value, jsonOpt::none);
    }
    out += '}';
}

template <class V>
void writeValue(std::string& out, const V& v, jsonOpt opts) {
    if constexpr (customWrite<V>) {
        writeJsonValue(out, v);
    } else if constexpr (std::same_as<V, nlohmann::json>) {
        appendJsonValue(out, v);
    } else if constexpr (std::same_as<V, rawJson>) {
        out += v.text.empty() ? std::string_view("null") : std::string_view(v.text);
    } else if constexpr (std::same_as<V, bool>) {
        out += v ? "true" : "false";
    } else if constexpr (wholeNumber<V> && std::is_signed_v<V>) {
        appendInteger(out, static_cast<std::int64_t>(v));
    } else if constexpr (wholeNumber<V>) {
        appendInteger(out, static_cast<std::uint64_t>(v));
    } else if constexpr (std::same_as<V, float>) {
        appendJsonNumber(out, v);
    } else if constexpr (std::floating_point<V>) {
        appendJsonNumber(out, static_cast<double>(v));
    } else if constexpr (isTime<V>::value) {
        appendJsonString(out, rfc3339(std::chrono::time_point_cast<std::chrono::system_clock::duration>(v)));
    } else if constexpr (isOptional<V>::value) {
        if (v)
            writeValue(out, *v, opts);
        else
            out += "null";
    } else if constexpr (isVector<V>::value) {
        writeList(out, v, opts);
    } else if constexpr (isTextMap<V>::value) {
        writeMap(out, v, opts);
    } else if constexpr (std::convertible_to<const V&, std::string_view>) {
        appendJsonString(out, v);
    } else if constexpr (record<V>) {
        out += '{';
        fieldWriter writer{out};
        const_cast<V&>(v).fields(writer);
        out += '}';
    } else {
        static_assert(unsupported<V>, "no JSON form for this type");
    }
}

// ---- reading ----

template <class V>
result<> readValue(const nlohmann::json& j, V& v, const jsonPath& at);

struct fieldReader {
    const nlohmann::json& object;
    const jsonPath& at;
    result<> status;

    template <class V>
    void operator()(std::string_view key, V& field, jsonOpt = jsonOpt::none) {
        if (!status) return;
        if (const nlohmann::json* node = findJsonMember(object, key))
            status = readValue(*node, field, at.member(key));
    }
};

// The error for a number that is whole but outside [min, max].
error rangeError(const jsonPath& at, std::string_view min, std::string_view max, const nlohmann::json& found);
// A number with a fraction, or too large for any integer (stored as double).
error notWholeError(const jsonPath& at, const nlohmann::json& found, std::string_view min, std::string_view max);

template <class T>
result<> readInteger(const nlohmann::json& j, T& v, const jsonPath& at) {
    using limits = std::numeric_limits<T>;
    auto outOfRange = [&] {
        return fail(
            rangeError(at, std::to_string(limits::min()), std::to_string(limits::max()), j));
    };
    if (j.is_number_unsigned()) {
        auto x = j.get<std::uint64_t>();
        if (!std::in_range<T>(x)) return outOfRange();
        v = static_cast<T>(x);
    } else if (j.is_number_integer()) {
        auto x = j.get<std::int64_t>();
        if (!std::in_range<T>(x)) return outOfRange();
        v = static_cast<T>(x);
    } else if (j.is_number_float()) {
        return fail(
            notWholeError(at, j, std::to_string(limits::min()), std::to_string(limits::max())));
    } else {
        return fail(jsonTypeError(at, "a whole number", j));
    }
    return {};
}

template <class V>
result<> readList(const nlohmann::json& j, V& v, const jsonPath& at) {
    if (!j.is_array()) return fail(jsonTypeError(at, "a list", j));
    V list;
    list.reserve(j.size());
    for (size_t i = 0; i < j.size(); i++) {
        typename V::value_type element{};
        if (auto r = readValue(j[i], element, at.element(i)); !r) return r;
        list.push_back(std::move(element));
    }
    v = std::move(list);
    return {};
}

template <class V>
result<> readMap(const nlohmann::json& j, V& v, const jsonPath& at) {
    if (!j.is_object()) return fail(jsonTypeError(at, "an object", j));
    V map;
    for (const auto& [key, node] : j.get_ref<const nlohmann::json::object_t&>()) {
        typename V::mapped_type value{};
        if (auto r = readValue(node, value, at.member(key)); !r) return r;
        map.emplace(key, std::move(value));
    }
    v = std::move(map);
    return {};
}

result<std::chrono::system_clock::time_point> readTimeText(const nlohmann::json& j, const jsonPath& at);

template <class V>
result<> readTime(const nlohmann::json& j, V& v, const jsonPath& at);

template <class V>
result<> readValue(const nlohmann::json& j, V& v, const jsonPath& at) {
    if constexpr (std::same_as<V, nlohmann::json>) {
        v = j;
        return {};
    } else {
        if (j.is_null()) {
            if constexpr (isOptional<V>::value) v.reset();
            return {};
        }
        if constexpr (customRead<V>) {
            return readJsonValue(j, v, at);
        } else if constexpr (std::same_as<V, rawJson>) {
            v.text.clear();
            appendJsonValue(v.text, j);
            return {};
        } else if constexpr (std::same_as<V, bool>) {
            if (!j.is_boolean()) return fail(jsonTypeError(at, "true or false", j));
            v = j.get<bool>();
            return {};
        } else if constexpr (wholeNumber<V>) {
            return readInteger(j, v, at);
        } else if constexpr (std::floating_point<V>) {
            if (!j.is_number()) return fail(jsonTypeError(at, "a number", j));
            double x = j.get<double>();
            if (x > std::numeric_limits<V>::max() || x < std::numeric_limits<V>::lowest())
                return fail(jsonValueError(at, "a number within a float's range"));
            v = static_cast<V>(x);
            return {};
        } else if constexpr (isTime<V>::value) {
            return readTime(j, v, at);
        } else if constexpr (isOptional<V>::value) {
            typename V::value_type inner = v ? std::move(*v) : typename V::value_type{};
            if (auto r = readValue(j, inner, at); !r) return r;
            v = std::move(inner);
            return {};
        } else if constexpr (isVector<V>::value) {
            return readList(j, v, at);
        } else if constexpr (isTextMap<V>::value) {
            return readMap(j, v, at);
        } else if constexpr (std::same_as<V, std::string>) {
            if (!j.is_string()) return fail(jsonTypeError(at, "text", j));
            v = j.get_ref<const std::string&>();
            return {};
        } else if constexpr (record<V>) {
            if (!j.is_object()) return fail(jsonTypeError(at, "an object", j));
            fieldReader reader{j, at, {}};
            v.fields(reader);
            return reader.status;
        } else {
            static_assert(unsupported<V>, "no JSON form for this type");
        }
    }
}

template <class V>
result<> readTime(const nlohmann::json& j, V& v, const jsonPath& at) {
    auto parsed = readTimeText(j, at);
    if (!parsed) return fail(std::move(parsed.error()));
    v = std::chrono::time_point_cast<typename V::duration>(*parsed);
    return {};
}

}  // namespace jsonDetail

// ---- the entry points ----

template <class T>
std::string encodeJson(const T& value) {
    std::string out;
    jsonDetail::writeValue(out, value, jsonOpt::none);
    return out;
}

// Two-space layout as in files meant for people: encodeJsonIndent(v, "  ").
template <class T>
std::string encodeJsonIndent(const T& value, std::string_view indent = "  ") {
    return indentJson(encodeJson(value), indent);
}

// Decodes a parsed document into out; on failure out is left as it was.
template <std::same_as<nlohmann::json> J, class T>
result<> decodeJson(const J& document, T& out) {
    T decoded = out;
    if (auto r = jsonDetail::readValue(document, decoded, jsonPath{}); !r) return r;
    out = std::move(decoded);
    return {};
}

template <class T>
result<> decodeJson(std::string_view text, T& out) {
    auto document = parseJson(text);
    if (!document) return fail(std::move(document.error()));
    return decodeJson(*document, out);
}

}  // namespace kelvarn
