// One line from a serial indicator, through the parser of a scale set up in
// one of the usual ways, and through the helpers that show outside text:
// a parsed weight is whole grams or an error, and never comes from a line
// that isn't text under the default rule; `printable` gives valid UTF-8
// without controls, and `printableWithin` keeps to its size; a request
// written with \xHH escapes unescapes to its bytes.
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "properties.h"
#include "serial/parser.h"

using namespace kelvarn;
using namespace kelvarn::fuzz;

namespace {

// The patterns of a few kinds of indicator, and none (the number with the
// most digits).
struct lineRules {
    std::string_view weight, stable, motion, overload;
};
constexpr lineRules rules[] = {
    {},
    {R"(([-+]?\s*\d+(?:[.,]\d+)?)\s*kg)", R"(\bST\b)", R"(\bUS\b)", R"(\bOL\b)"},
    {R"(^\x02?([+-]?[ 0-9.]+))", "", R"(M$)", R"(\^)"},
    {R"(G(.*)kg)", "S", "", ""},
    {R"((x)?\d)", "", "", ""},  // a group that may take no part
};

// Valid UTF-8 with no control character but the line ends, STX, ETX and
// the tab between fields: a line the default rule may read a weight from at
// all.
bool isText(std::string_view line) {
    if (!validUtf8(line)) return false;
    for (std::size_t i = 0; i < line.size();) {
        utf8Rune r = decodeRune(line.substr(i));
        const bool framing = r.value == 0x02 || r.value == 0x03 || r.value == '\n' || r.value == '\r' ||
                             r.value == '\t';
        if ((r.value < 0x20 || (r.value >= 0x7f && r.value < 0xa0)) && !framing) return false;
        i += r.size;
    }
    return true;
}

void requireShown(std::string_view line) {
    const std::string shown = printable(line);
    require(validUtf8(shown), "printable gives valid UTF-8", shown);
    require(!hasControl(shown), "printable leaves no control characters", shown);
    require(shown.find('\n') == std::string::npos, "printable stays on one line", shown);
    for (std::size_t limit : {cutMark.size(), std::size_t(16), std::size_t(80)}) {
        const std::string cut = printableWithin(line, limit);
        require(cut.size() <= limit || cut == shown, "printableWithin keeps to its size", cut);
        require(validUtf8(cut) && !hasControl(cut), "a cut printable form is printable", cut);
    }
}

void requireUnescaped(std::string_view bytes) {
    std::string escaped;
    for (unsigned char c : bytes) escaped += fmt::format("\\x{:02X}", c);
    require(unescape(escaped) == bytes, "\\xHH escapes give their bytes", escaped);
    const std::string plain = unescape(bytes);
    require(plain.size() <= bytes.size(), "unescaping never lengthens a request", plain);
    if (bytes.find('\\') == std::string_view::npos)
        require(plain == bytes, "a request without backslashes is sent as written", plain);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const lineRules& rule = in.PickValueInArray(rules);
    scaleConfig config;
    config.Weight = fuzzedRegSpec(in);
    config.Serial = serialSpec{.Pattern = std::string(rule.weight),
                               .StablePattern = std::string(rule.stable),
                               .MotionPattern = std::string(rule.motion),
                               .OverloadPattern = std::string(rule.overload)};
    const std::string line = in.ConsumeRemainingBytesAsString();

    requireShown(line);
    requireUnescaped(line);
    auto parser = newSerialParser(config);
    require(parser.has_value(), "the usual patterns compile");
    auto reading = parser->parse(line);
    if (!reading) {
        require(!reading.error().message().empty(), "a line without a weight says why");
        return 0;
    }
    if (rule.weight.empty())
        require(isText(line), "the default rule reads no weight from a line that isn't text", line);
    requireWholeGrams(reading->weight, encodeJson(config.Weight));
    if (rule.stable.empty() && rule.motion.empty())
        require(!reading->stable, "a line says nothing of stability without its patterns");
    if (rule.overload.empty()) require(!reading->overload, "no over capacity without its pattern");
    return 0;
}
