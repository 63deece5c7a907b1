#include "modbus/frame.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"

namespace kelvarn {

std::uint16_t be16(const std::uint8_t* p) { return std::uint16_t(p[0] << 8 | p[1]); }

void putBe16(std::uint8_t* p, std::uint16_t v) {
    p[0] = std::uint8_t(v >> 8);
    p[1] = std::uint8_t(v);
}

std::span<const std::uint8_t> putFrame(std::span<std::uint8_t> out, std::uint16_t txID,
                                       std::uint8_t unit, std::span<const std::uint8_t> pdu) {
    putBe16(&out[0], txID);
    putBe16(&out[2], 0);
    // The length field counts the unit byte too: a five-byte read request announces 6.
    putBe16(&out[4], std::uint16_t(pdu.size() + 1));
    out[6] = unit;
    std::copy(pdu.begin(), pdu.end(), out.begin() + mbapHeaderSize);
    return out.first(mbapHeaderSize + pdu.size());
}

std::span<const std::uint8_t> putReadRequest(std::span<std::uint8_t, readRequestSize> out,
                                             std::uint16_t txID, std::uint8_t unit,
                                             std::uint8_t fn, std::uint16_t start,
                                             std::uint16_t count) {
    std::uint8_t pdu[5] = {fn};
    putBe16(&pdu[1], start);
    putBe16(&pdu[3], count);
    return putFrame(out, txID, unit, pdu);
}

std::string_view modbusExceptionText(std::uint8_t code) {
    switch (code) {
    case 1: return "illegal function (the indicator doesn't support this read)";
    case 2: return "illegal data address (check the register number)";
    case 3: return "illegal data value (check how many registers are read)";
    case 4: return "the indicator reported a device failure";
    case 6: return "the indicator is busy";
    case 10: return "gateway path unavailable";
    case 11: return "gateway target didn't respond (check the unit ID)";
    default: return {};
    }
}

result<> checkReadFunction(std::int64_t fn) {
    if (fn != 3 && fn != 4) return fail(fmt::format("function {} not supported (use 3 or 4)", fn));
    return {};
}

result<> checkReadCount(std::int64_t count) {
    // A reply with 125 registers takes 252 bytes (function code, byte count, 250 of data), within
    // the protocol's limit of 253.
    if (count <= 0 || count > 125) return fail(fmt::format("can't read {} registers at once", count));
    return {};
}

result<std::size_t> frameDataLength(std::span<const std::uint8_t, mbapHeaderSize> header) {
    std::uint16_t length = be16(&header[4]);
    // At least 2, the unit and a function code, so registerBytes can read pdu[0] unchecked; at
    // most 260, which leaves the 259 bytes the client's reply buffer holds.
    if (length < 2 || length > maxReplyData + 1)
        return fail("the indicator sent a reply Kelvarn can't read");
    return std::size_t(length - 1);
}

namespace {

error exceptionError(std::uint8_t code) {
    // A code without a text, such as 5, gives just "Modbus exception 5".
    std::string_view text = modbusExceptionText(code);
    std::string message = text.empty() ? fmt::format("Modbus exception {}", code)
                                       : fmt::format("Modbus exception {}: {}", code, text);
    return std::move(error(message, errorKind::modbusException)).withCode(code);
}

}  // namespace

result<std::span<const std::uint8_t>> registerBytes(std::span<const std::uint8_t> pdu,
                                                    std::uint8_t fn, std::uint16_t count) {
    // An exception frame without its code byte is refused as a mismatch.
    if (pdu[0] == fn + 128 && pdu.size() >= 2) return fail(exceptionError(pdu[1]));
    // The size is tested before pdu[1] is read. For 10 registers the byte count must be 20 and the
    // reply at least 22 bytes long; bytes beyond those are ignored.
    if (pdu[0] != fn || pdu.size() < 2u || pdu[1] != 2 * count || pdu.size() < 2u * count + 2)
        return fail("the indicator's reply didn't match the request");
    return pdu.subspan(2, 2u * count);
}

namespace {

// The identification objects of a Read Device Identification answer: from
// the eighth byte on, each an id, a length and that many bytes of text. The
// walk ends at the announced count or at the first object that doesn't fit.
deviceIdentity identityObjects(std::span<const std::uint8_t> data) {
    deviceIdentity found;
    std::size_t count = data[6];
    std::span<const std::uint8_t> rest = data.subspan(7);
    for (std::size_t i = 0; i < count && rest.size() >= 2; ++i) {
        std::uint8_t id = rest[0];
        std::size_t length = rest[1];
        if (rest.size() - 2 < length) break;
        std::string_view value(reinterpret_cast<const char*>(rest.data() + 2), length);
        std::string* into = id == 0 ? &found.vendor
                            : id == 1 ? &found.product
                            : id == 2 ? &found.revision
                                      : nullptr;
        if (into) *into = trimSpace(value);
        rest = rest.subspan(2 + length);
    }
    return found;
}

}  // namespace

result<deviceIdentity> identityReply(std::span<const std::uint8_t> pdu) {
    if (pdu.size() < 7 || pdu[0] != 43) return fail("device identification not supported");
    return identityObjects(pdu);
}

void unpackWords(std::span<const std::uint8_t> bytes, std::span<std::uint16_t> out) {
    // The size of out sets the loop, so bytes must hold two for each word.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = be16(&bytes[2 * i]);
}

}  // namespace kelvarn
