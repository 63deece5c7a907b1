/*
 * Carries out the platform functions with the wide Win32 calls, converting between the callers'
 * UTF-8 and Windows' UTF-16 with widen and narrow at the border. File functions that return a
 * result turn GetLastError's code into an error through systemMessage. Two paths start other
 * programs, the hidden icacls run in protectFile and the elevated copy in relaunchAsAdmin, and
 * both build their command lines with quoteArgument. Console interrupts reach the context through
 * a global slot shared with the handler thread under a mutex, so only one interruptGuard may be
 * alive at a time.
 */
#include "platform/platform.h"

#include <windows.h>
#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <mutex>
#include <vector>

#include "base/text.h"
#include "platform/wide_windows.h"

namespace kelvarn::platform {

// Converts in two calls, the first only measuring. The length is passed explicitly, so no
// terminating null is counted: the two UTF-8 bytes of "é" give one wide character. Empty input
// returns early because the Win32 call rejects a length of 0.
std::wstring widen(std::string_view utf8) {
    if (utf8.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
    std::wstring out(n, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), out.data(), n);
    return out;
}

// Mirrors widen: measure, then convert. Empty input again needs the early return.
std::string narrow(std::wstring_view utf16) {
    if (utf16.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), int(utf16.size()), nullptr, 0,
                                nullptr, nullptr);
    std::string out(n, '\0');
    WideCharToMultiByte(CP_UTF8, 0, utf16.data(), int(utf16.size()), out.data(), n, nullptr,
                        nullptr);
    return out;
}

// Takes the text from the given module's message table, or from the system's when module is null.
// Trailing line breaks, spaces and full stops are cut so that the text fits inside a longer
// message: "Access is denied.\r\n" becomes "access is denied". A code without text gives "system
// error" and its number.
std::string systemMessage(unsigned long code, void* module) {
    wchar_t* buffer = nullptr;
    DWORD source = module ? FORMAT_MESSAGE_FROM_HMODULE : FORMAT_MESSAGE_FROM_SYSTEM;
    // Inserts are ignored because no arguments are supplied for placeholders such as %1. With
    // ALLOCATE_BUFFER the call stores a pointer to memory of its own, which LocalFree must
    // release.
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | source | FORMAT_MESSAGE_IGNORE_INSERTS,
                             module, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                             reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text = n ? narrow(std::wstring_view(buffer, n)) : "";
    if (buffer) LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' ||
                             text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    if (text.empty()) return "system error " + std::to_string(code);
    return lowerFirst(std::move(text));
}

// Quotes one argument so that the usual Windows command-line parsing gives back the same text.
// Text without spaces, tabs, line breaks or quotes passes unchanged; an empty argument needs its
// quotes, or it would vanish from the command line.
std::wstring quoteArgument(std::wstring_view arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos)
        return std::wstring(arg);
    std::wstring out = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : arg) {
        // Backslashes are held back until the next character shows how to write them. One
        // backslash before a double quote becomes three (1 * 2 + 1) and then the quote; one before
        // a letter stays one.
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are literal unless they precede a double quote.
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, L'\\');
    out += L'"';
    return out;
}

const char* const executableName = "KelvarnScales.exe";

// argv holds the arguments in the ANSI code page; the wide command line
// keeps every character.
std::vector<std::string> arguments(int, char**) {
    int n = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
    std::vector<std::string> args;
    // Index 0 is the program name.
    for (int i = 1; i < n; ++i) args.push_back(narrow(wide[i]));
    // The pointers and their strings share one block, so one LocalFree releases everything.
    if (wide) LocalFree(wide);
    return args;
}

void initConsole() {
    SetConsoleOutputCP(CP_UTF8);
    SetConsoleCP(CP_UTF8);
    // Lines are written with the exact line ends the caller chose.
    _setmode(_fileno(stdout), _O_BINARY);
}

std::optional<std::string> env(const char* name) {
    std::wstring wname = widen(name);
    // Clears any earlier code, so that a zero size below is judged by this call's own reason.
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (n == 0) {
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
    }
    // The measured size counts the terminating null but the second result doesn't: "abc" gives 4,
    // then 3, and the resize drops the null.
    std::wstring value(n, L'\0');
    n = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
    value.resize(n);
    return narrow(value);
}

char pathSeparator() { return '\\'; }

std::string fallbackDataRoot() { return "C:\\ProgramData"; }
std::string fallbackInstallRoot() { return "C:\\Program Files"; }

bool makeDirs(const std::string& path) {
    std::wstring wpath = widen(path);
    for (size_t at = wpath.find_first_of(L"\\/", 1);; at = wpath.find_first_of(L"\\/", at + 1)) {
        std::wstring part = wpath.substr(0, at);
        // A bare drive is no folder to create: for C:\Data\x the first part, "C:", is skipped,
        // then C:\Data and C:\Data\x are tried. Failures are ignored because the parts may exist
        // already; the attributes below decide.
        if (!part.empty() && part.back() != L':') CreateDirectoryW(part.c_str(), nullptr);
        if (at == std::wstring::npos) break;
    }
    DWORD attrs = GetFileAttributesW(wpath.c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
}

// Opening with FILE_APPEND_DATA and without general write access makes the write land at the
// current end of the file, whoever wrote last.
bool appendOnce(const std::string& path, std::string_view bytes) {
    // Others may read, rename or delete the file between lines.
    HANDLE file = CreateFileW(widen(path).c_str(), FILE_APPEND_DATA,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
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
    // Joins the two 32-bit halves: high 1 and low 5 give 4294967301.
    return (static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

void removeFile(const std::string& path) { DeleteFileW(widen(path).c_str()); }

void renameFile(const std::string& from, const std::string& to) {
    // Without the flag the move would fail on an existing target, unlike rename on Linux.
    MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_REPLACE_EXISTING);
}

namespace {

// A program on the executable search path. Only absolute folders are
// searched, so a program planted in the current folder is never run.
std::optional<std::wstring> findOnPath(std::wstring_view exe) {
    std::optional<std::string> path = env("PATH");
    if (!path) return std::nullopt;
    std::wstring folders = widen(*path);
    // `start` moves past the separator before any test, so `continue` can't loop on the same
    // entry. An empty entry, such as after a final semicolon, fails the absolute test.
    for (size_t start = 0; start <= folders.size();) {
        size_t end = folders.find(L';', start);
        if (end == std::wstring::npos) end = folders.size();
        std::wstring folder = folders.substr(start, end - start);
        start = end + 1;
        // Needs a drive letter, a colon and a slash, so ".", "bin" and "C:tools" are passed over,
        // and so are network folders.
        bool absolute = folder.size() >= 3 && folder[1] == L':' &&
                        (folder[2] == L'\\' || folder[2] == L'/');
        if (!absolute) continue;
        if (folder.back() != L'\\' && folder.back() != L'/') folder += L'\\';
        std::wstring candidate = folder + std::wstring(exe);
        DWORD attrs = GetFileAttributesW(candidate.c_str());
        if (attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY))
            return candidate;
    }
    return std::nullopt;
}

// Runs a program with its window hidden and waits for it to end.
void runHidden(const std::wstring& exe, const std::vector<std::wstring>& args) {
    std::wstring line = quoteArgument(exe);
    for (const auto& arg : args) line += L" " + quoteArgument(arg);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION pi{};
    // CreateProcessW may write into the command line, so it gets the string's own mutable buffer.
    // Naming the program by its full path keeps Windows from searching for it.
    if (!CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                        nullptr, nullptr, &si, &pi))
        return;
    WaitForSingleObject(pi.hProcess, INFINITE);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
}

}  // namespace

void protectFile(const std::string& path) {
    std::optional<std::wstring> icacls = findOnPath(L"icacls.exe");
    if (!icacls) return;
    // Removes inherited entries and grants full control to the system account (S-1-5-18) and the
    // Administrators group (S-1-5-32-544). SIDs are used because the account names differ between
    // Windows languages.
    runHidden(*icacls, {widen(path), L"/inheritance:r", L"/grant:r", L"*S-1-5-18:F",
                        L"*S-1-5-32-544:F"});
}

namespace {

error fileError(const char* doing, const std::string& path, DWORD code) {
    return std::move(error(std::string(doing) + " " + path + ": " + systemMessage(code)))
        .withCode(int(code));
}

}  // namespace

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
        // A successful read of 0 bytes marks the end of the file.
        if (n == 0) break;
        bytes.append(buffer, n);
    }
    CloseHandle(file);
    return bytes;
}

// CREATE_NEW fails on an existing file, and the sharing mode of 0 keeps others from opening it
// until the handle is closed.
result<> writeNewFile(const std::string& path, std::string_view bytes) {
    HANDLE file = CreateFileW(widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return fail(fileError("can't write", path, GetLastError()));
    DWORD written = 0;
    BOOL ok = WriteFile(file, bytes.data(), DWORD(bytes.size()), &written, nullptr) &&
              written == bytes.size() && FlushFileBuffers(file);
    // Taken before CloseHandle, which could replace the code.
    DWORD code = GetLastError();
    CloseHandle(file);
    if (!ok) return fail(fileError("can't write", path, code));
    return {};
}

// WRITE_THROUGH makes the call return only once the move has reached the disk.
result<> replaceFile(const std::string& from, const std::string& to) {
    if (!MoveFileExW(widen(from).c_str(), widen(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return fail(fileError("can't write", to, GetLastError()));
    return {};
}

std::string hostName() {
    wchar_t name[256];
    DWORD size = 256;
    if (!GetComputerNameExW(ComputerNameDnsHostname, name, &size)) return {};
    // On success `size` holds the length without the terminating null.
    return narrow(std::wstring_view(name, size));
}

result<std::string> executablePath() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()));
        if (n == 0) return fail("can't find this program's own file: " + systemMessage(GetLastError()));
        // A path that doesn't fit is cut and reported as filling the buffer, so only a smaller
        // count proves it whole. Otherwise the buffer doubles from 260 to 520 and so on.
        if (n < path.size()) {
            path.resize(n);
            return narrow(path);
        }
        path.resize(path.size() * 2);
    }
}

bool isAdmin() {
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID administrators = nullptr;
    if (!AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0,
                                  0, 0, 0, 0, 0, &administrators))
        return false;
    BOOL member = FALSE;
    // Only an enabled group counts: an administrator's process that wasn't elevated carries the
    // group for denial only and gets false.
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
    // The copy starts in the executable's folder: C:\K\KelvarnScales.exe gives C:\K.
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
    // Makes the call finish its work before returning, since this process may end right
    // afterwards.
    info.fMask = SEE_MASK_NOASYNC;
    info.lpVerb = L"runas";
    info.lpFile = file.c_str();
    info.lpParameters = parameters.c_str();
    info.lpDirectory = folder.c_str();
    info.nShow = SW_SHOWNORMAL;
    // Also the way out when the user declines the prompt.
    if (!ShellExecuteExW(&info)) return fail(systemMessage(GetLastError()));
    return 0;
}

void writeStdout(std::string_view bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
}

// The console control handler runs on a thread of its own, so it may cancel
// the context directly.
namespace {

std::mutex interruptMu;
std::optional<context> interruptCtx;

BOOL WINAPI onConsoleEvent(DWORD event) {
    // FALSE hands other events, such as closing the window, to the next handler. TRUE below stops
    // the default handler, which would end the process.
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    std::lock_guard lock(interruptMu);
    if (interruptCtx) interruptCtx->cancel();
    return TRUE;
}

}  // namespace

interruptGuard::interruptGuard(context ctx, bool) {
    {
        std::lock_guard lock(interruptMu);
        // Stored before the handler is registered, so the first event finds a context to cancel.
        interruptCtx = std::move(ctx);
    }
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

interruptGuard::~interruptGuard() {
    // Unregistered before the context is dropped. A handler already running on its thread either
    // cancels under the lock first or finds the slot empty.
    SetConsoleCtrlHandler(onConsoleEvent, FALSE);
    std::lock_guard lock(interruptMu);
    interruptCtx.reset();
}

}  // namespace kelvarn::platform
