// The menu a double-clicked program opens, and the first-time setup that
// pairs this PC and installs the service in one go.
#pragma once

#include <string>
#include <string_view>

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

// The path in what a terminal pastes for a file dragged into it, or what
// was typed: spaces around it dropped, then one of 'single quotes' (with
// the shell's '\'' for a quote inside), backslash escapes of a path
// starting with "/" ("my\ scale.kvscale"), "double quotes", or a file://
// address with its %XX escapes decoded. A Windows path keeps its
// backslashes.
std::string pastedPath(std::string_view pasted);

// The banner and the rights check, then first-time setup on a PC that
// isn't set up, or the status and the menu until staff close it. Returns
// the exit code: 0, or the outcome of handing over to an elevated copy.
int interactive(const consoleActions& actions);

}  // namespace kelvarn
