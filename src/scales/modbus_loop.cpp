#include "scales/modbus_loop.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "modbus/frame.h"
#include "net/name_lookups.h"
#include "net/socket.h"
#include "platform/log.h"
#include "scales/modbus_reader.h"
#include "scales/poller.h"
#include "scales/stability.h"

namespace kelvarn {

namespace asio = boost::asio;
using boost::system::error_code;
using namespace std::chrono_literals;

namespace {

// Connect time-out and per-request deadline.
constexpr steadyClock::duration requestTimeout = 1500ms;

// The memory of one outstanding operation of a session: the operation's
// handler is put there instead of on the heap, so a poll allocates nothing.
// Used on the loop's thread only; a handler too big for it goes to the heap.
// The biggest operation a session starts takes 136 bytes with Linux's Asio
// and 184 with the Windows build's, and every session holds two slots.
class handlerSlot {
public:
    void* allocate(std::size_t n) {
        if (used_ || n > sizeof storage_) return ::operator new(n);
        used_ = true;
        return storage_;
    }
    void deallocate(void* p) {
        if (p == storage_) used_ = false;
        else ::operator delete(p);
    }

private:
    alignas(std::max_align_t) unsigned char storage_[192];
    bool used_ = false;
};

template <class T>
struct slotAllocator {
    using value_type = T;
    handlerSlot* slot;
    explicit slotAllocator(handlerSlot& s) noexcept : slot(&s) {}
    template <class U>
    slotAllocator(const slotAllocator<U>& other) noexcept : slot(other.slot) {}
    T* allocate(std::size_t n) { return static_cast<T*>(slot->allocate(n * sizeof(T))); }
    void deallocate(T* p, std::size_t) { slot->deallocate(p); }
    template <class U>
    bool operator==(const slotAllocator<U>& other) const noexcept { return slot == other.slot; }
};

// A handler whose operation lives in a slot.
template <class F>
struct slotted {
    using allocator_type = slotAllocator<char>;
    handlerSlot* slot;
    F f;
    allocator_type get_allocator() const noexcept { return allocator_type(*slot); }
    template <class... A>
    void operator()(A&&... a) { f(std::forward<A>(a)...); }
};

template <class F>
slotted<std::decay_t<F>> inSlot(handlerSlot& slot, F&& f) {
    return {&slot, std::forward<F>(f)};
}

}  // namespace

// One scale's connection and poll state. Everything but the constructor runs
// on the loop's thread; the handlers hold the session, and `gen_` tells a
// handler whether the operation it completes is still the current one.
class modbusSession : public std::enable_shared_from_this<modbusSession> {
public:
    using answer = std::function<void(result<reading>)>;

    modbusSession(asio::io_context& io, const scaleDef& def)
        : io_(io), id_(def.ID), name_(def.Name), host_(def.Host), port_(def.Port),
          unitId_(std::uint8_t(def.UnitID)), pollMs_(def.Config.PollMs),
          addr_(joinHostPort(def.Host, def.Port)), steps_(def), sock_(io), deadline_(io),
          pauseTimer_(io), literal_(isAddressLiteral(def.Host)), lookupTimer_(io) {}

    std::int64_t pollMs() const { return pollMs_; }
    bool closed() const { return closed_; }

    void attach(scalePoller& poller) {
        if (closed_) return;
        poller_ = &poller;
        counters_ = &poller.counters();
        poll();
    }
    void pollOnce(answer done) {
        if (closed_ || busy_) return done(fail(cancelledError()));
        once_ = std::move(done);
        poll();
    }
    // The interval's timer: a poll when none is under way or paused for.
    void tick() {
        if (poller_ && !busy_ && !pausing_) poll();
    }
    void close() {
        closed_ = true;
        poller_ = nullptr;
        counters_ = nullptr;
        drop();
        deadline_.cancel();
        pauseTimer_.cancel();
        stopLookingUp();
        dialCancel_.cancel();
        if (once_) std::exchange(once_, nullptr)(fail(cancelledError()));
    }

private:
    void poll();
    void ask(const registerRequest& r);
    void startRequest();
    void connect(steadyClock::duration within, bool again);
    void lookedUp(unsigned gen, bool again, steadyClock::time_point by, result<hostAddresses> found);
    void lookupTooLate(unsigned gen);
    void stopLookingUp();
    void dial(hostAddresses addresses, steadyClock::duration within, unsigned gen, bool again);
    void dialed(unsigned gen, bool again, bool v6, result<tcpConn> conn);
    void send();
    void armDeadline();
    void sendFailed(const error_code& ec);
    void goAgain();
    void watch();
    void readable();
    bool discardUnread();
    void received(const error_code& ec, std::size_t n);
    void expired();
    void answered(std::span<const std::uint8_t> pdu);
    // A frame that can't be read is no kind of error of its own: its
    // finder names its class, every other failure is classed by its cause.
    void requestFailed(error why, std::optional<failureClass> known = std::nullopt);
    // Asks the poll's next request, or ends the poll.
    void next(result<std::optional<registerRequest>> step,
              std::optional<failureClass> known = std::nullopt);
    void pollFailed(const error& why, std::optional<failureClass> known = std::nullopt);
    // The reply just taken, as support sees it, with what came of it.
    void showReply(frameOutcome outcome, std::uint8_t exceptionCode = 0);
    void pollSucceeded();
    void pause();
    void drop();
    // Only this request's answer can be cut short: until its header has
    // come there is no answer, however many other frames arrive.
    bool answerUnderWay() const {
        std::span<const std::uint8_t, mbapHeaderSize> header(rx_.data(), mbapHeaderSize);
        return rxLen_ >= mbapHeaderSize && frameTransaction(header) == txID_;
    }
    // A kept connection that ends before any byte of the answer was closed by
    // the peer just before the request: it goes once more on a new one.
    bool mayGoAgain(const error& cause) const {
        return kept_ && !again_ && !anyByte_ && cause.is(errorKind::closed) &&
               steadyClock::now() < requestDeadline_;
    }

    asio::io_context& io_;
    // Of the definition only what the session uses itself (the plan and the
    // decoder keep the rest): hundreds of sessions share one loop.
    const std::string id_, name_, host_;
    const std::int64_t port_;
    const std::uint8_t unitId_;
    const std::int64_t pollMs_;
    const std::string addr_;
    pollSteps steps_;

    handlerSlot readSlot_, deadlineSlot_;
    asio::ip::tcp::socket sock_;
    bool open_ = false;
    asio::steady_timer deadline_;
    asio::steady_timer pauseTimer_;
    const bool literal_;  // an IP address, which needs no look-up
    asio::steady_timer lookupTimer_;
    std::optional<nameLookups::ticket> lookup_;
    context dialCancel_;
    unsigned gen_ = 0;      // the request's step under way
    unsigned connGen_ = 0;  // the connection open
    bool watching_ = false;
    bool closed_ = false;

    // The request under way.
    std::uint16_t txID_ = 0;
    registerRequest asked_;
    std::array<std::uint8_t, readRequestSize> request_{};
    steadyClock::time_point requestDeadline_;
    bool kept_ = false, again_ = false, anyByte_ = false, writing_ = false;
    bool inRequest_ = false, deadlineArmed_ = false;
    std::array<std::uint8_t, mbapHeaderSize + maxReplyData> rx_{};
    std::size_t rxLen_ = 0;  // received, not yet taken: a frame or the start of one
    steadyClock::time_point sentAt_;
    // The start of the reply taken last, as much as support is shown.
    std::array<std::uint8_t, scaleCounters::shownFrameBytes> replyShown_{};
    std::size_t replyLength_ = 0;

    // A poll is under way.
    bool busy_ = false;

    // Who hears of it, and the back-off.
    scalePoller* poller_ = nullptr;
    scaleCounters* counters_ = nullptr;  // the poller's, while it is attached
    answer once_;
    bool pausing_ = false;
    steadyClock::duration pauseFor_ = 1s;
    std::string logged_;
};

void modbusSession::poll() {
    busy_ = true;
    if (counters_) counters_->polled();
    auto first = steps_.begin();
    if (!first) return pollFailed(first.error());
    ask(*first);
}

void modbusSession::ask(const registerRequest& r) {
    asked_ = r;
    again_ = false;
    if (open_ && !discardUnread()) drop();
    kept_ = open_;
    if (!open_) return connect(requestTimeout, false);
    startRequest();
}

// One deadline covers the write and every frame read for this request.
void modbusSession::startRequest() {
    putReadRequest(request_, ++txID_, unitId_, asked_.fn, asked_.start,
                   asked_.count);
    requestDeadline_ = steadyClock::now() + requestTimeout;
    send();
}

// A host name is looked up first, by the process's shared look-ups, within
// the time the connect has: that costs the loop no thread, and a name
// server that doesn't answer costs the whole process a few.
void modbusSession::connect(steadyClock::duration within, bool again) {
    unsigned gen = ++gen_;
    if (literal_) return dial({host_}, within, gen, again);
    const steadyClock::time_point by = deadlineAfter(within);
    lookupTimer_.expires_at(by);
    lookupTimer_.async_wait([self = shared_from_this(), gen](const error_code& ec) {
        if (!ec) self->lookupTooLate(gen);
    });
    lookup_ = nameLookups::shared().ask(host_, [self = shared_from_this(), gen, again, by](auto found) {
        asio::post(self->io_, [self, gen, again, by, found = std::move(found)]() mutable {
            self->lookedUp(gen, again, by, std::move(found));
        });
    });
}

void modbusSession::lookedUp(unsigned gen, bool again, steadyClock::time_point by,
                             result<hostAddresses> found) {
    if (closed_ || gen != gen_) return;
    stopLookingUp();
    if (!found) return requestFailed(wrap(std::move(found.error()), "can't connect to " + addr_));
    dial(std::move(*found), by - steadyClock::now(), gen, again);
}

// The answer may have come just before the timer: then it is being used.
void modbusSession::lookupTooLate(unsigned gen) {
    if (closed_ || gen != gen_ || !lookup_) return;
    stopLookingUp();
    ++gen_;
    requestFailed(wrap(lookupTooSlow(host_), "can't connect to " + addr_));
}

void modbusSession::stopLookingUp() {
    if (!lookup_) return;
    nameLookups::shared().cancel(*lookup_);
    lookup_.reset();
    lookupTimer_.cancel();
}

// The connect blocks, so it runs on a task of its own, trying the addresses
// in turn; closing the session cancels it, and what it brings is then
// dropped. The task counts as the loop's work, so the loop runs on until
// what it brings is handled and no connection is left behind in its queue.
void modbusSession::dial(hostAddresses addresses, steadyClock::duration within, unsigned gen,
                         bool again) {
    try {
        std::thread([self = shared_from_this(), work = asio::make_work_guard(io_), gen, again, within,
                     addresses = std::move(addresses), port = port_, cancel = dialCancel_] {
            std::size_t connected = 0;
            std::optional<tcpConn> open;
            auto handle = connectInTurn(
                addresses.size(), deadlineAfter(within),
                [&](std::size_t i, steadyClock::time_point by) -> result<std::intptr_t> {
                    auto one = tcpConn::dial(addresses[i], port, by - steadyClock::now(), cancel);
                    if (!one) return fail(std::move(one.error()));
                    connected = i;
                    open = std::move(*one);
                    return open->nativeHandle();
                });
            result<tcpConn> conn =
                handle ? result<tcpConn>(std::move(*open)) : fail(std::move(handle.error()));
            bool v6 = addresses[connected].find(':') != std::string::npos;
            asio::post(self->io_, [self, gen, again, v6, conn = std::move(conn)]() mutable {
                self->dialed(gen, again, v6, std::move(conn));
            });
        }).detach();
    } catch (const std::system_error&) {
        // A failed attempt like any other, tried again after the pause.
        requestFailed(wrap(error("out of threads or memory"), "can't connect to " + addr_));
    }
}

void modbusSession::dialed(unsigned gen, bool again, bool v6, result<tcpConn> conn) {
    if (closed_ || gen != gen_) return;
    if (!conn) return requestFailed(wrap(std::move(conn.error()), "can't connect to " + addr_));
    auto protocol = v6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4();
    error_code ec;
    // The connection stays the dial's until the loop has taken it, so a
    // refusal closes it.
    sock_.assign(protocol, asio::ip::tcp::socket::native_handle_type(conn->nativeHandle()), ec);
    if (ec) return requestFailed(wrap(loopSocketError(ec), "can't connect to " + addr_));
    conn->release();
    sock_.non_blocking(true, ec);
    open_ = true;
    if (counters_) counters_->opened();
    rxLen_ = 0;
    watch();
    if (again) return send();
    startRequest();
}

// The request goes out at once (it fits any socket's buffer); the rare
// rest goes when the socket takes it. The answer comes to the watch.
void modbusSession::send() {
    ++gen_;
    anyByte_ = false;
    writing_ = true;
    inRequest_ = true;
    if (!deadlineArmed_) armDeadline();
    sentAt_ = steadyClock::now();
    if (counters_) counters_->frame(true, request_, frameOutcome::sent);
    error_code ec;
    std::size_t sent = sock_.send(asio::buffer(request_), 0, ec);
    if (ec == asio::error::would_block) ec = {}, sent = 0;
    if (ec) return sendFailed(ec);
    if (sent == request_.size()) {
        writing_ = false;
        return;
    }
    asio::async_write(sock_, asio::buffer(request_.data() + sent, request_.size() - sent),
                      [self = shared_from_this(), gen = gen_](const error_code& ec, std::size_t) {
                          if (gen != self->gen_) return;
                          self->writing_ = false;
                          if (ec) self->sendFailed(ec);
                      });
}

void modbusSession::sendFailed(const error_code& ec) {
    writing_ = false;
    error cause = loopSocketError(ec);
    if (mayGoAgain(cause)) return goAgain();
    drop();
    requestFailed(wrap(std::move(cause), "sending to " + addr_));
}

void modbusSession::goAgain() {
    drop();
    again_ = true;
    connect(requestDeadline_ - steadyClock::now(), true);
}

// The deadline's timer is left running when a request ends early: deadlines
// only move later, so when it fires it either finds the request under way
// past its deadline or waits on for that request's deadline.
void modbusSession::armDeadline() {
    deadlineArmed_ = true;
    deadline_.expires_at(requestDeadline_);
    deadline_.async_wait(inSlot(deadlineSlot_, [self = shared_from_this()](const error_code& ec) {
        self->deadlineArmed_ = false;
        if (ec || !self->inRequest_) return;
        if (steadyClock::now() >= self->requestDeadline_) return self->expired();
        self->armDeadline();
    }));
}

// An open connection is always watched: a reply is taken when it comes, and
// between requests an indicator's hang-up closes the connection at once (some
// hang up after every reply) and whatever else it sends is dropped. Waiting
// for readiness and then receiving costs no receive that finds nothing.
void modbusSession::watch() {
    if (watching_) return;
    watching_ = true;
    sock_.async_wait(asio::socket_base::wait_read,
                     inSlot(readSlot_, [self = shared_from_this(), conn = connGen_](const error_code& ec) {
                         if (conn != self->connGen_) return;
                         self->watching_ = false;
                         if (!ec) self->readable();
                     }));
}

// A request's bytes go after what it has received; between requests they
// are received and dropped, since nothing was asked. Within a request there
// is always room: what is left after its frames is less than a whole frame.
void modbusSession::readable() {
    error_code ec;
    std::size_t from = inRequest_ ? rxLen_ : 0;
    std::size_t n = sock_.receive(asio::buffer(rx_.data() + from, rx_.size() - from), 0, ec);
    if (ec == asio::error::would_block) return watch();
    if (!ec && n == 0) ec = asio::error::eof;
    if (inRequest_) return received(ec, n);
    if (ec) return drop();
    rxLen_ = 0;
    watch();
}

// Before a request: what came since the last answer (left after it, or not
// yet seen by the watch) was sent unasked and is dropped, so that a frame
// carrying the next transaction id is never taken for the answer. Only what
// is there now, so a peer that keeps sending can't hold it up. False when
// the connection failed or the peer closed it.
bool modbusSession::discardUnread() {
    rxLen_ = 0;
    error_code ec;
    std::size_t queued = sock_.available(ec);
    while (!ec && queued > 0) {
        std::size_t most = std::min(queued, rx_.size());
        std::size_t n = sock_.receive(asio::buffer(rx_.data(), most), 0, ec);
        if (ec == asio::error::would_block) return true;
        if (!ec && n == 0) return false;
        queued -= std::min(n, queued);
    }
    return !ec;
}

void modbusSession::received(const error_code& ec, std::size_t n) {
    if (ec) {
        error cause = loopSocketError(ec);
        if (mayGoAgain(cause)) return goAgain();
        bool cutShort = answerUnderWay();
        drop();
        return requestFailed(wrap(std::move(cause), cutShort ? "reply from " + addr_ + " cut short"
                                                            : "no answer from " + addr_));
    }
    anyByte_ = true;
    rxLen_ += n;
    std::array<std::uint8_t, maxReplyData> reply;  // ours, taken out of rx_
    while (rxLen_ >= mbapHeaderSize) {
        std::span<const std::uint8_t, mbapHeaderSize> header(rx_.data(), mbapHeaderSize);
        auto length = frameDataLength(header);
        if (!length) {
            replyLength_ = std::min(rxLen_, replyShown_.size());
            std::memcpy(replyShown_.data(), rx_.data(), replyLength_);
            showReply(frameOutcome::badFrame);
            drop();
            return requestFailed(std::move(length.error()), failureClass::badFrame);
        }
        std::size_t whole = mbapHeaderSize + *length;
        if (rxLen_ < whole) break;
        // A late answer to an earlier request is skipped; the protocol and
        // unit identifiers are not checked, as some gateways rewrite them.
        bool ours = frameTransaction(header) == txID_;
        if (ours) {
            std::memcpy(reply.data(), rx_.data() + mbapHeaderSize, *length);
            replyLength_ = whole;
            std::memcpy(replyShown_.data(), rx_.data(), std::min(whole, replyShown_.size()));
        }
        std::memmove(rx_.data(), rx_.data() + whole, rxLen_ - whole);
        rxLen_ -= whole;
        if (ours) {
            ++gen_;
            inRequest_ = false;
            if (counters_) counters_->roundTrip(steadyClock::now() - sentAt_);
            watch();
            return answered(std::span<const std::uint8_t>(reply.data(), *length));
        }
    }
    watch();
}

void modbusSession::expired() {
    std::string doing = writing_           ? "sending to " + addr_
                        : answerUnderWay() ? "reply from " + addr_ + " cut short"
                                           : "no answer from " + addr_;
    if (counters_ && !writing_) counters_->frame(false, {}, frameOutcome::noAnswer);
    drop();
    requestFailed(wrap(timedOut(), doing));
}

void modbusSession::answered(std::span<const std::uint8_t> pdu) {
    auto bytes = registerBytes(pdu, asked_.fn, asked_.count);
    if (!bytes) {
        if (bytes.error().is(errorKind::modbusException)) {
            showReply(frameOutcome::exception, scaleCounters::exceptionCodeOf(bytes.error()));
            return requestFailed(std::move(bytes.error()));
        }
        showReply(frameOutcome::badFrame);
        drop();
        return requestFailed(std::move(bytes.error()), failureClass::badFrame);
    }
    showReply(frameOutcome::good);
    next(steps_.answered(*bytes));
}

void modbusSession::showReply(frameOutcome outcome, std::uint8_t exceptionCode) {
    if (!counters_) return;
    std::span<const std::uint8_t> shown(replyShown_.data(), std::min(replyLength_, replyShown_.size()));
    counters_->frame(false, shown, outcome, exceptionCode);
}

// A failed raw-block read leaves the poll good (pollSteps decides), so only
// a failed poll is counted as a failure.
void modbusSession::requestFailed(error why, std::optional<failureClass> known) {
    next(steps_.failed(std::move(why)), known);
}

void modbusSession::next(result<std::optional<registerRequest>> step, std::optional<failureClass> known) {
    if (!step) return pollFailed(step.error(), known);
    if (*step) return ask(**step);
    pollSucceeded();
}

void modbusSession::pollFailed(const error& why, std::optional<failureClass> known) {
    busy_ = false;
    if (counters_) counters_->failed(known.value_or(classOf(why)), scaleCounters::exceptionCodeOf(why));
    if (once_) return std::exchange(once_, nullptr)(fail(why));
    if (!poller_) return;
    const std::string& text = why.message();
    poller_->set(poller_->failedReading(text));
    if (text != logged_) {
        logf("{}: {}", name_, text);
        logged_ = text;
    }
    pause();
}

void modbusSession::pollSucceeded() {
    busy_ = false;
    if (once_) return std::exchange(once_, nullptr)(polledReading(id_, steps_.polled(), steps_.raw()));
    if (!poller_) return;
    if (!logged_.empty()) {
        logf("{}: reading again", name_);
        logged_.clear();
    }
    counters_->read(steps_.polled().ReadAt);
    poller_->setPolled(steps_.polled(), steps_.raw());
    pauseFor_ = 1s;
}

void modbusSession::pause() {
    pausing_ = true;
    pauseTimer_.expires_after(pauseFor_);
    pauseTimer_.async_wait([self = shared_from_this()](const error_code& ec) {
        if (ec || self->closed_) return;
        self->pausing_ = false;
        self->pauseFor_ = scalePoller::nextPause(self->pauseFor_);
        self->poll();
    });
}

void modbusSession::drop() {
    ++gen_;
    ++connGen_;
    watching_ = false;
    inRequest_ = false;
    error_code ignored;
    sock_.close(ignored);
    open_ = false;
    rxLen_ = 0;
}

struct modbusLoop::impl {
    // The scales polled at one interval, and its timer.
    struct interval {
        explicit interval(asio::io_context& io, std::int64_t ms)
            : every(std::chrono::milliseconds(ms)), timer(io) {}
        steadyClock::duration every;
        asio::steady_timer timer;
        steadyClock::time_point next;
        std::vector<std::shared_ptr<modbusSession>> members;
        bool gone = false;
    };

    asio::io_context io;
    std::map<std::int64_t, std::shared_ptr<interval>> intervals;

    // The thread runs while any scale has joined, so a process (or a test)
    // without Modbus scales has none, and each run starts from the thread
    // that brought the first scale.
    std::mutex runMu;
    std::size_t joined = 0;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::thread thread;

    void joining() {
        std::lock_guard lock(runMu);
        if (joined++ > 0) return;
        io.restart();
        work.emplace(io.get_executor());
        thread = std::thread([this] { io.run(); });
    }
    void leaving() {
        std::lock_guard lock(runMu);
        if (--joined > 0) return;
        work.reset();
        thread.join();
    }

    // Runs `work` on the loop's thread and waits for it.
    void onLoop(const std::function<void()>& f) {
        std::promise<void> done;
        asio::post(io, [&] {
            f();
            done.set_value();
        });
        done.get_future().wait();
    }

    void add(const std::shared_ptr<modbusSession>& s) {
        std::shared_ptr<interval>& iv = intervals[s->pollMs()];
        if (!iv) {
            iv = std::make_shared<interval>(io, s->pollMs());
            iv->next = steadyClock::now() + iv->every;
            arm(iv);
        }
        iv->members.push_back(s);
    }

    void remove(const std::shared_ptr<modbusSession>& s) {
        auto found = intervals.find(s->pollMs());
        if (found == intervals.end()) return;
        std::shared_ptr<interval> iv = found->second;
        std::erase(iv->members, s);
        if (!iv->members.empty()) return;
        iv->gone = true;
        iv->timer.cancel();
        intervals.erase(found);
    }

    // Every due scale of the interval asks in one pass; the next tick keeps
    // the pace, or starts afresh after a stall.
    void arm(const std::shared_ptr<interval>& iv) {
        iv->timer.expires_at(iv->next);
        iv->timer.async_wait([this, iv](const error_code& ec) {
            if (ec || iv->gone) return;
            for (const auto& s : iv->members) s->tick();
            iv->next += iv->every;
            if (auto now = steadyClock::now(); iv->next <= now) iv->next = now + iv->every;
            arm(iv);
        });
    }
};

modbusLoop::modbusLoop() : impl_(new impl) {}

error loopSocketError(const error_code& ec) {
    if (ec == asio::error::eof) return connectionClosed();
    return socketError(ec.value());
}

modbusLoop& modbusLoop::shared() {
    static modbusLoop* loop = new modbusLoop;
    return *loop;
}

std::shared_ptr<modbusSession> modbusLoop::join(const scaleDef& def) {
    impl_->joining();
    return std::make_shared<modbusSession>(impl_->io, def);
}

void modbusLoop::poll(const std::shared_ptr<modbusSession>& session, scalePoller& poller) {
    impl_->onLoop([&] {
        if (session->closed()) return;
        impl_->add(session);
        session->attach(poller);
    });
}

result<reading> modbusLoop::pollOnce(const std::shared_ptr<modbusSession>& session) {
    std::promise<result<reading>> got;
    asio::post(impl_->io, [&] { session->pollOnce([&](result<reading> r) { got.set_value(std::move(r)); }); });
    return got.get_future().get();
}

void modbusLoop::stop(const std::shared_ptr<modbusSession>& session) {
    impl_->onLoop([&] {
        if (session->closed()) return;
        impl_->remove(session);
        session->close();
    });
}

void modbusLoop::leave(const std::shared_ptr<modbusSession>& session) {
    stop(session);
    impl_->leaving();
}

asio::io_context& modbusLoop::io() { return impl_->io; }
void modbusLoop::joining() { impl_->joining(); }
void modbusLoop::leaving() { impl_->leaving(); }
void modbusLoop::onLoop(const std::function<void()>& work) { impl_->onLoop(work); }

}  // namespace kelvarn
