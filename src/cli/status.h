// The status block and the recent log, as staff read them on the console:
// whether this PC is paired and its service runs, where its files are, its
// networks, and the end of its log. Both only read.
#pragma once

#include <string>

#include "cloud/pairing.h"
#include "cli/console_actions.h"

namespace kelvarn {

// The status block's first line, for what loadState gave. A pairing the
// system won't let this user read is still there: told as not paired, the
// user would pair again and give the PC a second identity.
std::string pairingLine(const result<savedState>& state);

// The pairing, the service's state (left out when it can't be read), the
// log and profile paths, the live view's address, the scales of the list
// last received with how each is read, an empty line and the network advice.
void printStatus(const consoleActions& actions);

// An empty line and the last 30 lines of the current log, or "No log yet."
// when it can't be read.
void showLog();

}  // namespace kelvarn
