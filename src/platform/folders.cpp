#include "platform/folders.h"

#include "platform/files.h"
#include "platform/process.h"

namespace kelvarn {

namespace {

bool isSeparator(char c) { return c == '/' || c == platform::pathSeparator(); }

// Joins and cleans: no doubled or trailing separators, no "." components.
std::string cleanPath(std::string_view path) {
    const char sep = platform::pathSeparator();
    std::string out;
    // A Windows network path keeps its leading pair.
    if (sep == '\\' && path.size() > 1 && isSeparator(path[0]) && isSeparator(path[1]))
        out = "\\";
    size_t i = 0;
    while (i < path.size()) {
        size_t end = i;
        while (end < path.size() && !isSeparator(path[end])) ++end;
        std::string_view part = path.substr(i, end - i);
        if (!part.empty() && part != ".") {
            // A separator goes before each part except the first of a relative path: "/a//./b/"
            // becomes "/a/b", and "a/b/" becomes "a/b". A ".." stays in place.
            if (!out.empty() || (!path.empty() && isSeparator(path[0]))) out += sep;
            out += part;
        }
        i = end + 1;
    }
    if (out.empty()) return path.empty() || !isSeparator(path[0]) ? "." : std::string(1, sep);
    return out;
}

std::string folderFrom(const char* variable, const std::string& fallback) {
    std::string root = platform::env(variable).value_or("");
    // An empty root would make joinPath start the path at the separator, so a variable set to
    // nothing counts as unset.
    if (root.empty()) root = fallback;
    return joinPath(root, "Kelvarn Scales");
}

}  // namespace

std::string joinPath(std::string_view folder, std::string_view name) {
    std::string whole(folder);
    whole += platform::pathSeparator();
    whole += name;
    return cleanPath(whole);
}

std::string dataDir() { return folderFrom("ProgramData", platform::fallbackDataRoot()); }
result<> checkDataDir() {
    // Made first: a folder checked while missing could be anything by the
    // time it is written into. Without the rights to make it, it stays
    // missing, and nothing can be written into it either.
    std::string folder = dataDir();
    platform::makeDirs(folder);
    return platform::guardFolder(folder);
}

std::string installDir() { return folderFrom("ProgramFiles", platform::fallbackInstallRoot()); }
result<> checkInstallDir() { return platform::checkSystemFolders(installDir()); }

std::vector<std::string> chosenFolderSettings() {
    std::vector<std::string> chosen;
    for (const char* name : platform::folderSettings) {
        std::string value = platform::env(name).value_or("");
        if (value.empty()) continue;
        auto own = platform::systemRoot(name);
        if (!own || !platform::samePathText(cleanPath(value), cleanPath(*own)))
            chosen.push_back(name);
    }
    return chosen;
}

}  // namespace kelvarn
