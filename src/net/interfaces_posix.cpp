#include "net/interfaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <bit>
#include <cerrno>

#include "platform/os_error_posix.h"

namespace kelvarn {

namespace {

// The mask's own family may be unset, so the family is the address's.
std::vector<std::uint8_t> bytesOf(const sockaddr* sa, int family) {
    if (family == AF_INET) {
        auto* b = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
        return {b, b + 4};
    }
    auto* b = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
    return {b, b + 16};
}

// The number of leading ones, or none when a one follows a zero.
std::optional<int> prefixOf(const std::vector<std::uint8_t>& mask) {
    int ones = 0;
    bool ended = false;
    for (std::uint8_t byte : mask) {
        int lead = std::countl_one(byte);
        if (ended ? byte != 0 : (byte & (0xFF >> lead)) != 0) return std::nullopt;
        ones += lead;
        ended = lead < 8;
    }
    return ones;
}

ifAddress addressOf(const ifaddrs& entry) {
    int family = entry.ifa_addr->sa_family;
    ifAddress address{bytesOf(entry.ifa_addr, family), std::nullopt};
    if (entry.ifa_netmask) address.Prefix = prefixOf(bytesOf(entry.ifa_netmask, family));
    return address;
}

adapter& adapterNamed(std::vector<adapter>& adapters, const ifaddrs& entry) {
    auto found = std::find_if(adapters.begin(), adapters.end(),
                              [&](const adapter& a) { return a.Name == entry.ifa_name; });
    if (found != adapters.end()) return *found;
    unsigned flags = entry.ifa_flags;
    return adapters.emplace_back(adapter{
        .Name = entry.ifa_name,
        .Up = (flags & IFF_UP) && (flags & IFF_RUNNING),
        .Loopback = (flags & IFF_LOOPBACK) != 0,
    });
}

}  // namespace

result<std::vector<adapter>> listAdapters() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        int code = errno;
        return fail(error("can't list the network interfaces: " + platform::osMessage(code)).withCode(code));
    }
    // One entry per interface and address, plus one per interface for its
    // link layer: gathered by name, in the order the system lists them.
    std::vector<adapter> adapters;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        adapter& a = adapterNamed(adapters, *entry);
        if (!entry->ifa_addr) continue;
        int family = entry->ifa_addr->sa_family;
        if (family == AF_INET || family == AF_INET6) a.Addresses.push_back(addressOf(*entry));
    }
    ::freeifaddrs(list);
    return adapters;
}

}  // namespace kelvarn
