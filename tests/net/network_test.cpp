/*
 * Checks the path from adapters to what the user is told: networksFrom turns adapters into netInfo
 * entries, which networkAdvice puts into words, inNetworks tests an address against and
 * searchAddresses expands into a list of addresses. ipv4Of underlies the v4 helper and the
 * ordering check, so a fault in it can also show up in other tests. Inputs are literals except in
 * the last test, which reads the real interfaces and so checks rules, not values.
 */
#include "net/network.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.h"

namespace kelvarn {
namespace {

ifAddress v4(std::string_view ip, std::optional<int> prefix) {
    std::uint32_t a = ipv4Of(ip).value();
    return {{std::uint8_t(a >> 24), std::uint8_t(a >> 16), std::uint8_t(a >> 8), std::uint8_t(a)}, prefix};
}

ifAddress v6(std::array<std::uint8_t, 16> ip, int prefix) {
    return {{ip.begin(), ip.end()}, prefix};
}

// Up and not loopback, so only the addresses decide whether it gives entries.
adapter upAdapter(std::string name, std::vector<ifAddress> addresses) {
    return {std::move(name), true, false, std::move(addresses)};
}

// 254 is 2^8 - 2: the network's own address and the broadcast address are not counted as hosts.
const netInfo ethernet24{"Ethernet", "192.168.1.10", 24, "192.168.1.0/24", "192.168.1.1", "192.168.1.254", 254};

struct networksCase {
    const char* name;
    std::vector<adapter> adapters;
    std::vector<netInfo> want;
};

TEST(NetworksFrom, EntriesOfQualifyingAddresses) {
    const std::array<std::uint8_t, 16> linkLocal6{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const std::array<std::uint8_t, 16> global6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};
    const std::array<std::uint8_t, 16> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 1, 10};
    const networksCase cases[] = {
        {"a /24", {upAdapter("Ethernet", {v4("192.168.1.10", 24)})}, {ethernet24}},
        {"a /16",
         {upAdapter("eth0", {v4("10.20.37.5", 16)})},
         {{"eth0", "10.20.37.5", 16, "10.20.0.0/16", "10.20.0.1", "10.20.255.254", 65534}}},
        {"a /8",
         {upAdapter("eth0", {v4("10.1.2.3", 8)})},
         {{"eth0", "10.1.2.3", 8, "10.0.0.0/8", "10.0.0.1", "10.255.255.254", 16777214}}},
        {"a /30, the narrowest",
         {upAdapter("eth0", {v4("192.168.5.6", 30)})},
         {{"eth0", "192.168.5.6", 30, "192.168.5.4/30", "192.168.5.5", "192.168.5.6", 2}}},
        {"link-local only", {upAdapter("eth0", {v4("169.254.10.20", 16)})}, {}},
        {"host routes and masks wider than /8",
         {upAdapter("eth0", {v4("192.168.5.6", 31), v4("192.168.5.7", 32), v4("10.1.2.3", 7)})},
         {}},
        {"IPv6 only", {upAdapter("eth0", {v6(linkLocal6, 64), v6(global6, 64)})}, {}},
        {"IPv4-mapped with its 128-bit mask", {upAdapter("eth0", {v6(mapped, 120)})}, {}},
        {"no mask, or one with a gap", {upAdapter("eth0", {v4("192.168.1.10", std::nullopt)})}, {}},
        {"down", {{"Ethernet", false, false, {v4("192.168.1.10", 24)}}}, {}},
        {"loopback",
         {{"lo", true, true, {v4("127.0.0.1", 8), v4("192.168.1.10", 24)}}},
         {}},
        {"the qualifying address among others",
         {upAdapter("Ethernet", {v6(linkLocal6, 64), v4("169.254.3.4", 16), v4("192.168.1.10", 24)})},
         {ethernet24}},
        {"two adapters on one /24, sorted by address",
         {upAdapter("Wi-Fi", {v4("192.168.1.11", 24)}), upAdapter("Ethernet", {v4("192.168.1.10", 24)})},
         {ethernet24,
          {"Wi-Fi", "192.168.1.11", 24, "192.168.1.0/24", "192.168.1.1", "192.168.1.254", 254}}},
        {"sorted by text byte by byte, not by number",
         {upAdapter("a", {v4("192.168.2.7", 24)}), upAdapter("b", {v4("10.0.0.5", 8), v4("192.168.10.4", 24)})},
         {{"b", "10.0.0.5", 8, "10.0.0.0/8", "10.0.0.1", "10.255.255.254", 16777214},
          {"b", "192.168.10.4", 24, "192.168.10.0/24", "192.168.10.1", "192.168.10.254", 254},
          {"a", "192.168.2.7", 24, "192.168.2.0/24", "192.168.2.1", "192.168.2.254", 254}}},
        {"no adapters", {}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(networksFrom(c.adapters), c.want) << c.name;
}

TEST(NetworkAdvice, TwoLinesPerNetworkOrTheNotConnectedLine) {
    EXPECT_EQ(networkAdvice({}),
              std::vector<std::string>{
                  "This PC isn't connected to a network. Connect it to the same network as the scales."});
    const netInfo wifi{"Wi-Fi", "10.20.37.5", 16, "10.20.0.0/16", "10.20.0.1", "10.20.255.254", 65534};
    EXPECT_EQ(networkAdvice({ethernet24, wifi}),
              (std::vector<std::string>{
                  "This PC is 192.168.1.10 on network 192.168.1.0/24 (Ethernet).",
                  "  Scales must have IP addresses from 192.168.1.1 to 192.168.1.254 (not 192.168.1.10) to be "
                  "read by this PC.",
                  "This PC is 10.20.37.5 on network 10.20.0.0/16 (Wi-Fi).",
                  "  Scales must have IP addresses from 10.20.0.1 to 10.20.255.254 (not 10.20.37.5) to be "
                  "read by this PC.",
              }));
}

// False is kept for an IPv4 address, plain or mapped, that lies outside the given networks. Host
// names, other IPv6 addresses, loopback and malformed text give true even with no networks. The
// network and broadcast addresses count as inside.
TEST(InNetworks, OnANetworkOrTheQuestionDoesNotApply) {
    const std::vector<netInfo> none;
    const std::vector<netInfo> one{ethernet24};
    const std::vector<netInfo> broken{{"x", "192.168.2.1", 24, "192.168.2.0", "", "", 0}};
    const struct {
        const char* address;
        // A reference, so the vectors above must outlive the table.
        const std::vector<netInfo>& networks;
        bool want;
    } cases[] = {
        {"scale-1.local", none, true},
        {"::1", none, true},
        {"2001:db8::1", none, true},
        {"127.0.0.2", none, true},
        {"no address at all", none, true},
        {"", none, true},
        {"192.168.001.200", none, true},  // leading zeros: no literal
        {"192.168.1.200", one, true},
        {"192.168.1.0", one, true},
        {"192.168.1.255", one, true},
        {"192.168.2.5", one, false},
        {"192.168.1.200", none, false},
        {"::ffff:192.168.1.200", one, true},
        {"::ffff:192.168.2.5", one, false},
        {"192.168.2.5", broken, false},  // a Network text that isn't CIDR contains nothing
    };
    for (const auto& c : cases) EXPECT_EQ(inNetworks(c.address, c.networks), c.want) << c.address;
}

TEST(Ipv4Of, DottedOrMappedLiteralsOnly) {
    // The value holds the first part in its highest byte. "::FFFF:a01:203" spells the same address
    // in hex: 0x0a01 and 0x0203 are 10.1 and 2.3, hence 0x0A010203. Parsing is strict: a leading
    // zero, space, sign, zone or port makes the text no literal.
    const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
        {"192.168.1.10", 0xC0A8010A},
        {"0.0.0.0", 0},
        {"255.255.255.255", 0xFFFFFFFF},
        {"256.1.1.1", std::nullopt},
        {"1.2.3", std::nullopt},
        {"1.2.3.4.5", std::nullopt},
        {"1.2.3.4.", std::nullopt},
        {"1..3.4", std::nullopt},
        {"01.2.3.4", std::nullopt},
        {" 1.2.3.4", std::nullopt},
        {"1.2.3.+4", std::nullopt},
        {"::ffff:10.1.2.3", 0x0A010203},
        {"::FFFF:a01:203", 0x0A010203},
        {"0:0:0:0:0:ffff:10.1.2.3", 0x0A010203},
        {"0::ffff:10.1.2.3", 0x0A010203},
        {"::1", std::nullopt},
        {"::10.1.2.3", std::nullopt},  // IPv4-compatible, not mapped
        {"::ffff:10.1.2.3%eth0", std::nullopt},
        {":::ffff:10.1.2.3", std::nullopt},
        {"::ffff::10.1.2.3", std::nullopt},
        {"::ffff:10.1.2.3:5", std::nullopt},
        {"0:0:0:0:0:0:ffff:10.1.2.3", std::nullopt},
        {"::ffff:10.1.2", std::nullopt},
        {"::fffff:10.1.2.3", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(ipv4Of(text), want) << text;
}

struct searchCase {
    const char* ip;
    int prefix;
    std::size_t size;
    const char* first;
    const char* last;
    std::vector<std::string> searched;  // besides first and last
};

TEST(SearchAddresses, EachNetworkNarrowedToTheSlash22AroundThePC) {
    const searchCase cases[] = {
        {"192.168.5.6", 30, 1, "192.168.5.5", "192.168.5.5", {}},
        {"192.168.5.9", 29, 5, "192.168.5.10", "192.168.5.14", {}},
        {"192.168.1.10", 24, 253, "192.168.1.1", "192.168.1.254", {"192.168.1.9", "192.168.1.11"}},
        {"192.168.4.77", 23, 509, "192.168.4.1", "192.168.5.254", {"192.168.4.255", "192.168.5.0"}},
        {"10.0.4.9", 22, 1021, "10.0.4.1", "10.0.7.254", {}},
        {"10.20.37.5", 16, 1021, "10.20.36.1", "10.20.39.254", {"10.20.36.255", "10.20.37.0"}},
        {"10.1.2.3", 8, 1021, "10.1.0.1", "10.1.3.254", {"10.1.1.255", "10.1.2.0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}/{}", c.ip, c.prefix));
        auto networks = networksFrom({upAdapter("eth0", {v4(c.ip, c.prefix)})});
        auto got = searchAddresses(networks);
        // An assert, because front() and back() need a list that isn't empty.
        ASSERT_EQ(got.size(), c.size);
        EXPECT_EQ(got.front(), c.first);
        EXPECT_EQ(got.back(), c.last);
        // Compared as numbers, since as text .10 would come before .9. Strictly ascending also
        // rules out duplicates.
        for (std::size_t i = 1; i < got.size(); ++i)
            ASSERT_LT(*ipv4Of(got[i - 1]), *ipv4Of(got[i])) << "ascending at " << got[i];
        EXPECT_EQ(std::ranges::count(got, c.ip), 0) << "the PC's own address";
        for (const auto& s : c.searched) EXPECT_EQ(std::ranges::count(got, s), 1) << s;
    }
}

TEST(SearchAddresses, OwnAddressesOfOtherNetworksAreSearchedOnce) {
    auto networks = networksFrom({upAdapter("Ethernet", {v4("192.168.1.10", 24)}),
                                  upAdapter("Wi-Fi", {v4("192.168.1.11", 24)})});
    auto got = searchAddresses(networks);
    std::vector<std::string> want;
    for (int host = 1; host <= 254; ++host)
        if (host != 10) want.push_back(fmt::format("192.168.1.{}", host));
    want.push_back("192.168.1.10");
    EXPECT_EQ(got, want);
}

TEST(SearchAddresses, NothingWithoutNetworks) {
    EXPECT_TRUE(searchAddresses({}).empty());
}

TEST(NetInfoJson, SevenKeysInOrderAndNullForNoNetworks) {
    // An empty list is written as null, not as [].
    EXPECT_EQ(encodeJson(std::vector<netInfo>{}), "null");
    const std::string one =
        R"([{"interface":"Ethernet","ip":"192.168.1.10","prefix":24,"network":"192.168.1.0/24",)"
        R"("first":"192.168.1.1","last":"192.168.1.254","hosts":254}])";
    // Comparing the whole text pins the key names, their order and the lack of spaces; decoding it
    // must then give back an equal entry.
    EXPECT_EQ(encodeJson(std::vector<netInfo>{ethernet24}), one);
    std::vector<netInfo> back;
    ASSERT_TRUE(decodeJson(one, back));
    EXPECT_EQ(back, std::vector<netInfo>{ethernet24});
}

// This PC's own interfaces, read (never used): whatever they are, every entry
// keeps the invariants the rest of the program relies on.
TEST(LocalNetworks, EveryEntryIsAWellFormedNetwork) {
    // A machine with no qualifying network has an empty list and passes.
    for (const netInfo& n : localNetworks()) {
        SCOPED_TRACE(n.Interface + " " + n.IP);
        EXPECT_GE(n.Prefix, 8);
        EXPECT_LE(n.Prefix, 30);
        // Host count by prefix: a /24 gives 2^8 - 2 = 254 and a /8 gives 2^24 - 2 = 16777214.
        EXPECT_EQ(n.Hosts, (std::int64_t(1) << (32 - n.Prefix)) - 2);
        EXPECT_TRUE(inNetworks(n.IP, {n}));
        EXPECT_TRUE(inNetworks(n.First, {n}));
        EXPECT_TRUE(inNetworks(n.Last, {n}));
    }
}

}  // namespace
}  // namespace kelvarn
