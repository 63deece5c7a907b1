// The libcurl transport on the rules the WinHTTP one keeps too: no redirect
// followed, TLS failures in words, the environment's proxy used; and its
// handles kept from one call to the next, a cancelled call included.
#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net/http.h"
#include "support/descriptors_posix.h"
#include "support/recording_proxy_posix.h"
#include "support/support.h"
#include "test_backend.h"
#include "test_ca.h"

using namespace std::chrono_literals;

namespace kelvarn {
namespace {

// The body carries a token, so a request that went to the wrong host would take it along.
httpRequest post(const std::string& url) {
    return {url, {{"Content-Type", "application/json"}}, R"({"p_token":"secret"})"};
}

constexpr std::size_t oneMiB = 1 << 20;

// Status 307 and 308 ask for the same body to be sent again, and 301 to 303 are commonly followed
// with a GET. None may be followed: the answer carries the redirect's own status.
TEST(HttpPosix, ARedirectComesBackAsItIsAndNothingReachesTheOtherHost) {
    test::noProxyVariables clean;
    for (int status : {301, 302, 303, 307, 308}) {
        SCOPED_TRACE(status);
        // A live listener as the redirect's target: following it would show as an accept, not
        // merely as a failed connection.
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
    // Makes the test CA trusted for this test, so that the expired certificate and the one for
    // another name fail for just that reason and not for their issuer.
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
        // The handshake fails before the request is sent, so the backend sees no call.
        EXPECT_EQ(backend.calls().size(), 0u);
    }
}

TEST(HttpPosix, HttpsGoesThroughTheProxyNamedInHttpsProxy) {
    test::noProxyVariables clean;
    test::recordingProxy proxy;
    // Serves as a plain listener that counts connections; the client has no reason to reach it
    // except by going around the proxy.
    test::recordingProxy target;
    test::scopedEnv named("HTTPS_PROXY", proxy.url());
    std::string authority = "127.0.0.1:" + std::to_string(target.port());
    auto answer = httpPost(context().withTimeout(5s), post("https://" + authority + "/f"), oneMiB);
    EXPECT_FALSE(answer);  // the proxy refuses the tunnel
    auto requests = proxy.requests();
    ASSERT_EQ(requests.size(), 1u);
    // For HTTPS the proxy is asked for a tunnel to host and port; path and body would only follow
    // inside it.
    EXPECT_TRUE(requests[0].starts_with("CONNECT " + authority + " HTTP/1.1\r\n")) << requests[0];
    // The refused tunnel must not lead to a direct attempt.
    EXPECT_EQ(target.accepts(), 0);
}

// libcurl ignores the upper-case HTTP_PROXY because a CGI server would fill it from a request's
// Proxy header. HTTPS_PROXY applies to https addresses, and this one is plain http.
TEST(HttpPosix, PlainHttpTakesLowerCaseHttpProxyOnly) {
    struct proxyCase {
        const char* variable;
        bool viaProxy;
    };
    for (auto [variable, viaProxy] : {proxyCase{"http_proxy", true}, proxyCase{"HTTP_PROXY", false},
                                      proxyCase{"HTTPS_PROXY", false}}) {
        SCOPED_TRACE(variable);
        // Has to come before the variable is set below, or it would clear that one too; being
        // destroyed later, it also puts the environment back last.
        test::noProxyVariables clean;
        test::recordingProxy proxy;
        test::testBackend backend;
        ASSERT_TRUE(backend.ok()) << backend.startError();
        test::scopedEnv named(variable, proxy.url());
        auto answer = httpPost(context().withTimeout(5s), post(backend.url() + "/rest/v1/rpc/f"), oneMiB);
        ASSERT_TRUE(answer) << answer.error().message();
        // "proxied" is the recording proxy's own answer. The two counters confirm it: the request
        // reached either the proxy or the backend, never both.
        EXPECT_EQ(answer->body == "proxied", viaProxy);
        EXPECT_EQ(proxy.accepts(), viaProxy ? 1 : 0);
        EXPECT_EQ(backend.calls().size(), viaProxy ? 0u : 1u);
    }
}

// Plain HTTP on loopback that notes, as each request arrives, the unix
// sockets this process holds (the client's wake-up pairs among them). While
// held, it keeps each request waiting until released.
class socketWatchingServer {
public:
    socketWatchingServer() {
        server_.Post("/f", [this](const httplib::Request&, httplib::Response& res) {
            std::unique_lock lock(mu_);
            // Noted while the client is still inside its call, so the sockets of the handles in
            // use are open.
            seen_.push_back(test::openUnixSockets());
            arrived_.notify_all();
            // Returns at once unless held. The wait gives up the mutex, so hold(), release() and
            // seen() can run meanwhile, and the 5 s limit frees the request even if no release
            // comes.
            released_.wait_for(lock, 5s, [this] { return !holding_; });
            res.set_content("{}", "application/json");
        });
        // Bound before the thread starts, so the port is known when url() is first called.
        port_ = server_.bind_to_any_port("127.0.0.1");
        server_.set_tcp_nodelay(true);
        // The client keeps its connection; stop() waits for it this long.
        server_.set_keep_alive_timeout(1);
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // stop() does nothing until the server runs.
        for (int i = 0; i < 5000 && !server_.is_running(); ++i) std::this_thread::sleep_for(1ms);
    }
    ~socketWatchingServer() {
        // Comes first: a request still held would keep stop() and the join waiting for it.
        release();
        server_.stop();
        thread_.join();
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/f"; }
    void hold() {
        std::lock_guard lock(mu_);
        holding_ = true;
    }
    void release() {
        std::lock_guard lock(mu_);
        holding_ = false;
        released_.notify_all();
    }
    // Counts from the server's start, so a request that arrived before the call counts too. False
    // after 5 s.
    bool waitForRequests(std::size_t count) {
        std::unique_lock lock(mu_);
        return arrived_.wait_for(lock, 5s, [&] { return seen_.size() >= count; });
    }
    // The sockets held when each request arrived, in order.
    std::vector<std::set<unsigned long>> seen() {
        std::lock_guard lock(mu_);
        return seen_;
    }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    // Guards holding_ and seen_, which the handler shares with the test's threads.
    std::mutex mu_;
    std::condition_variable arrived_, released_;
    bool holding_ = false;
    std::vector<std::set<unsigned long>> seen_;
};

// Each call making its own multi handle shows as a new socket pair in
// every request; kept handles show as the very same sockets.
TEST(HttpPosix, CallsInARowKeepTheirHandles) {
    test::noProxyVariables clean;
    socketWatchingServer server;
    for (int i = 0; i < 3; ++i) {
        auto answer = httpPost(context().withTimeout(5s), post(server.url()), oneMiB);
        ASSERT_TRUE(answer) << answer.error().message();
        EXPECT_EQ(answer->status, 200);
    }
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 3u);
    // Without this, three empty sets would be equal and the comparisons below would prove nothing.
    EXPECT_FALSE(seen[0].empty());
    EXPECT_EQ(seen[1], seen[0]);
    EXPECT_EQ(seen[2], seen[0]);
}

TEST(HttpPosix, ACallCancelledInFlightLeavesItsHandlesToTheNextCall) {
    test::noProxyVariables clean;
    socketWatchingServer server;
    // Keeps the request unanswered, so that the cancel finds it in flight.
    server.hold();
    context ctx = context().withCancel();
    steadyClock::time_point cancelledAt;
    std::thread canceller([&] {
        // Cancels only after the request has arrived. If it never does, this gives up after 5 s
        // and cancels anyway, so the test can't hang.
        server.waitForRequests(1);
        cancelledAt = steadyClock::now();
        ctx.cancel();
    });
    auto cancelled = httpPost(ctx, post(server.url()), oneMiB);
    // Also makes it valid to read cancelledAt, which the other thread wrote.
    canceller.join();
    ASSERT_FALSE(cancelled);
    EXPECT_TRUE(cancelled.error().is(errorKind::cancelled));
    // The server would hold the answer for up to 5 s, so ending within 1 s shows that the cancel
    // ended the call and not the reply.
    EXPECT_LT(std::chrono::duration<double>(steadyClock::now() - cancelledAt).count(), 1.0);
    // Without it the next request would be held as well.
    server.release();

    auto next = httpPost(context().withTimeout(5s), post(server.url()), oneMiB);
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(next->status, 200);
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 2u);
    // The same sockets as during the cancelled call: its handles were neither thrown away nor left
    // behind beside new ones.
    EXPECT_EQ(seen[1], seen[0]);
}

}  // namespace
}  // namespace kelvarn
