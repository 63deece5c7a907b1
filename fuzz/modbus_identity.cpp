// A Read Device Identification reply as a device sends it, and the search's
// record of that device: the identity's texts are trimmed pieces of the
// reply no longer than an object can be, and the record carrying them (with
// a weight decoded from the same bytes) encodes to JSON that decodes back to
// the same record.
#include <cstdint>
#include <string_view>
#include <vector>

#include "discovery/probe.h"
#include "discovery/records.h"
#include "modbus/frame.h"
#include "properties.h"
#include "scales/weight.h"

using namespace kelvarn;
using namespace kelvarn::fuzz;

namespace {

void requireTrimmedPiece(const std::string& text, std::string_view reply) {
    require(text.size() <= 255, "an identification object is at most 255 bytes", text);
    require(text == trimSpace(text), "identification texts are trimmed", text);
    require(text.empty() || reply.find(text) != std::string_view::npos,
            "identification texts come from the reply", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::uint16_t word = in.ConsumeIntegral<std::uint16_t>();
    const std::vector<std::uint8_t> pdu = in.ConsumeRemainingBytes<std::uint8_t>();
    auto identity = identityReply(pdu);
    if (!identity) {
        require(pdu.size() < 7 || pdu[0] != 43, "an identification reply is read");
        return 0;
    }
    std::string_view reply(reinterpret_cast<const char*>(pdu.data()), pdu.size());
    requireTrimmedPiece(identity->vendor, reply);
    requireTrimmedPiece(identity->product, reply);
    requireTrimmedPiece(identity->revision, reply);

    const std::uint16_t words[] = {word, word};
    auto kg = decodeWeight(words, regSpec{.Type = "int16"});
    requireWholeGrams(kg, "int16");
    foundDevice device{.IP = "192.0.2.7", .Port = 502, .UnitID = 1, .Vendor = identity->vendor,
                       .Product = identity->product, .Revision = identity->revision};
    candidate c{.Key = "fuzz", .Name = identity->product, .Score = 10, .Status = word,
                .Reason = "the indicator identifies itself as " + identity->vendor};
    if (kg) c.WeightKg = *kg;
    device.Candidates.push_back(c);
    foundDevice again = requireRoundTrip(device, "a search record reads back as written");
    require(again.Candidates.size() == 1 && again.Candidates[0].Status == word &&
                again.Candidates[0].WeightKg == c.WeightKg,
            "a record's weight and status read back");
    return 0;
}
