// The system's own log, for what the service can't tell in its log file
// (a data folder it refuses, a log that can't be written): the Application
// event log on Windows, under the source "KelvarnScales"; the journal on
// Linux, through standard error, which systemd collects from the unit.
// Twins: system_log_posix.cpp, system_log_windows.cpp.
#pragma once

#include <string_view>

namespace kelvarn::platform {

// Writes one error entry; a failure to write it is ignored.
void tellSystemLog(std::string_view message);

}  // namespace kelvarn::platform
