// Modbus RTU framing as pure functions: a unit, the protocol data and a
// CRC-16 on a serial line, shared by the serial bus and RTU carried over
// TCP. The protocol data is modbus/frame's, judged by its registerBytes.
//
// A reply to a register read is collected like this:
//   putRtuReadRequest(out, unit, fn, start, count)   the 8 bytes to send
//   skipEcho(received, request)          a converter's echo of them, left out
//   rtuFrameLength(received, fn)         how long the reply is once 3 bytes are in
//   rtuRegisterBytes(frame, unit, fn, count)   the register bytes, or why not
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "base/errors.h"

namespace kelvarn {

// The largest frame on a serial line: a unit, 253 bytes of protocol data
// and the CRC.
constexpr std::size_t maxRtuFrame = 256;
// A register-read request: unit, function, start, count and CRC.
constexpr std::size_t rtuReadRequestSize = 8;

// The CRC-16 of the frame's bytes (polynomial 0xA001, reflected, starting
// at 0xFFFF); it goes out low byte first.
std::uint16_t rtuCrc(std::span<const std::uint8_t> bytes);

// Unit 0 is the broadcast address, which no indicator answers, and 248-255
// are reserved on a serial line: only 1-247 can be read over RTU.
result<> checkRtuUnit(std::int64_t unit);

// Writes unit, `pdu` and CRC into `out` (at least pdu.size() + 3 bytes)
// and returns the frame.
std::span<const std::uint8_t> putRtuFrame(std::span<std::uint8_t> out, std::uint8_t unit,
                                          std::span<const std::uint8_t> pdu);
// The frame of a register read.
std::span<const std::uint8_t> putRtuReadRequest(std::span<std::uint8_t, rtuReadRequestSize> out,
                                                std::uint8_t unit, std::uint8_t fn,
                                                std::uint16_t start, std::uint16_t count);

// The received bytes without a half-duplex converter's echo of `request`
// in front; unchanged when they don't begin with the whole request. A
// reply is taken for the echo only if its data held the request's CRC
// just where the request has it.
std::span<const std::uint8_t> skipEcho(std::span<const std::uint8_t> received,
                                       std::span<const std::uint8_t> request);

// How many bytes the reply to a read with `fn` that begins with `head`
// has: 5 for an exception, 5 plus its byte count for registers. Empty
// while fewer than 3 bytes are in, or when the second byte is neither
// (the caller waits for the line to fall silent).
std::optional<std::size_t> rtuFrameLength(std::span<const std::uint8_t> head, std::uint8_t fn);

// The register bytes of a whole reply frame to a read of `count` registers
// with `fn` from `unit`. Too short a frame, a bad CRC, another unit, a
// frame longer than its byte count says (trailing bytes) or a reply that
// doesn't fit the request are errors; an exception reply is an error of
// kind modbusException with modbus/frame's text.
result<std::span<const std::uint8_t>> rtuRegisterBytes(std::span<const std::uint8_t> frame,
                                                       std::uint8_t unit, std::uint8_t fn,
                                                       std::uint16_t count);

// The silent intervals of a serial line: t1.5 may pass between the bytes
// of a frame, t3.5 ends it. Eleven bit times a byte; above 19200 baud the
// fixed 750 us and 1750 us.
struct rtuSilence {
    std::chrono::microseconds withinFrame;  // t1.5
    std::chrono::microseconds betweenFrames;  // t3.5
};
rtuSilence rtuSilenceAt(std::int64_t baud);

}  // namespace kelvarn
