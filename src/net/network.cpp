#include "net/network.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <unordered_set>

#include <fmt/format.h>

namespace kelvarn {

namespace {

constexpr std::size_t npos = std::string_view::npos;

// Dotted decimal only: exactly four parts of 0 to 255. A leading zero makes
// the text ambiguous (octal to some resolvers), so it is no literal at all.
std::optional<std::uint32_t> parseDotted(std::string_view s) {
    std::uint32_t address = 0;
    for (int part = 0; part < 4; ++part) {
        std::size_t end = part < 3 ? s.find('.') : s.size();
        // The last part runs to the end of the text, so in 1.2.3.4.5 it is "4.5": short enough to
        // pass here, but from_chars stops at the dot and the check on ptr refuses it.
        if (end == npos || end == 0 || end > 3) return std::nullopt;
        std::string_view digits = s.substr(0, end);
        if (digits.size() > 1 && digits[0] == '0') return std::nullopt;
        unsigned value = 0;
        auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (ec != std::errc() || ptr != digits.data() + digits.size() || value > 255)
            return std::nullopt;
        address = address << 8 | value;
        s.remove_prefix(part < 3 ? end + 1 : end);
    }
    return address;
}

// Colon-separated groups of one to four hex digits; when `lastMayBeDotted`,
// a dotted IPv4 address may stand for the last two groups.
std::optional<std::vector<std::uint16_t>> parseGroups(std::string_view s, bool lastMayBeDotted) {
    std::vector<std::uint16_t> words;
    // Empty text is accepted only as a whole, as one side of a "::". An empty part met later, as
    // after the colon in "1:", is refused.
    if (s.empty()) return words;
    for (;;) {
        std::size_t colon = s.find(':');
        std::string_view part = s.substr(0, colon);
        if (colon == npos && lastMayBeDotted && part.find('.') != npos) {
            auto v4 = parseDotted(part);
            if (!v4) return std::nullopt;
            words.push_back(std::uint16_t(*v4 >> 16));
            words.push_back(std::uint16_t(*v4));
            return words;
        }
        if (part.empty() || part.size() > 4) return std::nullopt;
        std::uint16_t word = 0;
        auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), word, 16);
        if (ec != std::errc() || ptr != part.data() + part.size()) return std::nullopt;
        words.push_back(word);
        if (colon == npos) return words;
        s.remove_prefix(colon + 1);
    }
}

// An IPv6 literal without a zone, "::" standing for one or more zero groups.
std::optional<std::array<std::uint8_t, 16>> parseIPv6(std::string_view s) {
    std::size_t gap = s.find("::");
    // Without a gap the head is the whole text and may end in a dotted address; with one, only the
    // tail may. A second "::" lands in the tail as an empty group and is refused there.
    auto head = parseGroups(gap == npos ? s : s.substr(0, gap), gap == npos);
    auto tail = parseGroups(gap == npos ? std::string_view() : s.substr(gap + 2), true);
    if (!head || !tail) return std::nullopt;
    std::size_t given = head->size() + tail->size();
    if (gap == npos ? given != 8 : given > 7) return std::nullopt;
    std::vector<std::uint16_t> words = *head;
    words.resize(8 - tail->size(), 0);
    words.insert(words.end(), tail->begin(), tail->end());
    std::array<std::uint8_t, 16> bytes{};
    for (int i = 0; i < 8; ++i) {
        bytes[2 * i] = std::uint8_t(words[i] >> 8);
        bytes[2 * i + 1] = std::uint8_t(words[i]);
    }
    return bytes;
}

// A 4-byte address as it is, an IPv4-mapped one (::ffff:a.b.c.d) reduced
// to its last four bytes.
std::optional<std::uint32_t> ipv4OfBytes(const std::uint8_t* b, std::size_t size) {
    constexpr std::uint8_t mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (size == 16 && std::equal(b, b + 12, mappedPrefix)) {
        b += 12;
        size = 4;
    }
    if (size != 4) return std::nullopt;
    return std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 | b[3];
}

bool isLinkLocal(std::uint32_t address) { return address >> 16 == 0xA9FE; }  // 169.254.0.0/16
bool isLoopback(std::uint32_t address) { return address >> 24 == 127; }

// All ones shifted left by (32 - prefix); a shift of 32 or more gives zero.
std::uint32_t maskOf(int prefix) {
    // C++ leaves a shift by the full width of 32 undefined, so prefix 0 is handled apart.
    return prefix <= 0 ? 0 : prefix >= 32 ? ~std::uint32_t(0) : ~std::uint32_t(0) << (32 - prefix);
}

std::optional<netInfo> entryFor(const std::string& name, const ifAddress& address) {
    if (!address.Prefix) return std::nullopt;
    auto ip = ipv4OfBytes(address.IP.data(), address.IP.size());
    if (!ip || isLinkLocal(*ip)) return std::nullopt;
    // The mask is as long as the address: a mapped address carries a
    // 128-bit one, which is no IPv4 mask.
    if (address.IP.size() != 4) return std::nullopt;
    int n = *address.Prefix;
    if (n < 8 || n > 30) return std::nullopt;
    std::uint32_t mask = maskOf(n);
    std::uint32_t network = *ip & mask;
    std::uint32_t broadcast = network | ~mask;
    return netInfo{
        .Interface = name,
        .IP = dottedIPv4(*ip),
        .Prefix = n,
        .Network = fmt::format("{}/{}", dottedIPv4(network), n),
        .First = dottedIPv4(network + 1),
        .Last = dottedIPv4(broadcast - 1),
        .Hosts = std::int64_t(broadcast - network - 1),
    };
}

struct cidr {
    std::uint32_t network = 0;
    int prefix = 0;
};

// Host bits set in the address part are kept, so whoever compares the result has to mask it, as
// inNetworks does.
std::optional<cidr> parseCidr(std::string_view s) {
    std::size_t slash = s.find('/');
    if (slash == npos) return std::nullopt;
    auto network = parseDotted(s.substr(0, slash));
    std::string_view bits = s.substr(slash + 1);
    int prefix = -1;
    auto [ptr, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
    if (!network || bits.empty() || ec != std::errc() || ptr != bits.data() + bits.size() ||
        prefix < 0 || prefix > 32)
        return std::nullopt;
    return cidr{*network, prefix};
}

}  // namespace

std::optional<std::uint32_t> ipv4Of(std::string_view literal) {
    // Dotted decimal can't hold a colon, so the colon alone picks the parser.
    if (literal.find(':') == npos) return parseDotted(literal);
    auto bytes = parseIPv6(literal);
    if (!bytes) return std::nullopt;
    return ipv4OfBytes(bytes->data(), bytes->size());
}

std::string dottedIPv4(std::uint32_t a) {
    return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
}

std::vector<netInfo> networksFrom(const std::vector<adapter>& adapters) {
    std::vector<netInfo> networks;
    for (const adapter& a : adapters) {
        if (!a.Up || a.Loopback) continue;
        for (const ifAddress& address : a.Addresses)
            if (auto entry = entryFor(a.Name, address)) networks.push_back(std::move(*entry));
    }
    // By text, not by number: callers and the back end see this order.
    std::stable_sort(networks.begin(), networks.end(),
                     [](const netInfo& x, const netInfo& y) { return x.IP < y.IP; });
    return networks;
}

std::vector<netInfo> localNetworks() {
    auto adapters = listAdapters();
    return adapters ? networksFrom(*adapters) : std::vector<netInfo>{};
}

std::vector<std::string> networkAdvice(const std::vector<netInfo>& networks) {
    // The list is also empty when entryFor turned down every address, as on a PC with only a
    // 169.254 one, or when localNetworks couldn't list the adapters.
    if (networks.empty())
        return {"This PC isn't connected to a network. Connect it to the same network as the scales."};
    std::vector<std::string> lines;
    for (const netInfo& n : networks) {
        lines.push_back(fmt::format("This PC is {} on network {} ({}).", n.IP, n.Network, n.Interface));
        lines.push_back(fmt::format("  Scales must have IP addresses from {} to {} (not {}) to be read by this PC.",
                                    n.First, n.Last, n.IP));
    }
    return lines;
}

bool inNetworks(std::string_view address, const std::vector<netInfo>& networks) {
    auto ip = ipv4Of(address);
    if (!ip || isLoopback(*ip)) return true;
    // An entry whose Network text doesn't parse is passed over. With no networks at all, an IPv4
    // address other than loopback gives false.
    for (const netInfo& n : networks) {
        auto net = parseCidr(n.Network);
        if (net && (*ip & maskOf(net->prefix)) == (net->network & maskOf(net->prefix))) return true;
    }
    return false;
}

std::vector<std::string> searchAddresses(const std::vector<netInfo>& networks) {
    std::vector<std::string> addresses;
    std::unordered_set<std::string> taken;
    for (const netInfo& n : networks) {
        auto own = parseDotted(n.IP);
        if (!own) continue;
        // Wider networks shrink to the /22 around the PC: at most 1,021 tries each.
        std::uint32_t mask = maskOf(int(std::max<std::int64_t>(n.Prefix, 22)));
        std::uint64_t base = *own & mask;
        std::uint64_t top = base | ~mask;
        for (std::uint64_t a = base + 1; a < top; ++a) {
            if (a == *own) continue;
            std::string text = dottedIPv4(std::uint32_t(a));
            // Two adapters on one network give overlapping ranges; the set drops the repeats, and
            // the list keeps the order of first appearance.
            if (taken.insert(text).second) addresses.push_back(std::move(text));
        }
    }
    return addresses;
}

}  // namespace kelvarn
