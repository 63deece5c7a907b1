/*
 * Prints the notice, hands the command to an elevated copy, and shows the error with advice if
 * that fails.
 */
#include "platform/elevation.h"

#include "base/text.h"
#include "platform/console.h"

namespace kelvarn {

std::optional<int> needAdmin(const std::vector<std::string>& args) {
    if (platform::isAdmin()) return std::nullopt;
    platform::writeStdout(std::string(platform::elevationNotice) + "\n");
    auto relaunched = platform::relaunchAsAdmin(args);
    // A copy that ran and ended with 3 makes this return 3, without the advice below.
    if (relaunched) return *relaunched;
    platform::writeStdout("Problem: " + printable(relaunched.error().message()) + "\n" +
                          platform::elevationAdvice + "\n");
    if (platform::elevationWaitsForEnter) ask("\nPress Enter to close this window.");
    return 1;
}

}  // namespace kelvarn
