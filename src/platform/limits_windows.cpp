#include "platform/limits.h"

#include <windows.h>

namespace kelvarn::platform {

// Windows has no per-process limit on sockets to raise: a socket is a kernel
// handle, and handles are bounded only by the system's (about 16 million per
// process). _setmaxstdio concerns the C runtime's FILE streams, which the
// agent barely uses, so nothing is done here.
void raiseDescriptorLimit() {}

// The Windows heap allocates blocks over its virtual-allocation threshold
// straight from the system and releases them on free, and decommits large
// free blocks inside its segments by itself: it has no threshold that grows
// with what was freed, so there is nothing to pin.
void returnLargeFreedBlocks() {}

// HeapCompact coalesces the process heap's free blocks and decommits the
// large free ones.
void returnFreedMemory() { ::HeapCompact(::GetProcessHeap(), 0); }

}  // namespace kelvarn::platform
