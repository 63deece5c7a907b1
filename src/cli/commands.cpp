#include "cli/commands.h"

#include <filesystem>
#include <functional>
#include <map>

#include <fmt/format.h>

#include "agent/agent.h"
#include "cloud/pairing.h"
#include "base/product.h"
#include "base/text.h"
#include "cli/console_actions.h"
#include "cli/find_command.h"
#include "cli/menu.h"
#include "cli/status.h"
#include "cli/test_command.h"
#include "net/network.h"
#include "platform/console.h"
#include "platform/elevation.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "scales/profiles.h"
#include "service/control.h"
#include "service/dispatcher.h"
#include "service/host.h"

namespace kelvarn {

std::string commandWord(std::string_view first) {
    size_t start = first.find_first_not_of("-/");
    if (start == std::string_view::npos) return {};
    return lowerAscii(first.substr(start));
}

std::string absoluteProfilePath(std::string_view typed) {
    std::string path = profileFilePath(typed);
    if (path.empty()) return path;
    // UTF-8 on both sides: a plain string would be read in the ANSI code page on Windows.
    std::u8string_view text(reinterpret_cast<const char8_t*>(path.data()), path.size());
    std::error_code failed;
    std::filesystem::path whole = std::filesystem::absolute(std::filesystem::path(text), failed);
    if (failed) return path;
    std::u8string out = whole.u8string();
    return std::string(reinterpret_cast<const char*>(out.data()), out.size());
}

namespace {

// Where a new user reads on: the project publishes no address of its own.
constexpr std::string_view readmeAddress = "README.md of the Kelvarn Scales project";

// A command's outcome: the exit code it ends with, or the problem that
// stopped it (exit code 1).
using command = std::function<result<int>(const std::vector<std::string>& args)>;

result<int> printVersion(const std::vector<std::string>&) {
    platform::writeStdout(fmt::format("{} {}\n", displayName, productVersion));
    return 0;
}

result<int> pairCommand(const std::vector<std::string>& args) {
    if (auto handedOver = needAdmin(args)) return *handedOver;
    if (args.size() < 2)
        return fail(fmt::format("give the pairing code, for example: {} pair ABCD-2345",
                                platform::executableName));
    if (auto safe = checkDataDir(); !safe) return fail(std::move(safe.error()));
    showChosenBackEnd();
    auto paired = pair(args[1]);
    if (!paired) return fail(std::move(paired.error()));
    if (!paired->saved) return fail(std::move(paired->saved.error()));
    const savedState& state = paired->state;
    // The names come from the back end: shown escaped, on one line.
    platform::writeStdout(
        fmt::format("Paired with {}{}.\n", printable(state.Yard), printable(siteSuffix(state))));
    // An installed service starts again under the new identity; on a PC
    // without it nothing more happens.
    (void)restartService();
    return 0;
}

result<int> installCommand(const std::vector<std::string>& args) {
    if (auto handedOver = needAdmin(args)) return *handedOver;
    if (auto done = setup(args.size() > 1 ? args[1] : std::string(), false, defaultConsoleActions());
        !done)
        return fail(std::move(done.error()));
    return 0;
}

result<int> updateCommand(const std::vector<std::string>& args) {
    if (auto handedOver = needAdmin(args)) return *handedOver;
    if (auto safe = checkDataDir(); !safe) return fail(std::move(safe.error()));
    // The service is left alone on a PC that isn't paired.
    if (!loadState()) return fail("this computer isn't paired yet: give a pairing code from Kelvarn");
    if (auto installed = installService(); !installed) return fail(std::move(installed.error()));
    platform::writeStdout(fmt::format("{} has been updated to version {} and is running.\n",
                                      displayName, productVersion));
    return 0;
}

result<int> removeCommand(const std::vector<std::string>& args) {
    if (auto handedOver = needAdmin(args)) return *handedOver;
    if (auto removed = uninstallService(); !removed) return fail(std::move(removed.error()));
    platform::writeStdout(fmt::format("{} has been removed from this computer.\n", displayName));
    return 0;
}

result<int> addProfileCommand(const std::vector<std::string>& args) {
    if (args.size() < 2)
        return fail(fmt::format("give the profile file, for example: {} addprofile {}",
                                platform::executableName,
                                "\"C:\\Users\\me\\Downloads\\my-scale.kvscale\""));
    // A file that isn't there, or is no profile, is told at once, before
    // any elevation, in the words it was typed.
    if (auto checked = checkProfileFile(args[1]); !checked) return fail(std::move(checked.error()));
    std::vector<std::string> whole = args;
    whole[1] = absoluteProfilePath(args[1]);
    if (auto handedOver = needAdmin(whole)) return *handedOver;
    if (auto safe = checkDataDir(); !safe) return fail(std::move(safe.error()));
    auto added = addProfileFile(whole[1]);
    if (!added) return fail(std::move(added.error()));
    platform::writeStdout(fmt::format(
        "Added the profile \"{}\". Kelvarn will offer it within a minute.\n", printable(added->Name)));
    return 0;
}

result<int> runAgentCommand(const std::vector<std::string>&) {
    context ctx;
    result<> outcome;
    {
        // Released before the process ends; a second interrupt during the
        // shutdown changes nothing.
        platform::interruptGuard interrupt(ctx, true);
        // A selection in the window would hold up the echo of every log line.
        platform::consoleSelectionGuard selection;
        outcome = runAgent(ctx);
    }
    if (!outcome) return fail(std::move(outcome.error()));
    return 0;
}

result<int> networkCommand(const std::vector<std::string>&) {
    for (const std::string& line : networkAdvice(localNetworks())) platform::writeStdout(line + "\n");
    return 0;
}

result<int> testCommand(const std::vector<std::string>& args) {
    auto tested = testIndicator(std::vector<std::string>(args.begin() + 1, args.end()));
    if (!tested) return fail(std::move(tested.error()));
    return 0;
}

result<int> findCommand(const std::vector<std::string>&) {
    if (auto searched = findScales(); !searched) return fail(std::move(searched.error()));
    return 0;
}

result<int> statusCommand(const std::vector<std::string>&) {
    printStatus(defaultConsoleActions());
    return 0;
}

// No command word: the menu, which asks for rights itself.
result<int> menuCommand(const std::vector<std::string>&) {
    return interactive(defaultConsoleActions());
}

// A command word with what runs and the line `help` shows for it.
struct commandEntry {
    command run;
    std::string_view arguments;  // as `help` names them
    std::string_view does;       // empty: an alias, left out of the help
};

result<int> helpCommand(const std::vector<std::string>&);

// The words in the order `help` lists them.
const std::vector<std::pair<std::string_view, commandEntry>>& commandList() {
    static const std::vector<std::pair<std::string_view, commandEntry>> list = {
        {"", {menuCommand, "", "the menu: the first-time setup, or the status and six actions"}},
        {"status",
         {statusCommand, "", "shows the pairing, the service, the folders and the live view"}},
        {"run", {runAgentCommand, "", "runs the agent in this window until Ctrl+C"}},
        {"pair", {pairCommand, "CODE", "pairs this computer with a yard by a code from Kelvarn"}},
        {"install",
         {installCommand, "[CODE]", "pairs and installs the service that starts with the PC"}},
        {"update", {updateCommand, "", "puts this copy in place of the installed program"}},
        {"remove",
         {removeCommand, "", "removes the service, the pairing and the installed program"}},
        {"uninstall", {removeCommand, "", ""}},
        {"addprofile", {addProfileCommand, "FILE", "adds a scale profile file (.kvscale)"}},
        {"find", {findCommand, "", "searches this computer's networks for scales"}},
        {"discover", {findCommand, "", ""}},
        {"test", {testCommand, "HOST [PORT] [UNIT] [FN] [REGISTER] [COUNT]",
                  "reads an indicator's registers until Ctrl+C (a serial port and 19200,8E1 in "
                  "place of HOST and PORT read Modbus RTU)"}},
        {"network",
         {networkCommand, "", "lists this computer's networks and the scales' addresses"}},
        {"version", {printVersion, "", "prints the version"}},
        {"help", {helpCommand, "", "prints this list"}},
    };
    return list;
}

const std::map<std::string_view, const commandEntry*, std::less<>>& commands() {
    static const std::map<std::string_view, const commandEntry*, std::less<>> table = [] {
        std::map<std::string_view, const commandEntry*, std::less<>> byWord;
        for (const auto& [word, entry] : commandList()) byWord.emplace(word, &entry);
        // The words Windows and Unix programs are asked for help with
        // ("-h", "--help" and "/?" become these).
        byWord.emplace("h", byWord.at("help"));
        byWord.emplace("?", byWord.at("help"));
        return byWord;
    }();
    return table;
}

result<int> helpCommand(const std::vector<std::string>&) {
    const std::string program = platform::executableName;
    std::string text =
        fmt::format("{} {}\n\nUsage: {} [COMMAND]\n\n", displayName, productVersion, program);
    for (const auto& [word, entry] : commandList()) {
        if (entry.does.empty()) continue;
        std::string call =
            word.empty() ? "(no command)" : fmt::format("{} {}", word, entry.arguments);
        text += fmt::format("  {:<22}  {}\n", trimSpace(call), entry.does);
    }
    text += fmt::format("\nExit codes: 0 done, 1 a problem (told on a \"Problem: \" line), "
                        "2 a command {} doesn't know.\n", program);
    text += fmt::format("More in {}.\n", readmeAddress);
    platform::writeStdout(text);
    return 0;
}

}  // namespace

namespace {

int dispatch(const std::vector<std::string>& args) {
    std::string word = args.empty() ? std::string() : commandWord(args[0]);
    auto found = commands().find(word);
    if (found == commands().end()) {
        platform::writeStdout(fmt::format(
            "Unknown command. Run {0} on its own to set up. ({0} help lists the commands)\n",
            platform::executableName));
        return 2;
    }
    result<int> outcome = found->second->run(args);
    if (outcome) return *outcome;
    // A problem may carry the back end's own message.
    platform::writeStdout("Problem: " + printable(outcome.error().message()) + "\n");
    return 1;
}

// An elevated copy's window closes as the copy ends: what it said ("Paired
// with ...", or the problem) stays readable until Enter.
void holdElevatedCopysWindow() {
    if (platform::ownsConsoleWindow()) ask("\nPress Enter to close this window.");
}

int dispatchHandedOver(const std::vector<std::string>& given) {
    auto line = platform::takeHandOver(given);
    if (!line) {
        platform::writeStdout("Problem: " + printable(line.error().message()) + "\n");
        holdElevatedCopysWindow();
        return 1;
    }
    int code = dispatch(line->args);
    // The menu ends with a closing question of its own where one is needed.
    bool menu = line->args.empty() || commandWord(line->args[0]).empty();
    if (line->elevatedCopy && !menu) holdElevatedCopysWindow();
    return code;
}

}  // namespace

int runCommand(const std::vector<std::string>& given) {
    // Started as the service, every argument is ignored.
    std::string word = given.empty() ? std::string() : commandWord(given[0]);
    int code = service::startedByServiceManager() || word == "service" ? runServiceBranch()
                                                                         : dispatchHandedOver(given);
    // The command's last log lines are shown before the process ends.
    platform::finishQueuedStdout();
    return code;
}

}  // namespace kelvarn
