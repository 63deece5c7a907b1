// The system's own log, for what the service can't tell in its log file
// (a data folder it refuses, a log that can't be written): the Application
// event log on Windows, under the source "KelvarnScales"; the journal on
// Linux, through standard error, which systemd collects from the unit.
// Twins: system_log_posix.cpp, system_log_windows.cpp.
#pragma once

#include <string_view>

#include "base/errors.h"

namespace kelvarn::platform {

enum class systemLogLevel { information, error };

// Writes one entry, an error unless told otherwise; a failure to write it
// is ignored.
void tellSystemLog(std::string_view message, systemLogLevel level = systemLogLevel::error);

// Makes the source known to the system's log, so that its entries are
// filed under it: by install, with administrator rights. The journal
// needs nothing: it files the unit's lines under the unit.
result<> registerSystemLogSource();
// Forgets the source again, by remove; failures are ignored.
void removeSystemLogSource();

}  // namespace kelvarn::platform
