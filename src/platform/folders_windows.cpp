#include "platform/folders.h"

namespace kelvarn::platform {

char pathSeparator() { return '\\'; }

std::string fallbackDataRoot() { return "C:\\ProgramData"; }
std::string fallbackInstallRoot() { return "C:\\Program Files"; }

}  // namespace kelvarn::platform
