// The endpoint over real loopback sockets, with a Beast client.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <utility>  // Asio 1.74's awaitable uses std::exchange without it
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "local/server.h"
#include "base/json.h"
#include "support/support.h"

namespace kelvarn {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

using response = http::response<http::string_body>;

// Makes an awaited operation put its failure in ec instead of throwing, so the client's coroutines
// can test it and its methods can return it as a plain value. The token keeps a reference, so ec
// must outlive the wait. It does, because each method holds ec on its own stack and run() returns
// only when the coroutine has finished.
auto withCode(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

// Whether the bytes hold a whole answer with a Content-Length.
bool wholeAnswer(const std::string& bytes) {
    // The index of the blank line that ends the headers. The body starts 4 bytes after it.
    auto end = bytes.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    auto at = bytes.find("Content-Length: ");
    // With no length among the headers there is no body size to wait for, so the headers alone
    // count as a whole answer. A match beyond the blank line is body text, not a header.
    if (at == std::string::npos || at > end) return true;
    // 16 is the length of "Content-Length: ", and stoul stops at the line's CR. With the blank
    // line at 100 and a length of 50, the answer is whole from 154 bytes on.
    return bytes.size() >= end + 4 + std::stoul(bytes.substr(at + 16));
}

// One client connection; every step gives up after its own time limit.
class client {
public:
    // A refused connect is kept in ec_ rather than thrown, so a test can also expect the refusal,
    // as the stop test does with connected().
    explicit client(std::uint16_t port) : stream_(io_) {
        stream_.expires_after(3s);
        stream_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec_);
    }

    // Tells only how the connect in the constructor went. It stays true after the server has
    // closed the connection; waitForClose() is what notices that.
    bool connected() const { return !ec_; }

    // Sends bytes as they are.
    error_code send(std::string bytes, std::chrono::milliseconds limit = 3000ms) {
        error_code ec;
        run(limit, [&]() -> asio::awaitable<void> {
            co_await asio::async_write(stream_, asio::buffer(bytes), withCode(ec));
        });
        // No error means the bytes were handed to the socket, not that the server has read or
        // accepted them. An error_code is true on failure, hence the ASSERT_FALSE around the
        // calls.
        return ec;
    }

    // Sends a request and reads its answer, within the limit.
    result<response> exchange(http::request<http::string_body> req,
                              std::chrono::milliseconds limit = 3000ms) {
        // Sets Content-Length from the body: a POST or OPTIONS with an empty body gets
        // "Content-Length: 0", a GET without one gets no such header.
        req.prepare_payload();
        error_code ec;
        response res;
        run(limit, [&]() -> asio::awaitable<void> {
            co_await http::async_write(stream_, req, withCode(ec));
            // Skipped after a failed write, so that ec still holds the write's error. What is read
            // past the end of this answer stays in buffer_ for the next read.
            if (!ec) co_await http::async_read(stream_, buffer_, res, withCode(ec));
        });
        if (ec) return fail(ec.message());
        return res;
    }

    // Reads one answer; `toHead` reads it as the answer to a HEAD, which has
    // no body whatever its headers say.
    result<response> readAnswer(std::chrono::milliseconds limit = 3000ms, bool toHead = false) {
        error_code ec;
        http::response_parser<http::string_body> parser;
        // Must be set before the read starts. Without it, the answer to a HEAD that carries a
        // Content-Length would keep the read waiting for bytes that don't come.
        parser.skip(toHead);
        run(limit, [&]() -> asio::awaitable<void> {
            co_await http::async_read(stream_, buffer_, parser, withCode(ec));
        });
        if (ec) return fail(ec.message());
        return parser.release();
    }

    // One answer's bytes as they came: its headers and a body of the length
    // they give.
    result<std::string> readRaw(std::chrono::milliseconds limit = 3000ms) {
        error_code ec;
        std::string bytes;
        run(limit, [&]() -> asio::awaitable<void> {
            char chunk[4096];
            // Reads straight from the stream and doesn't look in buffer_, so it belongs on a
            // connection where no earlier read has left bytes there. Bytes of a following answer
            // that arrive in the last chunk are returned too.
            while (!wholeAnswer(bytes)) {
                std::size_t n = co_await stream_.async_read_some(asio::buffer(chunk), withCode(ec));
                if (ec) break;
                bytes.append(chunk, n);
            }
        });
        if (ec) return fail(ec.message());
        return bytes;
    }

    // Every byte after the answers read so far, until the server closes;
    // fails when it doesn't within the limit.
    result<std::string> restUntilClose(std::chrono::milliseconds limit) {
        // An earlier read may have taken in more than its own answer. Starting from those
        // leftovers is what catches an extra answer that arrived together with the expected one.
        std::string rest = beast::buffers_to_string(buffer_.data());
        buffer_.consume(buffer_.size());
        error_code ec;
        run(limit, [&]() -> asio::awaitable<void> {
            char chunk[4096];
            for (;;) {
                std::size_t n = co_await stream_.async_read_some(asio::buffer(chunk), withCode(ec));
                if (ec) break;
                rest.append(chunk, n);
            }
        });
        // The loop ends only on an error, so ec is set here. End of stream is the wanted result; a
        // timeout or a reset is a failure.
        if (ec != asio::error::eof) return fail(ec.message());
        return rest;
    }

    // What ends a wait for more bytes: end of stream once the server closes,
    // beast's timeout when it doesn't within the limit.
    error_code waitForClose(std::chrono::milliseconds limit) {
        error_code ec;
        char byte;
        run(limit, [&]() -> asio::awaitable<void> {
            // Bytes that arrive before the close are thrown away, so an unread answer doesn't
            // count as the end. The result is therefore never success: tests compare it with eof
            // or with Beast's timeout.
            for (;;) {
                co_await stream_.async_read_some(asio::buffer(&byte, 1), withCode(ec));
                if (ec) break;
            }
        });
        return ec;
    }

private:
    template <class F>
    void run(std::chrono::milliseconds limit, F body) {
        // One deadline covers the whole body, not each read in it, so a server sending a byte now
        // and then can't stretch the limit. When it passes, Beast closes the socket, and the
        // client is of no further use.
        stream_.expires_after(limit);
        // The lambda itself is handed over, not the result of calling it, so its captures live as
        // long as the coroutine. An exception would be dropped by detached, which is why the
        // bodies report through an error_code.
        asio::co_spawn(io_, body, asio::detached);
        // A context that has run out of work stays stopped. Without the restart, the second call
        // on a client would return at once with nothing sent or read.
        io_.restart();
        // Blocks the calling thread until the coroutine is done, which is what lets the bodies
        // capture locals by reference.
        io_.run();
    }

    // Declared before stream_, which is built on it, so it is made first and destroyed last.
    asio::io_context io_;
    beast::tcp_stream stream_;
    // Shared by exchange(), readAnswer() and restUntilClose(): it carries bytes read beyond one
    // answer over to the next call.
    beast::flat_buffer buffer_;
    error_code ec_;
};

// 11 is Beast's number for HTTP/1.1. An empty origin leaves the Origin header out altogether
// rather than sending it empty.
http::request<http::string_body> request(http::verb method, std::uint16_t port,
                                         std::string origin = "") {
    http::request<http::string_body> req{method, "/weights", 11};
    // The Host has to name the server's real port, which is ephemeral here; another port in it is
    // refused.
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    if (!origin.empty()) req.set(http::field::origin, origin);
    return req;
}

localScale scale(std::string id) {
    localScale s;
    s.ScaleID = std::move(id);
    s.Connected = true;
    s.WeightKg = 1500;
    // Present so that the tests can see the served document leave it out.
    s.Raw["weight"] = 1500;
    s.Name = "Scale";
    return s;
}

class LocalServer : public ::testing::Test {
protected:
    // Port 0 lets the system choose a free one, so tests don't compete for a fixed port. Members
    // are built in the order they are declared, so ctx and weights exist before the server starts
    // with them.
    LocalServer() : weights("Yard"), server(startLocalServer(ctx, weights, 0)) {}
    // Runs before the members are destroyed, so the server is told to stop while weights still
    // exists.
    ~LocalServer() override { ctx.cancel(); }

    context ctx = context().withCancel();
    localWeights weights;
    localServer server;
};

TEST_F(LocalServer, AnswersTheDocumentRepeatedlyOnOneConnection) {
    ASSERT_TRUE(server.serving());
    client c(server.port());
    ASSERT_TRUE(c.connected());

    auto before = c.exchange(request(http::verb::get, server.port(), "http://localhost:3000"));
    ASSERT_TRUE(before) << before.error().message();
    EXPECT_EQ(before->result_int(), 200);
    EXPECT_EQ((*before)[http::field::access_control_allow_origin], "http://localhost:3000");
    EXPECT_EQ((*before)[http::field::content_type], "application/json");
    // No view has been set yet, and that shows as null, not as an empty list.
    EXPECT_NE(before->body().find(R"("scales":null)"), std::string::npos) << before->body();

    // Changed between two requests on the same connection: the second answer must come from the
    // new view, not from anything kept for the connection.
    weights.setLocalView({scale("s1"), scale("s2")});
    auto after = c.exchange(request(http::verb::get, server.port()));
    ASSERT_TRUE(after) << after.error().message();
    auto document = parseJson(after->body());
    ASSERT_TRUE(document) << after->body();
    ASSERT_EQ((*document)["scales"].size(), 2u);
    for (const auto& s : (*document)["scales"]) EXPECT_FALSE(s.contains("raw")) << s.dump();
    EXPECT_EQ((*document)["yard"], "Yard");
    EXPECT_EQ(after->body().back(), '\n');
}

// The document's answer is put together without Beast's serializer: its
// bytes must be those Beast writes for the same answer, with the same body.
TEST_F(LocalServer, TheDocumentGoesOutInTheBytesBeastWrites) {
    ASSERT_TRUE(server.serving());
    weights.setLocalView({scale("s1")});
    client c(server.port());
    ASSERT_TRUE(c.connected());
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    // Once with an Origin and once without, since the headers of the answer depend on it.
    for (std::string origin : {"http://localhost:3000", ""}) {
        SCOPED_TRACE(origin);
        std::string raw = "GET /weights HTTP/1.1\r\nHost: " + host + "\r\n";
        if (!origin.empty()) raw += "Origin: " + origin + "\r\n";
        ASSERT_FALSE(c.send(raw + "\r\n"));
        auto bytes = c.readRaw();
        ASSERT_TRUE(bytes) << bytes.error().message();
        std::string body = bytes->substr(bytes->find("\r\n\r\n") + 4);

        // Asked directly for the same request, the handler supplies the headers to expect. The
        // body is taken from the wire instead, because it starts with the current time and a
        // second call could give another.
        localResponse answer = localHandler(weights, {"GET", "/weights", host, origin}, server.port());
        response expected{http::status::ok, 11};
        for (const auto& [name, value] : answer.headers) expected.set(name, value);
        expected.body() = body;
        expected.prepare_payload();
        // On HTTP/1.1 this adds no Connection header, as staying open is the default there.
        expected.keep_alive(true);
        std::ostringstream beastBytes;
        beastBytes << expected;
        // A comparison of whole strings, so the order and spelling of the headers count as well as
        // their values.
        EXPECT_EQ(*bytes, beastBytes.str());
        EXPECT_TRUE(body.starts_with(R"({"now":")")) << body;
    }
}

// The three requests share one connection, so neither the preflight's 204 nor the 405 may close
// it.
TEST_F(LocalServer, AnswersPreflightPostAndForeignOriginsOnTheWire) {
    client c(server.port());
    auto preflight = c.exchange(request(http::verb::options, server.port(), "http://localhost:1"));
    ASSERT_TRUE(preflight) << preflight.error().message();
    EXPECT_EQ(preflight->result_int(), 204);
    EXPECT_EQ((*preflight)[http::field::access_control_allow_methods], "GET");
    EXPECT_EQ((*preflight)["Access-Control-Allow-Private-Network"], "true");
    EXPECT_EQ(preflight->body(), "");

    auto post = c.exchange(request(http::verb::post, server.port()));
    ASSERT_TRUE(post) << post.error().message();
    EXPECT_EQ(post->result_int(), 405);
    EXPECT_EQ(post->body(), "GET only\n");

    auto foreign = c.exchange(request(http::verb::get, server.port(), "https://evil.example"));
    ASSERT_TRUE(foreign) << foreign.error().message();
    EXPECT_EQ(foreign->result_int(), 403);
    EXPECT_EQ(foreign->body(), "not allowed\n");
}

TEST_F(LocalServer, AnswersWhileFiftyConnectionsHoldHalfSentHeaders) {
    // Holds pointers because a client owns an io_context and can't be moved. The vector also keeps
    // the connections open until the test ends.
    std::vector<std::unique_ptr<client>> idle;
    // Breaks off inside the Origin header, so the server has to go on waiting for the rest.
    const std::string half = "GET /weights HTTP/1.1\r\nHost: 127.0.0.1:" +
                             std::to_string(server.port()) + "\r\nOrigin: http://local";
    for (int i = 0; i < 50; ++i) {
        idle.push_back(std::make_unique<client>(server.port()));
        ASSERT_TRUE(idle.back()->connected());
        ASSERT_FALSE(idle.back()->send(half));
    }
    client c(server.port());
    auto answer = c.exchange(request(http::verb::get, server.port()), 1000ms);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->result_int(), 200);
}

TEST_F(LocalServer, ClosesConnectionsThatDontFinishTheirHeaders) {
    client silent(server.port());
    client half(server.port());
    ASSERT_FALSE(half.send("GET /weights HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    // Both waits run at once, each on its own client and context, so both limits count from about
    // the same moment. One after the other, the second could take up to 20 s and still pass.
    auto closed = std::async(std::launch::async, [&] { return half.waitForClose(10s); });
    EXPECT_EQ(silent.waitForClose(10s), asio::error::eof);
    EXPECT_EQ(closed.get(), asio::error::eof);
}

TEST_F(LocalServer, RequestsOfAnyShapeAreAnsweredOrClosedAndOthersStillServed) {
    struct shapeCase {
        std::string bytes;
        int status;
    };
    const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
    // The 403 is for a request that is well formed, as HTTP/1.0 needs no Host, but doesn't pass
    // the Host rule. The second case gives its length, 9, because it begins with a zero byte at
    // which a plain C string would end.
    const std::vector<shapeCase> cases = {
        {"GARBAGE\r\n\r\n", 400},
        {std::string("\x00\xff\x16\x03\x01\r\n\r\n", 9), 400},
        {"GET /weights HTTP/1.1\r\n" + host + "X: " + std::string(20000, 'a') + "\r\n\r\n", 400},
        {"POST /weights HTTP/1.1\r\n" + host + "Content-Length: 1000000\r\n\r\n", 400},
        {"GET /weights HTTP/1.1\r\n" + host + "Content-Length: -4\r\n\r\n", 400},
        {"GET /weights HTTP/1.0\r\n\r\n", 403},
        {"GET /weights HTTP/1.1\r\nHost: evil.example\r\n" + host + "\r\n", 400},
    };
    for (const auto& c : cases) {
        // PrintToString escapes the control bytes, and 40 bytes are enough to tell the cases apart
        // without printing 20,000 letters.
        SCOPED_TRACE(testing::PrintToString(c.bytes.substr(0, 40)));
        client conn(server.port());
        ASSERT_FALSE(conn.send(c.bytes));
        auto answer = conn.readAnswer();
        ASSERT_TRUE(answer) << answer.error().message();
        EXPECT_EQ(answer->result_int(), c.status);
        // After a 400 the server can't tell where a next request would begin, so the connection
        // has to end. The 403 has no such check here.
        if (c.status == 400) {
            EXPECT_EQ(conn.waitForClose(3000ms), asio::error::eof);
        }
    }
    client after(server.port());
    auto answer = after.exchange(request(http::verb::get, server.port()));
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->result_int(), 200);
}

// HTTP/1.1's framing rules: a request whose end or host can't be known for
// sure gets 400 and the connection closes, and a request pipelined after it
// (or sent as its body) is never answered; a 405 names what the path answers;
// a target in absolute form is served as its path, under the Host rule.
TEST_F(LocalServer, RequestsAreFramedByTheRules) {
    struct framingCase {
        std::string name;
        std::string bytes;
        int status;
        std::string allow = "";  // the Allow header a 405 carries
    };
    const std::string port = std::to_string(server.port());
    const std::string own = "127.0.0.1:" + port;
    const std::string host = "Host: " + own + "\r\n";
    // A complete request that would get a 200 by itself. If the server misjudged where the request
    // before it ends, its answer would turn up on the connection.
    const std::string smuggled = "GET /weights HTTP/1.1\r\n" + host + "\r\n";
    const std::vector<framingCase> cases = {
        {"a coding other than chunked last",
         "POST /weights HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip\r\n\r\n" + smuggled, 400},
        {"chunked before another coding",
         "POST /weights HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked, gzip\r\n\r\n" + smuggled,
         400},
        {"a second Transfer-Encoding after chunked",
         "POST /weights HTTP/1.1\r\n" + host +
             "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n" + smuggled,
         400},
        {"a transfer coding in HTTP/1.0",
         "POST /weights HTTP/1.0\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
        {"two Host headers, both this server's", "GET /weights HTTP/1.1\r\n" + host + host + "\r\n", 400},
        {"no Host in HTTP/1.1", "GET /weights HTTP/1.1\r\n\r\n", 400},
        {"absolute target naming another host than Host",
         "GET http://" + own + "/weights HTTP/1.1\r\nHost: evil.example:" + port + "\r\n\r\n", 400},
        {"absolute target naming this server under a rebound Host",
         "GET http://evil.example:" + port + "/weights HTTP/1.1\r\n" + host + "\r\n", 400},
        {"absolute target with user information",
         "GET http://kelvarn@" + own + "/weights HTTP/1.1\r\n" + host + "\r\n", 400},
        {"absolute target of another scheme",
         "GET https://" + own + "/weights HTTP/1.1\r\n" + host + "\r\n", 400},
        {"absolute target", "GET http://" + own + "/weights HTTP/1.1\r\n" + host + "\r\n", 200},
        {"absolute target with a query, by localhost in capitals",
         "GET HTTP://LocalHost:" + port + "/weights?t=1 HTTP/1.1\r\nHost: localhost:" + port +
             "\r\n\r\n",
         200},
        {"absolute target without a path is the page",
         "GET http://" + own + " HTTP/1.1\r\n" + host + "\r\n", 200},
        {"absolute target in HTTP/1.0 without Host",
         "GET http://" + own + "/weights HTTP/1.0\r\n\r\n", 200},
        {"absolute target of a rebound name",
         "GET http://evil.example:" + port + "/weights HTTP/1.1\r\nHost: evil.example:" + port +
             "\r\n\r\n",
         403},
        {"absolute target on another port",
         "GET http://127.0.0.1:1/weights HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n", 403},
        {"a method /weights doesn't answer", "DELETE /weights HTTP/1.1\r\n" + host + "\r\n", 405,
         "GET, OPTIONS"},
        {"a method the page doesn't answer",
         "POST / HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n", 405, "GET"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        client conn(server.port());
        const bool refused = c.status == 400;
        // Cases expecting 400 get one more good request behind them, even where the bytes already
        // hold one as the body. Others are sent alone.
        ASSERT_FALSE(conn.send(refused ? c.bytes + smuggled : c.bytes));
        auto answer = conn.readAnswer();
        // Records the failure and goes on, where an ASSERT would end the test and leave the
        // remaining cases untried.
        if (!answer) {
            ADD_FAILURE() << answer.error().message();
            continue;
        }
        EXPECT_EQ(answer->result_int(), c.status) << answer->body();
        // Looking up a header that isn't there gives an empty string, so the default allow also
        // checks that answers other than a 405 carry no Allow.
        EXPECT_EQ((*answer)[http::field::allow], c.allow);
        if (refused) {
            EXPECT_EQ(answer->body(), "bad request\n");
            auto rest = conn.restUntilClose(3000ms);
            // Fails in two ways: something was answered after the 400, or the connection didn't
            // close in time. The message tells which.
            EXPECT_TRUE(rest && rest->empty())
                << (rest ? "answered after it: " + *rest : rest.error().message());
        }
        // Leaves out the case whose target has no path: it gets the page, not the weights
        // document.
        if (c.status == 200 && c.bytes.find("/weights") != std::string::npos) {
            EXPECT_TRUE(answer->body().starts_with(R"({"now":")")) << answer->body();
        }
    }
}

TEST_F(LocalServer, AHeadGetsItsRefusalWithoutABodyAndTheNextAnswerStaysWhole) {
    client c(server.port());
    const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
    // All three requests go out in one write, so their answers follow each other on the connection
    // and each must end exactly where the next begins.
    ASSERT_FALSE(c.send("HEAD /weights HTTP/1.1\r\n" + host + "Origin: http://localhost:3000\r\n\r\n"
                        "HEAD /elsewhere HTTP/1.1\r\n" + host + "\r\n"
                        "GET /weights HTTP/1.1\r\n" + host + "\r\n"));
    auto head = c.readAnswer(3000ms, true);
    ASSERT_TRUE(head) << head.error().message();
    EXPECT_EQ(head->result_int(), 405);
    EXPECT_EQ((*head)[http::field::access_control_allow_origin], "http://localhost:3000");
    EXPECT_EQ(head->count(http::field::content_length), 0u);
    auto elsewhere = c.readAnswer(3000ms, true);
    ASSERT_TRUE(elsewhere) << elsewhere.error().message();
    EXPECT_EQ(elsewhere->result_int(), 404);
    // The real check on the two HEADs: had either answer brought body bytes, this read would start
    // in the middle of them and fail to parse.
    auto get = c.readAnswer();
    ASSERT_TRUE(get) << get.error().message();
    EXPECT_EQ(get->result_int(), 200);
    EXPECT_TRUE(parseJson(get->body())) << get->body();
}

// The endpoint with short deadlines and room for every test connection, so
// that a deadline, not the connection cap, is what closes them.
class LocalServerDeadlines : public ::testing::Test {
protected:
    // The headers deadline is well above the body's 1 s, so a connection closed within about 3 s
    // was closed by the body deadline and not by the other.
    static constexpr localServerLimits limits{.headers = 5000ms, .body = 1000ms, .answer = 1000ms,
                                              .connections = 1000};
    LocalServerDeadlines() : server(startLocalServer(ctx, weights, 0, limits)) {}
    ~LocalServerDeadlines() override { ctx.cancel(); }

    // Announces 100 bytes and sends 15, so the server is left waiting for the other 85.
    std::string heldBody() const {
        return "POST /weights HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
               "\r\nContent-Length: 100\r\n\r\nonly part of it";
    }

    context ctx = context().withCancel();
    localWeights weights{"Yard"};
    localServer server;
};

TEST_F(LocalServerDeadlines, BodiesHeldBackAreClosedAtTheBodyDeadlineWhileGetsAnswerAtOnce) {
    std::vector<std::unique_ptr<client>> held;
    for (int i = 0; i < 200; ++i) {
        held.push_back(std::make_unique<client>(server.port()));
        ASSERT_TRUE(held.back()->connected());
        ASSERT_FALSE(held.back()->send(heldBody()));
    }
    client c(server.port());
    // The limit is half the body deadline, so the answer can't have waited for the held
    // connections to be closed first.
    auto answer = c.exchange(request(http::verb::get, server.port()), 500ms);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->result_int(), 200);
    // The deadline is 1 s; all of them get 3 s in all.
    const auto until = std::chrono::steady_clock::now() + 3s;
    size_t closed = 0;
    for (auto& h : held) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        // What is left of the shared 3 s can be negative for the later clients: at 3.1 s it is
        // -100 ms. The floor of 20 ms still gives each one time to see a close that has already
        // arrived.
        if (h->waitForClose(std::max(left, 20ms)) == asio::error::eof) ++closed;
    }
    EXPECT_EQ(closed, held.size());
}

TEST_F(LocalServerDeadlines, AskingToSendABodyIsAnsweredFromTheHeadersAndClosed) {
    client c(server.port());
    ASSERT_FALSE(c.send("POST /weights HTTP/1.1\r\nHost: 127.0.0.1:" +
                        std::to_string(server.port()) +
                        "\r\nExpect: 100-continue\r\nContent-Length: 5000\r\n\r\n"));
    // Shorter than the 1 s body deadline, and no body is sent: the 405 can only come from the
    // headers.
    auto answer = c.readAnswer(500ms);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->result_int(), 405);
    EXPECT_EQ(answer->body(), "GET only\n");
    EXPECT_EQ(c.waitForClose(500ms), asio::error::eof);
}

// A full house of connections waiting for their requests: each new one
// closes the oldest that waits, not one whose body is on its way.
TEST(LocalServerCap, ANewConnectionClosesTheOldestWaitingOne) {
    context ctx = context().withCancel();
    localWeights weights("Yard");
    // The body sender and the three waiting connections fill the cap of 4, so the fresh one is the
    // fifth and something has to give way.
    localServer server = startLocalServer(ctx, weights, 0, {.connections = 4});
    const std::string port = std::to_string(server.port());
    // Opened first, so it is the oldest of all. Closing purely by age would pick it, which is what
    // the last check rules out.
    client sendingBody(server.port());
    ASSERT_FALSE(sendingBody.send("POST /weights HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                                  "\r\nContent-Length: 100\r\n\r\npart"));
    std::vector<std::unique_ptr<client>> waiting;
    for (int i = 0; i < 3; ++i) {
        waiting.push_back(std::make_unique<client>(server.port()));
        ASSERT_FALSE(waiting.back()->send("GET /weights HTTP/1.1\r\nHost: 127"));
    }
    client fresh(server.port());
    auto answer = fresh.exchange(request(http::verb::get, server.port()), 1000ms);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->result_int(), 200);
    EXPECT_EQ(waiting[0]->waitForClose(1000ms), asio::error::eof);
    // A timeout here means the connection was still open after 300 ms: one newcomer costs one
    // connection, not more.
    EXPECT_EQ(waiting[1]->waitForClose(300ms), beast::error::timeout);
    EXPECT_EQ(sendingBody.waitForClose(300ms), beast::error::timeout);
    ctx.cancel();
}

// Under a flood a kept-alive connection between requests makes room before
// one whose request is on its way, however long that one has been open.
TEST(LocalServerCap, AKeptAliveConnectionMakesRoomBeforeARequestOnItsWay) {
    context ctx = context().withCancel();
    localWeights weights("Yard");
    localServer server = startLocalServer(ctx, weights, 0, {.connections = 4});
    // The oldest connection, but its request has begun, which must count for more than its age.
    client slow(server.port());
    ASSERT_FALSE(slow.send("GET /weights HTTP/1.1\r\nHost: 127"));
    std::vector<std::unique_ptr<client>> kept;
    for (int i = 0; i < 3; ++i) {
        kept.push_back(std::make_unique<client>(server.port()));
        // A full exchange leaves the connection open with no request under way, the state that
        // should give way first.
        auto answer = kept.back()->exchange(request(http::verb::get, server.port()), 1000ms);
        ASSERT_TRUE(answer) << answer.error().message();
    }
    client fresh(server.port());
    auto answer = fresh.exchange(request(http::verb::get, server.port()), 1000ms);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->result_int(), 200);
    // Among the kept-alive ones the first has been idle longest, so it goes; the checks below show
    // that the next one and the half-sent request stay.
    EXPECT_EQ(kept[0]->waitForClose(1000ms), asio::error::eof);
    EXPECT_EQ(kept[1]->waitForClose(300ms), beast::error::timeout);
    EXPECT_EQ(slow.waitForClose(300ms), beast::error::timeout);
    ctx.cancel();
}

// The agent may hand over a context made just for the call: cancelling its
// parent must still reach the server.
TEST(LocalServerStop, CancellingTheContextClosesIdleConnectionsAndTheListener) {
    context agent;
    localWeights weights("Yard");
    localServer server = startLocalServer(agent.withCancel(), weights, 0);
    ASSERT_TRUE(server.serving());
    // Taken before the stop, so the later checks don't depend on what port() gives afterwards.
    const std::uint16_t port = server.port();
    client idle(port);
    // The answer proves that the server has accepted this connection, so the cancel finds it open
    // and idle rather than still queued at the listener.
    ASSERT_TRUE(idle.exchange(request(http::verb::get, port)));

    agent.cancel();
    // wait() is given no limit, so it runs on another thread and the test can report a failure
    // when 5 s have passed.
    auto stopped = std::async(std::launch::async, [&] { server.wait(); });
    ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(idle.waitForClose(3000ms), asio::error::eof);
    // A new connect is refused only once the listener itself has closed, not just the connections
    // it accepted.
    EXPECT_FALSE(client(port).connected());
}

TEST_F(LocalServer, ASecondServerOnTheSamePortLogsAndServesNothing) {
    test::tempFolder data;
    // Sends the log into the temporary folder, where it is read back below. It has to be in place
    // before the second server starts and logs its failure.
    test::scopedEnv programData("ProgramData", data.str());
    localWeights other("Other");
    localServer second = startLocalServer(ctx, other, server.port());
    EXPECT_FALSE(second.serving());
    EXPECT_EQ(second.port(), 0);
    std::string log = test::readFile(data.path() / "Kelvarn Scales" / "agent.log");
    // The log line is checked in two pieces because the system's own reason stands between them,
    // and its wording varies.
    EXPECT_NE(log.find("can't offer weights to Kelvarn on this PC (listening on 127.0.0.1:" +
                       std::to_string(server.port()) + ": "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("): offline tickets on this PC won't get weights\r\n"), std::string::npos)
        << log;

    client c(server.port());
    auto answer = c.exchange(request(http::verb::get, server.port()));
    ASSERT_TRUE(answer) << answer.error().message();
    // The yard tells the servers apart: "Yard" comes from the first, while the second was given
    // "Other".
    EXPECT_NE(answer->body().find(R"("yard":"Yard")"), std::string::npos);
}

}  // namespace
}  // namespace kelvarn
