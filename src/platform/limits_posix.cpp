#include "platform/limits.h"

#include <malloc.h>
#include <sys/resource.h>

namespace kelvarn::platform {

void raiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // An unlimited hard limit is refused by the kernel (nr_open caps it);
    // fall back to a generous fixed number then.
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0 || limit.rlim_max != RLIM_INFINITY) return;
    raised.rlim_cur = 1 << 20;
    setrlimit(RLIMIT_NOFILE, &raised);
}

// glibc raises its mmap threshold to the size of each mapped block freed, up
// to 32 MiB, and its trim threshold to twice that. Setting the threshold
// pins both at their starting values: blocks of 128 KiB and more are mapped
// and unmapped on free, and free tops of the heaps over 128 KiB go back.
void returnLargeFreedBlocks() { ::mallopt(M_MMAP_THRESHOLD, 128 * 1024); }

// malloc_trim(0) releases every whole free page in every arena, not only
// the tops.
void returnFreedMemory() { ::malloc_trim(0); }

}  // namespace kelvarn::platform
