/*
 * Serves Modbus TCP to a test over real sockets, with faults where the test plans them. Starting
 * binds the port and runs one io thread, where each connection has a coroutine that reads a
 * request, lets the shared state settle the reply and carries that reply out before reading the
 * next. The test thread sets registers and faults and reads counters through the same state, under
 * its lock. Stopping posts the closing to the io thread and joins it. The state outlives the
 * server, so registers, faults and counters carry over to the next start.
 */
#include "modbus_sim.h"

#include <array>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>  // Asio 1.74's awaitable uses std::exchange without it

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

namespace kelvarn::test {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// Everything the test thread and the connections share, under one lock.
struct modbusSim::state {
    mutable std::mutex mu;
    // Notified after a request is recorded and after a connection closes, but not when one opens.
    mutable std::condition_variable changed;
    registerBank bank;
    std::optional<identityAnswer> identity;
    std::optional<std::uint8_t> onlyUnit;
    // Each fault with the number of replies it still has to spoil, oldest first.
    std::deque<std::pair<fault, int>> planned;
    std::optional<fault> standing;
    std::array<std::uint64_t, 256> perFunction{};
    std::uint64_t total = 0;
    seenRequest last;
    std::uint64_t accepted = 0;
    int open = 0;

    // Records one request and settles its reply.
    replyPlan handle(const mbapHeader& h, bytes raw) {
        // A view into raw, so raw may be moved into last only after the reply is built.
        // readRequest lets no frame through without a function code, which is why pdu[0] exists.
        std::span<const std::uint8_t> pdu(raw.begin() + mbapSize, raw.end());
        std::optional<fault> f;
        bytes reply;
        bool unanswered = false;
        {
            std::lock_guard lock(mu);
            ++perFunction[pdu[0]];
            ++total;
            // A request for another unit is still counted and kept as the last one, but it gets no
            // reply and uses up no planned fault.
            unanswered = onlyUnit && h.unit != *onlyUnit;
            if (!unanswered) {
                reply = frame(h.txId, h.unit, answerPdu(pdu, bank, identity), h.protocolId);
                f = takeFault();
            }
            last = {h.txId, h.unit, std::move(raw)};
        }
        changed.notify_all();
        if (unanswered) return {};
        return planReply(f, std::move(reply));
    }

    // The caller holds mu. Planned faults go before the standing one: after failNext(f, 2) the
    // count goes 2, 1, 0 over two replies, the entry is dropped, and the third reply gets the
    // standing fault or none.
    std::optional<fault> takeFault() {
        if (planned.empty()) return standing;
        fault f = planned.front().first;
        if (--planned.front().second <= 0) planned.pop_front();
        return f;
    }

    void opened() {
        std::lock_guard lock(mu);
        ++accepted;
        ++open;
    }

    void closed() {
        {
            std::lock_guard lock(mu);
            --open;
        }
        changed.notify_all();
    }
};

// The listener and its connections; touched only by the io thread once running.
struct modbusSim::server {
    struct session {
        explicit session(tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}
        tcp::socket socket;
        asio::steady_timer timer;
    };

    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::list<std::shared_ptr<session>> sessions;
    // A plain bool is enough because closeAll sets it on the same thread that runs the coroutines.
    bool stopping = false;
    std::thread thread;

    asio::awaitable<void> acceptLoop(std::shared_ptr<state> st) {
        for (;;) {
            error_code ec;
            tcp::socket socket =
                co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
            // Closing the acceptor ends the wait with an error; the flag catches a connection
            // accepted just before closeAll ran, which would otherwise be served after the
            // closing.
            if (ec || stopping) co_return;
            // Shared by the list, through which closeAll reaches the socket, and by the coroutine,
            // which may outlast the list entry.
            auto s = std::make_shared<session>(std::move(socket));
            sessions.push_back(s);
            st->opened();
            asio::co_spawn(io, serve(st, s), asio::detached);
        }
    }

    asio::awaitable<void> serve(std::shared_ptr<state> st, std::shared_ptr<session> s) {
        error_code ec;
        s->socket.set_option(tcp::no_delay(true), ec);
        for (;;) {
            std::optional<bytes> request = co_await readRequest(*s);
            if (!request) break;
            mbapHeader h = parseHeader(std::span<const std::uint8_t, mbapSize>(
                request->data(), mbapSize));
            replyPlan plan = st->handle(h, std::move(*request));
            if (!co_await carryOut(*s, plan) || plan.closeAfter) break;
        }
        s->socket.close(ec);
        sessions.remove(s);
        st->closed();
    }

    // False when the connection broke or the simulator is stopping.
    asio::awaitable<bool> carryOut(session& s, const replyPlan& plan) {
        error_code ec;
        if (plan.wait.count() > 0) {
            s.timer.expires_after(plan.wait);
            co_await s.timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            // The flag is tested rather than ec, since the timer may already have expired by the
            // time closeAll cancels it.
            if (stopping) co_return false;
        }
        for (const bytes& out : plan.writes) {
            co_await asio::async_write(s.socket, asio::buffer(out),
                                       asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return false;
        }
        if (!plan.stream) co_return true;
        // Until the peer goes or the simulator stops: one batch made once and
        // written again and again, so the stream keeps ahead of any reader
        // and every wait of the peer finds bytes.
        const bytes batch = otherTransactions(*plan.stream, plan.askedTxId, 8192);
        s.socket.set_option(asio::socket_base::send_buffer_size(8 << 20), ec);
        while (!stopping) {
            co_await asio::async_write(s.socket, asio::buffer(batch),
                                       asio::redirect_error(asio::use_awaitable, ec));
            if (ec) break;
        }
        // A stream never goes back to reading requests: false makes serve close the connection.
        co_return false;
    }

    // One whole request frame, or none when the peer closed or sent no Modbus.
    asio::awaitable<std::optional<bytes>> readRequest(session& s) {
        error_code ec;
        bytes raw(mbapSize);
        co_await asio::async_read(s.socket, asio::buffer(raw),
                                  asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return std::nullopt;
        mbapHeader h = parseHeader(std::span<const std::uint8_t, mbapSize>(raw.data(), mbapSize));
        // The length counts the unit byte and the PDU, so anything below 2 has no function code.
        if (h.length < 2 || h.length > maxRequestLength) co_return std::nullopt;
        // The unit byte was already read as the end of the header, hence the minus one. A register
        // read has length 6 (unit, function, two-byte address, two-byte count), which leaves 5
        // bytes to read.
        raw.resize(mbapSize + h.length - 1);
        co_await asio::async_read(s.socket, asio::buffer(raw.data() + mbapSize, h.length - 1),
                                  asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return std::nullopt;
        co_return raw;
    }

    // Returns the port really bound, which differs from the one asked for when that is 0 and the
    // system picks. Each step runs only if the one before succeeded, so ec keeps the first error.
    result<std::uint16_t> listen(const std::string& address, std::uint16_t port) {
        error_code ec;
        tcp::endpoint at(asio::ip::make_address(address, ec), port);
        if (ec) return fail(fmt::format("modbus-sim: {} is not an IP address", address));
        acceptor.open(at.protocol(), ec);
        // Has to come between open and bind to have an effect on the bind.
        if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) acceptor.bind(at, ec);
        if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) return fail(fmt::format("modbus-sim: can't listen on {}:{}: {}", address, port,
                                        ec.message()));
        std::uint16_t bound = acceptor.local_endpoint(ec).port();
        if (ec) return fail("modbus-sim: can't tell the port: " + ec.message());
        return bound;
    }

    // On the io thread: everything closed, so every coroutine runs out.
    void closeAll() {
        // Set first, so a coroutine that resumes after its wait is cancelled sees it. The
        // coroutines resume only after this function returns, so none removes itself from sessions
        // during the loop.
        stopping = true;
        error_code ec;
        acceptor.close(ec);
        for (auto& s : sessions) {
            s->socket.close(ec);
            s->timer.cancel();
        }
    }
};

modbusSim::modbusSim(std::string address, std::uint16_t port)
    : address_(std::move(address)), port_(port), state_(std::make_shared<state>()) {}

modbusSim::~modbusSim() { stop(); }

// Does nothing when already running. The port is listening before this returns, so a test can
// connect at once.
result<> modbusSim::start() {
    if (server_) return {};
    auto s = std::make_unique<server>();
    result<std::uint16_t> bound = s->listen(address_, port_);
    if (!bound) return fail(std::move(bound.error()));
    try {
        // Queued before the thread starts, because run returns at once when the io context has no
        // work.
        asio::co_spawn(s->io, s->acceptLoop(state_), asio::detached);
        s->thread = std::thread([io = &s->io] { io->run(); });
    } catch (const std::exception& e) {
        return fail(std::string("modbus-sim: can't start serving: ") + e.what());
    }
    // Kept for later starts: if port 0 became 50213, a stop and start binds 50213 again and
    // clients find the simulator where it was.
    port_ = *bound;
    server_ = std::move(s);
    return {};
}

void modbusSim::stop() {
    if (!server_) return;
    server* s = server_.get();
    asio::post(s->io, [s] { s->closeAll(); });
    // run returns once the last coroutine has ended, so the server is destroyed with nothing still
    // using it. Calling this from the io thread would make it join itself.
    s->thread.join();
    server_.reset();
}

bool modbusSim::running() const { return server_ != nullptr; }

void modbusSim::setHolding(std::uint16_t address, std::span<const std::uint16_t> values) {
    // The lock is the one a reply is built under, so a value spanning two registers is never
    // answered half old, half new.
    std::lock_guard lock(state_->mu);
    state_->bank.setHolding(address, values);
}

void modbusSim::setInput(std::uint16_t address, std::span<const std::uint16_t> values) {
    std::lock_guard lock(state_->mu);
    state_->bank.setInput(address, values);
}

void modbusSim::setIdentity(identityAnswer answer) {
    std::lock_guard lock(state_->mu);
    state_->identity = std::move(answer);
}

void modbusSim::clearIdentity() {
    std::lock_guard lock(state_->mu);
    state_->identity.reset();
}

void modbusSim::answerOnlyUnit(std::uint8_t unit) {
    std::lock_guard lock(state_->mu);
    state_->onlyUnit = unit;
}

void modbusSim::failNext(fault f, int replies) {
    // Without this a count of 0 would still spoil one reply, as takeFault hands out the fault
    // before it counts down.
    if (replies <= 0) return;
    std::lock_guard lock(state_->mu);
    state_->planned.emplace_back(f, replies);
}

void modbusSim::failAlways(fault f) {
    std::lock_guard lock(state_->mu);
    state_->standing = f;
}

void modbusSim::clearFaults() {
    std::lock_guard lock(state_->mu);
    state_->planned.clear();
    state_->standing.reset();
}

std::uint64_t modbusSim::requests(std::uint8_t function) const {
    std::lock_guard lock(state_->mu);
    return state_->perFunction[function];
}

std::uint64_t modbusSim::requestsTotal() const {
    std::lock_guard lock(state_->mu);
    return state_->total;
}

seenRequest modbusSim::lastRequest() const {
    std::lock_guard lock(state_->mu);
    return state_->last;
}

std::uint64_t modbusSim::connectionsAccepted() const {
    std::lock_guard lock(state_->mu);
    return state_->accepted;
}

int modbusSim::openConnections() const {
    std::lock_guard lock(state_->mu);
    return state_->open;
}

// True at once when nothing is open, even if no connection has come yet; false when the time runs
// out.
bool modbusSim::waitForAllClosed(std::chrono::milliseconds within) const {
    std::unique_lock lock(state_->mu);
    return state_->changed.wait_for(lock, within, [&] { return state_->open == 0; });
}

// The total counts from construction, not from this call: with 3 requests already handled, waiting
// for two more means passing 5. A request counts before its reply is written, so the peer may not
// have the answer yet.
bool modbusSim::waitForRequests(std::uint64_t total, std::chrono::milliseconds within) const {
    std::unique_lock lock(state_->mu);
    return state_->changed.wait_for(lock, within, [&] { return state_->total >= total; });
}

}  // namespace kelvarn::test
