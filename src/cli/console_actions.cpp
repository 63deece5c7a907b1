#include "cli/console_actions.h"

#include "cli/find_command.h"

namespace kelvarn {

namespace {

error cantManageTheService() { return error("this version can't manage the service yet"); }
result<> serviceNotManaged() { return fail(cantManageTheService()); }

}  // namespace

// The service operations are filled in here as they arrive.
consoleActions defaultConsoleActions() {
    return {
        .serviceState = []() -> result<std::string> { return fail(cantManageTheService()); },
        .installService = serviceNotManaged,
        .restartService = serviceNotManaged,
        .uninstallService = serviceNotManaged,
        .findScales = findScales,
    };
}

}  // namespace kelvarn
