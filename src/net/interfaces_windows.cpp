/*
 * Lists the Windows network adapters with their unicast addresses. listAdapters fills one buffer
 * from GetAdaptersAddresses and walks the linked entries in it; adapterOf turns each entry into an
 * adapter, and addressOf each of its addresses into bytes and a prefix. The result holds no
 * pointer into the buffer.
 */
#include "net/interfaces.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <string>

#include "platform/wide_windows.h"

namespace kelvarn {

namespace {

std::optional<ifAddress> addressOf(const IP_ADAPTER_UNICAST_ADDRESS& unicast) {
    const sockaddr* sa = unicast.Address.lpSockaddr;
    if (!sa) return std::nullopt;
    ifAddress address;
    int bits = 0;
    if (sa->sa_family == AF_INET) {
        auto* b = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
        address.IP.assign(b, b + 4);
        bits = 32;
    } else if (sa->sa_family == AF_INET6) {
        auto* b = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
        address.IP.assign(b, b + 16);
        bits = 128;
    } else {
        return std::nullopt;
    }
    // A length beyond the family's width, such as 64 for an IPv4 address, leaves Prefix empty
    // while the address itself is kept.
    if (int prefix = unicast.OnLinkPrefixLength; prefix <= bits) address.Prefix = prefix;
    return address;
}

adapter adapterOf(const IP_ADAPTER_ADDRESSES& entry) {
    adapter a{
        .Name = entry.FriendlyName ? platform::narrow(entry.FriendlyName) : std::string(),
        .Up = entry.OperStatus == IfOperStatusUp,
        .Loopback = entry.IfType == IF_TYPE_SOFTWARE_LOOPBACK,
    };
    for (auto* u = entry.FirstUnicastAddress; u; u = u->Next)
        if (auto address = addressOf(*u)) a.Addresses.push_back(std::move(*address));
    return a;
}

}  // namespace

result<std::vector<adapter>> listAdapters() {
    constexpr ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    // The list may grow between the size query and the read: retry a few times.
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buffer;
    // Starting as an overflow lets the first pass run. A call that finds the buffer too small
    // writes the size it needs to `size`, and the next pass allocates that much; a fourth overflow
    // ends in the error below.
    ULONG status = ERROR_BUFFER_OVERFLOW;
    for (int attempt = 0; attempt < 4 && status == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buffer.assign(size, 0);
        status = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                                      reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    }
    if (status == ERROR_NO_DATA) return std::vector<adapter>{};
    if (status != NO_ERROR)
        return fail(error("can't list the network interfaces: " + platform::systemMessage(status))
                        .withCode(int(status)));
    std::vector<adapter> adapters;
    // The entries and what they point to lie inside `buffer`, so it has to stay unchanged until
    // the last one is converted.
    for (auto* entry = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data()); entry; entry = entry->Next)
        adapters.push_back(adapterOf(*entry));
    return adapters;
}

}  // namespace kelvarn
