// What the menu and the first-time setup print, word for word, as the tests
// of the console expect it.
#pragma once

#include <string>

namespace kelvarn::test {

inline const std::string menuBanner =
    "Kelvarn Scales 1.7.0\n"
    "Reads your weighbridges and scales and sends the weights to Kelvarn.\n"
    "\n";
inline const std::string codeQuestion = "Pairing code from Kelvarn (Settings, Scales): ";
inline const std::string closingQuestion = "\nPress Enter to close this window.";
inline const std::string setupDone =
    "Installing the Kelvarn Scales service...\n"
    "\n"
    "Done. Kelvarn Scales is running and starts by itself with this computer.\n"
    "Next, add your scales in Kelvarn under Settings, Scales. They appear on this computer "
    "within a few seconds.\n";

}  // namespace kelvarn::test
