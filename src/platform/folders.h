// The data and install folders and how paths are joined. The roots come from
// the ProgramData and ProgramFiles variables, else the platform's own
// (twins: folders_posix.cpp, folders_windows.cpp).
#pragma once

#include <string>
#include <string_view>

namespace kelvarn::platform {

// The platform's path separator.
char pathSeparator();

// The folder used for a folder variable that is unset or empty
// (ProgramData, ProgramFiles).
std::string fallbackDataRoot();
std::string fallbackInstallRoot();

}  // namespace kelvarn::platform

namespace kelvarn {

// "<ProgramData>/Kelvarn Scales"; computed on every call, never created here.
std::string dataDir();
// "<ProgramFiles>/Kelvarn Scales".
std::string installDir();
// A folder joined with a name, by the platform's separator.
std::string joinPath(std::string_view folder, std::string_view name);

}  // namespace kelvarn
