// The back end's list of scales (and the saved "scales.json"), read by the
// JSON reader: whatever decodes encodes to JSON that decodes to the same
// definitions, field for field, so a saved list and the running pollers
// never disagree with what was fetched.
#include <cstdint>
#include <string_view>

#include "agent/agent.h"
#include "properties.h"

using namespace kelvarn;
using namespace kelvarn::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    scaleList list;
    if (!decodeJson(text, list)) {
        require(encodeJson(list) == encodeJson(scaleList{}), "a failed decoding leaves the list alone");
        return 0;
    }
    scaleList again = requireRoundTrip(list, "a scale list reads back as written");
    require(again.Scales.size() == list.Scales.size(), "every scale reads back");
    for (std::size_t i = 0; i < list.Scales.size(); ++i) {
        require(sameDef(again.Scales[i], list.Scales[i]), "a scale reads back as the same definition",
                encodeJson(list.Scales[i]));
        require(again.Scales[i].kind() == list.Scales[i].kind(), "a scale keeps its kind");
    }
    require(again.Profiles.size() == list.Profiles.size(), "every profile reads back");
    return 0;
}
