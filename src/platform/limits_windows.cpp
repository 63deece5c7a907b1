#include "platform/limits.h"

#include <windows.h>

#include <malloc.h>

namespace kelvarn::platform {

// Windows has no per-process limit on sockets to raise: a socket is a kernel
// handle, and handles are bounded only by the system's (about 16 million per
// process). _setmaxstdio concerns the C runtime's FILE streams, which the
// agent barely uses, so nothing is done here.
void raiseDescriptorLimit() {}

// The C runtime's heap; 2 asks for the low-fragmentation heap, which
// Windows already gives most heaps, so a refusal changes nothing.
void shareOneHeap() {
    ULONG lowFragmentation = 2;
    HeapSetInformation(reinterpret_cast<HANDLE>(_get_heap_handle()), HeapCompatibilityInformation,
                       &lowFragmentation, sizeof lowFragmentation);
}

}  // namespace kelvarn::platform
