#include "local/server.h"

#include <winsock2.h>

#include "platform/wide_windows.h"

namespace kelvarn {

// Without it another program could bind the same port with SO_REUSEADDR and
// take over the browser's requests; TIME_WAIT never blocks a bind here.
result<> claimListenPort(std::intptr_t listener) {
    BOOL on = TRUE;
    if (setsockopt(SOCKET(listener), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                   reinterpret_cast<const char*>(&on), sizeof on) != 0)
        return fail(platform::systemMessage(DWORD(WSAGetLastError())));
    return {};
}

}  // namespace kelvarn
