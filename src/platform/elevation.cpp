#include "platform/elevation.h"

#include <fmt/format.h>

#include "base/text.h"
#include "platform/console.h"
#include "platform/folders.h"

namespace kelvarn {

std::optional<std::string> folderSettingsNotice() {
    std::vector<std::string> set = chosenFolderSettings();
    if (set.empty()) return std::nullopt;
    bool one = set.size() == 1;
    std::string names = one ? set[0] : set[0] + " and " + set[1];
    // Whoever only asks for rights must not choose the folder of the
    // program the service runs with them, nor the data it trusts.
    return fmt::format("{} {} not handed over: with administrator rights the service's folders "
                       "are the system's own, so that no one who only asks for those rights "
                       "chooses them (set {} in {} to use other folders)",
                       names, one ? "is" : "are", one ? "it" : "them",
                       platform::adminConsole);
}

std::optional<int> needAdmin(const std::vector<std::string>& args) {
    if (platform::isAdmin()) return std::nullopt;
    platform::writeStdout(std::string(platform::elevationNotice) + "\n");
    if (auto notice = folderSettingsNotice()) platform::writeStdout(*notice + "\n");
    auto relaunched = platform::relaunchAsAdmin(args);
    if (relaunched) return *relaunched;
    platform::writeStdout("Problem: " + printable(relaunched.error().message()) + "\n" +
                          platform::elevationAdvice + "\n");
    if (platform::elevationWaitsForEnter) ask("\nPress Enter to close this window.");
    return 1;
}

}  // namespace kelvarn
