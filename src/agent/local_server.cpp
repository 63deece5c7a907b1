#include "agent/local_server.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <list>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>  // Asio 1.74's awaitable uses std::exchange without it

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "base/text.h"
#include "net/socket.h"
#include "platform/log.h"

namespace kelvarn {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto shutdownGrace = std::chrono::seconds(2);

// What a connection waits for: a request (or the rest of its headers), the
// rest of a request's body, or its answer to be taken by the client.
enum class phase { waitingForRequest, readingBody, answering };

struct connection {
    explicit connection(tcp::socket s) : stream(std::move(s)) {}
    beast::tcp_stream stream;
    phase now = phase::waitingForRequest;
    bool evicted = false;  // closed to make room; still in the list until its task ends
};

auto withCode(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

// The message of a system error in our manner: lower case first.
std::string messageOf(const error_code& ec) { return lowerFirst(ec.message()); }

// The usual causes in the same words on both systems (Windows' own texts
// are long, localised, and missing under some runtimes).
std::string listenCause(const error_code& ec) {
    if (ec == asio::error::address_in_use) return "address already in use";
    if (ec == asio::error::access_denied) return "permission denied";
    return messageOf(ec);
}

// Accept failures that pass (out of descriptors, a client gone before its
// accept): wait and go on rather than give up the endpoint.
bool passing(const error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
           ec == asio::error::connection_reset || ec == asio::error::try_again ||
           ec == asio::error::would_block || ec == asio::error::interrupted;
}

localRequest requestOf(const http::request<http::string_body>& req) {
    // A field Beast knows by its enum, or one it knows only by name.
    auto first = [&](const auto& field) {
        auto it = req.find(field);
        return it == req.end() ? std::string() : std::string(it->value());
    };
    return {std::string(req.method_string()), std::string(req.target()), first(http::field::host),
            first(http::field::origin), first("Sec-Fetch-Site"), first("Sec-Fetch-Dest")};
}

http::response<http::string_body> responseOf(localResponse answer, unsigned version) {
    http::response<http::string_body> res{static_cast<http::status>(answer.status), version};
    for (auto& [name, value] : answer.headers) res.set(name, value);
    if (answer.headersOnly) return res;  // no body, and no length that promises one
    res.body() = std::move(answer.body);
    res.prepare_payload();
    return res;
}

// The bytes Beast writes for a 200 with a body on a kept-alive HTTP/1.1
// connection (the web application's every poll), put together in one string
// without its serializer: the status line, the headers in the order set, the
// length, the body. Anything else goes through Beast.
std::optional<std::string> keptAliveOk(const localResponse& answer, unsigned version,
                                       bool keepAlive) {
    if (answer.status != 200 || answer.headersOnly || version != 11 || !keepAlive)
        return std::nullopt;
    const std::string length = std::to_string(answer.body.size());
    std::size_t size = 64 + length.size() + answer.body.size();
    for (const auto& [name, value] : answer.headers) size += name.size() + value.size() + 4;
    std::string wire;
    wire.reserve(size);
    wire.append("HTTP/1.1 200 OK\r\n");
    for (const auto& [name, value] : answer.headers)
        wire.append(name).append(": ").append(value).append("\r\n");
    wire.append("Content-Length: ").append(length).append("\r\n\r\n").append(answer.body);
    return wire;
}

// A request that asks before sending its body (Expect: 100-continue, or an
// expectation we don't know). The endpoint never needs a body, so it answers
// from the headers and closes instead of inviting the body in.
bool awaitsInvitation(const http::request_parser<http::string_body>& parser) {
    return !parser.is_done() && parser.get().find(http::field::expect) != parser.get().end();
}

// A request the parser refused (as opposed to the peer going away).
bool malformed(const error_code& ec) {
    return ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message;
}

const std::string_view badRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\nContent-Length: 12\r\n\r\nbad request\n";

}  // namespace

struct localServer::impl {
    impl(localWeights& w, const localServerLimits& l) : weights(w), limits(l) {}
    ~impl() {
        onCancel.reset();
        asio::post(io, [this] { beginShutdown(); });
        join();
        tearingDown = true;
    }

    localWeights& weights;
    const localServerLimits limits;
    std::size_t open = 0;  // connections in the list that aren't evicted
    // Declared before io: the connections outlive any handler io still holds.
    std::list<connection> connections;
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    asio::steady_timer grace{io};
    std::uint16_t port = 0;
    bool stopping = false;
    bool tearingDown = false;  // io is being destroyed with coroutines still in it
    context ctx;                // kept so that a parent's cancellation still reaches it
    std::thread thread;
    std::optional<std::stop_callback<std::function<void()>>> onCancel;

    result<> listen(std::uint16_t wanted) {
        tcp::endpoint at(asio::ip::address_v4::loopback(), wanted);
        error_code ec;
        auto failed = [&](const std::string& cause) {
            return fail(fmt::format("listening on 127.0.0.1:{}: {}", wanted, cause));
        };
        acceptor.open(at.protocol(), ec);
        if (ec) return failed(listenCause(ec));
        auto handle = std::intptr_t(acceptor.native_handle());
        if (auto kept = keepFromChildProcesses(handle); !kept) return failed(kept.error().message());
        if (auto claimed = claimListenPort(handle); !claimed) return failed(claimed.error().message());
        acceptor.bind(at, ec);
        if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (!ec) port = acceptor.local_endpoint(ec).port();
        if (ec) return failed(listenCause(ec));
        return {};
    }

    void start(const context& agentCtx) {
        ctx = agentCtx;
        asio::co_spawn(io, acceptLoop(), [](std::exception_ptr e) { logIfThrown(e); });
        thread = std::thread([this] {
            try {
                io.run();
            } catch (const std::exception& e) {
                logf("local weights: {}", e.what());
            }
        });
        onCancel.emplace(ctx.token(), [this] { asio::post(io, [this] { beginShutdown(); }); });
    }

    void join() {
        if (thread.joinable()) thread.join();
    }

    static void logIfThrown(std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& x) {
            logf("local weights: {}", x.what());
        } catch (...) {
            logf("local weights: unknown failure");
        }
    }

    asio::awaitable<void> acceptLoop() {
        auto pause = std::chrono::milliseconds(5);
        asio::steady_timer wait(io);
        for (;;) {
            error_code ec;
            tcp::socket s = co_await acceptor.async_accept(withCode(ec));
            if (stopping) co_return;
            if (ec && passing(ec)) {
                wait.expires_after(pause);
                co_await wait.async_wait(withCode(ec));
                pause = std::min(pause * 2, std::chrono::milliseconds(1000));
                continue;
            }
            if (ec) {
                logf("local weights: {}", messageOf(ec));
                co_return;
            }
            pause = std::chrono::milliseconds(5);
            // Asio accepts inheritable sockets: marked at once, so a program
            // the agent starts can't hold a browser's connection open. One
            // that can't be marked is served all the same.
            (void)keepFromChildProcesses(std::intptr_t(s.native_handle()));
            s.set_option(tcp::no_delay(true), ec);
            if (open >= std::max<std::size_t>(limits.connections, 1)) evictOne();
            auto it = connections.emplace(connections.end(), std::move(s));
            ++open;
            asio::co_spawn(io, serve(it), [](std::exception_ptr e) { logIfThrown(e); });
        }
    }

    // Reads one request, each phase under its own deadline. A request that
    // waits to be invited to send its body is left without it (`early`).
    asio::awaitable<error_code> readRequest(connection& c, beast::flat_buffer& buffer,
                                            http::request_parser<http::string_body>& parser,
                                            bool& early) {
        error_code ec;
        c.now = phase::waitingForRequest;
        c.stream.expires_after(limits.headers);
        co_await http::async_read_header(c.stream, buffer, parser, withCode(ec));
        early = !ec && awaitsInvitation(parser);
        if (ec || early || parser.is_done()) co_return ec;
        c.now = phase::readingBody;
        c.stream.expires_after(limits.body);
        co_await http::async_read(c.stream, buffer, parser, withCode(ec));
        co_return ec;
    }

    asio::awaitable<void> serve(std::list<connection>::iterator it) {
        struct forget {
            impl& server;
            std::list<connection>::iterator it;
            ~forget() { server.forgetConnection(it); }
        } guard{*this, it};
        connection& c = *it;
        beast::flat_buffer buffer;
        for (;;) {
            http::request_parser<http::string_body> parser;
            parser.header_limit(16 * 1024);
            parser.body_limit(64 * 1024);
            bool early = false;
            error_code ec = co_await readRequest(c, buffer, parser, early);
            if (c.evicted) break;
            c.now = phase::answering;
            c.stream.expires_after(limits.answer);
            if (ec) {
                if (malformed(ec) && !stopping)
                    co_await asio::async_write(c.stream, asio::buffer(badRequest), withCode(ec));
                break;
            }
            auto& req = parser.get();
            localResponse answer = localHandler(weights, requestOf(req), port);
            // Unread body bytes would be taken for the next request.
            bool keepAlive = req.keep_alive() && !early && !stopping;
            if (auto wire = keptAliveOk(answer, req.version(), keepAlive)) {
                co_await asio::async_write(c.stream, asio::buffer(*wire), withCode(ec));
            } else {
                auto res = responseOf(std::move(answer), req.version());
                res.keep_alive(keepAlive);
                co_await http::async_write(c.stream, res, withCode(ec));
            }
            if (ec || !keepAlive || stopping || c.evicted) break;
        }
        error_code ignored;
        c.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        c.stream.socket().close(ignored);
    }

    // Makes room for one more: the oldest connection that waits for a request
    // goes first, else the oldest of all.
    void evictOne() {
        auto candidate = connections.end();
        for (auto it = connections.begin(); it != connections.end(); ++it) {
            if (it->evicted) continue;
            if (candidate == connections.end()) candidate = it;
            if (it->now == phase::waitingForRequest) {
                candidate = it;
                break;
            }
        }
        if (candidate == connections.end()) return;
        candidate->evicted = true;
        --open;
        error_code ignored;
        candidate->stream.socket().close(ignored);  // its descriptor goes now
    }

    void forgetConnection(std::list<connection>::iterator it) {
        if (!it->evicted) --open;
        connections.erase(it);
        if (stopping && connections.empty() && !tearingDown) grace.cancel();
    }

    // Stops accepting and closes idle connections (a request still arriving
    // counts as idle); a response being written gets up to 2 s.
    void beginShutdown() {
        if (stopping) return;
        stopping = true;
        error_code ignored;
        acceptor.close(ignored);
        for (auto& c : connections)
            if (c.now != phase::answering) c.stream.cancel();
        if (connections.empty()) return;
        grace.expires_after(shutdownGrace);
        grace.async_wait([this](error_code) {
            for (auto& c : connections) c.stream.cancel();
        });
    }
};

localServer::localServer() = default;
localServer::localServer(std::unique_ptr<impl> p) : p_(std::move(p)) {}
localServer::localServer(localServer&&) noexcept = default;
localServer& localServer::operator=(localServer&&) noexcept = default;
localServer::~localServer() = default;

bool localServer::serving() const { return p_ != nullptr; }
std::uint16_t localServer::port() const { return p_ ? p_->port : 0; }
void localServer::wait() {
    if (p_) p_->join();
}

localServer startLocalServer(const context& ctx, localWeights& weights, std::uint16_t port,
                             const localServerLimits& limits) {
    auto p = std::make_unique<localServer::impl>(weights, limits);
    if (auto opened = p->listen(port); !opened) {
        logf("can't offer weights to Kelvarn on this PC ({}): offline tickets on this PC won't "
             "get weights",
             opened.error().message());
        return localServer();
    }
    p->start(ctx);
    return localServer(std::move(p));
}

}  // namespace kelvarn
