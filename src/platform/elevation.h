// Administrator rights: whether this process has them, and the gate of the
// commands that change the machine, which hands over to an elevated copy
// when it hasn't. Twins: elevation_posix.cpp (euid and sudo),
// elevation_windows.cpp (token membership and the shell's "runas").
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"

namespace kelvarn::platform {

// True when the process runs with administrator rights in force (Linux:
// an effective user id of 0). Any failure of the check counts as no.
bool isAdmin();
// What needAdmin prints before asking for rights, and after a failure.
extern const char* const elevationNotice;
extern const char* const elevationAdvice;
// Whether a failed elevation waits for Enter before the window closes.
extern const bool elevationWaitsForEnter;
// Starts the running executable again with administrator rights and the
// same arguments, each kept whole. Returns the exit code this process
// should end with: 0 once Windows started the copy; on Linux, where the
// copy runs through sudo in the same terminal, the copy's own exit code.
result<int> relaunchAsAdmin(const std::vector<std::string>& args);

}  // namespace kelvarn::platform

namespace kelvarn {

// Nothing when the process has administrator rights, and the command goes
// on. Otherwise it has handed over to an elevated copy with the same
// arguments (or said why it couldn't), and returns the exit code this
// process ends with.
std::optional<int> needAdmin(const std::vector<std::string>& args);

}  // namespace kelvarn
