// The menu a double-clicked program opens, and the first-time setup that
// pairs this PC and installs the service in one go.
#pragma once

#include <string>

#include "base/errors.h"
#include "cli/console_actions.h"

namespace kelvarn {

// Pairs this PC with the code, asked for while it is empty, then installs
// the service. With askAgain an empty answer asks again, until the console
// input ends; without it an empty answer is the problem "no pairing code
// given". A failed pairing installs nothing; a failed install leaves the
// PC paired.
result<> setup(std::string code, bool askAgain, const consoleActions& actions);

// In an elevated copy, "Pairing with the back end at URL" when the pairing
// goes to another back end than the built-in one: the caller chose it, and
// the one who gave the rights sees where the PC's identity comes from.
void showChosenBackEnd();

// The banner and the rights check, then first-time setup on a PC that
// isn't set up, or the status and the menu until staff close it. Returns
// the exit code: 0, or the outcome of handing over to an elevated copy.
int interactive(const consoleActions& actions);

}  // namespace kelvarn
