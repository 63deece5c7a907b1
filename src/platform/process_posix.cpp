#include "platform/process.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "platform/os_error_posix.h"

namespace kelvarn::platform {

const char* const executableName = "KelvarnScales";

// An argc of 0 gives an empty list.
std::vector<std::string> arguments(int argc, char** argv) {
    return std::vector<std::string>(argv + (argc > 0), argv + argc);
}

std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

std::string hostName() {
    // The last zero byte is kept back, so a truncated name stays terminated.
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

result<std::string> executablePath() {
    char path[PATH_MAX + 1] = {};
    ssize_t n = ::readlink("/proc/self/exe", path, PATH_MAX);
    if (n <= 0) return fail("can't find this program's own file: " + osMessage(errno));
    // Built from the length, as readlink writes no null.
    return std::string(path, size_t(n));
}

// The dynamic loader looks only in the system's library folders (and the
// program's RUNPATH, which it has none of), never beside the program; sudo
// drops the LD_ variables that could say otherwise. Nothing to set.
void loadSystemLibrariesFromTheSystemOnly() {}

void endProcessNow(int exitCode) { ::_exit(exitCode); }

}  // namespace kelvarn::platform
