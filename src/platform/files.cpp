/*
 * Clears leftovers in two passes, so nothing is deleted while the folder is still being listed.
 */
#include "platform/files.h"

#include <filesystem>
#include <vector>

namespace kelvarn::platform {

namespace {

namespace fs = std::filesystem;

// Through char8_t the bytes are read as UTF-8; Windows would take plain char in its ANSI code
// page.
fs::path fsPath(std::string_view utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }

}  // namespace

void removeLeftovers(const std::string& folder, std::string_view prefix, std::string_view suffix) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::directory_iterator it(fsPath(folder), ec), end; !ec && it != end; it.increment(ec)) {
        std::u8string name = it->path().filename().u8string();
        std::string_view text(reinterpret_cast<const char*>(name.data()), name.size());
        if (text.starts_with(prefix) && text.ends_with(suffix)) found.push_back(it->path());
    }
    // An empty folder that matches goes too; one with contents stays, and the loop continues.
    for (const auto& path : found) fs::remove(path, ec);
}

}  // namespace kelvarn::platform
