// Per-process resource limits the agent adjusts at start. Twins in
// limits_posix.cpp (Linux) and limits_windows.cpp (Win32).
#pragma once

namespace kelvarn::platform {

// Raises the soft limit on open descriptors (sockets, files) to the hard
// limit, so that the agent's indicators, its back-end link and its loopback
// endpoint don't run short at the common default of 1,024. Best effort: a
// limit that can't be raised stays as it was.
void raiseDescriptorLimit();

}  // namespace kelvarn::platform
