#include "local/server.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "base/text.h"

namespace kelvarn {

// A restarted agent must get its port back while old connections linger in
// TIME_WAIT; Linux still refuses the port while another socket listens on it.
result<> claimListenPort(std::intptr_t listener) {
    int on = 1;
    if (::setsockopt(int(listener), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        return fail(lowerFirst(std::strerror(errno)));
    return {};
}

}  // namespace kelvarn
