#include "platform/console.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>

#include "platform/console_windows.h"
#include "platform/wide_windows.h"

namespace kelvarn::platform {

void initConsole() {
    // Lines are written with the exact line ends the caller chose.
    _setmode(_fileno(stdout), _O_BINARY);
}

namespace {

// The handles behind the C runtime's streams, so that a redirection made
// with _dup2 (as tests do) is followed.
HANDLE streamHandle(FILE* stream) {
    return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
}

bool isConsole(HANDLE handle) {
    DWORD mode = 0;
    return handle && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode);
}

// In pieces, as older consoles refuse very long writes; a piece never ends
// between the two halves of a surrogate pair.
void writeConsole(HANDLE console, std::wstring_view text) {
    constexpr size_t piece = 8192;
    while (!text.empty()) {
        size_t n = std::min(text.size(), piece);
        if (n < text.size() && IS_HIGH_SURROGATE(text[n - 1])) --n;
        DWORD written = 0;
        if (!WriteConsoleW(console, text.data(), DWORD(n), &written, nullptr) || written == 0) return;
        text.remove_prefix(std::min<size_t>(written, text.size()));
    }
}

// Typing converted to UTF-8 that the last read couldn't take, and the first
// half of a surrogate pair whose second half comes with the next read.
std::string pendingInput;
std::wstring heldSurrogate;

long readConsole(HANDLE console, char* buffer, std::size_t n) {
    while (pendingInput.empty()) {
        wchar_t typed[1024];
        DWORD got = 0;
        if (!ReadConsoleW(console, typed, DWORD(std::size(typed)), &got, nullptr) || got == 0)
            return 0;
        std::wstring text = std::exchange(heldSurrogate, {}) + std::wstring(typed, got);
        // Ctrl+Z at the start of a line ends the input, as in other console programs.
        if (text.front() == L'\x1A') return 0;
        if (IS_HIGH_SURROGATE(text.back())) {
            heldSurrogate = text.back();
            text.pop_back();
        }
        pendingInput = narrow(text);
    }
    size_t take = std::min(n, pendingInput.size());
    pendingInput.copy(buffer, take);
    pendingInput.erase(0, take);
    return long(take);
}

}  // namespace

void writeStdoutDirect(std::string_view bytes) {
    HANDLE out = streamHandle(stdout);
    if (isConsole(out)) {
        writeConsole(out, widen(bytes));
        return;
    }
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
}

long readStdin(char* buffer, std::size_t n) {
    HANDLE in = streamHandle(stdin);
    if (isConsole(in)) return readConsole(in, buffer, n);
    return long(std::fread(buffer, 1, n, stdin));
}

bool ownsConsoleWindow() {
    DWORD processes[2];
    return GetConsoleProcessList(processes, 2) == 1;
}

namespace {

// The console's own input, whatever standard input was redirected to: a
// selection pauses the console window's output either way.
HANDLE openConsoleInput() {
    return CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, 0, nullptr);
}

}  // namespace

// A selection in a QuickEdit console holds every write to it until the
// selection ends; with QuickEdit off the mouse no longer selects.
consoleSelectionGuard::consoleSelectionGuard() {
    HANDLE input = openConsoleInput();
    if (input == INVALID_HANDLE_VALUE) return;
    DWORD mode = 0;
    if (GetConsoleMode(input, &mode) && (mode & ENABLE_QUICK_EDIT_MODE) &&
        SetConsoleMode(input, (mode | ENABLE_EXTENDED_FLAGS) & ~DWORD(ENABLE_QUICK_EDIT_MODE))) {
        changed_ = true;
    }
    CloseHandle(input);
}

consoleSelectionGuard::~consoleSelectionGuard() {
    if (!changed_) return;
    HANDLE input = openConsoleInput();
    if (input == INVALID_HANDLE_VALUE) return;
    // Only QuickEdit goes back: the other modes stay as they are now.
    DWORD mode = 0;
    if (GetConsoleMode(input, &mode))
        SetConsoleMode(input, mode | ENABLE_EXTENDED_FLAGS | ENABLE_QUICK_EDIT_MODE);
    CloseHandle(input);
}

// The console control handler runs on a thread of its own, so it may cancel
// the context directly.
namespace {

std::mutex interruptMu;
std::condition_variable released;
std::optional<context> interruptCtx;  // guarded by interruptMu; reset when the guard ends

// Windows ends a process about 5 s after the close, log-off or shutdown
// event; the wait ends a little before, so the handler's own end is orderly.
constexpr auto windingDownAllowance = std::chrono::milliseconds(4500);

}  // namespace

BOOL WINAPI onConsoleEvent(DWORD event) {
    bool ending = event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT ||
                  event == CTRL_SHUTDOWN_EVENT;
    if (!ending && event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    std::unique_lock lock(interruptMu);
    if (!interruptCtx) return ending ? FALSE : TRUE;
    interruptCtx->cancel();
    // The process ends when this returns: hold it while the work winds down.
    if (ending) released.wait_for(lock, windingDownAllowance, [] { return !interruptCtx; });
    return TRUE;
}

interruptGuard::interruptGuard(context ctx, bool) {
    {
        std::lock_guard lock(interruptMu);
        interruptCtx = std::move(ctx);
    }
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

interruptGuard::~interruptGuard() {
    SetConsoleCtrlHandler(onConsoleEvent, FALSE);
    std::lock_guard lock(interruptMu);
    interruptCtx.reset();
    released.notify_all();
}

}  // namespace kelvarn::platform
