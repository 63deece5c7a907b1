#include "platform/folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/os_error_posix.h"

namespace kelvarn::platform {

char pathSeparator() { return '/'; }

std::string fallbackDataRoot() { return "/var/lib"; }
std::string fallbackInstallRoot() { return "/opt"; }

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

// The first entry of the folder that another user owns, links included.
result<> checkEntries(int folderFd, const std::string& path) {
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
    }
    ::closedir(list);
    return verdict;
}

}  // namespace

result<> guardFolder(const std::string& path) {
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
    } else if ((st.st_mode & 07022) != 0) {
        // Others could add, swap or delete files in it: owner-only from now on.
        if (st.st_uid != ::geteuid() || ::fchmod(fd, 0700) != 0)
            verdict = fail(fmt::format("other users can change the files in the folder {} (make it "
                                       "owner-only with chmod 700)",
                                       path));
    }
    if (verdict) verdict = checkEntries(fd, path);
    ::close(fd);
    return verdict;
}

}  // namespace kelvarn::platform
