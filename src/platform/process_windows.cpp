/*
 * Asks Win32 about the running process through the wide calls, with names turned to UTF-16 on the
 * way in and results to UTF-8 on the way out.
 */
#include "platform/process.h"

#include <windows.h>
#include <shellapi.h>

#include <vector>

#include "platform/wide_windows.h"

namespace kelvarn::platform {

const char* const executableName = "KelvarnScales.exe";

// argv holds the arguments in the ANSI code page; the wide command line
// keeps every character.
std::vector<std::string> arguments(int, char**) {
    int n = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
    std::vector<std::string> args;
    // Entry 0 is the program's own name, so copying starts at 1.
    for (int i = 1; i < n; ++i) args.push_back(narrow(wide[i]));
    if (wide) LocalFree(wide);
    return args;
}

std::optional<std::string> env(const char* name) {
    std::wstring wname = widen(name);
    // Cleared first, so that a zero length is taken for a missing variable only when this very
    // call says so; otherwise the value is empty.
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (n == 0) {
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
    }
    std::wstring value(n, L'\0');
    n = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
    // The first call counted the closing null, the second doesn't: "abc" gives 4, then 3.
    value.resize(n);
    return narrow(value);
}

std::string hostName() {
    wchar_t name[256];
    DWORD size = 256;
    if (!GetComputerNameExW(ComputerNameDnsHostname, name, &size)) return {};
    return narrow(std::wstring_view(name, size));
}

result<std::string> executablePath() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()));
        if (n == 0) return fail("can't find this program's own file: " + systemMessage(GetLastError()));
        // A filled buffer means a cut path: 259 characters fit the first 260, while a longer path
        // returns 260 and is asked for again with 520.
        if (n < path.size()) {
            path.resize(n);
            return narrow(path);
        }
        path.resize(path.size() * 2);
    }
}

void loadSystemLibrariesFromTheSystemOnly() { SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32); }

void endProcessNow(int exitCode) { ExitProcess(UINT(exitCode)); }

}  // namespace kelvarn::platform
