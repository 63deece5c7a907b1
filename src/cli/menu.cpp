#include "cli/menu.h"

#include <array>
#include <cctype>
#include <string_view>

#include <fmt/format.h>

#include "cloud/cloud.h"
#include "cloud/pairing.h"
#include "base/product.h"
#include "base/text.h"
#include "cli/status.h"
#include "cli/support_file.h"
#include "platform/console.h"
#include "platform/elevation.h"
#include "platform/folders.h"
#include "scales/profiles.h"
#include "service/control.h"

namespace kelvarn {

namespace {

constexpr std::string_view closingQuestion = "\nPress Enter to close this window.";

constexpr std::array<std::string_view, 7> menuLines = {
    "  1  Find scales on this network",
    "  2  Add a scale profile file",
    "  3  Show the recent log",
    "  4  Pair with a new code",
    "  5  Restart Kelvarn Scales",
    "  6  Remove Kelvarn Scales from this computer",
    "  7  Write a file for support",
};

void say(std::string_view line) { platform::writeStdout(std::string(line) + "\n"); }

// Texts in a problem may come from the back end or a file: shown escaped.
void sayProblem(const error& problem) { say("Problem: " + printable(problem.message())); }

void sayIfFailed(const result<>& outcome) {
    if (!outcome) sayProblem(outcome.error());
}

result<std::string> askForCode(bool askAgain) {
    // Where an empty answer asks again, only Ctrl+C leaves: the question says so.
    const std::string_view question =
        askAgain ? "Pairing code from Kelvarn (Settings, Scales; Ctrl+C leaves): "
                 : "Pairing code from Kelvarn (Settings, Scales): ";
    for (;;) {
        std::string code = ask(question);
        if (!code.empty()) return code;
        // Once the input has ended every answer is empty: asking again would never end.
        if (!askAgain || consoleInputEnded()) return fail("no pairing code given");
    }
}

// No pairing, or a service that isn't there or can't be asked about.
bool needsFirstTimeSetup(const consoleActions& actions) {
    auto state = loadState();
    auto service = actions.serviceState();
    // The state is compared word for word with "not installed". An installed service that isn't
    // running doesn't count: with a pairing in place the menu opens, and choice 5 can restart it.
    return !state || !service || service->empty() || *service == "not installed";
}

// A single-quoted word as a POSIX shell reads it ('it'\''s' is "it's"):
// quotes open and close literal runs, a backslash outside them escapes the
// next character.
std::string shellWord(std::string_view text) {
    std::string word;
    bool quoted = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\'') quoted = !quoted;
        else if (c == '\\' && !quoted && i + 1 < text.size()) word += text[++i];
        else word += c;
    }
    return word;
}

// Backslashes escape the next character; quotes are the file name's own.
std::string withoutEscapes(std::string_view text) {
    std::string path;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        path += text[i];
    }
    return path;
}

// file:///home/me/a.kvscale, file://localhost/..., file:///C:/Users/...
// (a drive's path without the slash before it) and file://server/share/...
// (a network share).
std::string pathOfFileAddress(std::string_view address) {
    std::string_view rest = address.substr(std::string_view("file://").size());
    if (rest.starts_with("localhost/")) rest.remove_prefix(std::string_view("localhost").size());
    // %00, which no file name holds, stays as written: the file is simply
    // not found.
    std::string path = percentDecoded(rest, nulDecoded::no);
    if (!path.starts_with('/')) return "//" + path;
    bool drive = path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[1])) &&
                 path[2] == ':';
    return drive ? path.substr(1) : path;
}

}  // namespace

std::string pastedPath(std::string_view pasted) {
    std::string text = trimSpace(pasted);
    std::string path;
    if (text.starts_with('\'')) path = shellWord(text);
    else if (text.starts_with('"')) path = profileFilePath(text);
    else if (text.starts_with('/')) path = withoutEscapes(text);
    else path = text;
    if (lowerAscii(path.substr(0, 7)) == "file://") return pathOfFileAddress(path);
    return path;
}

namespace {

result<> addProfileFromMenu() {
    std::string path =
        ask("Drag the .kvscale file into this window (or type its path), then press Enter: ");
    if (path.empty()) return {};
    if (auto safe = checkDataDir(); !safe) return fail(std::move(safe.error()));
    auto added = addProfileFile(pastedPath(path));
    if (!added) return fail(std::move(added.error()));
    say(fmt::format("Added the profile \"{}\". Kelvarn will offer it within a minute.",
                    printable(added->Name)));
    return {};
}

result<> restartFromMenu(const consoleActions& actions) {
    auto restarted = actions.restartService();
    if (restarted) say("Restarted.");
    return restarted;
}

// True once the service and the pairing are gone.
bool removeFromMenu(const consoleActions& actions) {
    // "Yes" and "YES" confirm too, while "y" or an empty answer goes back to the menu with nothing
    // removed.
    if (lowerAscii(ask("Remove Kelvarn Scales? Type yes to confirm: ")) != "yes") return false;
    auto removed = actions.uninstallService();
    sayIfFailed(removed);
    return bool(removed);
}

// close and removed both end the menu loop; they are kept apart because interactive prints a last
// message and waits for Enter only after a removal.
enum class afterChoice { menuAgain, close, removed };

afterChoice act(char choice, const consoleActions& actions) {
    switch (choice) {
    case '1': sayIfFailed(actions.findScales()); break;
    case '2': sayIfFailed(addProfileFromMenu()); break;
    case '3': showLog(); break;
    case '4': sayIfFailed(setup("", true, actions)); break;
    case '5': sayIfFailed(restartFromMenu(actions)); break;
    case '6': return removeFromMenu(actions) ? afterChoice::removed : afterChoice::menuAgain;
    case '7': sayIfFailed(writeSupportFileAndTell(true)); break;
    default: return afterChoice::close;
    }
    return afterChoice::menuAgain;
}

// The status and the menu, a choice at a time, until an answer that is no
// single character or no choice closes it, or the removal ends it.
afterChoice runMenu(const consoleActions& actions) {
    for (;;) {
        printStatus(actions);
        say("");
        for (std::string_view line : menuLines) say(line);
        std::string answer = ask("\nChoose a number, or press Enter to close: ");
        // "12" closes the menu rather than being taken for choice 1. Ended input gives empty
        // answers too, so this also keeps the loop from running forever.
        if (answer.size() != 1) return afterChoice::close;
        if (afterChoice next = act(answer[0], actions); next != afterChoice::menuAgain) return next;
        say("");
    }
}

}  // namespace

void showChosenBackEnd() {
    if (platform::isElevatedCopy() && !rpcBaseUrlIsBuiltIn())
        say("Pairing with the back end at " + printable(rpcBaseUrl()));
}

result<> setup(std::string code, bool askAgain, const consoleActions& actions) {
    // A refused install folder or unit is told before anything is paired or made.
    if (auto trusted = checkInstallDir(); !trusted) return fail(std::move(trusted.error()));
    if (auto fits = checkServiceRegistration(); !fits) return fail(std::move(fits.error()));
    if (auto safe = checkDataDir(); !safe) return fail(std::move(safe.error()));
    if (code.empty()) {
        auto typed = askForCode(askAgain);
        if (!typed) return fail(std::move(typed.error()));
        code = std::move(*typed);
    }
    showChosenBackEnd();
    say("Pairing with Kelvarn...");
    auto paired = pair(code);
    if (!paired) return fail(std::move(paired.error()));
    if (!paired->saved) return fail(std::move(paired->saved.error()));
    const savedState& state = paired->state;
    // The names come from the back end: shown escaped, on one line.
    say(fmt::format("Paired with {}{} as \"{}\".", printable(state.Yard),
                    printable(siteSuffix(state)), printable(state.Name)));
    say("Installing the Kelvarn Scales service...");
    if (auto installed = actions.installService(); !installed)
        return fail(std::move(installed.error()));
    say("");
    say("Done. Kelvarn Scales is running and starts by itself with this computer.");
    say("Next, add your scales in Kelvarn under Settings, Scales. They appear on this computer "
        "within a few seconds.");
    return {};
}

int interactive(const consoleActions& actions) {
    say(fmt::format("{} {}", displayName, productVersion));
    say("Reads your weighbridges and scales and sends the weights to Kelvarn.");
    say("");
    // A value means the work was handed over, so this copy must stop here and pass the exit code
    // on.
    if (auto handedOver = needAdmin({})) return *handedOver;
    if (needsFirstTimeSetup(actions)) {
        sayIfFailed(setup("", true, actions));
        // The answer is ignored; waiting for it keeps a double-clicked window open until the text
        // has been read.
        ask(closingQuestion);
        return 0;
    }
    if (runMenu(actions) == afterChoice::removed) {
        say("Removed. You can remove this computer in Kelvarn under Settings, Scales too.");
        ask(closingQuestion);
    }
    return 0;
}

}  // namespace kelvarn
