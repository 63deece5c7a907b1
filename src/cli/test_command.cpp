#include "cli/test_command.h"

#include <charconv>
#include <ctime>

#include <fmt/format.h>

#include "base/calendar.h"
#include "modbus/client.h"
#include "platform/console.h"
#include "platform/process.h"

namespace kelvarn {

namespace {

// A whole decimal integer with an optional sign that fits in 64 bits.
std::int64_t numberOr(const std::vector<std::string>& args, size_t at, std::int64_t fallback) {
    if (at >= args.size()) return fallback;
    std::string_view text = args[at];
    if (text.size() > 1 && text[0] == '+' && text[1] != '-') text.remove_prefix(1);
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return fallback;
    return value;
}

std::string clockStamp() {
    std::tm t = localCalendar(std::time(nullptr));
    return fmt::format("{:02}:{:02}:{:02}", t.tm_hour, t.tm_min, t.tm_sec);
}

std::string usage() {
    return fmt::format("usage: {} test HOST [PORT] [UNIT] [FN] [REGISTER] [COUNT]",
                       platform::executableName);
}

// A number that can't go on the wire as given is refused, instead of being
// cut to another port, unit or address than the one every line names.
result<> checkRange(std::string_view name, std::int64_t value, std::int64_t lowest,
                    std::int64_t highest) {
    if (value >= lowest && value <= highest) return {};
    return fail(fmt::format("{} {} is outside {}-{} ({})", name, value, lowest, highest, usage()));
}

result<> checkRanges(const testArgs& t) {
    if (auto ok = checkRange("the port", t.Port, 1, 65535); !ok) return ok;
    if (auto ok = checkRange("the unit", t.Unit, 0, 255); !ok) return ok;
    return checkRange("the register", t.Address, 0, 65535);
}

// The function and the count are judged whole, as the lines name them: 259
// would be 3 as a byte, and 65546 registers 10.
result<std::vector<std::uint16_t>> readBlock(modbusConn& conn, const testArgs& t) {
    if (auto ok = checkReadFunction(t.Function); !ok) return fail(std::move(ok.error()));
    if (auto ok = checkReadCount(t.Count); !ok) return fail(std::move(ok.error()));
    return conn.readRegisters(std::uint8_t(t.Function), std::uint16_t(t.Address),
                              std::uint16_t(t.Count));
}

}  // namespace

result<testArgs> parseTestArgs(const std::vector<std::string>& args) {
    if (args.empty()) return fail(usage());
    testArgs t;
    t.Host = args[0];
    t.Port = numberOr(args, 1, 502);
    t.Unit = numberOr(args, 2, 1);
    t.Fn = numberOr(args, 3, 3);
    t.Register = numberOr(args, 4, 0);
    t.Count = numberOr(args, 5, 10);
    if (t.Register >= 40001 && t.Register <= 49999) {
        t.Function = 3;
        t.Address = t.Register - 40001;
    } else if (t.Register >= 30001 && t.Register <= 39999) {
        t.Function = 4;
        t.Address = t.Register - 30001;
    } else {
        t.Function = t.Fn;
        t.Address = t.Register;
    }
    if (auto ok = checkRanges(t); !ok) return fail(std::move(ok.error()));
    return t;
}

void runIndicatorTest(const context& ctx, const testArgs& t,
                      const std::function<void(std::string_view)>& out) {
    auto conn = newModbus(t.Host, t.Port, std::uint8_t(t.Unit));
    // Ctrl+C also ends a name look-up or a connect under way.
    conn->cancelWith(ctx);
    out(fmt::format("Reading {} registers from {}:{} unit {}, function {}, address {}. Press "
                    "Ctrl+C to stop.\n",
                    t.Count, t.Host, t.Port, t.Unit, t.Function, t.Address));
    while (!ctx.done()) {
        auto values = readBlock(*conn, t);
        // A request under way is not cut short, but nothing is printed after Ctrl+C.
        if (ctx.done()) break;
        std::string line = clockStamp();
        if (!values) {
            line += " Problem: " + values.error().message();
        } else {
            line += ' ';
            for (size_t i = 0; i < values->size(); ++i)
                fmt::format_to(std::back_inserter(line), " {}={}",
                               t.Address + std::int64_t(i), std::int16_t((*values)[i]));
        }
        out(line + "\n");
        sleepCtx(ctx, std::chrono::milliseconds(500));
    }
    conn->close();
}

result<> testIndicator(const std::vector<std::string>& args) {
    auto parsed = parseTestArgs(args);
    if (!parsed) return fail(std::move(parsed.error()));
    context ctx;
    platform::interruptGuard interrupt(ctx);
    runIndicatorTest(ctx, *parsed, [](std::string_view s) { platform::writeStdout(s); });
    return {};
}

}  // namespace kelvarn
