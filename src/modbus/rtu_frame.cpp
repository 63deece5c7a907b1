/*
 * Builds and checks Modbus RTU frames in memory, leaving the line's input and output to the
 * caller. Requests and replies share one CRC routine: a read request is wrapped by the general
 * frame writer, and a reply must pass length, CRC, unit and trailing-byte checks, in that order,
 * before its protocol data goes to registerBytes. The functions keep no state between calls, and
 * the spans they return view the caller's buffers, which must outlive them.
 */
#include "modbus/rtu_frame.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "modbus/frame.h"

namespace kelvarn {

namespace {

// The CRC of every byte value, worked out once at compile time: one
// look-up a byte instead of eight shifts.
constexpr std::array<std::uint16_t, 256> crcTable = [] {
    std::array<std::uint16_t, 256> table{};
    for (unsigned byte = 0; byte < 256; ++byte) {
        std::uint16_t crc = std::uint16_t(byte);
        // Byte 0x80 shifts down to 1 in seven rounds, and the eighth makes it 0xA001.
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
        table[byte] = crc;
    }
    return table;
}();

constexpr std::size_t exceptionFrameSize = 5;  // unit, function, code, CRC
constexpr std::size_t shortestFrame = 4;       // unit, function, CRC

bool crcHolds(std::span<const std::uint8_t> frame) {
    // Needs at least 2 bytes or the subtraction wraps; rtuRegisterBytes ensures 4 before calling.
    std::size_t n = frame.size() - 2;
    std::uint16_t sent = std::uint16_t(frame[n] | frame[n + 1] << 8);
    return rtuCrc(frame.first(n)) == sent;
}

}  // namespace

std::uint16_t rtuCrc(std::span<const std::uint8_t> bytes) {
    std::uint16_t crc = 0xFFFF;
    for (std::uint8_t b : bytes) crc = std::uint16_t(crc >> 8) ^ crcTable[(crc ^ b) & 0xFF];
    return crc;
}

result<> checkRtuUnit(std::int64_t unit) {
    if (unit == 0)
        return fail("unit ID 0 is the broadcast address on a serial line, which no indicator "
                    "answers (set the indicator's own unit ID, 1-247)");
    // Zero has already left with its own message, so this catches negatives and 248 upwards.
    if (unit < 1 || unit > 247)
        return fail(fmt::format("unit ID {} can't be read on a serial line (use the indicator's "
                                "own unit ID, 1-247)",
                                unit));
    return {};
}

std::span<const std::uint8_t> putRtuFrame(std::span<std::uint8_t> out, std::uint8_t unit,
                                          std::span<const std::uint8_t> pdu) {
    out[0] = unit;
    std::copy(pdu.begin(), pdu.end(), out.begin() + 1);
    std::uint16_t crc = rtuCrc(out.first(pdu.size() + 1));
    out[pdu.size() + 1] = std::uint8_t(crc);
    out[pdu.size() + 2] = std::uint8_t(crc >> 8);
    return out.first(pdu.size() + 3);
}

std::span<const std::uint8_t> putRtuReadRequest(std::span<std::uint8_t, rtuReadRequestSize> out,
                                                std::uint8_t unit, std::uint8_t fn,
                                                std::uint16_t start, std::uint16_t count) {
    // Start fills bytes 1-2 and count 3-4; these 5 bytes plus unit and CRC fill the 8-byte buffer
    // exactly.
    std::uint8_t pdu[5] = {fn};
    putBe16(&pdu[1], start);
    putBe16(&pdu[3], count);
    return putRtuFrame(out, unit, pdu);
}

std::span<const std::uint8_t> skipEcho(std::span<const std::uint8_t> received,
                                       std::span<const std::uint8_t> request) {
    // The size test must come first, as std::equal would read past a shorter `received`. A partly
    // arrived echo therefore comes back unchanged.
    if (received.size() < request.size() ||
        !std::equal(request.begin(), request.end(), received.begin()))
        return received;
    return received.subspan(request.size());
}

std::optional<std::size_t> rtuFrameLength(std::span<const std::uint8_t> head, std::uint8_t fn) {
    if (head.size() < 3) return std::nullopt;
    if (head[1] == (fn | 0x80)) return exceptionFrameSize;
    // Two registers give a byte count of 4, so 9 bytes: unit, function, count, 4 data and 2 CRC.
    if (head[1] == fn) return std::size_t(5) + head[2];
    return std::nullopt;
}

result<std::span<const std::uint8_t>> rtuRegisterBytes(std::span<const std::uint8_t> frame,
                                                       std::uint8_t unit, std::uint8_t fn,
                                                       std::uint16_t count) {
    // With no known length, everything received counts as the frame, so the CRC still judges it.
    std::size_t length = rtuFrameLength(frame, fn).value_or(frame.size());
    if (frame.size() < std::max(length, shortestFrame))
        return fail(fmt::format("the indicator's reply was cut short ({} bytes)", frame.size()));
    std::span<const std::uint8_t> whole = frame.first(length);
    // Checked before the unit, so a corrupted unit byte is reported as line damage, not as another
    // indicator answering.
    if (!crcHolds(whole))
        return fail("the indicator's reply failed its CRC check (check the line settings, the "
                    "wiring and its termination)");
    if (whole[0] != unit)
        return fail(fmt::format("unit {} answered when unit {} was asked (check each "
                                "indicator's unit ID)",
                                whole[0], unit));
    if (frame.size() > length)
        return fail(fmt::format("{} stray bytes came after the indicator's reply (check the "
                                "wiring and its termination)",
                                frame.size() - length));
    // Drops the unit in front and the CRC behind: a 9-byte frame passes on 6 bytes.
    return registerBytes(whole.subspan(1, length - 3), fn, count);
}

rtuSilence rtuSilenceAt(std::int64_t baud) {
    using std::chrono::microseconds;
    // Catching zero here also keeps the divisions below from dividing by it. They round up, so a
    // silence is never too short: 9600 baud gives 1719 and 4011 us.
    if (baud > 19200 || baud <= 0) return {microseconds(750), microseconds(1750)};
    // 11 bits a byte: 1.5 bytes are 16.5 bit times, 3.5 bytes 38.5.
    return {microseconds((16'500'000 + baud - 1) / baud), microseconds((38'500'000 + baud - 1) / baud)};
}

}  // namespace kelvarn
