// The system from os-release and uname, rights from lstat.
#include "platform/system_facts.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include <fmt/format.h>

#include "platform/os_error_posix.h"

namespace kelvarn::platform {

namespace {

// PRETTY_NAME of os-release, its quotes taken off.
std::string distribution() {
    // The file in /etc wins. One that can't be opened yields no lines, so the loop just moves on
    // to the next.
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::ifstream in(path);
        for (std::string line; std::getline(in, line);) {
            if (!line.starts_with("PRETTY_NAME=")) continue;
            // 12 is the length of "PRETTY_NAME=".
            std::string value = line.substr(12);
            if (value.size() >= 2 && (value.front() == '"' || value.front() == '\''))
                value = value.substr(1, value.size() - 2);
            return value;
        }
    }
    return "Linux";
}

// The name is copied out at once, because the C library may reuse its record at the next lookup.
// An id without an account is shown as its number.
std::string userName(uid_t uid) {
    if (const passwd* p = ::getpwuid(uid)) return p->pw_name;
    return std::to_string(uid);
}

std::string groupName(gid_t gid) {
    if (const group* g = ::getgrgid(gid)) return g->gr_name;
    return std::to_string(gid);
}

std::string kindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "folder";
    if (S_ISREG(mode)) return "file";
    if (S_ISLNK(mode)) return "link";
    return "special file";
}

}  // namespace

std::string systemDescription() {
    utsname u{};
    if (::uname(&u) != 0) return distribution();
    return fmt::format("{}, {} {} {}", distribution(), u.sysname, u.release, u.machine);
}

result<std::string> rightsOf(const std::string& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
        // Saved before the message is built, since any call made for that could change errno.
        int code = errno;
        return fail(fileError("can't look at", path, code));
    }
    // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits: a
    // regular file's 0100644 is shown as 0644.
    return fmt::format("{}, mode {:04o}, owner {}, group {}", kindOf(st.st_mode), st.st_mode & 07777,
                       userName(st.st_uid), groupName(st.st_gid));
}

}  // namespace kelvarn::platform
