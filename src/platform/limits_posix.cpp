#include "platform/limits.h"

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

}  // namespace kelvarn::platform
