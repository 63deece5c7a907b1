#include "agent/local_server.h"

namespace kelvarn {

// A restarted agent must get its port back while old connections linger in
// TIME_WAIT; Linux still refuses the port while another socket listens on it.
const bool reuseListenAddress = true;

}  // namespace kelvarn
