// A register reply from an indicator, framed as it arrives over Modbus TCP,
// judged against a read of up to 125 registers and its words decoded as the
// fuzzed register setting says: the protocol data's length is announced
// within bounds, the register bytes are exactly the count asked for, an
// exception reply is recognised as one, and the weight is whole grams or an
// error.
#include <cstdint>
#include <vector>

#include "discovery/probe.h"
#include "modbus/frame.h"
#include "properties.h"
#include "scales/weight.h"

using namespace kelvarn;
using namespace kelvarn::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::uint8_t fn = in.ConsumeBool() ? 3 : 4;
    const auto count = in.ConsumeIntegralInRange<std::uint16_t>(1, 125);
    const weightFormat format(fuzzedRegSpec(in));
    const std::vector<std::uint8_t> frame = in.ConsumeRemainingBytes<std::uint8_t>();
    if (frame.size() < mbapHeaderSize) return 0;

    std::span<const std::uint8_t, mbapHeaderSize> header(frame.data(), mbapHeaderSize);
    auto length = frameDataLength(header);
    if (!length) return 0;
    require(*length >= 1 && *length <= maxReplyData, "announced protocol data fits the buffer");
    if (frame.size() < mbapHeaderSize + *length) return 0;  // the client waits for the rest
    std::span<const std::uint8_t> pdu(frame.data() + mbapHeaderSize, *length);

    auto bytes = registerBytes(pdu, fn, count);
    const bool exceptionFrame = pdu[0] == fn + 128 && pdu.size() >= 2;
    if (!bytes) {
        require(bytes.error().is(errorKind::modbusException) == exceptionFrame,
                "only an exception frame is a Modbus exception", bytes.error().message());
        require(isModbusException(bytes.error()) == exceptionFrame,
                "the search tells an exception reply from a mismatch", bytes.error().message());
        return 0;
    }
    require(!exceptionFrame, "an exception frame never passes as registers");
    require(bytes->size() == 2u * count, "a reply gives exactly the registers asked for");
    require(bytes->data() == pdu.data() + 2, "register bytes follow the byte count");

    std::vector<std::uint16_t> words(count);
    unpackWords(*bytes, words);
    for (std::size_t i = 0; i < words.size(); ++i)
        require(words[i] == be16(&(*bytes)[2 * i]), "words are big-endian");
    requireWholeGrams(decodeWeight(words, format), encodeJson(format.spec));
    return 0;
}
