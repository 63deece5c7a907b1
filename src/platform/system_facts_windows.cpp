// The system from the registry's CurrentVersion key, rights as the access
// list's SDDL text.
#include "platform/system_facts.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <optional>

#include <fmt/format.h>

#include "platform/security_windows.h"
#include "platform/wide_windows.h"

namespace kelvarn::platform {

namespace {

constexpr const wchar_t* currentVersionKey = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

// Empty when the value is missing, isn't a string or doesn't fit the buffer. The size is in bytes,
// as the call expects, and RegGetValueW sees to the closing null.
std::string registryText(const wchar_t* name) {
    wchar_t value[256];
    DWORD size = sizeof value;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, currentVersionKey, name, RRF_RT_REG_SZ, nullptr, value,
                     &size) != ERROR_SUCCESS)
        return {};
    return narrow(value);
}

std::optional<DWORD> registryNumber(const wchar_t* name) {
    DWORD value = 0, size = sizeof value;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, currentVersionKey, name, RRF_RT_REG_DWORD, nullptr, &value,
                     &size) != ERROR_SUCCESS)
        return std::nullopt;
    return value;
}

// Only a denied access gets a kind of its own, so callers can tell it from other failures; the
// Win32 code is kept in each case.
error rightsError(const std::string& path, DWORD code) {
    errorKind kind = code == ERROR_ACCESS_DENIED ? errorKind::noAccess : errorKind::none;
    return std::move(error("can't look at " + path + ": " + systemMessage(code), kind)).withCode(int(code));
}

}  // namespace

std::string systemDescription() {
    std::string product = registryText(L"ProductName");
    if (product.empty()) product = "Windows";
    // DisplayVersion is tried first and ReleaseId stands in where it is missing.
    std::string release = registryText(L"DisplayVersion");
    if (release.empty()) release = registryText(L"ReleaseId");
    std::string build = registryText(L"CurrentBuild");
    // The revision goes behind the build: 19045 and a UBR of 100 give "19045.100".
    if (auto revision = registryNumber(L"UBR")) build += "." + std::to_string(*revision);
    std::string text = product;
    if (!release.empty()) text += " " + release;
    if (!build.empty()) text += ", build " + build;
    return text;
}

// The entry itself, a link or junction included, opened only to read its rights.
result<std::string> rightsOf(const std::string& path) {
    // Folders can be opened only with backup semantics, and the reparse flag opens a link itself
    // instead of its target. Asking for READ_CONTROL alone, with all sharing allowed, keeps clear
    // of programs that have the file open.
    HANDLE object = CreateFileW(widen(path).c_str(), READ_CONTROL,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                nullptr);
    if (object == INVALID_HANDLE_VALUE) return fail(rightsError(path, GetLastError()));
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    PSID owner = nullptr;
    // The owner points into the descriptor, so the descriptor must stay allocated until
    // accountName has used it.
    DWORD code = GetSecurityInfo(object, SE_FILE_OBJECT,
                                 OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                 nullptr, nullptr, nullptr, &descriptor);
    // If the attributes can't be read, the entry is called a file.
    BY_HANDLE_FILE_INFORMATION info{};
    bool folder = GetFileInformationByHandle(object, &info) &&
                  (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    // Closed before the result is checked, so the error return leaks no handle; the descriptor is
    // a copy that outlives it.
    CloseHandle(object);
    if (code != ERROR_SUCCESS) return fail(rightsError(path, code));
    wchar_t* sddl = nullptr;
    std::string rules;
    if (ConvertSecurityDescriptorToStringSecurityDescriptorW(
            descriptor, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
            &sddl, nullptr))
        rules = narrow(sddl);
    // Still null when the conversion failed, which LocalFree accepts; the text then says "not
    // readable".
    LocalFree(sddl);
    std::string text = fmt::format("{}, owner {}, access {}", folder ? "folder" : "file",
                                   accountName(owner), rules.empty() ? "not readable" : rules);
    LocalFree(descriptor);
    return text;
}

}  // namespace kelvarn::platform
