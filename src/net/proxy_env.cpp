/*
 * Works out from the environment whether a request goes through an HTTP proxy, goes direct, or is
 * left to the system's settings. proxyFor finds the first variable with a value, then asks
 * noProxyMatches about the host, and only then has parseProxy take the value apart, so a malformed
 * proxy is no error for a host that is excluded. Variables are read through the envReader passed
 * in, and nothing is kept between calls.
 */
#include "net/proxy_env.h"

#include <charconv>
#include <cstdint>

#include "base/text.h"
#include "platform/process.h"

namespace kelvarn {
namespace {

// A variable holding only blanks counts as unset, so a blank https_proxy still lets HTTPS_PROXY be
// used. `which` is written only on success.
std::optional<std::string> firstSet(envReader read, std::initializer_list<const char*> names,
                                    std::string& which) {
    for (const char* name : names)
        if (auto value = read(name); value && !trimSpace(*value).empty()) {
            which = name;
            return trimSpace(*value);
        }
    return std::nullopt;
}

std::optional<std::uint32_t> ipv4(std::string_view s) {
    std::uint32_t value = 0;
    for (int part = 0; part < 4; ++part) {
        unsigned octet = 0;
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), octet);
        if (ec != std::errc() || end == s.data() || octet > 255) return std::nullopt;
        value = value << 8 | octet;
        s.remove_prefix(std::size_t(end - s.data()));
        if (part < 3) {
            if (s.empty() || s[0] != '.') return std::nullopt;
            s.remove_prefix(1);
        }
    }
    if (!s.empty()) return std::nullopt;
    return value;
}

bool entryMatches(std::string_view entry, const std::string& host) {
    if (entry == "*") return true;
    if (auto slash = entry.find('/'); slash != std::string_view::npos) {
        auto block = ipv4(entry.substr(0, slash));
        auto address = ipv4(host);
        // from_chars leaves `bits` alone when it can't read a number, so 33 means "no valid
        // length" and is turned down below.
        unsigned bits = 33;
        std::from_chars(entry.data() + slash + 1, entry.data() + entry.size(), bits);
        if (!block || !address || bits > 32) return false;
        std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t(0) << (32 - bits);
        return (*block & mask) == (*address & mask);
    }
    if (entry.starts_with('[') && entry.ends_with(']')) entry = entry.substr(1, entry.size() - 2);
    if (entry.starts_with('.')) entry.remove_prefix(1);
    std::string name = lowerAscii(entry);
    if (name.empty()) return false;
    // The dot check keeps a suffix to whole labels: example.com matches api.example.com but not
    // badexample.com.
    return host == name || (host.size() > name.size() && host.ends_with(name) &&
                            host[host.size() - name.size() - 1] == '.');
}

result<proxyRoute> parseProxy(const std::string& value, const std::string& variable) {
    auto unusable = [&](const char* why) {
        return fail("can't use the proxy " + quote(value) + " from " + variable + ": " + why +
                    " (give it as http://host:port)");
    };
    std::string_view rest = value;
    if (auto scheme = rest.find("://"); scheme != std::string_view::npos) {
        if (lowerAscii(rest.substr(0, scheme)) != "http") return unusable("only an http:// proxy will do");
        rest.remove_prefix(scheme + 3);
    }
    rest = rest.substr(0, rest.find('/'));
    proxyRoute route{proxyRoute::way::named};
    route.variable = variable;
    // The last @ ends the credentials, so a password may hold a bare one: in u:p@ss@proxy:3128 the
    // host is proxy. Splitting at the colon comes before decoding, so a %3A in the user name stays
    // part of it.
    if (auto at = rest.rfind('@'); at != std::string_view::npos) {
        std::string_view credentials = rest.substr(0, at);
        auto colon = credentials.find(':');
        route.user = percentDecoded(credentials.substr(0, colon));
        if (colon != std::string_view::npos) route.password = percentDecoded(credentials.substr(colon + 1));
        rest.remove_prefix(at + 1);
    }
    std::string_view port;
    if (rest.starts_with('[')) {
        auto close = rest.find(']');
        if (close == std::string_view::npos) return unusable("the address has no closing ]");
        route.host = rest.substr(1, close - 1);
        rest.remove_prefix(close + 1);
        if (rest.starts_with(':')) port = rest.substr(1);
        else if (!rest.empty()) return unusable("the port is malformed");
    } else {
        // An IPv6 address must come in brackets: without them its first colon is taken for the
        // start of the port.
        auto colon = rest.find(':');
        route.host = rest.substr(0, colon);
        if (colon != std::string_view::npos) port = rest.substr(colon + 1);
    }
    if (route.host.empty()) return unusable("it names no host");
    route.port = 1080;  // libcurl's default proxy port
    // Both "proxy" and "proxy:" keep the default. Otherwise the whole text must be a number, so
    // "80x" is refused.
    if (!port.empty()) {
        auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), route.port);
        if (ec != std::errc() || end != port.data() + port.size() || route.port < 1 ||
            route.port > 65535)
            return unusable("the port is malformed");
    }
    return route;
}

std::optional<std::string> processEnv(const char* name) { return platform::env(name); }

}  // namespace

bool noProxyMatches(std::string_view list, std::string_view host) {
    std::string name = lowerAscii(host);
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    while (name.ends_with('.')) name.pop_back();
    while (!list.empty()) {
        // Commas and spaces both separate, so "a, b" yields an empty entry in the middle, which is
        // skipped.
        auto comma = list.find_first_of(", ");
        std::string entry = trimSpace(list.substr(0, comma));
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        if (!entry.empty() && entryMatches(entry, name)) return true;
    }
    return false;
}

result<proxyRoute> proxyFor(std::string_view scheme, std::string_view host, envReader read) {
    std::string variable;
    // libcurl ignores upper-case HTTP_PROXY: a web server's CGI puts a
    // request's "Proxy:" header there.
    auto value = lowerAscii(scheme) == "https"
                     ? firstSet(read, {"https_proxy", "HTTPS_PROXY"}, variable)
                     : firstSet(read, {"http_proxy"}, variable);
    if (!value) value = firstSet(read, {"all_proxy", "ALL_PROXY"}, variable);
    if (!value) return proxyRoute{};
    std::string ignored;
    if (auto list = firstSet(read, {"no_proxy", "NO_PROXY"}, ignored); list && noProxyMatches(*list, host))
        return proxyRoute{proxyRoute::way::direct};
    return parseProxy(*value, variable);
}

result<proxyRoute> proxyFor(std::string_view scheme, std::string_view host) {
    return proxyFor(scheme, host, processEnv);
}

}  // namespace kelvarn
