// The data and install folders and how paths are joined. The roots come from
// the ProgramData and ProgramFiles variables, else the platform's own
// (twins: folders_posix.cpp, folders_windows.cpp).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

namespace kelvarn::platform {

// The settings that name the roots of the data and install folders.
inline constexpr const char* folderSettings[] = {"ProgramData", "ProgramFiles"};

// The platform's path separator.
char pathSeparator();

// The folder used for a folder variable that is unset or empty
// (ProgramData, ProgramFiles).
std::string fallbackDataRoot();
std::string fallbackInstallRoot();
// The root the system itself gives a folder variable (ProgramData,
// ProgramFiles): the fallback on Linux, the known folder on Windows;
// nothing when the system can't tell.
std::optional<std::string> systemRoot(std::string_view variable);
// The desktop folder of the user running this, when there is one: the
// shell's on Windows, the XDG one on Linux.
std::optional<std::string> desktopFolder();

// Whether two cleaned paths are the same by the platform's rules for
// letter case.
bool samePathText(std::string_view a, std::string_view b);

// What a folder that guardFolder checks holds.
enum class folderUse {
    // The agent's data: the folder and its files are for the system and
    // administrators only (Linux: 0700 and 0600; Windows: the folder's
    // list, and SYSTEM's and Administrators' alone for the secrets).
    data,
    // A program others run: readable by everyone, changed by none.
    program,
};

// Checks an existing folder before anything in it is trusted: a link or a
// junction in its place is refused; a folder that others can change, or
// for data read, is tightened to the rights makeDirs gives, and the files
// of a data folder to the rights the agent gives them; a folder, or a file
// in it, that another user could have put there is refused with the
// reason. On Windows only SYSTEM and Administrators are trusted owners:
// what this process's own user owns is given to Administrators as it is
// fixed. A missing folder passes.
result<> guardFolder(const std::string& path, folderUse use = folderUse::data);

// Checks, changing nothing, the folder a program that runs with the
// system's rights is put in, and every folder above it, links resolved:
// each must be owned by the system's own accounts (root; on Windows
// SYSTEM, TrustedInstaller or Administrators) and changeable by nobody
// else, and neither the folder nor the one where its missing parts are
// made may take entries from others. Refused with the folder and why.
result<> checkSystemFolders(const std::string& path);

}  // namespace kelvarn::platform

namespace kelvarn {

// "<ProgramData>/Kelvarn Scales"; computed on every call, never created here.
std::string dataDir();
// The data folder made when missing (locked down) and then checked with
// guardFolder, so that what is checked is what is later written into: run
// before its files are read or written. The refusal is the reason the
// agent can't use it, also where its log can't be written.
result<> checkDataDir();
// "<ProgramFiles>/Kelvarn Scales".
std::string installDir();
// checkSystemFolders of the install folder: run before install or update
// change anything.
result<> checkInstallDir();
// The folder variables (ProgramData, ProgramFiles) this process has set to
// another folder than the system's own.
std::vector<std::string> chosenFolderSettings();
// A folder joined with a name, by the platform's separator.
std::string joinPath(std::string_view folder, std::string_view name);

}  // namespace kelvarn
