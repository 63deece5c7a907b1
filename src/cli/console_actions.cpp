/*
 * Fills the record with the real service-control functions and the network search, so calls
 * through it act on this PC.
 */
#include "cli/console_actions.h"

#include "cli/find_command.h"
#include "service/control.h"

namespace kelvarn {

consoleActions defaultConsoleActions() {
    return {
        .serviceState = serviceState,
        .installService = installService,
        .restartService = restartService,
        .uninstallService = uninstallService,
        .findScales = findScales,
    };
}

}  // namespace kelvarn
