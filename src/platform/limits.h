// Per-process resource limits the agent adjusts at start. Twins in
// limits_posix.cpp (Linux) and limits_windows.cpp (Win32).
#pragma once

namespace kelvarn::platform {

// Raises the soft limit on open descriptors (sockets, files) to the hard
// limit, so that the agent's indicators, its back-end link and its loopback
// endpoint don't run short at the common default of 1,024. Best effort: a
// limit that can't be raised stays as it was.
void raiseDescriptorLimit();

// Has every thread allocate from one heap. Linux's C library gives each
// thread that allocates an arena of its own (up to eight per core), each
// holding on to its own pages; the agent's few threads allocate little, so
// one heap and its lock cost less than an arena a thread. Windows' C
// runtime already allocates from one heap for all threads; there its
// low-fragmentation front end is asked for, which keeps small blocks of one
// size together instead of spread over many pages. Called before the
// agent's threads start; best effort.
void shareOneHeap();

}  // namespace kelvarn::platform
