// The IPv4 networks this PC is on, the advice staff read about them, whether
// a scale's address is on one of them, and the addresses a network search
// tries. Nothing is cached: each call asks the system afresh, so every
// function may run on any thread at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/interfaces.h"

namespace kelvarn {

// One IPv4 network the PC has an address on.
struct netInfo {
    std::string Interface;  // the adapter's name as users see it
    std::string IP;         // the PC's own address on it: "192.168.1.10"
    std::int64_t Prefix = 0;  // 8 to 30
    std::string Network;    // "192.168.1.0/24"
    std::string First;      // network address + 1
    std::string Last;       // broadcast address - 1
    std::int64_t Hosts = 0;

    template <class F>
    void fields(F& f) {
        f("interface", Interface);
        f("ip", IP);
        f("prefix", Prefix);
        f("network", Network);
        f("first", First);
        f("last", Last);
        f("hosts", Hosts);
    }
    friend bool operator==(const netInfo&, const netInfo&) = default;
};

// The networks of the adapters that are up and not loopback, one entry per
// qualifying IPv4 address (prefix 8 to 30, not link-local), sorted by the
// IP text byte by byte.
std::vector<netInfo> networksFrom(const std::vector<adapter>& adapters);
// networksFrom(listAdapters()); a system that can't list its interfaces
// gives no networks.
std::vector<netInfo> localNetworks();

// Two lines per network, or the one "isn't connected" line.
std::vector<std::string> networkAdvice(const std::vector<netInfo>& networks);

// True when the address is reachable without a router from one of the
// networks, or when the question doesn't apply (not an IPv4 literal,
// loopback).
bool inNetworks(std::string_view address, const std::vector<netInfo>& networks);

// The addresses to try, each network narrowed to the /22 around the PC's
// own address, without the PC's address and without duplicates.
std::vector<std::string> searchAddresses(const std::vector<netInfo>& networks);

// The IPv4 form of an IP literal, big-endian as a number: dotted decimal
// (no leading zeros), or an IPv4-mapped IPv6 address. Nothing for any other
// text, IPv6 addresses included.
std::optional<std::uint32_t> ipv4Of(std::string_view literal);
// "192.168.1.10"
std::string dottedIPv4(std::uint32_t address);

}  // namespace kelvarn
