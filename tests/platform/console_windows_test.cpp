// The Windows console twin: bytes for pipes and files, the control events,
// QuickEdit while the agent runs.
#include <gtest/gtest.h>
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <optional>

#include "platform/console.h"
#include "platform/console_windows.h"

namespace kelvarn::platform {
namespace {

using namespace std::chrono_literals;

// Standard output sent into a pipe for the scope, as `| more` or a script does.
class stdoutToPipe {
public:
    stdoutToPipe() {
        finishQueuedStdout();  // earlier tests' log lines go where they were meant to
        std::fflush(stdout);
        ok_ = _pipe(fds_, 65536, _O_BINARY) == 0;
        saved_ = _dup(_fileno(stdout));
        if (ok_) _dup2(fds_[1], _fileno(stdout));
    }
    ~stdoutToPipe() {
        std::fflush(stdout);
        _dup2(saved_, _fileno(stdout));
        _close(saved_);
        if (ok_) {
            _close(fds_[0]);
            _close(fds_[1]);
        }
    }
    bool ok() const { return ok_; }
    std::string take(size_t n) {
        std::string bytes(n, '\0');
        int got = _read(fds_[0], bytes.data(), unsigned(n));
        bytes.resize(got > 0 ? size_t(got) : 0);
        return bytes;
    }

private:
    int fds_[2] = {-1, -1};
    int saved_ = -1;
    bool ok_ = false;
};

TEST(WriteStdout, SendsUtf8BytesToAPipeWhateverTheCodePage) {
    const std::string text = "Waage \xC3\xA4 \xE6\x97\xA5 \xF0\x9F\x9A\x9A 12.5 kg\r\n";
    UINT codePage = GetConsoleOutputCP();
    stdoutToPipe pipe;
    ASSERT_TRUE(pipe.ok());
    writeStdout(text);
    EXPECT_EQ(pipe.take(text.size()), text);
    EXPECT_EQ(GetConsoleOutputCP(), codePage);
}

TEST(ConsoleEvents, CtrlCCancelsAndReturnsAtOnce) {
    context ctx;
    interruptGuard guard(ctx);
    EXPECT_TRUE(onConsoleEvent(CTRL_C_EVENT));
    EXPECT_TRUE(ctx.cancelled());
}

// Windows ends the process as the handler of a close returns: it holds on
// until the work has wound down and released the guard.
TEST(ConsoleEvents, ClosingTheWindowCancelsAndWaitsUntilTheGuardIsReleased) {
    for (DWORD event : {DWORD(CTRL_CLOSE_EVENT), DWORD(CTRL_LOGOFF_EVENT), DWORD(CTRL_SHUTDOWN_EVENT)}) {
        context ctx;
        auto guard = std::make_unique<interruptGuard>(ctx);
        auto handled = std::async(std::launch::async, [event] { return onConsoleEvent(event); });
        EXPECT_EQ(handled.wait_for(300ms), std::future_status::timeout) << event;
        EXPECT_TRUE(ctx.cancelled()) << event;
        guard.reset();
        ASSERT_EQ(handled.wait_for(2s), std::future_status::ready) << event;
        EXPECT_TRUE(handled.get());
    }
}

TEST(ConsoleEvents, WithoutAGuardTheCloseIsLeftToWindows) {
    EXPECT_FALSE(onConsoleEvent(CTRL_CLOSE_EVENT));
}

// The console's input modes; nothing when this process has no console.
std::optional<DWORD> consoleInputMode() {
    HANDLE input = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (input == INVALID_HANDLE_VALUE) return std::nullopt;
    DWORD mode = 0;
    bool read = GetConsoleMode(input, &mode);
    CloseHandle(input);
    if (!read) return std::nullopt;
    return mode;
}

bool setConsoleInputMode(DWORD mode) {
    HANDLE input = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (input == INVALID_HANDLE_VALUE) return false;
    bool set = SetConsoleMode(input, mode);
    CloseHandle(input);
    return set;
}

// QuickEdit is off while the guard lives and comes back after it only if
// it was on; the other input modes are left as they were.
TEST(ConsoleSelection, QuickEditIsOffWhileTheAgentRunsAndComesBackAfter) {
    // Without a console of its own (started from a pipe, as by ctest) the
    // test makes one: wine's keeps the modes like a real one.
    bool allocated = false;
    if (!consoleInputMode()) {
        FreeConsole();
        allocated = AllocConsole();
    }
    std::optional<DWORD> original = consoleInputMode();
    if (!original) GTEST_SKIP() << "no console to change";
    const DWORD processed = ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT;
    const DWORD quickEdit = ENABLE_QUICK_EDIT_MODE | ENABLE_EXTENDED_FLAGS;
    bool kept = setConsoleInputMode(processed | quickEdit) &&
                (consoleInputMode().value_or(0) & ENABLE_QUICK_EDIT_MODE);
    for (DWORD start : {processed | quickEdit, processed | DWORD(ENABLE_EXTENDED_FLAGS)}) {
        if (!kept) break;
        SCOPED_TRACE(start);
        ASSERT_TRUE(setConsoleInputMode(start));
        {
            consoleSelectionGuard selection;
            DWORD during = consoleInputMode().value_or(0);
            EXPECT_EQ(during & ENABLE_QUICK_EDIT_MODE, 0u);
            EXPECT_EQ(during & processed, processed);
        }
        DWORD after = consoleInputMode().value_or(0);
        EXPECT_EQ(after & ENABLE_QUICK_EDIT_MODE, start & ENABLE_QUICK_EDIT_MODE);
        EXPECT_EQ(after & processed, processed);
    }
    setConsoleInputMode(*original);
    if (allocated) FreeConsole();
    if (!kept) GTEST_SKIP() << "this console doesn't keep the QuickEdit mode";
}

}  // namespace
}  // namespace kelvarn::platform
