#include "local/server.h"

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

#include "local/wire.h"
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
    bool answered = false;  // has had an answer: kept alive between requests when it waits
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
// accept, a network error of the connection accepted, which Linux reports
// from accept): wait and go on rather than give up the endpoint.
bool passing(const error_code& ec) {
    // Codes of the same category compare without a virtual call; the
    // generic conditions (errc) are asked last, so the commonest case, out
    // of descriptors, is judged without touching a category's virtuals.
    const bool outOfResources = ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
                                ec == asio::error::no_memory;
    const bool clientGone = ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
                            ec == asio::error::network_down || ec == asio::error::network_unreachable ||
                            ec == asio::error::host_unreachable || ec == asio::error::no_protocol_option ||
                            ec == asio::error::operation_not_supported;
    const bool tryAgain = ec == asio::error::try_again || ec == asio::error::would_block ||
                          ec == asio::error::interrupted;
    if (outOfResources || clientGone || tryAgain) return true;
    namespace errc = boost::system::errc;
    return ec == errc::too_many_files_open_in_system || ec == errc::protocol_error;
}

// Connections taken in at one turn of the io thread: a quarter of the cap.
// Each that finds every place taken closes a connection, and those taken in
// together are first read after the turn; kept to a quarter, a turn never
// closes a new connection before its request has been read.
std::size_t acceptedAtOnce(std::size_t cap) { return std::max<std::size_t>(cap / 4, 1); }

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

    // Each connection that comes wakes the loop, which then takes in every
    // other one already waiting (up to acceptedAtOnce), so a queue of
    // connections drains at once instead of one connection per turn.
    asio::awaitable<void> acceptLoop() {
        auto pause = std::chrono::milliseconds(5);
        asio::steady_timer wait(io);
        error_code ec;
        acceptor.non_blocking(true, ec);  // for the accepts after the first
        const std::size_t batch = acceptedAtOnce(limits.connections);
        for (;;) {
            ec = {};
            tcp::socket s = co_await acceptor.async_accept(withCode(ec));
            std::size_t taken = 0;
            while (!ec && !stopping) {
                admit(std::move(s));
                if (++taken == batch) break;
                s = acceptor.accept(ec);
            }
            if (stopping) co_return;
            if (!ec || ec == asio::error::would_block || ec == asio::error::try_again) {
                pause = std::chrono::milliseconds(5);
                continue;
            }
            if (!passing(ec)) {
                logf("local weights: {}", messageOf(ec));
                co_return;
            }
            wait.expires_after(pause);
            co_await wait.async_wait(withCode(ec));
            pause = std::min(pause * 2, std::chrono::milliseconds(1000));
        }
    }

    void admit(tcp::socket s) {
        // Asio accepts inheritable sockets: marked at once, so a program
        // the agent starts can't hold a browser's connection open. One
        // that can't be marked is served all the same.
        (void)keepFromChildProcesses(std::intptr_t(s.native_handle()));
        error_code ignored;
        s.set_option(tcp::no_delay(true), ignored);
        if (open >= std::max<std::size_t>(limits.connections, 1)) evictOne();
        auto it = connections.emplace(connections.end(), std::move(s));
        ++open;
        asio::co_spawn(io, serve(it), [](std::exception_ptr e) { logIfThrown(e); });
    }

    // Reads one request, each phase under its own deadline. A request whose
    // framing is refused is left before its body, as is one that waits to be
    // invited to send it (`early`).
    asio::awaitable<error_code> readRequest(connection& c, beast::flat_buffer& buffer,
                                            localParser& parser, bool& early) {
        error_code ec;
        c.stream.expires_after(limits.headers);
        co_await http::async_read_header(c.stream, buffer, parser, withCode(ec));
        if (!ec) ec = framingError(parser);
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
            localParser parser;
            limitRequest(parser);
            bool early = false;
            error_code ec = co_await readRequest(c, buffer, parser, early);
            if (c.evicted) break;
            c.now = phase::answering;
            c.stream.expires_after(limits.answer);
            if (ec) {
                if (malformedRequest(ec) && !stopping)
                    co_await asio::async_write(c.stream, asio::buffer(badRequestAnswer), withCode(ec));
                break;
            }
            localAnswer answer = answerRequest(weights, parser, early, stopping, port);
            co_await asio::async_write(c.stream, asio::buffer(answer.wire), withCode(ec));
            if (ec || !answer.keepAlive || stopping || c.evicted) break;
            keptAlive(it);
        }
        error_code ignored;
        c.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        c.stream.socket().close(ignored);
    }

    // Connections kept alive are listed from the one that has waited longest
    // for its next request to the one answered last; those that haven't had
    // an answer yet stay in the order they came.
    void keptAlive(std::list<connection>::iterator it) {
        it->now = phase::waitingForRequest;
        it->answered = true;
        connections.splice(connections.end(), connections, it);
    }

    // Makes room for one more. Goes first: the kept-alive connection that has
    // waited longest for its next request; else the oldest still waiting for
    // its first (a client slow to send it, or silent); else the one whose
    // request came first. Under a flood, connections between requests make
    // room before a new one can lose its first request.
    void evictOne() {
        const auto none = connections.end();
        auto idle = none, unanswered = none, oldest = none;
        for (auto it = connections.begin(); it != none && idle == none; ++it) {
            if (it->evicted) continue;
            if (oldest == none) oldest = it;
            if (it->now != phase::waitingForRequest) continue;
            if (it->answered)
                idle = it;
            else if (unanswered == none)
                unanswered = it;
        }
        auto candidate = idle != none ? idle : unanswered != none ? unanswered : oldest;
        if (candidate == none) return;
        candidate->evicted = true;
        --open;
        error_code ignored;
        candidate->stream.socket().close(ignored);  // its descriptor goes now
        // Out of the way of the next search; its task still has to end.
        connections.splice(connections.end(), connections, candidate);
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
