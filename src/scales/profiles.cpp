#include "scales/profiles.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "base/pattern.h"
#include "base/sha256.h"
#include "base/text.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/log.h"
#include "scales/weight.h"

namespace kelvarn {

namespace {

namespace fs = std::filesystem;

// Going through u8string makes the path read the bytes as UTF-8; a plain char string would be
// taken in the platform's own narrow encoding, which on Windows is often another one.
fs::path fsPath(std::string_view utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }

std::string utf8Of(const fs::path& path) {
    std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// Where the platform has permission bits; elsewhere a no-op.
void setMode(const std::string& path, fs::perms mode) {
    std::error_code ignored;
    fs::permissions(fsPath(path), mode, fs::perm_options::replace, ignored);
}

// The names Windows keeps for its devices in every folder, whatever the
// extension: "con.kvscale" would be the console, not a file.
bool isDeviceName(std::string_view key) {
    for (std::string_view device : {"con", "prn", "aux", "nul"})
        if (key == device) return true;
    bool numbered = key.starts_with("com") || key.starts_with("lpt");
    return numbered && key.size() == 4 && key[3] >= '0' && key[3] <= '9';
}

// An empty expression fits before anything is compiled, so callers must rule out a profile without
// patterns themselves.
bool fits(std::string_view expression, std::string_view text) {
    if (expression.empty()) return true;
    auto compiled = pattern::compile("(?i)" + std::string(expression));
    return compiled && compiled->matches(text);
}

// Names of the entries ending in the profile extension; none for a missing
// or unlistable folder.
std::vector<std::string> profileFileNames(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    // The error_code forms don't throw: a folder that can't be opened gives no names, and an error
    // midway ends the loop with the names found so far.
    for (fs::directory_iterator it(fsPath(folder), ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = utf8Of(it->path().filename());
        // The comparison heeds letter case, and it passes over the ".tmp" files that
        // storeProfileFile writes in the same folder.
        if (name.ends_with(profileExtension)) names.push_back(std::move(name));
    }
    return names;
}

// At most the first maxProfileFileBytes of an ordinary file: a longer one is
// cut there and then, normally, fails as broken JSON.
result<std::string> readProfileBytes(const std::string& path) {
    return platform::readSmallFile(path, maxProfileFileBytes, platform::beyondCap::cut);
}

// Written beside the target and moved over it, so a reader never sees half
// a file. The temporary name owes nothing to the key.
result<> storeProfileFile(const std::string& key, std::string_view bytes) {
    // The key becomes a file name, so it must have passed validProfileKey, whose pattern admits no
    // dots or path separators.
    std::string folder = profilesDir();
    if (!platform::makeDirs(folder)) return fail("can't create the folder " + folder);
    using fs::perms;
    setMode(folder, perms::owner_all | perms::group_read | perms::group_exec | perms::others_read |
                        perms::others_exec);
    // Keeps the names of two adds apart when both read the same clock value.
    static std::atomic<unsigned> attempt;
    std::string temporary =
        joinPath(folder, fmt::format(".adding-{}-{}.tmp",
                                     std::chrono::steady_clock::now().time_since_epoch().count(),
                                     attempt++));
    if (auto written = platform::writeNewFile(temporary, bytes, platform::fileAccess::othersRead);
        !written) {
        platform::removeFile(temporary);
        return written;
    }
    // Set before the move, so the file has its final permissions when it appears under its own
    // name.
    setMode(temporary,
            perms::owner_read | perms::owner_write | perms::group_read | perms::others_read);
    if (auto moved =
            platform::replaceFile(temporary, joinPath(folder, key + std::string(profileExtension)));
        !moved) {
        platform::removeFile(temporary);
        return moved;
    }
    return {};
}

}  // namespace

std::string profileFilePath(std::string_view typed) {
    std::string path = trimSpace(typed);
    size_t first = path.find_first_not_of('"');
    // Nothing but quotes, or nothing at all, gives an empty path. Past this check a character
    // other than a quote exists, so `last` is always found.
    if (first == std::string::npos) return {};
    size_t last = path.find_last_not_of('"');
    return path.substr(first, last + 1 - first);
}

bool validProfileKey(std::string_view key) {
    // Compiled once, at the first call. Should compiling fail, every key would be refused.
    static const result<pattern> keyPattern = pattern::compile(profileKeyPattern);
    return keyPattern && keyPattern->matches(key);
}

result<profileDef> parseProfile(std::string_view data) {
    profileDef profile;
    if (auto decoded = decodeJson(data, profile); !decoded)
        return fail(wrap(decoded.error(), "not a profile file"));
    if (!profile.Format.empty() && profile.Format != profileFormat)
        return fail("not a Kelvarn scale profile");
    profile.Key = lowerAscii(trimSpace(profile.Key));
    if (!validProfileKey(profile.Key))
        return fail("the profile's key must be lower-case letters, numbers and dashes");
    // Refused on every PC: a key is shared by the back end with all of them.
    if (isDeviceName(profile.Key))
        return fail("the profile's key " + quote(profile.Key) +
                    " is a name Windows keeps for a device (choose another key)");
    const regSpec& weight = profile.Config.Weight;
    if (!numberTypeOf(weight.Type)) return fail("unknown weight number type " + quote(weight.Type));
    if (weight.Fn != 0 && weight.Fn != 3 && weight.Fn != 4)
        return fail("weight function must be 3 or 4");
    if (profile.Name.empty()) profile.Name = profile.Key;
    return profile;
}

std::string profilesDir() { return joinPath(dataDir(), "profiles"); }

std::string badProfileFileLine(const std::string& file, const error& why) {
    return fmt::format("profile file {}: {}", file, why.message());
}

localProfiles loadLocalProfiles() {
    return loadLocalProfiles(
        [](const std::string& file, const error& why) { logLine(badProfileFileLine(file, why)); });
}

localProfiles loadLocalProfiles(const badProfileFileFn& onBad) {
    std::string folder = profilesDir();
    std::vector<std::string> names = profileFileNames(folder);
    std::vector<std::string> paths;
    for (const auto& name : names) paths.push_back(joinPath(folder, name));
    // Directory order is unspecified, and the digest depends on the order of the files, so the
    // same set must be sorted to give the same digest.
    std::sort(paths.begin(), paths.end());

    localProfiles local;
    sha256 digest;
    for (const auto& path : paths) {
        auto bytes = readProfileBytes(path);
        if (!bytes) continue;
        auto profile = parseProfile(*bytes);
        if (!profile) {
            onBad(utf8Of(fsPath(path).filename()), profile.error());
            continue;
        }
        // Fed only after parsing succeeded, and with the raw bytes: a change in white space alone
        // alters the digest, a renamed file only if it changes the order.
        digest.update(*bytes);
        local.profiles.push_back(std::move(*profile));
    }
    local.digest = digest.hexDigest();
    return local;
}

namespace {

// Keeps the bytes beside the profile parsed from them, so that what is stored is exactly what was
// checked, without reading the path again.
struct profileFile {
    profileDef profile;
    std::string bytes;
};

// The file as addProfileFile takes it: a device or a pipe is no profile,
// told at once without waiting on it.
result<profileFile> readProfileFile(std::string_view typed) {
    std::string path = profileFilePath(typed);
    auto bytes = readProfileBytes(path);
    // Only this kind of error gets the "not a profile file" wording; other read errors are passed
    // on as they are.
    if (!bytes && bytes.error().is(errorKind::notAFile))
        return fail(wrap(std::move(bytes.error()), "not a profile file"));
    if (!bytes) return fail(std::move(bytes.error()));
    auto profile = parseProfile(*bytes);
    if (!profile) return fail(std::move(profile.error()));
    return profileFile{std::move(*profile), std::move(*bytes)};
}

}  // namespace

result<profileDef> checkProfileFile(std::string_view typed) {
    auto file = readProfileFile(typed);
    if (!file) return fail(std::move(file.error()));
    return std::move(file->profile);
}

result<profileDef> addProfileFile(std::string_view typed) {
    auto file = readProfileFile(typed);
    if (!file) return fail(std::move(file.error()));
    // The file name takes the normalised key while the bytes keep the key as written; parseProfile
    // normalises it again at each load.
    if (auto stored = storeProfileFile(file->profile.Key, file->bytes); !stored)
        return fail(std::move(stored.error()));
    return std::move(file->profile);
}

bool profileDef::matchesDevice(std::string_view vendor, std::string_view product) const {
    if (vendor.empty() && product.empty()) return false;
    // Without this a profile with no patterns would match every identified device, since fits
    // accepts an empty expression.
    if (Match.Vendor.empty() && Match.Product.empty()) return false;
    // Compiled on every call: profiles come and go with each scale list.
    return fits(Match.Vendor, vendor) && fits(Match.Product, product);
}

}  // namespace kelvarn
