// The data and install folders and how paths are joined. The roots come from
// the ProgramData and ProgramFiles variables, else the platform's own
// (twins: folders_posix.cpp, folders_windows.cpp).
#pragma once

#include <string>
#include <string_view>

#include "base/errors.h"

namespace kelvarn::platform {

// The platform's path separator.
char pathSeparator();

// The folder used for a folder variable that is unset or empty
// (ProgramData, ProgramFiles).
std::string fallbackDataRoot();
std::string fallbackInstallRoot();

// Checks an existing folder before anything in it is trusted: a link or a
// junction in its place is refused; a folder of this process's user or of
// the system (root; on Windows SYSTEM or Administrators) that others can
// change is tightened to the rights makeDirs gives; a folder, or a file in
// it, that another user could have put there is refused with the reason.
// A missing folder passes: it is made locked down when first used.
result<> guardFolder(const std::string& path);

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
// guardFolder of the data folder: run before its files are read or written.
result<> checkDataDir();
// "<ProgramFiles>/Kelvarn Scales".
std::string installDir();
// checkSystemFolders of the install folder: run before install or update
// change anything.
result<> checkInstallDir();
// A folder joined with a name, by the platform's separator.
std::string joinPath(std::string_view folder, std::string_view name);

}  // namespace kelvarn
