#include "agent/local_server.h"

namespace kelvarn {

// On Windows SO_REUSEADDR would let a second agent take over a port the first
// still listens on, and TIME_WAIT never blocks a bind there.
const bool reuseListenAddress = false;

}  // namespace kelvarn
