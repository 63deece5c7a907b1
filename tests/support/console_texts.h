// What the menu and the first-time setup print, word for word, as the tests
// of the console expect it.
#pragma once

#include <string>
#include <vector>

namespace kelvarn::test {

inline const std::string menuBanner =
    "Kelvarn Scales 1.7.0\n"
    "Reads your weighbridges and scales and sends the weights to Kelvarn.\n"
    "\n";
// The menu's question, which asks again after an empty answer, and the
// install command's, which ends there.
inline const std::string codeQuestion = "Pairing code from Kelvarn (Settings, Scales; Ctrl+C leaves): ";
inline const std::string installCodeQuestion = "Pairing code from Kelvarn (Settings, Scales): ";
inline const std::string closingQuestion = "\nPress Enter to close this window.";
inline const std::string setupDone =
    "Installing the Kelvarn Scales service...\n"
    "\n"
    "Done. Kelvarn Scales is running and starts by itself with this computer.\n"
    "Next, add your scales in Kelvarn under Settings, Scales. They appear on this computer "
    "within a few seconds.\n";

// The seven choices under the status, with the empty line above them.
inline const std::string menuChoices =
    "\n"
    "  1  Find scales on this network\n"
    "  2  Add a scale profile file\n"
    "  3  Show the recent log\n"
    "  4  Pair with a new code\n"
    "  5  Restart Kelvarn Scales\n"
    "  6  Remove Kelvarn Scales from this computer\n"
    "  7  Write a file for support\n";
inline const std::string menuQuestion = "\nChoose a number, or press Enter to close: ";

// Log lines "line <from>" to "line <to>", each with the line end given.
inline std::string numberedLogLines(int from, int to, const std::string& end) {
    std::string out;
    for (int i = from; i <= to; ++i) out += "2026-12-21 10:00:00  line " + std::to_string(i) + end;
    return out;
}

}  // namespace kelvarn::test
