#include "platform/folders.h"

#include <windows.h>

#include "platform/wide_windows.h"

namespace kelvarn::platform {

char pathSeparator() { return '\\'; }

std::string fallbackDataRoot() { return "C:\\ProgramData"; }
std::string fallbackInstallRoot() { return "C:\\Program Files"; }

// For now only a link (a reparse point: symbolic link or junction) in the
// folder's place is refused. Any user may create folders in ProgramData, so
// the folder's owner and access entries still need checking: a folder that
// another user made, or that grants users write access, is to be refused or
// reset to SYSTEM and Administrators from its security descriptor, and so
// are files in it that such a user owns.
result<> guardFolder(const std::string& path) {
    DWORD attrs = GetFileAttributesW(widen(path).c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return {};  // missing: made when first used
    if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) || !(attrs & FILE_ATTRIBUTE_DIRECTORY))
        return fail("the folder " + path +
                    " is a link or a file, not a folder of its own (remove it; the agent makes "
                    "the folder itself)");
    return {};
}

}  // namespace kelvarn::platform
