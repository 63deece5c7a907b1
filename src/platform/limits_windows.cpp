#include "platform/limits.h"

namespace kelvarn::platform {

// Windows has no per-process limit on sockets to raise: a socket is a kernel
// handle, and handles are bounded only by the system's (about 16 million per
// process). _setmaxstdio concerns the C runtime's FILE streams, which the
// agent barely uses, so nothing is done here.
void raiseDescriptorLimit() {}

}  // namespace kelvarn::platform
