// A Modbus RTU reply from a serial line, after a request for up to 125
// registers of a unit: the echo of the request is skipped only when it is
// whole, a frame's length is known only from its own bytes, and a reply
// passes only with a good CRC, the unit asked, exactly its byte count of
// registers and nothing after them; an exception is recognised as one.
#include <array>
#include <cstdint>
#include <vector>

#include "modbus/rtu_frame.h"
#include "properties.h"

using namespace kelvarn;
using namespace kelvarn::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::uint8_t fn = in.ConsumeBool() ? 3 : 4;
    const auto unit = in.ConsumeIntegralInRange<std::uint8_t>(1, 247);
    const auto count = in.ConsumeIntegralInRange<std::uint16_t>(1, 125);
    const bool echoed = in.ConsumeBool();
    std::vector<std::uint8_t> received = in.ConsumeRemainingBytes<std::uint8_t>();

    std::array<std::uint8_t, rtuReadRequestSize> out;
    auto request = putRtuReadRequest(out, unit, fn, 0, count);
    require(rtuCrc(request) == 0, "a request carries its own CRC");
    if (echoed) received.insert(received.begin(), request.begin(), request.end());

    std::span<const std::uint8_t> frame = skipEcho(received, request);
    require(frame.size() == received.size() || (frame.size() + request.size() == received.size()),
            "only a whole echo is skipped");
    if (echoed) require(frame.size() + request.size() == received.size(), "a whole echo is skipped");

    if (auto length = rtuFrameLength(frame, fn))
        require(*length >= 5 && *length <= 260, "a known length fits one frame");

    auto bytes = rtuRegisterBytes(frame, unit, fn, count);
    const bool exceptionFrame = frame.size() == 5 && frame[0] == unit && frame[1] == (fn | 0x80) &&
                                rtuCrc(frame) == 0;
    if (!bytes) {
        require(bytes.error().is(errorKind::modbusException) == exceptionFrame,
                "only a whole exception frame of the unit is a Modbus exception",
                bytes.error().message());
        return 0;
    }
    require(!exceptionFrame, "an exception frame never passes as registers");
    require(rtuCrc(frame) == 0, "a reply that passes has a good CRC");
    require(frame[0] == unit && frame[1] == fn, "a reply that passes is the unit's, for the read");
    require(frame.size() == 5u + 2u * count, "a reply that passes holds nothing else");
    require(bytes->size() == 2u * count && bytes->data() == frame.data() + 3,
            "register bytes follow the byte count");
    return 0;
}
