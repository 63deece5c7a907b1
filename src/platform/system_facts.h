// Facts about this PC that a support file shows and the agent never needs:
// the operating system, and who owns a file and who may use it. Twins:
// system_facts_posix.cpp, system_facts_windows.cpp.
#pragma once

#include <string>

#include "base/errors.h"

namespace kelvarn::platform {

// The system's name, version and build in one line ("Debian GNU/Linux 12,
// Linux 6.1.0 x86_64"; "Windows 10 Pro 22H2, build 19045").
std::string systemDescription();

// The owner and the access rules of a file or folder in one line: the
// mode and owner on Linux, the owner and the access list (SDDL) on Windows.
// A link is described, never followed.
result<std::string> rightsOf(const std::string& path);

}  // namespace kelvarn::platform
