// The console control handler of console_windows.cpp, named for its tests.
#pragma once

#include <windows.h>

namespace kelvarn::platform {

// Cancels the guarded context on Ctrl+C and Ctrl+Break. On the window's
// close, a log-off or a shutdown, after which Windows ends the process as
// soon as this returns, it also waits (a few seconds at most) until the
// interrupt guard is released.
BOOL WINAPI onConsoleEvent(DWORD event);

}  // namespace kelvarn::platform
