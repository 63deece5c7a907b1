#include "platform/folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "platform/os_error_posix.h"
#include "platform/process.h"

namespace kelvarn::platform {

char pathSeparator() { return '/'; }

std::string fallbackDataRoot() { return "/var/lib"; }
std::string fallbackInstallRoot() { return "/opt"; }

std::optional<std::string> systemRoot(std::string_view variable) {
    return variable == "ProgramData" ? fallbackDataRoot() : fallbackInstallRoot();
}

// XDG_DESKTOP_DIR when the environment names it, else ~/Desktop when it is there.
std::optional<std::string> desktopFolder() {
    auto isFolder = [](const std::string& p) {
        struct stat st{};
        return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    };
    if (auto named = env("XDG_DESKTOP_DIR"); named && isFolder(*named)) return named;
    auto home = env("HOME");
    if (!home || home->empty()) return std::nullopt;
    std::string desktop = *home + "/Desktop";
    if (isFolder(desktop)) return desktop;
    return std::nullopt;
}

bool samePathText(std::string_view a, std::string_view b) { return a == b; }

namespace {

// Root's and this process's own user's files are trusted; anyone else's
// could have been planted.
bool trustedOwner(uid_t owner) { return owner == 0 || owner == ::geteuid(); }

error foreignOwner(const std::string& what, uid_t owner) {
    return error(fmt::format(
        "{} belongs to another user (uid {}), who could change what the agent reads and writes "
        "there (remove it, or make it root's own with chown root and chmod 700)",
        what, owner));
}

// A file of the folder that others may read or change goes back to the
// mode the agent gives its files. Opened without following a link, so only
// the file itself is changed.
void tightenFile(int folderFd, const char* name) {
    int fd = ::openat(folderFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st{};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0 &&
        st.st_uid == ::geteuid())
        ::fchmod(fd, 0600);
    ::close(fd);
}

// The first entry of the folder that another user owns, links included;
// for data, the files of the agent's own are tightened on the way.
result<> checkEntries(int folderFd, const std::string& path, folderUse use) {
    int listFd = ::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listFd < 0) return {};
    DIR* list = ::fdopendir(listFd);
    if (!list) {
        ::close(listFd);
        return {};
    }
    result<> verdict;
    while (dirent* entry = ::readdir(list)) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat st{};
        if (::fstatat(folderFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!trustedOwner(st.st_uid)) {
            verdict = fail(foreignOwner("the file " + path + "/" + std::string(name), st.st_uid));
            break;
        }
        if (use == folderUse::data && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0)
            tightenFile(folderFd, entry->d_name);
    }
    ::closedir(list);
    return verdict;
}

}  // namespace

result<> guardFolder(const std::string& path, folderUse use) {
    // Opened without following a link, then judged and fixed through the
    // handle, so nothing can be swapped in between.
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        int code = errno;
        if (code == ELOOP || code == ENOTDIR)
            return fail(fmt::format("the folder {} is a link or a file, not a folder of its own "
                                    "(remove it; the agent makes the folder itself)",
                                    path));
        // Missing, or closed to this user: nothing in it can be read either.
        return {};
    }
    struct stat st{};
    result<> verdict;
    if (::fstat(fd, &st) != 0) {
        verdict = fail("can't check the folder " + path + ": " + osMessage(errno));
    } else if (!trustedOwner(st.st_uid)) {
        verdict = fail(foreignOwner("the folder " + path, st.st_uid));
    } else if ((st.st_mode & (use == folderUse::data ? 07077 : 07022)) != 0) {
        // Others could add, swap or delete files in it, or read the
        // pairing: owner-only from now on. One that others may only read
        // and this user can't fix is still safe to use.
        bool fixed = st.st_uid == ::geteuid() && ::fchmod(fd, 0700) == 0;
        if (!fixed && (st.st_mode & 07022) != 0)
            verdict = fail(fmt::format("other users can change the files in the folder {} (make it "
                                       "owner-only with chmod 700)",
                                       path));
    }
    if (verdict) verdict = checkEntries(fd, path, use);
    ::close(fd);
    return verdict;
}

namespace {

// Why a folder on the way to the install folder can't be trusted, or
// nothing. `entriesToo`: others must not even add entries to it (the
// install folder itself, and the folder where a missing part is made).
std::optional<std::string> untrustedFolder(const std::string& path, bool entriesToo) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0)
        return fmt::format("can't check {}: {}", path, osMessage(errno));
    if (!S_ISDIR(st.st_mode)) return fmt::format("{} isn't a folder", path);
    if (st.st_uid != 0)
        return fmt::format("{} belongs to another user than root (uid {}), who could swap the "
                           "program the service runs as root",
                           path, st.st_uid);
    // In a sticky folder others may add entries, but can't move or delete
    // root's: enough above a folder that is there, not where one is made.
    bool othersWrite = (st.st_mode & 022) != 0;
    if (othersWrite && (entriesToo || !(st.st_mode & S_ISVTX)))
        return fmt::format("other users than root can change {}, and could swap the program the "
                           "service runs as root",
                           path);
    return std::nullopt;
}

// Every folder from the root down to the path, links resolved.
std::vector<std::string> resolvedChain(const std::string& path) {
    char resolved[PATH_MAX];
    if (!::realpath(path.c_str(), resolved)) return {path};
    std::string real = resolved;
    std::vector<std::string> chain = {"/"};
    for (size_t at = real.find('/', 1); at != std::string::npos; at = real.find('/', at + 1))
        chain.push_back(real.substr(0, at));
    if (real != "/") chain.push_back(real);
    return chain;
}

}  // namespace

result<> checkSystemFolders(const std::string& path) {
    std::string whole = path;
    if (whole.empty() || whole[0] != '/') {
        char here[PATH_MAX];
        if (!::getcwd(here, sizeof here)) return fail("can't check " + path + ": " + osMessage(errno));
        whole = std::string(here) + "/" + whole;
    }
    // Each existing part as written, then every folder its links lead
    // through: a link is only as safe as the folders it lives in and
    // points to.
    std::vector<std::string> parts = {"/"};
    for (size_t at = whole.find('/', 1);; at = whole.find('/', at + 1)) {
        std::string part = whole.substr(0, at);
        struct stat st{};
        if (part.empty() || ::lstat(part.c_str(), &st) != 0) break;
        parts.push_back(part);
        if (at == std::string::npos) break;
    }
    for (size_t i = 0; i < parts.size(); ++i) {
        std::vector<std::string> chain = resolvedChain(parts[i]);
        for (size_t j = 0; j < chain.size(); ++j) {
            // The last folder of the deepest part gets entries added: the
            // install folder's program, or the part still to be made.
            bool entriesToo = i + 1 == parts.size() && j + 1 == chain.size();
            if (auto why = untrustedFolder(chain[j], entriesToo))
                return fail(fmt::format("the install folder {} can't be trusted: {} (install "
                                        "under folders that only root owns and may change: set "
                                        "ProgramFiles to one, or unset it for {})",
                                        path, *why, fallbackInstallRoot()));
        }
    }
    return {};
}

}  // namespace kelvarn::platform
