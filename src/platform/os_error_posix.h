// The system's words for an errno value, shared by the Linux twins.
#pragma once

#include <string>

#include "base/errors.h"

namespace kelvarn::platform {

// strerror's text with its first letter lower-cased.
std::string osMessage(int code);
// "<doing> <path>: <reason>", with the errno value as the code.
error fileError(const char* doing, const std::string& path, int code);

}  // namespace kelvarn::platform
