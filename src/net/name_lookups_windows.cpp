#include "net/name_lookups.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>

#include "net/socket.h"
#include "net/winsock_windows.h"
#include "platform/wide_windows.h"

namespace kelvarn {

bool isAddressLiteral(const std::string& host) {
    startWinsock();
    ADDRINFOW hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    ADDRINFOW* found = nullptr;
    if (GetAddrInfoW(platform::widen(host).c_str(), nullptr, &hints, &found) != 0) return false;
    FreeAddrInfoW(found);
    return true;
}

result<hostAddresses> resolveHostName(const std::string& host) {
    startWinsock();
    ADDRINFOW hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    ADDRINFOW* found = nullptr;
    // GetAddrInfoW returns the WSA code itself.
    if (int rc = GetAddrInfoW(platform::widen(host).c_str(), nullptr, &hints, &found); rc != 0)
        return fail(socketError(rc));
    hostAddresses addresses;
    for (const ADDRINFOW* ai = found; ai; ai = ai->ai_next) {
        wchar_t text[NI_MAXHOST];
        if (GetNameInfoW(ai->ai_addr, socklen_t(ai->ai_addrlen), text, NI_MAXHOST, nullptr, 0,
                         NI_NUMERICHOST) != 0)
            continue;
        std::string literal = platform::narrow(text);
        if (std::ranges::find(addresses, literal) == addresses.end())
            addresses.push_back(std::move(literal));
    }
    FreeAddrInfoW(found);
    if (addresses.empty()) return fail("no address to connect to");
    return addresses;
}

}  // namespace kelvarn
