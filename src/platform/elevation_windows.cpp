#include "platform/elevation.h"

#include <windows.h>
#include <bcrypt.h>
#include <sddl.h>
#include <shellapi.h>

#include <memory>

#include <fmt/format.h>
#include <fmt/xchar.h>
#include <nlohmann/json.hpp>

#include "platform/elevation_windows.h"
#include "platform/folders.h"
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
const char* const adminConsole = "a console run as administrator";
const char* const handOverPrefix = "--elevated-copy-of=";

namespace {

// The settings are a few short texts: anything longer is no hand-over.
constexpr size_t maxHandOverBytes = 64 * 1024;
// The copy reads its settings as it starts, while the caller waits for it.
constexpr DWORD handOverReadMs = 10000;
constexpr size_t pipeNameHexDigits = 32;

std::wstring pipePath(std::string_view name) {
    return L"\\\\.\\pipe\\KelvarnScales-settings-" + widen(name);
}

result<std::string> randomPipeName() {
    unsigned char bytes[pipeNameHexDigits / 2];
    if (BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0)
        return fail("can't make a random name for the settings' pipe");
    std::string name;
    for (unsigned char b : bytes) name += fmt::format("{:02x}", b);
    return name;
}

result<std::wstring> currentUserSid() {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw))
        return fail("can't read this process's user: " + systemMessage(GetLastError()));
    ownedHandle token(raw);
    DWORD size = 0;
    GetTokenInformation(raw, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size ? size : 1);
    if (!GetTokenInformation(raw, TokenUser, buffer.data(), size, &size))
        return fail("can't read this process's user: " + systemMessage(GetLastError()));
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text))
        return fail("can't read this process's user: " + systemMessage(GetLastError()));
    std::wstring sid = text;
    LocalFree(text);
    return sid;
}

}  // namespace

void handleCloser::operator()(void* handle) const {
    if (handle && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
}

// Administrators as well as this user: the elevated copy may run under
// another administrator's account.
result<ownedHandle> createSettingsPipe(std::string_view name) {
    auto sid = currentUserSid();
    if (!sid) return fail(std::move(sid.error()));
    std::wstring sddl = L"D:P(A;;FR;;;" + *sid + L")(A;;FR;;;BA)";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr))
        return fail("can't describe the settings' pipe's rights: " + systemMessage(GetLastError()));
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    HANDLE pipe = CreateNamedPipeW(
        pipePath(name).c_str(), PIPE_ACCESS_OUTBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
        PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, DWORD(maxHandOverBytes), 0, 0,
        &attributes);
    DWORD failure = GetLastError();
    LocalFree(descriptor);
    if (pipe == INVALID_HANDLE_VALUE)
        return fail("can't make the pipe for the settings: " + systemMessage(failure));
    return ownedHandle(pipe);
}

namespace {

// One line of JSON: each setting's text, or null when it is unset.
std::string settingsText(const std::vector<setting>& settings) {
    nlohmann::json block = nlohmann::json::object();
    for (const auto& s : settings) block[s.name] = s.value ? nlohmann::json(*s.value) : nullptr;
    return block.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// Waits for the copy to open the pipe, or to end first; then writes the
// settings. The pipe stays open until the copy ends, so that nothing
// written is lost when this side lets go before the copy read it.
void serveSettings(HANDLE pipe, HANDLE copy, const std::string& text, DWORD waitMs) {
    ownedHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event) return;
    OVERLAPPED connecting{};
    connecting.hEvent = event.get();
    bool connected = ConnectNamedPipe(pipe, &connecting) != 0 || GetLastError() == ERROR_PIPE_CONNECTED;
    if (!connected && GetLastError() == ERROR_IO_PENDING) {
        HANDLE waits[] = {event.get(), copy};
        DWORD woke = WaitForMultipleObjects(copy ? 2 : 1, waits, FALSE, waitMs);
        DWORD ignored = 0;
        connected = woke == WAIT_OBJECT_0 && GetOverlappedResult(pipe, &connecting, &ignored, FALSE);
        if (!connected) {
            CancelIo(pipe);
            GetOverlappedResult(pipe, &connecting, &ignored, TRUE);
        }
    }
    if (!connected) return;
    OVERLAPPED writing{};
    writing.hEvent = event.get();
    ResetEvent(event.get());
    DWORD written = 0;
    if (!WriteFile(pipe, text.data(), DWORD(text.size()), &written, &writing) &&
        GetLastError() == ERROR_IO_PENDING &&
        WaitForSingleObject(event.get(), handOverReadMs) != WAIT_OBJECT_0) {
        CancelIo(pipe);
        GetOverlappedResult(pipe, &writing, &written, TRUE);
    }
}

struct handOver {
    DWORD callerId = 0;
    std::string pipeName;
};

std::optional<handOver> parseHandOver(std::string_view arg) {
    arg.remove_prefix(std::string_view(handOverPrefix).size());
    size_t dash = arg.find('-');
    if (dash == 0 || dash == std::string_view::npos || dash > 10) return std::nullopt;
    std::string_view id = arg.substr(0, dash), name = arg.substr(dash + 1);
    if (id.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    if (name.size() != pipeNameHexDigits ||
        name.find_first_not_of("0123456789abcdef") != std::string_view::npos)
        return std::nullopt;
    unsigned long long callerId = std::stoull(std::string(id));
    if (callerId == 0 || callerId > 0xFFFFFFFFull) return std::nullopt;
    return handOver{DWORD(callerId), std::string(name)};
}

// Reads the settings' line, or fails after a bounded wait.
result<std::string> readSettings(HANDLE pipe) {
    ownedHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event) return fail(systemMessage(GetLastError()));
    std::string text;
    char buffer[4096];
    while (text.find('\n') == std::string::npos) {
        if (text.size() > maxHandOverBytes) return fail("they are too long");
        OVERLAPPED reading{};
        reading.hEvent = event.get();
        ResetEvent(event.get());
        DWORD got = 0;
        if (!ReadFile(pipe, buffer, sizeof buffer, &got, &reading)) {
            DWORD failure = GetLastError();
            if (failure != ERROR_IO_PENDING) return fail(systemMessage(failure));
            if (WaitForSingleObject(event.get(), handOverReadMs) != WAIT_OBJECT_0) {
                CancelIo(pipe);
                GetOverlappedResult(pipe, &reading, &got, TRUE);
                return fail("they didn't come in time");
            }
            if (!GetOverlappedResult(pipe, &reading, &got, FALSE))
                return fail(systemMessage(GetLastError()));
        }
        text.append(buffer, got);
    }
    return text.substr(0, text.find('\n'));
}

result<> applySettings(const std::string& text) {
    nlohmann::json block = nlohmann::json::parse(text, nullptr, false);
    if (!block.is_object()) return fail("they aren't a settings block");
    for (const char* name : backEndSettings) {
        auto found = block.find(name);
        if (found == block.end()) continue;
        if (!found->is_null() && !found->is_string()) return fail(fmt::format("{} isn't a text", name));
        std::wstring value = found->is_string() ? widen(found->get<std::string>()) : std::wstring();
        if (!SetEnvironmentVariableW(widen(name).c_str(), found->is_string() ? value.c_str() : nullptr) &&
            found->is_string())
            return fail(fmt::format("can't set {}: {}", name, systemMessage(GetLastError())));
    }
    return {};
}

// The folder roots as the system knows them, whatever the caller's
// environment held: the service's program and data live there.
result<> useKnownFolders() {
    for (const char* name : folderSettings) {
        auto root = systemRoot(name);
        if (!root) return fail(fmt::format("can't find the system's folder for {}", name));
        if (!SetEnvironmentVariableW(widen(name).c_str(), widen(*root).c_str()))
            return fail(fmt::format("can't set {}: {}", name, systemMessage(GetLastError())));
    }
    return {};
}

result<> takeSettings(const handOver& from) {
    std::wstring path = pipePath(from.pipeName);
    // Identification only: the pipe's server may learn who reads, but may
    // never act as this elevated process.
    HANDLE raw = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                             nullptr);
    if (raw == INVALID_HANDLE_VALUE) return fail("can't open their pipe: " + systemMessage(GetLastError()));
    ownedHandle pipe(raw);
    ULONG serverId = 0;
    if (!GetNamedPipeServerProcessId(raw, &serverId) || serverId != from.callerId)
        return fail("the pipe isn't the caller's");
    auto text = readSettings(raw);
    if (!text) return fail(std::move(text.error()));
    if (auto applied = applySettings(*text); !applied) return applied;
    return useKnownFolders();
}

}  // namespace

// Windows starts an elevated program with the environment of the account's
// profile, not the caller's: the back-end settings go over the pipe.
std::vector<setting> settingsToHandOver() {
    std::vector<setting> settings;
    for (const char* name : backEndSettings) settings.push_back({name, env(name)});
    return settings;
}

result<int> startElevatedCopy(const std::string& exe, const std::vector<std::string>& args,
                              const std::vector<setting>& settings) {
    auto name = randomPipeName();
    if (!name) return fail(std::move(name.error()));
    auto pipe = createSettingsPipe(*name);
    if (!pipe) return fail(std::move(pipe.error()));
    std::wstring file = widen(exe);
    std::wstring folder = file.substr(0, file.find_last_of(L"\\/"));
    // Each argument quoted by the command-line rules, so that a path with
    // spaces or quotes reaches the elevated copy whole. The key stays off
    // the command line, which other programs of the session can read.
    std::wstring parameters =
        widen(fmt::format("{}{}-{}", handOverPrefix, GetCurrentProcessId(), *name));
    for (const auto& arg : args) parameters += L' ' + quoteArgument(widen(arg));
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC;
    // Owned by this console's window, so that the permission prompt comes to
    // the front over it rather than blinking in the task bar.
    info.hwnd = GetConsoleWindow();
    info.lpVerb = L"runas";
    info.lpFile = file.c_str();
    info.lpParameters = parameters.c_str();
    info.lpDirectory = folder.c_str();
    info.nShow = SW_SHOWNORMAL;
    if (!ShellExecuteExW(&info)) return fail(systemMessage(GetLastError()));
    ownedHandle copy(info.hProcess);
    std::string text = settingsText(settings);
    if (!copy) {
        // The shell started it without handing back the process: it can
        // still take its settings, but can't be waited for.
        serveSettings(pipe->get(), nullptr, text, 60000);
        return 0;
    }
    serveSettings(pipe->get(), copy.get(), text, INFINITE);
    // The copy is the user's own command, in a window of its own: it ends
    // when its work is done, as the command would have here.
    WaitForSingleObject(copy.get(), INFINITE);
    DWORD code = 1;
    if (!GetExitCodeProcess(copy.get(), &code))
        return fail("can't read how the elevated copy ended: " + systemMessage(GetLastError()));
    return int(code);
}

namespace {
// Set in an elevated copy once it has taken its settings.
bool isHandedOverCopy = false;
}  // namespace

bool isElevatedCopy() { return isHandedOverCopy; }

result<int> relaunchAsAdmin(const std::vector<std::string>& args) {
    // A copy that got no rights (the account isn't an administrator's and
    // the prompt didn't ask for another) would only start the next one.
    if (isHandedOverCopy) return fail("Windows started this copy without administrator rights");
    auto exe = executablePath();
    if (!exe) return fail(std::move(exe.error()));
    return startElevatedCopy(*exe, args, settingsToHandOver());
}

result<commandLine> takeHandOver(std::vector<std::string> args) {
    if (args.empty() || !args.front().starts_with(handOverPrefix))
        return commandLine{std::move(args), false};
    auto from = parseHandOver(args.front());
    if (!from)
        return fail("the window that asked for administrator rights handed over a broken command line "
                    "(run the command again)");
    if (auto taken = takeSettings(*from); !taken) {
        std::string message = fmt::format(
            "can't take the settings of the window that asked for administrator rights: {} "
            "(run the command again from that window)",
            taken.error().message());
        return fail(wrapAs(std::move(taken.error()), std::move(message)));
    }
    args.erase(args.begin());
    isHandedOverCopy = true;
    return commandLine{std::move(args), true};
}

}  // namespace kelvarn::platform
