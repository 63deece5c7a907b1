#include "platform/files.h"

#include <windows.h>

#include <algorithm>
#include <string>

#include "platform/security_windows.h"
#include "platform/wide_windows.h"

namespace kelvarn::platform {

bool makeDirs(const std::string& path) {
    // Locked down from the moment it exists: never a folder that Users
    // could change, not even for the time a later fix would take.
    SECURITY_ATTRIBUTES locked{sizeof locked, dataFolderDescriptor(), FALSE};
    if (!locked.lpSecurityDescriptor) return false;
    std::wstring wpath = widen(path);
    for (size_t at = wpath.find_first_of(L"\\/", 1);; at = wpath.find_first_of(L"\\/", at + 1)) {
        std::wstring part = wpath.substr(0, at);
        if (!part.empty() && part.back() != L':') CreateDirectoryW(part.c_str(), &locked);
        if (at == std::wstring::npos) break;
    }
    DWORD attrs = GetFileAttributesW(wpath.c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
}

namespace {

// The file at path when it is an ordinary disk file, never through a link
// (a reparse point is opened as itself, then refused); others may read,
// write, rename or delete it meanwhile. INVALID_HANDLE_VALUE otherwise.
// A file it creates is Administrators' own, whoever writes it, so the
// service and the elevated commands trust it alike.
HANDLE openOrdinary(const std::string& path, DWORD access, DWORD disposition) {
    SECURITY_ATTRIBUTES own{sizeof own, ownFileDescriptor(), FALSE};
    HANDLE file = CreateFileW(widen(path).c_str(), access | FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              own.lpSecurityDescriptor ? &own : nullptr,
                              disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                              nullptr);
    if (file == INVALID_HANDLE_VALUE) return file;
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
        CloseHandle(file);
        return INVALID_HANDLE_VALUE;
    }
    return file;
}

}  // namespace

bool appendOnce(const std::string& path, std::string_view bytes) {
    // Others may read, rename or delete the file between lines.
    HANDLE file = openOrdinary(path, FILE_APPEND_DATA, OPEN_ALWAYS);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    WriteFile(file, bytes.data(), DWORD(bytes.size()), &written, nullptr);
    CloseHandle(file);
    return true;
}

std::optional<unsigned long long> fileSize(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(widen(path).c_str(), GetFileExInfoStandard, &data))
        return std::nullopt;
    return (static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

void removeFile(const std::string& path) { DeleteFileW(widen(path).c_str()); }

bool renameFile(const std::string& from, const std::string& to) {
    return MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_REPLACE_EXISTING);
}

namespace {

error fileError(const char* doing, const std::string& path, DWORD code) {
    // Without administrator rights the system also refuses to make
    // Administrators the owner of a new file.
    bool refused = code == ERROR_ACCESS_DENIED || code == ERROR_INVALID_OWNER ||
                   code == ERROR_PRIVILEGE_NOT_HELD;
    errorKind kind = refused ? errorKind::noAccess : errorKind::none;
    return std::move(error(std::string(doing) + " " + path + ": " + systemMessage(code), kind))
        .withCode(int(code));
}

struct handleCloser {
    HANDLE handle;
    ~handleCloser() { CloseHandle(handle); }
};

error notAFile(const std::string& path) {
    return error("can't read " + path + ": it isn't an ordinary file", errorKind::notAFile);
}

error holdsMore(const std::string& path, std::size_t cap) {
    return error("can't read " + path + ": it holds more than " + std::to_string(cap) + " bytes");
}

// Reads until the end of the file or until `limit` bytes are in.
result<std::string> readUpTo(HANDLE file, const std::string& path, std::size_t limit) {
    std::string bytes;
    char buffer[16384];
    while (bytes.size() < limit) {
        DWORD want = DWORD(std::min<std::size_t>(sizeof buffer, limit - bytes.size()));
        DWORD n = 0;
        if (!ReadFile(file, buffer, want, &n, nullptr))
            return fail(fileError("can't read", path, GetLastError()));
        if (n == 0) break;
        bytes.append(buffer, n);
    }
    return bytes;
}

}  // namespace

const char* const protectedFileAdvice =
    "run KelvarnScales.exe as administrator, or start the service";

result<std::string> readSmallFile(const std::string& path, std::size_t cap, beyondCap longer) {
    std::wstring wpath = widen(path);
    // A folder can't be opened as a file at all (the system says "access
    // denied"), which would read as missing rights.
    DWORD attrs = GetFileAttributesW(wpath.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY))
        return fail(notAFile(path));
    HANDLE file = CreateFileW(wpath.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return fail(fileError("can't read", path, GetLastError()));
    handleCloser closer{file};
    // Only a disk file answers a read at once: a console, a pipe or a port
    // waits for its other end.
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return fail(notAFile(path));
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file, &size)) return fail(fileError("can't read", path, GetLastError()));
    bool refuse = longer == beyondCap::refuse;
    if (refuse && static_cast<unsigned long long>(size.QuadPart) > cap)
        return fail(holdsMore(path, cap));
    // One byte past the cap tells a file that grew since its size was read.
    auto bytes = readUpTo(file, path, refuse ? std::max(cap, cap + 1) : cap);
    if (!bytes) return bytes;
    if (bytes->size() > cap) return fail(holdsMore(path, cap));
    return bytes;
}

std::optional<std::string> readFileTail(const std::string& path, std::size_t maxBytes) {
    HANDLE file = openOrdinary(path, GENERIC_READ, OPEN_EXISTING);
    if (file == INVALID_HANDLE_VALUE) return std::nullopt;
    handleCloser closer{file};
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file, &size)) return std::nullopt;
    auto limit = static_cast<unsigned long long>(size.QuadPart);
    LARGE_INTEGER from{};
    from.QuadPart = LONGLONG(limit > maxBytes ? limit - maxBytes : 0);
    if (!SetFilePointerEx(file, from, nullptr, FILE_BEGIN)) return std::nullopt;
    auto tail = readUpTo(file, path, maxBytes);
    if (!tail) return std::nullopt;
    return std::move(*tail);
}

bool overwriteFile(const std::string& path, std::string_view bytes) {
    HANDLE file = openOrdinary(path, GENERIC_WRITE, OPEN_ALWAYS);
    if (file == INVALID_HANDLE_VALUE) return false;
    handleCloser closer{file};
    LARGE_INTEGER start{};
    if (!SetFilePointerEx(file, start, nullptr, FILE_BEGIN) || !SetEndOfFile(file)) return false;
    while (!bytes.empty()) {
        DWORD written = 0;
        DWORD piece = DWORD(std::min<std::size_t>(bytes.size(), 1 << 20));
        if (!WriteFile(file, bytes.data(), piece, &written, nullptr) || written == 0) return false;
        bytes.remove_prefix(written);
    }
    return true;
}

result<std::string> readWholeFile(const std::string& path) {
    HANDLE file = CreateFileW(widen(path).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return fail(fileError("can't read", path, GetLastError()));
    std::string bytes;
    char buffer[65536];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(file, buffer, sizeof buffer, &n, nullptr)) {
            DWORD code = GetLastError();
            CloseHandle(file);
            return fail(fileError("can't read", path, code));
        }
        if (n == 0) break;
        bytes.append(buffer, n);
    }
    CloseHandle(file);
    return bytes;
}

result<> writeNewFile(const std::string& path, std::string_view bytes, fileAccess access) {
    // A secret gets its own rights as it is created, so Users can't open it
    // at any moment; others take what their folder passes on. Both are
    // Administrators' own.
    bool secret = access == fileAccess::ownerOnly;
    SECURITY_ATTRIBUTES locked{sizeof locked, secret ? secretFileDescriptor() : ownFileDescriptor(),
                               FALSE};
    if (!locked.lpSecurityDescriptor)
        return fail("can't write " + path + ": can't build its access rights");
    HANDLE file = CreateFileW(widen(path).c_str(), GENERIC_WRITE, 0, &locked, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return fail(fileError("can't write", path, GetLastError()));
    DWORD written = 0;
    BOOL ok = WriteFile(file, bytes.data(), DWORD(bytes.size()), &written, nullptr) &&
              written == bytes.size() && FlushFileBuffers(file);
    DWORD code = GetLastError();
    CloseHandle(file);
    if (!ok) return fail(fileError("can't write", path, code));
    return {};
}

result<> replaceFile(const std::string& from, const std::string& to) {
    if (!MoveFileExW(widen(from).c_str(), widen(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return fail(fileError("can't write", to, GetLastError()));
    return {};
}

}  // namespace kelvarn::platform
