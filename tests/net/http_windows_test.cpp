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

using namespace std::chrono_literals;

namespace kelvarn {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

struct cannedReply {
    int status = 200;
    std::string body;
};

// Answers each request with the handler's reply; nullopt means never answer.
using replyHandler = std::function<std::optional<cannedReply>(const std::string& body)>;

class testServer {
public:
    explicit testServer(replyHandler handler)
        : handler_(std::move(handler)),
          acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        asio::co_spawn(io_, acceptLoop(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~testServer() {
        io_.stop();
        thread_.join();
    }

    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + path;
    }
    int accepts() const { return accepts_; }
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
                asio::co_spawn(io_, serve(std::move(peer)), asio::detached);
            } catch (const std::exception&) {
                co_return;
            }
        }
    }

    asio::awaitable<void> serve(tcp::socket peer) {
        try {
            std::string buffer;
            for (;;) {
                std::size_t head = co_await asio::async_read_until(
                    peer, asio::dynamic_buffer(buffer), "\r\n\r\n", asio::use_awaitable);
                std::size_t total = head + contentLength(buffer.substr(0, head));
                if (buffer.size() < total)
                    co_await asio::async_read(peer, asio::dynamic_buffer(buffer),
                                              asio::transfer_exactly(total - buffer.size()),
                                              asio::use_awaitable);
                std::string request = buffer.substr(0, total);
                buffer.erase(0, total);
                {
                    std::lock_guard lock(mu_);
                    requests_.push_back(request);
                }
                auto reply = handler_(request.substr(head));
                if (!reply) continue;  // silent: the client waits on
                std::string answer = "HTTP/1.1 " + std::to_string(reply->status) +
                                     " X\r\nContent-Type: text/plain\r\nContent-Length: " +
                                     std::to_string(reply->body.size()) + "\r\n\r\n" +
                                     reply->body;
                co_await asio::async_write(peer, asio::buffer(answer), asio::use_awaitable);
            }
        } catch (const std::exception&) {
        }
    }

    static std::size_t contentLength(const std::string& head) {
        for (std::string key : {"\r\nContent-Length:", "\r\ncontent-length:"})
            if (auto at = head.find(key); at != std::string::npos)
                return std::stoul(head.substr(at + key.size()));
        return 0;
    }

    replyHandler handler_;
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::thread thread_;
    std::atomic<int> accepts_ = 0;
    mutable std::mutex mu_;
    std::vector<std::string> requests_;
};

std::optional<cannedReply> echo(const std::string& body) { return cannedReply{200, body}; }

httpRequest post(const std::string& url, std::string body = "{\"p_x\":1}") {
    return {url,
            {{"apikey", "k"},
             {"Content-Type", "application/json"},
             {"User-Agent", "KelvarnScales/1.7.0"}},
            std::move(body)};
}

constexpr std::size_t oneMiB = 1 << 20;

struct answerCase {
    const char* name;
    cannedReply reply;
};

class HttpWindowsAnswer : public testing::TestWithParam<answerCase> {};

TEST_P(HttpWindowsAnswer, ComesBackAsStatusAndBody) {
    cannedReply expected = GetParam().reply;
    testServer server([&](const std::string&) { return expected; });
    auto answer = httpPost(context(), post(server.url("/rest/v1/rpc/f")), oneMiB);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->status, expected.status);
    EXPECT_EQ(answer->body, expected.body);
}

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
    EXPECT_EQ(raw.rfind("POST /rest/v1/rpc/f?x=1 HTTP/1.1\r\n", 0), 0u) << raw;
    EXPECT_NE(raw.find("\r\napikey: k\r\n"), std::string::npos) << raw;
    EXPECT_NE(raw.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << raw;
    EXPECT_NE(raw.find("\r\nUser-Agent: KelvarnScales/1.7.0\r\n"), std::string::npos) << raw;
    EXPECT_EQ(raw.find("User-Agent", raw.find("User-Agent") + 1), std::string::npos) << raw;
}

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
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 26);
    testServer server([&](const std::string&) { return cannedReply{200, big}; });
    constexpr std::size_t limit = 100 * 1024 + 7;
    auto answer = httpPost(context(), post(server.url("/f")), limit);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->body, big.substr(0, limit));
}

TEST(HttpWindows, SilentServerTimesOutAtTheShorterDeadline) {
    testServer server([](const std::string&) { return std::optional<cannedReply>(); });
    auto started = steadyClock::now();
    auto answer = httpPost(context().withTimeout(1s), post(server.url("/f")), oneMiB);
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
        testServer closed(echo);
        url = closed.url("/f");
    }
    auto answer = httpPost(context(), post(url), oneMiB);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), "connection refused");
}

TEST(HttpWindows, MalformedUrlIsAnError) {
    for (std::string url : {"", "not a url", "ftp://127.0.0.1/f", "http://"}) {
        auto answer = httpPost(context(), post(url), oneMiB);
        ASSERT_FALSE(answer) << url;
        EXPECT_EQ(answer.error().message().rfind("bad URL \"" + url + "\"", 0), 0u)
            << answer.error().message();
    }
}

}  // namespace
}  // namespace kelvarn
