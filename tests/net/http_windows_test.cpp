// The WinHTTP transport against a small keep-alive HTTP/1.1 server on
// loopback that records each request and answers from a handler.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/http.h"
#include "support/support.h"

using namespace std::chrono_literals;

namespace kelvarn {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// The server adds Content-Type and Content-Length itself, so a reply gives only what differs. With
// the defaults a reply is a 200 with an empty body.
struct cannedReply {
    int status = 200;
    std::string body;
    std::string extraHeaders;  // whole lines, each ending in CRLF
};

// Answers each request with the handler's reply; nullopt means never answer.
using replyHandler = std::function<std::optional<cannedReply>(const std::string& body)>;

// One background thread runs io_, and with it the accept loop, a coroutine per connection and the
// handler. The test thread sees only accepts_ (atomic) and requests_ (under mu_). Whatever a
// handler captures by reference must be declared before the server, so that it outlives the
// thread.
class testServer {
public:
    // Port 0 lets the system pick a free port. The acceptor is bound and listening once it is
    // constructed, so url() is valid and a client may connect before the thread has begun to run.
    explicit testServer(replyHandler handler, const char* address = "127.0.0.1")
        : handler_(std::move(handler)),
          acceptor_(io_, tcp::endpoint(asio::ip::make_address(address), 0)) {
        // Spawned before run() starts: an io_context without work would return from run() at once
        // and the thread would end.
        asio::co_spawn(io_, acceptLoop(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    // stop() makes run() return even with reads and accepts still pending, which a silent server
    // always has. The join must finish before members are destroyed, since the coroutines use
    // them, and destroying a joinable std::thread ends the process.
    ~testServer() {
        io_.stop();
        thread_.join();
    }

    std::string url(const std::string& path) const {
        return "http://" + acceptor_.local_endpoint().address().to_string() + ":" +
               std::to_string(acceptor_.local_endpoint().port()) + path;
    }
    // Counts connections, not requests: three requests over one kept connection still count as 1.
    int accepts() const { return accepts_; }
    // Returns a copy taken under the lock, because the server's thread may append while the test
    // reads.
    std::vector<std::string> requests() const {
        std::lock_guard lock(mu_);
        return requests_;
    }

private:
    asio::awaitable<void> acceptLoop() {
        for (;;) {
            try {
                tcp::socket peer = co_await acceptor_.async_accept(asio::use_awaitable);
                ++accepts_;
                // Detached, so the loop goes straight back to accepting. A kept-alive connection
                // can stay open for the whole test and must not hold up the next one.
                asio::co_spawn(io_, serve(std::move(peer)), asio::detached);
            } catch (const std::exception&) {
                // A failed accept ends only this loop; connections already being served carry on.
                co_return;
            }
        }
    }

    // Serves one connection until the peer closes it, a read or write fails, or a reply asks for a
    // close. The socket lives in the coroutine's frame, so leaving the function closes it.
    asio::awaitable<void> serve(tcp::socket peer) {
        try {
            std::string buffer;
            for (;;) {
                // Returns the length up to and including the blank line, but the buffer may
                // already hold some of the body, as a read can run past the delimiter.
                std::size_t head = co_await asio::async_read_until(
                    peer, asio::dynamic_buffer(buffer), "\r\n\r\n", asio::use_awaitable);
                // A CONNECT has no body, whatever wine's copy of the
                // request's own headers says.
                bool tunnel = buffer.starts_with("CONNECT ");
                // Only the head is searched for the length, so text in a body can't be taken for a
                // header. With a 120-byte head and Content-Length 9 the total is 129; if 125 bytes
                // are here, 4 more are read.
                std::size_t total = head + (tunnel ? 0 : contentLength(buffer.substr(0, head)));
                if (buffer.size() < total)
                    co_await asio::async_read(peer, asio::dynamic_buffer(buffer),
                                              asio::transfer_exactly(total - buffer.size()),
                                              asio::use_awaitable);
                std::string request = buffer.substr(0, total);
                // Removes just this request. Bytes after it belong to the next one on the same
                // connection.
                buffer.erase(0, total);
                {
                    // Recorded before the reply goes out, so a client that has its answer will
                    // find its request in requests(). The block ends the lock before the handler
                    // runs and before the next co_await.
                    std::lock_guard lock(mu_);
                    requests_.push_back(request);
                }
                auto reply = handler_(request.substr(head));
                if (!reply) continue;  // silent: the client waits on
                // extraHeaders sits between two header lines, so a missing CRLF at its end would
                // run it into Content-Length. The exact length lets the client find the end of the
                // body while the connection stays open.
                std::string answer = "HTTP/1.1 " + std::to_string(reply->status) +
                                     " X\r\nContent-Type: text/plain\r\n" + reply->extraHeaders +
                                     "Content-Length: " + std::to_string(reply->body.size()) +
                                     "\r\n\r\n" + reply->body;
                co_await asio::async_write(peer, asio::buffer(answer), asio::use_awaitable);
                // Matches this exact spelling only; returning destroys the socket and so closes
                // the connection.
                if (reply->extraHeaders.find("Connection: close\r\n") != std::string::npos) co_return;
            }
        } catch (const std::exception&) {
        }
    }

    // The leading CRLF ties the match to the start of a header line. stoul skips the space and
    // stops at the CR, so "Content-Length: 9" gives 9. Only these two spellings are known; without
    // either the body counts as empty.
    static std::size_t contentLength(const std::string& head) {
        for (std::string key : {"\r\nContent-Length:", "\r\ncontent-length:"})
            if (auto at = head.find(key); at != std::string::npos)
                return std::stoul(head.substr(at + key.size()));
        return 0;
    }

    replyHandler handler_;
    // Declared before acceptor_, which is built from it and must be destroyed first.
    asio::io_context io_;
    tcp::acceptor acceptor_;
    // Started in the constructor's body, so the members declared below it exist by the time the
    // thread touches them.
    std::thread thread_;
    std::atomic<int> accepts_ = 0;
    mutable std::mutex mu_;
    std::vector<std::string> requests_;
};

// Sending the request's body back lets a test check both directions with one comparison.
std::optional<cannedReply> echo(const std::string& body) { return cannedReply{200, body}; }

// The default body is not empty, which proxyAnswer depends on to tell a plain POST from a CONNECT.
httpRequest post(const std::string& url, std::string body = "{\"p_x\":1}") {
    return {url,
            {{"apikey", "k"},
             {"Content-Type", "application/json"},
             {"User-Agent", "KelvarnScales/1.7.0"}},
            std::move(body)};
}

// Far above any body sent in the tests that use it, so the limit plays no part in them.
constexpr std::size_t oneMiB = 1 << 20;

struct answerCase {
    const char* name;
    cannedReply reply;
};

class HttpWindowsAnswer : public testing::TestWithParam<answerCase> {};

// The handler runs on the server's thread and reads `expected` by reference, so that is declared
// first.
TEST_P(HttpWindowsAnswer, ComesBackAsStatusAndBody) {
    cannedReply expected = GetParam().reply;
    testServer server([&](const std::string&) { return expected; });
    auto answer = httpPost(context(), post(server.url("/rest/v1/rpc/f")), oneMiB);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->status, expected.status);
    EXPECT_EQ(answer->body, expected.body);
}

// A 500 or 403 is still an answer: httpPost must succeed and hand over the status and body, not
// turn them into an error. The lambda names each case by its text, which must be unique and made
// of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Http, HttpWindowsAnswer,
    testing::Values(answerCase{"ok", {200, "{\"ok\":true}"}},
                    answerCase{"empty", {200, ""}},
                    answerCase{"serverErrorHtml", {500, "<html><body>oops</body></html>"}},
                    answerCase{"refused", {403, "{\"code\":\"28000\"}"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HttpWindows, SendsPathHeadersAndBody) {
    testServer server(echo);
    auto answer = httpPost(context(), post(server.url("/rest/v1/rpc/f?x=1"), "{\"p_a\":\"b\"}"),
                           oneMiB);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->body, "{\"p_a\":\"b\"}");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string& raw = requests[0];
    // rfind with position 0 can only match at the start, so this is a "starts with" check that
    // includes the query string.
    EXPECT_EQ(raw.rfind("POST /rest/v1/rpc/f?x=1 HTTP/1.1\r\n", 0), 0u) << raw;
    // The CRLF on both sides makes this a whole header line, not part of a longer one.
    EXPECT_NE(raw.find("\r\napikey: k\r\n"), std::string::npos) << raw;
    EXPECT_NE(raw.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << raw;
    EXPECT_NE(raw.find("\r\nUser-Agent: KelvarnScales/1.7.0\r\n"), std::string::npos) << raw;
    // Searches again from one past the first hit: finding nothing proves that the header was sent
    // once, with no second one added by the transport.
    EXPECT_EQ(raw.find("User-Agent", raw.find("User-Agent") + 1), std::string::npos) << raw;
}

// Each call gets a fresh context, so the connection has to outlive the single call for the count
// to stay at 1.
TEST(HttpWindows, ReusesOneConnection) {
    testServer server(echo);
    for (int i = 0; i < 3; ++i) {
        auto answer = httpPost(context(), post(server.url("/f")), oneMiB);
        ASSERT_TRUE(answer) << answer.error().message();
    }
    EXPECT_EQ(server.accepts(), 1);
}

TEST(HttpWindows, CutsTheBodyAtTheLimit) {
    // Larger than one read so the cut falls inside a later chunk.
    std::string big(200 * 1024, 'x');
    // Byte i depends on its position, so a chunk lost, repeated or swapped would show up as a
    // mismatch, which a run of equal letters would hide.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 26);
    testServer server([&](const std::string&) { return cannedReply{200, big}; });
    // 102407 bytes: the odd 7 keeps the cut off a round chunk boundary. Reaching the limit is no
    // error; the answer holds just the first part.
    constexpr std::size_t limit = 100 * 1024 + 7;
    auto answer = httpPost(context(), post(server.url("/f")), limit);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->body, big.substr(0, limit));
}

TEST(HttpWindows, SilentServerTimesOutAtTheShorterDeadline) {
    testServer server([](const std::string&) { return std::optional<cannedReply>(); });
    auto started = steadyClock::now();
    auto answer = httpPost(context().withTimeout(1s), post(server.url("/f")), oneMiB);
    // Measured before the checks, so that reporting a failure adds nothing to it.
    auto took = steadyClock::now() - started;
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind(), errorKind::timeout);
    EXPECT_EQ(answer.error().message(), "timed out");
    // The caller's 1 s, not the transport's own 10 s.
    EXPECT_LT(took, 8s);
}

TEST(HttpWindows, CancellationAbortsAWaitingRequest) {
    testServer server([](const std::string&) { return std::optional<cannedReply>(); });
    context ctx = context().withCancel();
    // The 300 ms give the request time to reach the server and start waiting. The thread is
    // declared after ctx, so it is joined before the context it refers to goes away.
    std::jthread canceller([&] {
        std::this_thread::sleep_for(300ms);
        ctx.cancel();
    });
    auto started = steadyClock::now();
    auto answer = httpPost(ctx, post(server.url("/f")), oneMiB);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind(), errorKind::cancelled);
    EXPECT_EQ(answer.error().message(), "cancelled");
    EXPECT_LT(steadyClock::now() - started, 8s);
}

// The context is cancelled before the call, so the check has to come before connecting: not even
// an accept may be counted.
TEST(HttpWindows, EndedContextSendsNothing) {
    testServer server(echo);
    context ctx = context().withCancel();
    ctx.cancel();
    auto answer = httpPost(ctx, post(server.url("/f")), oneMiB);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind(), errorKind::cancelled);
    EXPECT_EQ(server.accepts(), 0);
}

TEST(HttpWindows, RefusedConnection) {
    std::string url;
    {
        // Takes a port that was just free and gives it back at the end of the block, leaving an
        // address where nothing should be listening.
        testServer closed(echo);
        url = closed.url("/f");
    }
    auto answer = httpPost(context(), post(url), oneMiB);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), "connection refused");
}

TEST(HttpWindows, MalformedUrlIsAnError) {
    // No text at all, no scheme, a scheme other than HTTP, and no host. The message must begin
    // with the URL in quotes; what follows it is left open.
    for (std::string url : {"", "not a url", "ftp://127.0.0.1/f", "http://"}) {
        auto answer = httpPost(context(), post(url), oneMiB);
        ASSERT_FALSE(answer) << url;
        EXPECT_EQ(answer.error().message().rfind("bad URL \"" + url + "\"", 0), 0u)
            << answer.error().message();
    }
}

struct redirectCase {
    const char* name;
    int status;
};

class HttpWindowsRedirect : public testing::TestWithParam<redirectCase> {};

// The body carries the token: it must never follow the answer elsewhere.
TEST_P(HttpWindowsRedirect, ComesBackAsItIsAndNothingReachesTheOtherHost) {
    test::noProxyVariables clean;
    // Declared before `server`, whose handler calls its url() from the other thread.
    testServer elsewhere(echo);
    int status = GetParam().status;
    testServer server([&](const std::string&) {
        return cannedReply{status, "", "Location: " + elsewhere.url("/rest/v1/rpc/f") + "\r\n"};
    });
    auto answer = httpPost(context(), post(server.url("/rest/v1/rpc/f"), "{\"p_token\":\"secret\"}"),
                           oneMiB);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->status, status);
    EXPECT_EQ(server.requests().size(), 1u);
    // Stricter than looking at requests: even a connection that sent nothing would fail.
    EXPECT_EQ(elsewhere.accepts(), 0);
}

// 307 and 308 matter most here, since a client that follows them repeats the POST with its body.
INSTANTIATE_TEST_SUITE_P(Http, HttpWindowsRedirect,
                         testing::Values(redirectCase{"moved", 301}, redirectCase{"found", 302},
                                         redirectCase{"seeOther", 303},
                                         redirectCase{"temporary", 307},
                                         redirectCase{"permanent", 308}),
                         [](const auto& info) { return std::string(info.param.name); });

// A proxy on loopback that records what it is asked and answers it itself:
// a CONNECT is refused (the tunnel is not the point), a plain request echoed.
// Its targets listen on another loopback address: wine's WinHTTP tells a
// proxied request from a direct one by the host alone.
constexpr const char* targetAddress = "127.0.0.2";
// serve() hands a CONNECT over with an empty body, so emptiness tells the two apart. Closing after
// the 403 means no further request can arrive on that connection.
std::optional<cannedReply> proxyAnswer(const std::string& body) {
    return body.empty() ? cannedReply{403, "no tunnels here", "Connection: close\r\n"}
                        : cannedReply{200, body};
}

TEST(HttpWindows, HttpsGoesThroughTheProxyNamedInHttpsProxy) {
    for (const char* variable : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY"}) {
        SCOPED_TRACE(variable);
        test::noProxyVariables clean;
        testServer proxy(proxyAnswer);
        testServer target(echo, targetAddress);
        std::string proxyAddress = proxy.url("");
        // A scoped variable per pass, so that each name is tried on its own.
        test::scopedEnv named(variable, proxyAddress);
        std::string url = target.url("/f");
        url.replace(0, 4, "https");  // same host and port, asked for over TLS
        // The outcome isn't asserted, as the proxy refuses the tunnel; what counts is which server
        // was asked. The answer only serves the failure text below.
        auto answer = httpPost(context().withTimeout(5s), post(url), oneMiB);
        auto requests = proxy.requests();
        ASSERT_EQ(requests.size(), 1u) << (answer ? "answered" : answer.error().message());
        std::string authority = url.substr(8, url.find('/', 8) - 8);
        EXPECT_EQ(requests[0].rfind("CONNECT " + authority + " HTTP/1.1\r\n", 0), 0u) << requests[0];
        EXPECT_EQ(requests[0].find("secret"), std::string::npos);
        // After the proxy's refusal the client must not fall back to calling the target directly.
        EXPECT_EQ(target.accepts(), 0);
    }
}

struct proxyCase {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;  // "PROXY" stands for the proxy's address
    // Which of the two servers must see the request; the other must not even be connected to.
    bool viaProxy;
};

class HttpWindowsPlainProxy : public testing::TestWithParam<proxyCase> {};

// The variables as libcurl reads them, for a plain http:// address.
TEST_P(HttpWindowsPlainProxy, IsUsedAsLibcurlWould) {
    test::noProxyVariables clean;
    testServer proxy(proxyAnswer);
    testServer target(echo, targetAddress);
    // Keeps the variables set until the test ends. Held by pointer, so a growing vector never
    // moves a guard.
    std::vector<std::unique_ptr<test::scopedEnv>> set;
    for (auto [name, value] : GetParam().env)
        set.push_back(std::make_unique<test::scopedEnv>(
            name, std::string(value) == "PROXY" ? proxy.url("") : std::string(value)));
    std::string url = target.url("/f");
    auto answer = httpPost(context().withTimeout(5s), post(url), oneMiB);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->status, 200);
    // Both servers echo a non-empty body with 200, so the answer alone can't tell the routes
    // apart; the servers' records do.
    if (GetParam().viaProxy) {
        auto requests = proxy.requests();
        ASSERT_EQ(requests.size(), 1u);
        // A proxied request names the whole URL in its first line, where a direct one has only the
        // path.
        EXPECT_EQ(requests[0].rfind("POST " + url + " HTTP/1.1\r\n", 0), 0u) << requests[0];
        EXPECT_EQ(target.accepts(), 0);
    } else {
        EXPECT_EQ(proxy.accepts(), 0);
        EXPECT_EQ(target.requests().size(), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Http, HttpWindowsPlainProxy,
    testing::Values(
        proxyCase{"httpProxy", {{"http_proxy", "PROXY"}}, true},
        proxyCase{"allProxy", {{"all_proxy", "PROXY"}}, true},
        // libcurl reads http_proxy in lower case only, but Windows has one
        // variable whatever the case of its name.
        proxyCase{"upperCaseHttpProxy", {{"HTTP_PROXY", "PROXY"}}, true},
        proxyCase{"httpsProxyIsForHttpsOnly", {{"HTTPS_PROXY", "PROXY"}}, false},
        proxyCase{"noProxyAddress", {{"http_proxy", "PROXY"}, {"no_proxy", "example.org, 127.0.0.2"}}, false},
        proxyCase{"noProxyBlock", {{"http_proxy", "PROXY"}, {"NO_PROXY", "127.0.0.0/8"}}, false},
        proxyCase{"noProxyStar", {{"http_proxy", "PROXY"}, {"NO_PROXY", "*"}}, false},
        proxyCase{"noProxyOtherHost", {{"http_proxy", "PROXY"}, {"no_proxy", "127.0.0.3,.example.org"}}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Going direct would quietly ignore the user's setting, so the call fails before connecting and
// names both the value and the variable it came from.
TEST(HttpWindows, AProxyThisClientCantUseIsAnErrorNotADirectCall) {
    test::noProxyVariables clean;
    testServer target(echo);
    test::scopedEnv named("http_proxy", "socks5://127.0.0.1:1");
    auto answer = httpPost(context(), post(target.url("/f")), oneMiB);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(),
              "can't use the proxy \"socks5://127.0.0.1:1\" from http_proxy: only an http:// proxy "
              "will do (give it as http://host:port)");
    EXPECT_EQ(target.accepts(), 0);
}

}  // namespace
}  // namespace kelvarn
