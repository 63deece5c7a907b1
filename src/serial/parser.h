// Serial indicator lines into weights: the line settings completed with their
// defaults, one received line turned into kilograms with stable and
// over-capacity flags, the request text turned into bytes. Pure functions;
// a parser only holds its compiled patterns and may be shared once built.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/pattern.h"
#include "scales/scale.h"
#include "scales/weight.h"

namespace kelvarn {

// The line settings with their defaults: 9600 baud unless positive, 8 data
// bits unless 7, parity "odd", "even" or else "none" (any case), 1 stop bit
// unless 2. Patterns and the request are copied unchanged; an absent block
// gives all defaults and no patterns.
serialSpec withDefaults(const std::optional<serialSpec>& spec);
// True when the two have the same line settings (baud rate, data bits,
// parity and stop bits), whatever their patterns and requests.
bool sameLine(const serialSpec& a, const serialSpec& b);

// What one line says.
struct serialReading {
    double weight = 0;           // kilograms, corrected
    std::optional<bool> stable;  // none: the line says nothing about it
    bool overload = false;
};

class serialParser {
public:
    // The scale's serial patterns compiled (weight, stable, in motion, over
    // capacity, in that order; the first that doesn't compile is the error)
    // beside its weight setting.
    static result<serialParser> make(const scaleConfig& config);

    // The weight in one line (without its line end): the weight pattern's
    // first group, or else the number with the most digits of a line that is
    // text (valid UTF-8 without control characters but the line ends, STX
    // and ETX). The flags are looked at only once a weight was found.
    result<serialReading> parse(std::string_view line) const;

private:
    explicit serialParser(regSpec spec) : format_(std::move(spec)) {}
    result<std::string> numberText(std::string_view line) const;

    std::optional<pattern> weight_;
    std::optional<pattern> stable_;
    std::optional<pattern> motion_;
    std::optional<pattern> overload_;
    weightFormat format_;
};

inline result<serialParser> newSerialParser(const scaleConfig& config) {
    return serialParser::make(config);
}

// The leftmost number at or after `from` as the default rule reads one,
// `[+-]?[ ]*\d+(?:[.,]\d+)?` matched leftmost-first: an optional sign,
// spaces, ASCII digits and an optional decimal point or comma with more
// digits. A view into line; none when no number starts there. Scanned by
// hand: after each pause of a line a regular expression engine starts
// cold, and its search cost more than the rest of the line's work.
std::optional<std::string_view> defaultRuleNumber(std::string_view line, size_t from);

struct serialNumber {
    double value = 0;
    bool hasSeparator = false;  // written with a decimal point or comma
};

// A number as an indicator writes it: white space around it and spaces
// inside dropped, a decimal comma read as a point.
result<serialNumber> parseSerialNumber(std::string_view text);

// The request text as bytes: \\ \n \r \t and \xHH turned into their bytes,
// every other backslash kept as it is.
std::string unescape(std::string_view request);

}  // namespace kelvarn
