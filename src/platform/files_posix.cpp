/*
 * Gives the program its file operations on POSIX systems, straight over the system calls. The
 * calls that return a bool or an optional drop the reason for a failure, while those that return a
 * result carry the errno, put into words by fileError. Reading a tail and overwriting go through
 * openOrdinary, which refuses links and anything but a regular file; the capped and the whole read
 * follow links. No state is kept between calls: each one opens its own descriptor and closes it
 * before it returns.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "base/text.h"
#include "platform/os_error_posix.h"

namespace kelvarn::platform {

// Makes each missing parent in turn: "/a/b" tries "/a", then "/a/b". The search starts at 1 so
// that a leading slash doesn't yield an empty part.
bool makeDirs(const std::string& path) {
    for (size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
        std::string part = path.substr(0, at);
        if (!part.empty()) ::mkdir(part.c_str(), 0700);
        if (at == std::string::npos) break;
    }
    // The mkdir results are ignored, since a part that already exists fails too. This last look
    // decides: false for a path that is still missing or is a file.
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// O_APPEND makes the system place each write at the current end, so other appenders aren't
// overwritten. True means that the file could be opened.
bool appendOnce(const std::string& path, std::string_view bytes) {
    // A link in the file's place is never written through.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    [[maybe_unused]] ssize_t written = ::write(fd, bytes.data(), bytes.size());
    ::close(fd);
    return true;
}

std::optional<unsigned long long> fileSize(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<unsigned long long>(st.st_size);
}

void removeFile(const std::string& path) { ::unlink(path.c_str()); }

bool renameFile(const std::string& from, const std::string& to) {
    return ::rename(from.c_str(), to.c_str()) == 0;
}

namespace {

// The file at path when it is an ordinary one, never through a link; -1
// otherwise.
int openOrdinary(const std::string& path, int flags) {
    int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    struct stat st{};
    // Judged through the open descriptor, so the file checked is the file used, even if the path
    // is renamed meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A write may take only part of the bytes, so the rest is offered again until none are left. On
// false, errno is still that of the failed write, and writeNewFile relies on it.
bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(std::size_t(n));
    }
    return true;
}

}  // namespace

std::string osMessage(int code) {
    return lowerFirst(std::strerror(code));
}

error fileError(const char* doing, const std::string& path, int code) {
    // Both codes mean missing rights, so callers can tell that case by its kind without reading
    // the text.
    errorKind kind = code == EACCES || code == EPERM ? errorKind::noAccess : errorKind::none;
    return std::move(error(std::string(doing) + " " + path + ": " + osMessage(code), kind))
        .withCode(code);
}

const char* const protectedFileAdvice = "run KelvarnScales as root, or start the service";

namespace {

// Reads until the end of the file or until `limit` bytes are in.
result<std::string> readUpTo(int fd, const std::string& path, std::size_t limit) {
    std::string bytes;
    char buffer[16384];
    while (bytes.size() < limit) {
        // Never asks for more than is still allowed: with a limit of 20000 and full reads, 16384
        // bytes and then 3616.
        std::size_t want = std::min(sizeof buffer, limit - bytes.size());
        ssize_t n = ::read(fd, buffer, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(fileError("can't read", path, errno));
        if (n == 0) break;
        bytes.append(buffer, std::size_t(n));
    }
    return bytes;
}

// Closes on every way out of the scope, after the return value is built, so an errno used in an
// error is read before close can change it.
struct fdCloser {
    int fd;
    ~fdCloser() { ::close(fd); }
};

}  // namespace

std::optional<std::string> readFileTail(const std::string& path, std::size_t maxBytes) {
    // Non-blocking: a pipe or device in the file's place is refused, not waited on.
    int fd = openOrdinary(path, O_RDONLY | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    fdCloser closer{fd};
    struct stat st{};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    // A file of 100 bytes with maxBytes 30 is read from offset 70; one of 20 bytes from its start.
    off_t from = st.st_size > off_t(maxBytes) ? st.st_size - off_t(maxBytes) : 0;
    if (::lseek(fd, from, SEEK_SET) < 0) return std::nullopt;
    auto tail = readUpTo(fd, path, maxBytes);
    if (!tail) return std::nullopt;
    return std::move(*tail);
}

bool overwriteFile(const std::string& path, std::string_view bytes) {
    int fd = openOrdinary(path, O_WRONLY | O_CREAT | O_NONBLOCK);
    if (fd < 0) return false;
    fdCloser closer{fd};
    // Emptied only after openOrdinary has accepted the file; O_TRUNC in the open would act before
    // that check.
    return ::ftruncate(fd, 0) == 0 && writeAll(fd, bytes);
}

result<std::string> readSmallFile(const std::string& path, std::size_t cap, beyondCap longer) {
    // Without O_NONBLOCK a pipe with no writer would hold the open for ever,
    // and O_NOCTTY keeps a terminal from becoming ours.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return fail(fileError("can't read", path, errno));
    fdCloser closer{fd};
    struct stat st{};
    if (::fstat(fd, &st) != 0) return fail(fileError("can't read", path, errno));
    if (!S_ISREG(st.st_mode))
        return fail("can't read " + path + ": it isn't an ordinary file", errorKind::notAFile);
    bool refuse = longer == beyondCap::refuse;
    if (refuse && static_cast<unsigned long long>(st.st_size) > cap)
        return fail(fmt::format("can't read {}: it holds more than {} bytes", path, cap));
    // One byte past the cap tells a file that grew since fstat.
    auto bytes = readUpTo(fd, path, refuse ? std::max(cap, cap + 1) : cap);
    if (!bytes) return bytes;
    // Reached only when refusing, where the limit is one past the cap: with a cap of 100, a 101st
    // byte ends here. At the largest size_t, cap + 1 wraps to 0 and max keeps the cap itself.
    if (bytes->size() > cap)
        return fail(fmt::format("can't read {}: it holds more than {} bytes", path, cap));
    return bytes;
}

result<std::string> readWholeFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(fileError("can't read", path, errno));
    std::string bytes;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first, because close may set errno itself.
            int code = errno;
            ::close(fd);
            return fail(fileError("can't read", path, code));
        }
        if (n == 0) break;
        bytes.append(buffer, size_t(n));
    }
    ::close(fd);
    return bytes;
}

result<> writeNewFile(const std::string& path, std::string_view bytes, fileAccess access) {
    mode_t mode = access == fileAccess::ownerOnly ? 0600 : 0644;
    // O_EXCL fails when anything already has the name, a link included, so nothing existing is
    // overwritten.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return fail(fileError("can't write", path, errno));
    if (!writeAll(fd, bytes)) {
        int code = errno;
        ::close(fd);
        return fail(fileError("can't write", path, code));
    }
    int synced = ::fsync(fd);
    int code = errno;
    if (::close(fd) != 0 || synced != 0) return fail(fileError("can't write", path, code));
    return {};
}

result<> replaceFile(const std::string& from, const std::string& to) {
    // Within one file system rename swaps the name in one step: a reader opening it finds the old
    // file or the new one.
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(fileError("can't write", to, errno));
    return {};
}

}  // namespace kelvarn::platform
