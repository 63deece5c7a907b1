#include "cli/commands.h"
#include "platform/console.h"
#include "platform/process.h"

int main(int argc, char** argv) {
    kelvarn::platform::loadSystemLibrariesFromTheSystemOnly();
    kelvarn::platform::initConsole();
    return kelvarn::runCommand(kelvarn::platform::arguments(argc, argv));
}
