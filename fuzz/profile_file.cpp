// A ".kvscale" profile file as staff add it: what parseProfile accepts has a
// valid key, a name, a known number type and a register function of 0, 3 or
// 4, and the accepted profile written back is a file that parses to the same
// profile.
#include <cstdint>
#include <string_view>

#include "properties.h"
#include "scales/profiles.h"
#include "scales/weight.h"

using namespace kelvarn;
using namespace kelvarn::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > maxProfileFileBytes) return 0;  // never read beyond this
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto profile = parseProfile(text);
    if (!profile) {
        require(!profile.error().message().empty(), "a refused profile file says why");
        return 0;
    }
    require(validProfileKey(profile->Key), "an accepted profile has a valid key", profile->Key);
    require(!profile->Name.empty(), "an accepted profile has a name");
    require(numberTypeOf(profile->Config.Weight.Type).has_value(), "an accepted profile has a number type");
    const auto fn = profile->Config.Weight.Fn;
    require(fn == 0 || fn == 3 || fn == 4, "an accepted profile reads with 3 or 4");
    requireRoundTrip(*profile, "a profile reads back as written");

    const std::string written = encodeJsonIndent(*profile);
    auto reread = parseProfile(written);
    require(reread.has_value(), "a profile written back is a profile file", written);
    require(encodeJson(*reread) == encodeJson(*profile), "a written profile parses to the same profile",
            written);
    return 0;
}
