// Modbus TCP framing as pure functions: request frames, reply headers and
// the judgement of register and identification replies, shared by the
// blocking client and the scales' event loop.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace kelvarn {

// The MBAP header: transaction, protocol, length and unit.
constexpr std::size_t mbapHeaderSize = 7;
// The largest protocol data a frame may announce (its length field less the unit).
constexpr std::size_t maxReplyData = 259;
// A unit goes out as one byte: a configured 256 would ask unit 0.
constexpr bool fitsUnitId(std::int64_t unit) { return unit >= 0 && unit <= 255; }
// A register-read request: the header and five bytes of protocol data.
constexpr std::size_t readRequestSize = mbapHeaderSize + 5;

std::uint16_t be16(const std::uint8_t* p);
void putBe16(std::uint8_t* p, std::uint16_t v);

// Writes the frame for `pdu` with the transaction id and unit into `out`
// (at least 7 + pdu.size() bytes) and returns the frame.
std::span<const std::uint8_t> putFrame(std::span<std::uint8_t> out, std::uint16_t txID,
                                       std::uint8_t unit, std::span<const std::uint8_t> pdu);
// The frame of a register read.
std::span<const std::uint8_t> putReadRequest(std::span<std::uint8_t, readRequestSize> out,
                                             std::uint16_t txID, std::uint8_t unit,
                                             std::uint8_t fn, std::uint16_t start,
                                             std::uint16_t count);

// Refuses what no register read may ask: a code other than 3 or 4, a count
// of 0 or above 125.
result<> checkReadFunction(std::int64_t fn);
result<> checkReadCount(std::int64_t count);

// The reply header's transaction id.
inline std::uint16_t frameTransaction(std::span<const std::uint8_t, mbapHeaderSize> header) {
    return be16(header.data());
}
// How many bytes of protocol data follow the header; an error when the
// length field is outside 2-260.
result<std::size_t> frameDataLength(std::span<const std::uint8_t, mbapHeaderSize> header);

// The register bytes of a reply to a read of `count` registers with `fn`
// (big-endian words, 2 * count bytes). An exception reply is an error of
// kind modbusException (the connection may stay); anything else that
// doesn't fit is "the indicator's reply didn't match the request" (drop it).
result<std::span<const std::uint8_t>> registerBytes(std::span<const std::uint8_t> pdu,
                                                    std::uint8_t fn, std::uint16_t count);
// Unpacks big-endian words into `out` (bytes.size() / 2 of them).
void unpackWords(std::span<const std::uint8_t> bytes, std::span<std::uint16_t> out);

// Who a device says it is (its basic identification objects), values
// trimmed; each text empty when the device didn't send that object.
struct deviceIdentity {
    std::string vendor;    // object 0, the vendor name
    std::string product;   // object 1, the product code
    std::string revision;  // object 2, the major and minor revision
};

// The identity in the protocol data of a Read Device Identification reply;
// "device identification not supported" for any other reply.
result<deviceIdentity> identityReply(std::span<const std::uint8_t> pdu);

// The text of a Modbus exception code, or empty when it has none.
std::string_view modbusExceptionText(std::uint8_t code);

}  // namespace kelvarn
