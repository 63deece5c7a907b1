/*
 * Builds and reads Modbus TCP frames and answers request data from in-memory tables. answerPdu
 * picks the handler by function code, and the handlers return bare protocol data that frame wraps
 * in a header. Malformed requests get an exception reply, not an error. Nothing here locks, so a
 * register bank shared between threads needs the caller's lock.
 */
#include "sim_frames.h"

#include <algorithm>

namespace kelvarn::test {

namespace {

constexpr std::size_t addressSpace = 65536;
constexpr std::size_t readPduSize = 5;  // function, address, count

void store(std::vector<std::uint16_t>& table, std::uint16_t address,
           std::span<const std::uint16_t> values) {
    // Values past the last address are dropped, not wrapped: three values at 65534 store two.
    std::size_t room = addressSpace - address;
    std::copy_n(values.begin(), std::min(room, values.size()), table.begin() + address);
}

}  // namespace

void putWord(bytes& out, std::size_t at, std::uint16_t value) {
    // High byte first: 0x1234 becomes 0x12, 0x34. The caller must make sure that both bytes lie
    // inside out.
    out[at] = static_cast<std::uint8_t>(value >> 8);
    out[at + 1] = static_cast<std::uint8_t>(value);
}

std::uint16_t getWord(std::span<const std::uint8_t> in, std::size_t at) {
    return static_cast<std::uint16_t>(in[at] << 8 | in[at + 1]);
}

mbapHeader parseHeader(std::span<const std::uint8_t, mbapSize> raw) {
    return {getWord(raw, 0), getWord(raw, 2), getWord(raw, 4), raw[6]};
}

bytes frame(std::uint16_t txId, std::uint8_t unit, std::span<const std::uint8_t> pdu,
            std::uint16_t protocolId) {
    bytes out(mbapSize + pdu.size());
    putWord(out, 0, txId);
    putWord(out, 2, protocolId);
    // Counts the unit id as well as the protocol data: 5 bytes of data give a length of 6 in a
    // 12-byte frame.
    putWord(out, 4, static_cast<std::uint16_t>(pdu.size() + 1));
    out[6] = unit;
    std::copy(pdu.begin(), pdu.end(), out.begin() + mbapSize);
    return out;
}

bytes readRequest(std::uint16_t txId, std::uint8_t unit, std::uint8_t function,
                  std::uint16_t address, std::uint16_t count) {
    bytes pdu(readPduSize);
    pdu[0] = function;
    putWord(pdu, 1, address);
    putWord(pdu, 3, count);
    return frame(txId, unit, pdu);
}

bytes exceptionPdu(std::uint8_t function, std::uint8_t code) {
    // The high bit marks a refusal: function 3 comes back as 0x83.
    return {static_cast<std::uint8_t>(function | 0x80), code};
}

// Both tables span the whole address space, filled with zeros, so a register never set reads as 0.
registerBank::registerBank() : holding_(addressSpace), input_(addressSpace) {}

void registerBank::setHolding(std::uint16_t address, std::span<const std::uint16_t> values) {
    store(holding_, address, values);
}

void registerBank::setInput(std::uint16_t address, std::span<const std::uint16_t> values) {
    store(input_, address, values);
}

bytes registerBank::answerRead(std::span<const std::uint8_t> requestPdu) const {
    std::uint8_t function = requestPdu[0];
    const std::vector<std::uint16_t>& table = function == fnReadInput ? input_ : holding_;
    if (requestPdu.size() != readPduSize)
        return exceptionPdu(function, illegalDataValue);
    // Held as size_t so the sum below can't wrap at 16 bits: address 65535 with count 2 gives
    // 65537 and is refused, while count 1 gives 65536 and is served.
    std::size_t address = getWord(requestPdu, 1);
    std::size_t count = getWord(requestPdu, 3);
    if (count == 0 || count > maxReadCount)
        return exceptionPdu(function, illegalDataValue);
    if (address + count > addressSpace)
        return exceptionPdu(function, illegalDataAddress);

    bytes pdu(2 + 2 * count);
    pdu[0] = function;
    // Fits one byte only while maxReadCount is at most 127.
    pdu[1] = static_cast<std::uint8_t>(2 * count);
    for (std::size_t i = 0; i < count; ++i)
        putWord(pdu, 2 + 2 * i, table[address + i]);
    return pdu;
}

identityAnswer basicIdentity(std::string vendor, std::string product, std::string revision) {
    identityAnswer answer;
    std::uint8_t id = 0;
    for (std::string* text : {&vendor, &product, &revision}) {
        if (!text->empty()) answer.objects.push_back({id, std::move(*text)});
        // Counts empty texts too, so the ids keep their meaning: with no product, the vendor is 0
        // and the revision 2.
        ++id;
    }
    return answer;
}

bytes answerDeviceId(std::span<const std::uint8_t> requestPdu, const identityAnswer& answer) {
    constexpr std::size_t requestSize = 4;  // function, MEI type, read code, object id
    // The size is checked first, because the second byte is read right after.
    if (requestPdu.size() < 2 || requestPdu[1] != meiDeviceId)
        return exceptionPdu(fnDeviceId, illegalFunction);
    if (requestPdu.size() != requestSize || requestPdu[2] < 1 || requestPdu[2] > 4)
        return exceptionPdu(fnDeviceId, illegalDataValue);
    constexpr std::uint8_t basicConformity = 0x01;
    // The count normally matches the objects; announced overrides it, so a test can make the
    // answer contradict itself.
    bytes pdu{fnDeviceId,
              meiDeviceId,
              requestPdu[2],
              basicConformity,
              static_cast<std::uint8_t>(answer.moreFollows ? 0xFF : 0),
              0,
              answer.announced.value_or(static_cast<std::uint8_t>(answer.objects.size()))};
    for (const idObject& object : answer.objects) {
        pdu.push_back(object.id);
        // claimedLength can differ from the bytes that follow, which throws off a reader that
        // trusts it.
        pdu.push_back(object.claimedLength.value_or(static_cast<std::uint8_t>(object.value.size())));
        pdu.insert(pdu.end(), object.value.begin(), object.value.end());
    }
    // A frame holds at most 253 bytes of protocol data.
    if (pdu.size() > 253) pdu.resize(253);
    return pdu;
}

bytes answerPdu(std::span<const std::uint8_t> requestPdu, const registerBank& registers,
                const std::optional<identityAnswer>& identity) {
    // Empty data counts as function 0, which ends in the default case as an illegal function.
    std::uint8_t function = requestPdu.empty() ? 0 : requestPdu[0];
    switch (function) {
    case fnReadHolding:
    case fnReadInput: return registers.answerRead(requestPdu);
    case fnDeviceId:
        if (identity) return answerDeviceId(requestPdu, *identity);
        return exceptionPdu(function, illegalFunction);
    default: return exceptionPdu(function, illegalFunction);
    }
}

}  // namespace kelvarn::test
