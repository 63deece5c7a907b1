#include "platform/console.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <mutex>
#include <optional>

namespace kelvarn::platform {

void initConsole() {
    SetConsoleOutputCP(CP_UTF8);
    SetConsoleCP(CP_UTF8);
    // Lines are written with the exact line ends the caller chose.
    _setmode(_fileno(stdout), _O_BINARY);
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
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    std::lock_guard lock(interruptMu);
    if (interruptCtx) interruptCtx->cancel();
    return TRUE;
}

}  // namespace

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
}

}  // namespace kelvarn::platform
