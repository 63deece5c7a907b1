// "agent.json" as found in the data folder: the saved state the JSON reader
// accepts is written back (as saveState writes it) to a file that reads as
// the same state, token and back-end address included.
#include <cstdint>
#include <string_view>

#include "cloud/pairing.h"
#include "properties.h"

using namespace kelvarn;
using namespace kelvarn::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    savedState state;
    if (!decodeJson(text, state)) return 0;
    savedState again = requireRoundTrip(state, "a saved state reads back as written");
    // Only text that is already UTF-8 can come back byte for byte.
    if (validUtf8(state.Token))
        require(again.Token == state.Token, "the token reads back unchanged");
    if (validUtf8(state.URL)) require(again.URL == state.URL, "the back end's address reads back");
    return 0;
}
