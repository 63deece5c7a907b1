/*
 * Pairs first and installs second, returning at the first error so that no later step runs.
 */
#include "cli/setup.h"

#include <fmt/format.h>

#include "agent/pairing.h"
#include "base/text.h"
#include "platform/console.h"
#include "service/control.h"

namespace kelvarn {

result<> setup(std::string code) {
    if (code.empty()) code = ask("Pairing code from Kelvarn (Settings, Scales): ");
    // Unlike the menu's setup, this one doesn't loop: a second empty code ends the command.
    if (code.empty()) return fail("no pairing code given");
    platform::writeStdout("Pairing with Kelvarn...\n");
    auto paired = pair(code);
    if (!paired) return fail(std::move(paired.error()));
    // A pairing that succeeded but couldn't be saved also stops here, before the service is
    // installed.
    if (!paired->saved) return fail(std::move(paired->saved.error()));
    // Refers into paired, which has to stay alive and unmoved while the names are printed.
    const savedState& state = paired->state;
    // The names come from the back end: shown escaped, on one line.
    platform::writeStdout(fmt::format("Paired with {}{} as \"{}\".\n", printable(state.Yard),
                                      printable(siteSuffix(state)), printable(state.Name)));
    platform::writeStdout("Installing the Kelvarn Scales service...\n");
    if (auto installed = installService(); !installed) return fail(std::move(installed.error()));
    platform::writeStdout(
        "\nDone. Kelvarn Scales is running and starts by itself with this computer.\n"
        "Next, add your scales in Kelvarn under Settings, Scales. They appear on this computer "
        "within a few seconds.\n");
    return {};
}

}  // namespace kelvarn
