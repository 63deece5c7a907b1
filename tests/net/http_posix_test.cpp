// The libcurl transport on the rules the WinHTTP one keeps too: no redirect
// followed, TLS failures in words, the environment's proxy used.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "net/http.h"
#include "support/recording_proxy_posix.h"
#include "support/support.h"
#include "test_backend.h"
#include "test_ca.h"

using namespace std::chrono_literals;

namespace kelvarn {
namespace {

httpRequest post(const std::string& url) {
    return {url, {{"Content-Type", "application/json"}}, R"({"p_token":"secret"})"};
}

constexpr std::size_t oneMiB = 1 << 20;

TEST(HttpPosix, ARedirectComesBackAsItIsAndNothingReachesTheOtherHost) {
    test::noProxyVariables clean;
    for (int status : {301, 302, 303, 307, 308}) {
        SCOPED_TRACE(status);
        test::recordingProxy elsewhere;
        test::testBackend backend;
        ASSERT_TRUE(backend.ok()) << backend.startError();
        backend.setOverride(test::pairFunction,
                            test::cannedAnswer::redirect(status, elsewhere.url() + "/rest/v1/rpc/x"));
        auto answer = httpPost(context().withTimeout(5s),
                               post(backend.url() + "/rest/v1/rpc/" + test::pairFunction), oneMiB);
        ASSERT_TRUE(answer) << answer.error().message();
        EXPECT_EQ(answer->status, status);
        EXPECT_EQ(elsewhere.accepts(), 0);
    }
}

// The CA is trusted; each server certificate fails in a way of its own.
TEST(HttpPosix, CertificateFailuresAreToldInWords) {
    test::noProxyVariables clean;
    test::tempFolder folder;
    auto ca = test::makeTestCa(folder.path());
    ASSERT_TRUE(ca) << ca.error();
    test::scopedEnv bundle("CURL_CA_BUNDLE", ca->caCert.string());
    struct certCase {
        const char* name;
        test::tlsIdentity identity;
        std::string words;
    };
    const certCase cases[] = {
        {"stranger", {ca->strangerCert.string(), ca->strangerKey.string()},
         "the certificate of 127.0.0.1 isn't trusted by this PC (is a proxy or antivirus "
         "inspecting HTTPS?)"},
        {"expired", {ca->expiredCert.string(), ca->serverKey.string()},
         "the certificate of 127.0.0.1 has expired or isn't valid yet (is the PC's clock right?)"},
        {"otherName", {ca->otherNameCert.string(), ca->serverKey.string()},
         "the certificate of 127.0.0.1 is for another name (is a proxy or antivirus inspecting "
         "HTTPS?)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::testBackend backend({.tls = c.identity});
        ASSERT_TRUE(backend.ok()) << backend.startError();
        auto answer = httpPost(context().withTimeout(5s), post(backend.url() + "/rest/v1/rpc/f"), oneMiB);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().message(), c.words);
        EXPECT_EQ(backend.calls().size(), 0u);
    }
}

TEST(HttpPosix, HttpsGoesThroughTheProxyNamedInHttpsProxy) {
    test::noProxyVariables clean;
    test::recordingProxy proxy;
    test::recordingProxy target;
    test::scopedEnv named("HTTPS_PROXY", proxy.url());
    std::string authority = "127.0.0.1:" + std::to_string(target.port());
    auto answer = httpPost(context().withTimeout(5s), post("https://" + authority + "/f"), oneMiB);
    EXPECT_FALSE(answer);  // the proxy refuses the tunnel
    auto requests = proxy.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].starts_with("CONNECT " + authority + " HTTP/1.1\r\n")) << requests[0];
    EXPECT_EQ(target.accepts(), 0);
}

TEST(HttpPosix, PlainHttpTakesLowerCaseHttpProxyOnly) {
    struct proxyCase {
        const char* variable;
        bool viaProxy;
    };
    for (auto [variable, viaProxy] : {proxyCase{"http_proxy", true}, proxyCase{"HTTP_PROXY", false},
                                      proxyCase{"HTTPS_PROXY", false}}) {
        SCOPED_TRACE(variable);
        test::noProxyVariables clean;
        test::recordingProxy proxy;
        test::testBackend backend;
        ASSERT_TRUE(backend.ok()) << backend.startError();
        test::scopedEnv named(variable, proxy.url());
        auto answer = httpPost(context().withTimeout(5s), post(backend.url() + "/rest/v1/rpc/f"), oneMiB);
        ASSERT_TRUE(answer) << answer.error().message();
        EXPECT_EQ(answer->body == "proxied", viaProxy);
        EXPECT_EQ(proxy.accepts(), viaProxy ? 1 : 0);
        EXPECT_EQ(backend.calls().size(), viaProxy ? 0u : 1u);
    }
}

}  // namespace
}  // namespace kelvarn
