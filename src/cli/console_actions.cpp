#include "cli/console_actions.h"

#include "service/control.h"

namespace kelvarn {

consoleActions defaultConsoleActions() {
    return {
        .serviceState = serviceState,
        .installService = installService,
        .restartService = restartService,
        .uninstallService = uninstallService,
        .findScales = []() -> result<> { return fail("this version can't search yet"); },
    };
}

}  // namespace kelvarn
