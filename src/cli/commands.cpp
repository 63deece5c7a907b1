#include "cli/commands.h"

#include <cstdlib>
#include <functional>
#include <map>

#include <fmt/format.h>

#include "agent/agent.h"
#include "platform/console.h"
#include "net/network.h"
#include "agent/pairing.h"
#include "platform/platform.h"
#include "scales/profiles.h"
#include "base/product.h"
#include "cli/test_command.h"
#include "base/text.h"

namespace kelvarn {

std::string commandWord(std::string_view first) {
    size_t start = first.find_first_not_of("-/");
    if (start == std::string_view::npos) return {};
    return lowerAscii(first.substr(start));
}

void exitOn(const result<>& outcome) {
    if (outcome) return;
    platform::writeStdout("Problem: " + outcome.error().message() + "\n");
    std::exit(1);
}

namespace {

using command = std::function<int(const std::vector<std::string>& args)>;

int printVersion(const std::vector<std::string>&) {
    platform::writeStdout(fmt::format("{} {}\n", displayName, productVersion));
    return 0;
}

int pairCommand(const std::vector<std::string>& args) {
    needAdmin(args);
    if (args.size() < 2)
        exitOn(fail(fmt::format("give the pairing code, for example: {} pair ABCD-2345",
                                platform::executableName)));
    auto paired = pair(args[1]);
    if (!paired) exitOn(fail(std::move(paired.error())));
    exitOn(paired->saved);
    const savedState& state = paired->state;
    platform::writeStdout(fmt::format("Paired with {}{}.\n", state.Yard, siteSuffix(state)));
    return 0;
}

int addProfileCommand(const std::vector<std::string>& args) {
    if (args.size() < 2)
        exitOn(fail(fmt::format("give the profile file, for example: {} addprofile {}",
                                platform::executableName,
                                "\"C:\\Users\\me\\Downloads\\my-scale.kvscale\"")));
    // A file that isn't there is told at once, before any elevation.
    if (auto readable = platform::readWholeFile(profileFilePath(args[1])); !readable)
        exitOn(fail(std::move(readable.error())));
    needAdmin(args);
    auto added = addProfileFile(args[1]);
    if (!added) exitOn(fail(std::move(added.error())));
    platform::writeStdout(fmt::format(
        "Added the profile \"{}\". Kelvarn will offer it within a minute.\n", added->Name));
    return 0;
}

int runAgentCommand(const std::vector<std::string>&) {
    context ctx;
    result<> outcome;
    {
        // Released before the process ends; a second interrupt during the
        // shutdown changes nothing.
        platform::interruptGuard interrupt(ctx, true);
        outcome = runAgent(ctx);
    }
    exitOn(outcome);
    return 0;
}

int networkCommand(const std::vector<std::string>&) {
    for (const std::string& line : networkAdvice(localNetworks())) platform::writeStdout(line + "\n");
    return 0;
}

int testCommand(const std::vector<std::string>& args) {
    exitOn(testIndicator(std::vector<std::string>(args.begin() + 1, args.end())));
    return 0;
}

const std::map<std::string, command, std::less<>>& commands() {
    static const std::map<std::string, command, std::less<>> table = {
        {"version", printVersion},
        {"run", runAgentCommand},
        {"test", testCommand},
        {"pair", pairCommand},
        {"network", networkCommand},
        {"addprofile", addProfileCommand},
    };
    return table;
}

}  // namespace

int runCommand(const std::vector<std::string>& args) {
    std::string word = args.empty() ? std::string() : commandWord(args[0]);
    auto found = commands().find(word);
    if (found == commands().end()) {
        platform::writeStdout(fmt::format("Unknown command. Run {} on its own to set up.\n",
                                          platform::executableName));
        return 2;
    }
    return found->second(args);
}

}  // namespace kelvarn
