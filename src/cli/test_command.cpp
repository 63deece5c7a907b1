/*
 * Turns the command's words into a range-checked testArgs, then polls an indicator with it until
 * the context ends. testIndicator parses first and starts the loop only on success;
 * runIndicatorTest reads over Modbus TCP itself or hands a serial port to runSerialTest and its
 * rtuBlockReader. Both loops go through checkRead before each read and through printBlock after
 * it, so values and failures look alike on either transport. The range checks in parseTestArgs are
 * what let the later casts of unit and address to 8 and 16 bits keep the numbers whole.
 */
#include "cli/test_command.h"

#include <charconv>
#include <ctime>

#include <fmt/format.h>

#include "base/calendar.h"
#include "base/text.h"
#include "modbus/client.h"
#include "modbus/rtu_frame.h"
#include "platform/console.h"
#include "platform/process.h"
#include "serial/port.h"
#include "serial/port_rules.h"
#include "serial/rtu_line.h"

namespace kelvarn {

namespace {

// A whole decimal integer with an optional sign that fits in 64 bits.
std::int64_t numberOr(const std::vector<std::string>& args, size_t at, std::int64_t fallback) {
    // A missing argument and an unreadable one both give the fallback, so the caller can't tell
    // them apart.
    if (at >= args.size()) return fallback;
    std::string_view text = args[at];
    // std::from_chars takes a minus sign but no plus, so a plus is cut off first. "+5" gives 5,
    // while "+-5" keeps its plus and falls back instead of passing as -5.
    if (text.size() > 1 && text[0] == '+' && text[1] != '-') text.remove_prefix(1);
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character that doesn't fit, so "12x" would pass as 12 without
    // the test of end. A number beyond 64 bits also falls back.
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
std::string serialUsage() {
    return fmt::format("usage: {} test SERIALPORT [BAUD,8N1] [UNIT] [FN] [REGISTER] [COUNT]",
                       platform::executableName);
}
std::string bothUsages() {
    // The second usage loses its own "usage: ", so the joined line has it once.
    return usage() + ", or " + serialUsage().substr(std::string_view("usage: ").size());
}

// A COM port (COM3, \\.\COM3) or a device path: the indicator is on a
// serial line. Either form is taken on either system, where it names no
// host.
bool isPortName(std::string_view name) {
    if (name.starts_with("/dev/") || isComDevicePath(name)) return true;
    // A digit has to follow COM directly, so a host called "comet" is still reached over TCP.
    return name.size() > 3 && equalFoldAscii(name.substr(0, 3), "COM") &&
           comNumber(name) != noComNumber && name[3] >= '0' && name[3] <= '9';
}

// "19200,8E1": the baud rate, then data bits, parity (N, E or O) and stop
// bits.
result<serialSpec> parseLine(std::string_view text) {
    auto refused = [&] {
        return fail(fmt::format("the line settings {} aren't like 19200,8E1 ({})", quote(text),
                                serialUsage()));
    };
    std::size_t comma = text.find(',');
    // Without a comma, npos + 1 wraps to 0 and both pieces are the whole text. That is still
    // refused: the baud rate must be all digits, and the frame needs a letter in its middle.
    std::string_view baud = text.substr(0, comma), frame = text.substr(comma + 1);
    serialSpec line;
    auto [end, ec] = std::from_chars(baud.data(), baud.data() + baud.size(), line.Baud);
    if (ec != std::errc() || end != baud.data() + baud.size() || line.Baud <= 0) return refused();
    // The length is tested first, so the index reads here and below stay inside the text.
    if (frame.size() != 3 || frame[0] < '5' || frame[0] > '8' || (frame[2] != '1' && frame[2] != '2'))
        return refused();
    line.DataBits = frame[0] - '0';
    line.StopBits = frame[2] - '0';
    switch (frame[1]) {
    case 'N': case 'n': line.Parity = "none"; break;
    case 'E': case 'e': line.Parity = "even"; break;
    case 'O': case 'o': line.Parity = "odd"; break;
    default: return refused();
    }
    return line;
}



// A number that can't go on the wire as given is refused, instead of being
// cut to another port, unit or address than the one every line names.
result<> checkRange(std::string_view name, std::int64_t value, std::int64_t lowest,
                    std::int64_t highest, const std::string& usage) {
    if (value >= lowest && value <= highest) return {};
    return fail(fmt::format("{} {} is outside {}-{} ({})", name, value, lowest, highest, usage));
}

// Judges Address, not the Register that was typed: 40001 passes as address 0. On a serial line
// Port plays no part and isn't looked at.
result<> checkRanges(const testArgs& t) {
    if (t.Serial) {
        if (auto ok = checkRange("the unit", t.Unit, 1, 247, serialUsage()); !ok) return ok;
        return checkRange("the register", t.Address, 0, 65535, serialUsage());
    }
    if (auto ok = checkRange("the port", t.Port, 1, 65535, usage()); !ok) return ok;
    if (auto ok = checkRange("the unit", t.Unit, 0, 255, usage()); !ok) return ok;
    return checkRange("the register", t.Address, 0, 65535, usage());
}

// The function and the count are judged whole, as the lines name them: 259
// would be 3 as a byte, and 65546 registers 10.
result<> checkRead(const testArgs& t) {
    if (auto ok = checkReadFunction(t.Function); !ok) return ok;
    return checkReadCount(t.Count);
}

// The function and the count aren't judged by parseTestArgs, so a bad one comes back from here as
// a "Problem" line at every round, with no request made. The check must stay ahead of the casts.
result<std::vector<std::uint16_t>> readBlock(modbusConn& conn, const testArgs& t) {
    if (auto ok = checkRead(t); !ok) return fail(std::move(ok.error()));
    return conn.readRegisters(std::uint8_t(t.Function), std::uint16_t(t.Address),
                              std::uint16_t(t.Count));
}

// An RTU unit on a port opened at the first read, and again after the port
// failed; closed with the reader.
class rtuBlockReader {
public:
    // Keeps references only, so the arguments and the context must outlive the reader.
    rtuBlockReader(const testArgs& t, const context& ctx) : t_(t), ctx_(ctx) {}
    ~rtuBlockReader() { closePort(); }

    result<std::vector<std::uint16_t>> read() {
        if (auto ok = checkRead(t_); !ok) return fail(std::move(ok.error()));
        if (!port_) {
            auto opened = openThroughSerialOpener(t_.Host, t_.Line, ctx_);
            if (!opened)
                return fail(wrap(std::move(opened.error()), "can't open " + t_.Host));
            // The stream has to be in port_ before line_ is built, because line_ works on the
            // object port_ owns.
            port_ = std::move(*opened);
            line_.emplace(*port_, t_.Line, t_.Host);
        }
        auto bytes = line_->read(std::uint8_t(t_.Unit),
                                 {std::uint8_t(t_.Function), std::uint16_t(t_.Address),
                                  std::uint16_t(t_.Count)});
        if (!bytes) {
            // Only a failed port is dropped, which makes the next read open it anew. After other
            // errors the port and line_ stay as they are for the next round.
            if (line_->portFailed()) closePort();
            return fail(std::move(bytes.error()));
        }
        // A register is two bytes, so an answer of 20 bytes becomes 10 words.
        std::vector<std::uint16_t> words(bytes->size() / 2);
        unpackWords(*bytes, words);
        return words;
    }

private:
    // line_ goes first because it was built on *port_. With no port open this does nothing, so the
    // destructor may follow a read that has already closed it.
    void closePort() {
        line_.reset();
        if (port_) (void)port_->close();
        port_.reset();
    }

    const testArgs& t_;
    const context& ctx_;
    std::unique_ptr<serialStream> port_;
    std::optional<rtuLine> line_;
};

// Labels are addresses on the wire, not the register numbers typed, and values print as signed
// 16-bit. Register 40011 with the words 5 and 65535 prints "10=5 11=-1" after the time.
void printBlock(const testArgs& t, const result<std::vector<std::uint16_t>>& values,
                const std::function<void(std::string_view)>& out) {
    std::string line = clockStamp();
    if (!values) {
        line += " Problem: " + values.error().message();
    } else {
        line += ' ';
        for (size_t i = 0; i < values->size(); ++i)
            fmt::format_to(std::back_inserter(line), " {}={}", t.Address + std::int64_t(i),
                           std::int16_t((*values)[i]));
    }
    out(line + "\n");
}

void runSerialTest(const context& ctx, const testArgs& t,
                   const std::function<void(std::string_view)>& out) {
    // Lives outside the loop, so the port stays open between rounds and is closed on return.
    rtuBlockReader reader(t, ctx);
    out(fmt::format("Reading {} registers from {} ({}) unit {}, function {}, address {}. Press "
                    "Ctrl+C to stop.\n",
                    t.Count, t.Host, lineSettingsText(t.Line), t.Unit, t.Function, t.Address));
    while (!ctx.done()) {
        auto values = reader.read();
        // Drops the result of a read during which Ctrl+C came, so stopping doesn't print a last
        // "Problem" line.
        if (ctx.done()) break;
        printBlock(t, values, out);
        sleepCtx(ctx, std::chrono::milliseconds(500));
    }
}

}  // namespace

result<testArgs> parseTestArgs(const std::vector<std::string>& args) {
    if (args.empty()) return fail(bothUsages());
    testArgs t;
    t.Host = args[0];
    // The numbers after the port or the line settings.
    std::size_t from = 2;
    if (isPortName(t.Host)) {
        t.Serial = true;
        t.Line = rtuLineSettings({});
        // Only a comma marks line settings. In "COM3 5 4" the unit is therefore args[1], and "COM3
        // 19200" takes 19200 as the unit, which the range check then refuses.
        if (args.size() > 1 && args[1].find(',') != std::string::npos) {
            auto line = parseLine(args[1]);
            if (!line) return fail(std::move(line.error()));
            t.Line = *line;
        } else {
            from = 1;
        }
    } else {
        t.Port = numberOr(args, 1, 502);
    }
    t.Unit = numberOr(args, from, 1);
    t.Fn = numberOr(args, from + 1, 3);
    t.Register = numberOr(args, from + 2, 0);
    t.Count = numberOr(args, from + 3, 10);
    // Numbers in these two ranges override FN: 40011 reads address 10 with function 3, and 30011
    // the same address with function 4. Any other number, such as 40000, is used as the address
    // itself, with FN as given.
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
    // Has to follow the conversion above, since it judges the Address worked out there.
    if (auto ok = checkRanges(t); !ok) return fail(std::move(ok.error()));
    return t;
}

void runIndicatorTest(const context& ctx, const testArgs& t,
                      const std::function<void(std::string_view)>& out) {
    if (t.Serial) return runSerialTest(ctx, t, out);
    // One connection object serves all rounds; it is closed once the loop ends.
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
        printBlock(t, values, out);
        sleepCtx(ctx, std::chrono::milliseconds(500));
    }
    conn->close();
}

result<> testIndicator(const std::vector<std::string>& args) {
    auto parsed = parseTestArgs(args);
    if (!parsed) return fail(std::move(parsed.error()));
    // Declared before the guard that refers to it, so it is destroyed after it. Parsing comes
    // earlier still, so a usage error returns before the interrupt is hooked.
    context ctx;
    platform::interruptGuard interrupt(ctx);
    runIndicatorTest(ctx, *parsed, [](std::string_view s) { platform::writeStdout(s); });
    return {};
}

}  // namespace kelvarn
