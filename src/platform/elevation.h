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

// The agent's back-end settings (its address, key and web origin), which an
// elevated copy is handed; the folder settings never are.
inline constexpr const char* backEndSettings[] = {"KELVARN_URL", "KELVARN_KEY", "KELVARN_ORIGIN"};

// True when the process runs with administrator rights in force (Linux:
// an effective user id of 0). Any failure of the check counts as no.
bool isAdmin();
// What needAdmin prints before asking for rights, and after a failure.
extern const char* const elevationNotice;
extern const char* const elevationAdvice;
// Whether a failed elevation waits for Enter before the window closes.
extern const bool elevationWaitsForEnter;
// Where the folder settings may still be set: "a root shell".
extern const char* const adminConsole;
// Starts the running executable again with administrator rights and the
// same arguments, each kept whole, waits until it ends and returns its exit
// code. The agent's back-end settings (the back end and its key, the web
// origin) go with it: on Linux through sudo; on Windows, where the copy
// starts with a fresh environment, through a pipe that only this user and
// administrators may open, since a command line is readable by every
// program of the session. The folder settings (ProgramData, ProgramFiles)
// never do: the elevated copy uses the system's own folders.
result<int> relaunchAsAdmin(const std::vector<std::string>& args);
// True in a copy that relaunchAsAdmin started (on Linux: a command run by
// sudo for another user): its caller chose its settings.
bool isElevatedCopy();

// The command line as the commands see it. In an elevated copy started by
// relaunchAsAdmin on Windows, the settings of the process that asked for
// rights are put in force, the folder roots are set to the system's known
// folders, and the hand-over's own first argument is taken off. Fails when a hand-over is announced but its settings can't be had,
// so that the copy never carries out the command with other settings.
struct commandLine {
    std::vector<std::string> args;
    bool elevatedCopy = false;
};
result<commandLine> takeHandOver(std::vector<std::string> args);

}  // namespace kelvarn::platform

namespace kelvarn {

// The line that tells a caller its folder settings stay behind, or nothing
// when they name the system's own folders.
std::optional<std::string> folderSettingsNotice();

// Nothing when the process has administrator rights, and the command goes
// on. Otherwise it has handed over to an elevated copy with the same
// arguments (or said why it couldn't), and returns the exit code this
// process ends with.
std::optional<int> needAdmin(const std::vector<std::string>& args);

}  // namespace kelvarn
