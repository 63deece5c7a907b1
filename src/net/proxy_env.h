// The proxy a call takes by the environment, read the way libcurl reads it:
// https_proxy / HTTPS_PROXY or http_proxy (lower case only) for the URL's
// scheme, then all_proxy / ALL_PROXY, and no_proxy / NO_PROXY for the hosts
// that go direct. The Linux build leaves this to libcurl itself; the Windows
// build applies it before falling back on the system's own proxy settings.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace kelvarn {

struct proxyRoute {
    enum class way {
        system,  // the environment names no proxy: the system's settings apply
        direct,  // a proxy is named but no_proxy lists the host
        named,   // through `host`:`port`
    };
    way how = way::system;
    std::string host;  // without brackets for an IPv6 address
    int port = 0;
    std::string user;  // percent-decoded; empty when the proxy needs none
    std::string password;
    std::string variable;  // where it came from, for messages
};

// Reads a variable by name; nullopt when unset.
using envReader = std::optional<std::string> (*)(const char* name);

// The route for a request to `host` (no brackets) with the URL scheme
// "http" or "https". A proxy given in a form this client can't use (socks,
// https://) is an error rather than a silent direct connection.
result<proxyRoute> proxyFor(std::string_view scheme, std::string_view host, envReader read);
result<proxyRoute> proxyFor(std::string_view scheme, std::string_view host);

// True when a no_proxy list names the host: "*", a name or a domain suffix
// (a leading "." optional), an address, or an IPv4 block like 10.0.0.0/8.
bool noProxyMatches(std::string_view list, std::string_view host);

}  // namespace kelvarn
