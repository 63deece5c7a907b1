#include "platform/folders.h"

#include <windows.h>
#include <aclapi.h>
#include <initguid.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <cctype>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "platform/process.h"
#include "platform/security_windows.h"
#include "platform/wide_windows.h"

namespace kelvarn::platform {

char pathSeparator() { return '\\'; }

std::string fallbackDataRoot() { return "C:\\ProgramData"; }
std::string fallbackInstallRoot() { return "C:\\Program Files"; }

namespace {

std::optional<std::string> knownFolder(const KNOWNFOLDERID& id) {
    wchar_t* path = nullptr;
    HRESULT found = SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path);
    std::optional<std::string> folder;
    if (SUCCEEDED(found) && path && *path) folder = narrow(path);
    CoTaskMemFree(path);
    return folder;
}

}  // namespace

std::optional<std::string> systemRoot(std::string_view variable) {
    return knownFolder(variable == "ProgramData" ? FOLDERID_ProgramData : FOLDERID_ProgramFiles);
}

std::optional<std::string> desktopFolder() { return knownFolder(FOLDERID_Desktop); }

bool samePathText(std::string_view a, std::string_view b) {
    std::wstring wa = widen(a), wb = widen(b);
    return CompareStringOrdinal(wa.data(), int(wa.size()), wb.data(), int(wb.size()), TRUE) ==
           CSTR_EQUAL;
}

namespace {

struct handleCloser {
    HANDLE handle;
    ~handleCloser() { CloseHandle(handle); }
};

// The owner and access list of an open object, released with the object.
struct rightsSeen {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    PSID owner = nullptr;
    PACL dacl = nullptr;
    ~rightsSeen() { LocalFree(descriptor); }
};

// The system's error code; 0 when read.
DWORD readRights(HANDLE object, rightsSeen& seen) {
    return GetSecurityInfo(object, SE_FILE_OBJECT,
                           OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &seen.owner,
                           nullptr, &seen.dacl, nullptr, &seen.descriptor);
}

// The entry itself, a link or junction included, never what it points to.
HANDLE openAsItself(const std::wstring& path, DWORD access) {
    return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

error foreignOwner(const std::string& what, PSID owner, const std::string& folder) {
    return error(fmt::format(
        "{} belongs to another user ({}), who could change what the agent reads and writes "
        "there (remove it, or give the folder to Administrators with takeown /a /r /d y /f "
        "\"{}\")",
        what, accountName(owner), folder));
}

// Only an owner other than the agent shuts SYSTEM and Administrators out.
error shutOut(const std::string& what, DWORD code) {
    return error(fmt::format(
        "can't check {}: {} (remove it; the agent makes the folder and its files itself)", what,
        systemMessage(code)));
}

// The data folder's secrets: the pairing, the cached scale list, and the
// temporary files their saves leave.
bool isSecret(std::wstring_view name) {
    return name.starts_with(L"agent.json") || name.starts_with(L"scales.json");
}

// Makes Administrators the owner; the object's access list stays.
bool giveToAdministrators(HANDLE object) {
    BOOL defaulted = FALSE;
    PSID administrators = nullptr;
    PSECURITY_DESCRIPTOR own = ownFileDescriptor();
    if (!own || !GetSecurityDescriptorOwner(own, &administrators, &defaulted) || !administrators)
        return false;
    return SetSecurityInfo(object, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, administrators,
                           nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

// A file back to the rights the agent gives it: the secrets SYSTEM's and
// Administrators' alone, the others what the folder passes on.
bool resetFileRights(HANDLE file, bool secret) {
    if (secret) {
        BOOL present = FALSE, defaulted = FALSE;
        PACL strict = nullptr;
        PSECURITY_DESCRIPTOR descriptor = secretFileDescriptor();
        if (!descriptor || !GetSecurityDescriptorDacl(descriptor, &present, &strict, &defaulted) ||
            !present)
            return false;
        return SetSecurityInfo(file, SE_FILE_OBJECT,
                               DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                               nullptr, nullptr, strict, nullptr) == ERROR_SUCCESS;
    }
    ACL empty{};
    if (!InitializeAcl(&empty, sizeof empty, ACL_REVISION)) return false;
    return SetSecurityInfo(file, SE_FILE_OBJECT,
                           DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION,
                           nullptr, nullptr, &empty, nullptr) == ERROR_SUCCESS;
}

// One entry of the folder: refused when an untrusted account owns it;
// what this process's user owns is given to Administrators, and a file
// that others may read or change gets back its rights, when the process
// may fix them.
result<> checkEntry(const std::string& path, std::wstring_view name, bool mayFix,
                    folderUse use) {
    std::string entry = path + "\\" + narrow(name);
    DWORD fixing = mayFix ? WRITE_DAC | WRITE_OWNER : 0;
    HANDLE object = openAsItself(widen(entry), READ_CONTROL | FILE_READ_ATTRIBUTES | fixing);
    if (object == INVALID_HANDLE_VALUE) {
        if (DWORD code = GetLastError(); mayFix && code == ERROR_ACCESS_DENIED)
            return fail(shutOut("the file " + entry, code));
        return {};
    }
    handleCloser closer{object};
    rightsSeen seen;
    if (readRights(object, seen) != ERROR_SUCCESS) return {};
    BY_HANDLE_FILE_INFORMATION info{};
    bool known = GetFileInformationByHandle(object, &info) != 0;
    bool link = !known || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
    bool folder = known && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    if (!trustedOwner(seen.owner)) {
        // Made by an elevated command of this user: never a link.
        bool ours = mayFix && !link && isProcessUser(seen.owner);
        if (!ours || !giveToAdministrators(object))
            return fail(foreignOwner("the file " + entry, seen.owner, path));
    }
    if (!mayFix || link || folder) return {};
    bool secret = use == folderUse::data && isSecret(name);
    bool loose = secret ? othersHaveAccess(seen.dacl) : othersCanChange(seen.dacl, seen.owner);
    if (loose) resetFileRights(object, secret);
    return {};
}

// Each entry of the folder, links and junctions included. A process with
// full rights must be able to read every entry's owner; others skip what
// they may not see.
result<> checkEntries(const std::string& path, bool fullRights, folderUse use) {
    WIN32_FIND_DATAW found{};
    HANDLE list = FindFirstFileExW(widen(path + "\\*").c_str(), FindExInfoBasic, &found,
                                   FindExSearchNameMatch, nullptr, 0);
    if (list == INVALID_HANDLE_VALUE) return {};
    result<> verdict;
    do {
        std::wstring_view name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        verdict = checkEntry(path, name, fullRights, use);
    } while (verdict && FindNextFileW(list, &found));
    FindClose(list);
    return verdict;
}

// Back to the rights the agent gives the folder when it makes it, owned
// by Administrators.
bool resetRights(HANDLE folder) {
    BOOL present = FALSE, defaulted = FALSE;
    PACL strict = nullptr;
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = dataFolderDescriptor();
    if (!descriptor || !GetSecurityDescriptorDacl(descriptor, &present, &strict, &defaulted) ||
        !present || !GetSecurityDescriptorOwner(descriptor, &owner, &defaulted))
        return false;
    return SetSecurityInfo(folder, SE_FILE_OBJECT,
                           OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                               PROTECTED_DACL_SECURITY_INFORMATION,
                           owner, nullptr, strict, nullptr) == ERROR_SUCCESS;
}

}  // namespace

// Anyone may make folders in ProgramData: a user who made this one before
// the agent did owns it, can change its rights and could swap the log's
// next name for a link the service then writes through.
result<> guardFolder(const std::string& path, folderUse use) {
    // Opened as itself, then judged and fixed through the handle, so nothing
    // can be swapped in between. Without the right to fix it, it is opened
    // to be judged only.
    std::wstring wpath = widen(path);
    bool mayFix = true;
    HANDLE folder =
        openAsItself(wpath, READ_CONTROL | WRITE_DAC | WRITE_OWNER | FILE_READ_ATTRIBUTES);
    if (folder == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED) {
        mayFix = false;
        folder = openAsItself(wpath, READ_CONTROL | FILE_READ_ATTRIBUTES);
    }
    if (folder == INVALID_HANDLE_VALUE) {
        DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
            return {};  // made when first used
        // Users may read the agent's folder; one they can't is someone else's.
        return fail(shutOut("the folder " + path, code));
    }
    handleCloser closer{folder};
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(folder, &info))
        return fail("can't check the folder " + path + ": " + systemMessage(GetLastError()));
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
        !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return fail("the folder " + path +
                    " is a link or a file, not a folder of its own (remove it; the agent makes "
                    "the folder itself)");
    rightsSeen seen;
    if (DWORD code = readRights(folder, seen); code != ERROR_SUCCESS)
        return fail("can't check the rights of the folder " + path + ": " + systemMessage(code));
    // A folder an elevated command of this user made is taken over as it
    // is fixed: the service, as SYSTEM, trusts only what Administrators own.
    if (!trustedOwner(seen.owner)) {
        bool ours = mayFix && isProcessUser(seen.owner);
        if (!ours || !giveToAdministrators(folder))
            return fail(foreignOwner("the folder " + path, seen.owner, path));
    }
    // Others could add, swap or delete files in it: SYSTEM and
    // Administrators only from now on.
    if (othersCanChange(seen.dacl, seen.owner) && !(mayFix && resetRights(folder)))
        return fail(fmt::format("other users can change the files in the folder {} (run {} as "
                                "administrator once to reset its rights, or remove the folder)",
                                path, executableName));
    return checkEntries(path, mayFix, use);
}

namespace {

// What lets others replace a folder's entries, or the folder itself.
constexpr ACCESS_MASK replaceRights = FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER |
                                      GENERIC_WRITE | GENERIC_ALL | MAXIMUM_ALLOWED;
// What lets others add entries: a program or a library beside it.
constexpr ACCESS_MASK addRights = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY;

// Why a folder on the way to the install folder can't be trusted, or
// nothing. `entriesToo`: others must not even add entries to it.
std::optional<std::string> untrustedFolder(const std::string& path, bool entriesToo) {
    HANDLE folder = openAsItself(widen(path), READ_CONTROL | FILE_READ_ATTRIBUTES);
    if (folder == INVALID_HANDLE_VALUE)
        return fmt::format("can't check {}: {}", path, systemMessage(GetLastError()));
    handleCloser closer{folder};
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(folder, &info))
        return fmt::format("can't check {}: {}", path, systemMessage(GetLastError()));
    // A link or junction leads elsewhere: never above a service's program.
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
        !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return fmt::format("{} is a link, a junction or a file, not a folder", path);
    rightsSeen seen;
    if (DWORD code = readRights(folder, seen); code != ERROR_SUCCESS)
        return fmt::format("can't check the rights of {}: {}", path, systemMessage(code));
    if (!trustedParentOwner(seen.owner))
        return fmt::format("{} belongs to {}, who could swap the program the service runs as "
                           "SYSTEM",
                           path, accountName(seen.owner));
    if (othersHold(seen.dacl, replaceRights | (entriesToo ? addRights : 0)))
        return fmt::format("other accounts than SYSTEM, TrustedInstaller and Administrators may "
                           "change {}, and could swap the program the service runs as SYSTEM",
                           path);
    return std::nullopt;
}

bool exists(const std::string& path) {
    return GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace

result<> checkSystemFolders(const std::string& path) {
    auto refused = [&](const std::string& why) {
        return fail(fmt::format("the install folder {} can't be trusted: {} (install under "
                                "folders that only SYSTEM, TrustedInstaller and Administrators own "
                                "and may change: set ProgramFiles to one, or unset it)",
                                path, why));
    };
    // A drive of this PC: a share's rights are another computer's.
    bool onDrive = path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) &&
                   path[1] == ':' && (path[2] == '\\' || path[2] == '/');
    if (!onDrive) return refused(path + " isn't on a drive of this computer");
    std::vector<std::string> parts;
    for (size_t at = 2;; at = path.find_first_of("\\/", at + 1)) {
        std::string part = at == 2 ? path.substr(0, 3) : path.substr(0, at);
        if (!exists(part)) break;
        parts.push_back(part);
        if (at == std::string::npos) break;
    }
    for (size_t i = 0; i < parts.size(); ++i)
        if (auto why = untrustedFolder(parts[i], i + 1 == parts.size())) return refused(*why);
    return {};
}

}  // namespace kelvarn::platform
