#include "platform/elevation.h"

#include <windows.h>
#include <shellapi.h>

#include "platform/process.h"
#include "platform/wide_windows.h"

namespace kelvarn::platform {

bool isAdmin() {
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID administrators = nullptr;
    if (!AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0,
                                  0, 0, 0, 0, 0, &administrators))
        return false;
    BOOL member = FALSE;
    if (!CheckTokenMembership(nullptr, administrators, &member)) member = FALSE;
    FreeSid(administrators);
    return member != FALSE;
}

const char* const elevationNotice = "This needs administrator rights. Windows will ask for permission.";
const char* const elevationAdvice = "Right-click KelvarnScales.exe and choose 'Run as administrator'.";
const bool elevationWaitsForEnter = true;

result<int> relaunchAsAdmin(const std::vector<std::string>& args) {
    auto exe = executablePath();
    if (!exe) return fail(std::move(exe.error()));
    std::wstring file = widen(*exe);
    std::wstring folder = file.substr(0, file.find_last_of(L"\\/"));
    // Each argument quoted by the command-line rules, so that a path with
    // spaces or quotes reaches the elevated copy whole.
    std::wstring parameters;
    for (const auto& arg : args) {
        if (!parameters.empty()) parameters += L' ';
        parameters += quoteArgument(widen(arg));
    }
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOASYNC;
    info.lpVerb = L"runas";
    info.lpFile = file.c_str();
    info.lpParameters = parameters.c_str();
    info.lpDirectory = folder.c_str();
    info.nShow = SW_SHOWNORMAL;
    if (!ShellExecuteExW(&info)) return fail(systemMessage(GetLastError()));
    return 0;
}

}  // namespace kelvarn::platform
