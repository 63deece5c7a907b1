// What the console menu, first-time setup and the status block do to the
// service and the network, gathered in one record: the commands pass the
// real operations, tests pass scripted ones.
#pragma once

#include <functional>
#include <string>

#include "base/errors.h"

namespace kelvarn {

struct consoleActions {
    // One of "not installed", "stopped", "starting", "stopping", "running",
    // "unknown"; an error when the service manager can't be asked.
    std::function<result<std::string>()> serviceState;
    // Installs or updates the service and leaves it running.
    std::function<result<>()> installService;
    std::function<result<>()> restartService;
    // Stops and deletes the service, the pairing and the installed program.
    std::function<result<>()> uninstallService;
    // Searches this PC's networks for indicators and prints what it found.
    std::function<result<>()> findScales;
};

// The operations this program offers the console.
consoleActions defaultConsoleActions();

}  // namespace kelvarn
