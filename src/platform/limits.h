// Per-process resource limits the agent adjusts at start. Twins in
// limits_posix.cpp (Linux) and limits_windows.cpp (Win32).
#pragma once

namespace kelvarn::platform {

// Raises the soft limit on open descriptors (sockets, files) to the hard
// limit, so that the agent's indicators, its back-end link and its loopback
// endpoint don't run short at the common default of 1,024. Best effort: a
// limit that can't be raised stays as it was.
void raiseDescriptorLimit();

// Keeps the heap from holding on to large blocks once they are freed. The
// C library's heap would otherwise, after freeing one block of a megabyte
// (an oversized answer of the back end), serve blocks of that size from
// memory it keeps for good, and a service that runs for months would carry
// every such answer's pages to its end.
void returnLargeFreedBlocks();

// Hands the pages of freed memory inside the heaps back to the system. Blocks
// freed after an outage or a burst sit between blocks still in use, where no
// top-of-heap trim reaches them; the agent calls this once a minute so what
// a fault allocated is not carried for the rest of the service's life.
void returnFreedMemory();

}  // namespace kelvarn::platform
