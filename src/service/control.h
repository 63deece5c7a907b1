// Installing, updating, restarting and removing the agent's service, and
// its state in one word for the status and the menu.
#pragma once

#include <string>

#include "base/errors.h"

namespace kelvarn {

// Whether the service can be registered to run the installed program with
// the settings in force (a systemd unit can't carry every path and value):
// asked before anything is written, pairing included.
result<> checkServiceRegistration();
// Installs or updates the service and leaves it running: an installed
// service is stopped and its process waited for, the running program
// copied into the install folder (unless it is the installed copy; tried a
// few times), the service registered when it isn't (an existing
// registration is kept) and started. A copy that fails after the stop
// starts the service again on the program that was there, and says so.
result<> installService();
// Stops the installed service, waiting for it, and starts it again.
result<> restartService();
// Stops and removes the service, the pairing state and the installed
// program; the log, the saved scale list and the profiles stay. The
// installed copy removing itself leaves its own file and folder.
result<> uninstallService();
// "not installed", "stopped", "starting", "stopping", "running" or
// "unknown"; an error when the service manager can't be asked.
result<std::string> serviceState();
// The same with the rights any user has, for the support file.
result<std::string> serviceStateForAnyone();
// Copies source to destination through destination + ".new", moved over
// the destination in one step: until then the destination holds the old
// program, and a failed move leaves it there. A copy that fails takes its
// ".new" file away again.
result<> copyFile(const std::string& source, const std::string& destination);
// The installed program: the program's file name in the install folder.
std::string installedProgram();

}  // namespace kelvarn
