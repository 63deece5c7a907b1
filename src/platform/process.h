// This process as the operating system sees it: its name and arguments, its
// environment, the PC's host name, the running executable's path, where it
// loads system libraries from and how it ends. Twins: process_posix.cpp,
// process_windows.cpp.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"

namespace kelvarn::platform {

// The program's file name: "KelvarnScales.exe" on Windows.
extern const char* const executableName;

// The command-line arguments after the program name, as UTF-8.
std::vector<std::string> arguments(int argc, char** argv);

// The environment variable, or nothing when it is unset.
std::optional<std::string> env(const char* name);

// The PC's host name; empty when it can't be read.
std::string hostName();
// The running executable's full path.
result<std::string> executablePath();

// Called first in main: system libraries loaded later (LoadLibrary, and
// the DLLs the program loads when first called) come from the system's own
// folder only, never from beside the program, where anyone could put one
// next to a downloaded copy that then runs with administrator rights.
void loadSystemLibrariesFromTheSystemOnly();

// Ends the process at once with the exit code: no static destructors run,
// so a thread left behind can't run on under them.
[[noreturn]] void endProcessNow(int exitCode);

}  // namespace kelvarn::platform
