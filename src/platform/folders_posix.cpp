#include "platform/folders.h"

namespace kelvarn::platform {

char pathSeparator() { return '/'; }

std::string fallbackDataRoot() { return "/var/lib"; }
std::string fallbackInstallRoot() { return "/opt"; }

}  // namespace kelvarn::platform
