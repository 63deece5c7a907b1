// The proxy variables read as libcurl reads them, from a made-up environment.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "net/proxy_env.h"

namespace kelvarn {
namespace {

// Each test fills one global map, and proxyFor reads it through readMadeUp instead of the process
// environment, so the machine's own proxy settings can't sway a result. The table rows check which
// way is chosen and, for a named proxy, its address, source variable and credentials. A second
// test gives values that must be refused and compares the whole error text. Both assign the map
// anew before calling proxyFor, so nothing carries over from the case before.
std::map<std::string, std::string> madeUpEnv;

// Keeps an unset variable (nullopt) apart from one set to an empty string; looking up with
// operator[] would insert the name and lose that difference. Names match case-sensitively, which
// the rows on upper and lower case rely on.
std::optional<std::string> readMadeUp(const char* name) {
    auto found = madeUpEnv.find(name);
    if (found == madeUpEnv.end()) return std::nullopt;
    return found->second;
}

using way = proxyRoute::way;

// Rows fill the fields by position, so their order matters. Those after `how` have defaults,
// letting a system or direct row stop there. `name` also becomes the test's name, so it must be
// unique and hold just letters, digits and underscores.
struct routeCase {
    const char* name;
    std::map<std::string, std::string> env;
    const char* scheme;
    const char* host;
    way how;
    std::string proxyHost = "";
    int port = 0;
    std::string variable = "";
    std::string user = "";
    std::string password = "";
};

class ProxyEnv : public testing::TestWithParam<routeCase> {};

TEST_P(ProxyEnv, Route) {
    const routeCase& c = GetParam();
    madeUpEnv = c.env;
    auto route = proxyFor(c.scheme, c.host, readMadeUp);
    ASSERT_TRUE(route) << route.error().message();
    EXPECT_EQ(route->how, c.how);
    // Only a named route has a proxy to compare; for the others the row holds mere defaults.
    if (c.how != way::named) return;
    EXPECT_EQ(route->host, c.proxyHost);
    EXPECT_EQ(route->port, c.port);
    EXPECT_EQ(route->variable, c.variable);
    EXPECT_EQ(route->user, c.user);
    EXPECT_EQ(route->password, c.password);
}

// The no_proxy rows are written to match or narrowly miss this name, so changing it means changing
// them too.
const char* api = "api.kelvarn.example";

INSTANTIATE_TEST_SUITE_P(
    Proxy, ProxyEnv,
    testing::Values(
        routeCase{"nothingSet", {}, "https", api, way::system},
        routeCase{"emptyIsUnset", {{"https_proxy", " "}}, "https", api, way::system},
        routeCase{"httpsLower", {{"https_proxy", "http://p.lan:3128"}}, "https", api, way::named,
                  "p.lan", 3128, "https_proxy"},
        routeCase{"httpsUpper", {{"HTTPS_PROXY", "http://p.lan:3128/"}}, "https", api, way::named,
                  "p.lan", 3128, "HTTPS_PROXY"},
        routeCase{"lowerWins", {{"https_proxy", "a:1"}, {"HTTPS_PROXY", "b:2"}}, "https", api,
                  way::named, "a", 1, "https_proxy"},
        routeCase{"httpsProxyNotForHttp", {{"HTTPS_PROXY", "p:1"}}, "http", api, way::system},
        routeCase{"httpLower", {{"http_proxy", "p:8080"}}, "http", api, way::named, "p", 8080,
                  "http_proxy"},
        routeCase{"httpUpperNotRead", {{"HTTP_PROXY", "p:8080"}}, "http", api, way::system},
        routeCase{"allProxy", {{"ALL_PROXY", "p"}}, "https", api, way::named, "p", 1080,
                  "ALL_PROXY"},
        routeCase{"schemeProxyBeforeAll", {{"all_proxy", "a:1"}, {"https_proxy", "b:2"}}, "https",
                  api, way::named, "b", 2, "https_proxy"},
        routeCase{"credentials", {{"https_proxy", "http://site%40x:p%3Aw@p:3128"}}, "https", api,
                  way::named, "p", 3128, "https_proxy", "site@x", "p:w"},
        routeCase{"ipv6", {{"https_proxy", "http://[fd00::1]:3128"}}, "https", api, way::named,
                  "fd00::1", 3128, "https_proxy"},
        routeCase{"noProxyName", {{"https_proxy", "p:1"}, {"no_proxy", "api.kelvarn.example"}},
                  "https", api, way::direct},
        routeCase{"noProxyDomain", {{"https_proxy", "p:1"}, {"NO_PROXY", "other, .kelvarn.example"}},
                  "https", api, way::direct},
        routeCase{"noProxyDomainNoDot", {{"https_proxy", "p:1"}, {"no_proxy", "KELVARN.example"}},
                  "https", api, way::direct},
        routeCase{"noProxyNotASuffixOfAWord", {{"https_proxy", "p:1"}, {"no_proxy", "varn.example"}},
                  "https", api, way::named, "p", 1, "https_proxy"},
        routeCase{"noProxyStar", {{"https_proxy", "p:1"}, {"no_proxy", "*"}}, "https", api,
                  way::direct},
        routeCase{"noProxyBlock", {{"https_proxy", "p:1"}, {"no_proxy", "10.0.0.0/8"}}, "https",
                  "10.2.3.4", way::direct},
        routeCase{"noProxyOtherBlock", {{"https_proxy", "p:1"}, {"no_proxy", "10.0.0.0/8"}}, "https",
                  "11.2.3.4", way::named, "p", 1, "https_proxy"},
        routeCase{"noProxyAloneChangesNothing", {{"no_proxy", "*"}}, "https", api, way::system}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProxyEnvUnusable, IsAnErrorNamingTheVariable) {
    struct unusableCase {
        const char* value;
        const char* why;
    };
    // 99999 is a number but above 65535, the highest port, so it shares its reason with "x".
    for (auto [value, why] : {unusableCase{"socks5://p:1080", "only an http:// proxy will do"},
                              unusableCase{"https://p:443", "only an http:// proxy will do"},
                              unusableCase{"http://p:99999", "the port is malformed"},
                              unusableCase{"http://p:x", "the port is malformed"},
                              unusableCase{"http://:3128", "it names no host"}}) {
        // Only the upper-case name is set, so the message has to tell the spelling that was found.
        madeUpEnv = {{"HTTPS_PROXY", value}};
        auto route = proxyFor("https", api, readMadeUp);
        ASSERT_FALSE(route) << value;
        EXPECT_EQ(route.error().message(), std::string("can't use the proxy \"") + value +
                                               "\" from HTTPS_PROXY: " + why +
                                               " (give it as http://host:port)");
    }
}

}  // namespace
}  // namespace kelvarn
