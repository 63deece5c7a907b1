/*
 * Turns the command line of modbus-sim into a simOptions, or into an error that quotes the piece
 * it could not read. parseSimArgs walks the arguments once, pairs each name with its value and
 * stores the converted result, giving up at the first bad one. Register options pass through
 * parseRegisterValues, which splits off the address and leaves the list to parseValueList. Numbers
 * are converted and range-checked in parseInteger, so the narrowing casts that follow it lose
 * nothing but the sign of a negative register value. Nothing is kept between calls.
 */
#include "sim_options.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include <fmt/format.h>

namespace kelvarn::test {

namespace {

// Accepts a decimal number with an optional minus sign and nothing around it. An empty text, a
// plus sign, a space or a tail as in "15x" gives nullopt, as does a number too big for long.
std::optional<long> parseInteger(std::string_view text, long lowest, long highest) {
    long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (value < lowest || value > highest) return std::nullopt;
    return value;
}

// Takes one item per round up to the next comma. An empty item is an error, so "1,,2", a trailing
// comma and an empty text are refused, and a returned list has at least one value.
result<std::vector<std::uint16_t>> parseValueList(std::string_view text) {
    std::vector<std::uint16_t> values;
    for (;;) {
        std::size_t comma = text.find(',');
        std::string_view item = text.substr(0, comma);
        std::optional<long> v = parseInteger(item, -32768, 65535);
        if (!v) return fail(fmt::format("bad register value \"{}\"", item));
        // The cast keeps the low 16 bits: -1 becomes 0xFFFF and -32768 becomes 0x8000.
        values.push_back(static_cast<std::uint16_t>(*v));
        if (comma == std::string_view::npos) return values;
        text.remove_prefix(comma + 1);
    }
}

}  // namespace

result<registerValues> parseRegisterValues(std::string_view text) {
    std::size_t eq = text.find('=');
    if (eq == std::string_view::npos)
        return fail(fmt::format("expected ADDR=V,V,... but got \"{}\"", text));
    std::optional<long> address = parseInteger(text.substr(0, eq), 0, 65535);
    if (!address) return fail(fmt::format("bad register address \"{}\"", text.substr(0, eq)));
    result<std::vector<std::uint16_t>> values = parseValueList(text.substr(eq + 1));
    if (!values) return fail(std::move(values.error()));
    // The sum is one past the last register used. One value at 65535 gives 65536 and fits; two
    // give 65537 and are refused.
    if (*address + values->size() > 65536)
        return fail(fmt::format("registers from {} run past address 65535", *address));
    return registerValues{static_cast<std::uint16_t>(*address), std::move(*values)};
}

result<simOptions> parseSimArgs(std::span<const std::string_view> args) {
    simOptions options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view name = args[i];
        // Handled before a value is looked for, so --help doesn't swallow the argument after it.
        // The rest of the line is still parsed.
        if (name == "--help" || name == "-h") {
            options.help = true;
            continue;
        }
        std::optional<std::string_view> value;
        // Splits at the first equals sign, so "--holding=0=-1" leaves "0=-1" as the value.
        // Otherwise the next argument is the value even when it starts with a dash, which lets
        // "--unit -1" reach the range check.
        if (std::size_t eq = name.find('='); name.starts_with("--") && eq != name.npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        } else if (i + 1 < args.size()) {
            value = args[++i];
        }
        constexpr std::string_view known[] = {"--listen",  "--port",   "--holding",
                                               "--input",   "--truck",  "--vendor",
                                               "--product", "--revision", "--unit"};
        // Checked before the missing value, so an unknown name at the end of the line is reported
        // as unknown.
        if (std::ranges::find(known, name) == std::end(known))
            return fail(fmt::format("unknown option \"{}\"", name));
        if (!value) return fail(fmt::format("{} needs a value", name));

        if (name == "--listen") {
            options.listen = std::string(*value);
        } else if (name == "--port") {
            std::optional<long> port = parseInteger(*value, 0, 65535);
            if (!port) return fail(fmt::format("bad port \"{}\"", *value));
            options.port = static_cast<std::uint16_t>(*port);
        } else if (name == "--vendor") {
            options.vendor = std::string(*value);
        } else if (name == "--product") {
            options.product = std::string(*value);
        } else if (name == "--revision") {
            options.revision = std::string(*value);
        } else if (name == "--unit") {
            std::optional<long> unit = parseInteger(*value, 0, 255);
            if (!unit) return fail(fmt::format("bad unit ID \"{}\"", *value));
            options.unit = static_cast<std::uint8_t>(*unit);
        } else if (name == "--truck") {
            // The weight takes two registers, so the first can be 65534 at most.
            std::optional<long> at = parseInteger(*value, 0, 65534);
            if (!at) return fail(fmt::format("bad register \"{}\"", *value));
            options.truck = static_cast<std::uint16_t>(*at);
        } else {
            // Only --holding and --input get this far. A name added to `known` without a branch of
            // its own would land here and be stored as input registers. Repeats add to the list,
            // while for the other options the last value wins.
            result<registerValues> r = parseRegisterValues(*value);
            if (!r) return fail(fmt::format("{}: {}", name, r.error().message()));
            (name == "--holding" ? options.holding : options.input).push_back(std::move(*r));
        }
    }
    return options;
}

}  // namespace kelvarn::test
