// The PC's network interfaces as the operating system lists them. Twins:
// interfaces_posix.cpp (getifaddrs), interfaces_windows.cpp
// (GetAdaptersAddresses). Reading the list sends nothing on any network.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"

namespace kelvarn {

struct ifAddress {
    std::vector<std::uint8_t> IP;  // 4 bytes for IPv4, 16 for IPv6
    // Leading one bits of the network mask, which is as long as the address
    // (32 or 128 bits); none when the system gave no mask or one with a gap.
    std::optional<int> Prefix;
    friend bool operator==(const ifAddress&, const ifAddress&) = default;
};

struct adapter {
    std::string Name;    // as users see it: "eth0"; on Windows the friendly name
    bool Up = false;     // operational: on Linux both up and running
    bool Loopback = false;
    std::vector<ifAddress> Addresses;
};

// Every interface with its addresses, in the system's order.
result<std::vector<adapter>> listAdapters();

}  // namespace kelvarn
