#include "scales/rtu_over_tcp.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "modbus/rtu_frame.h"
#include "net/socket.h"
#include "platform/log.h"
#include "scales/modbus_loop.h"
#include "scales/modbus_reader.h"
#include "scales/poller.h"

namespace kelvarn {

namespace asio = boost::asio;
using boost::system::error_code;
using namespace std::chrono_literals;

namespace {

constexpr steadyClock::duration connectTimeout = 1500ms;
// After a reply that wasn't one, or none in time, the next request waits
// until nothing has come for this long, so that the rest of a frame or a
// late reply is never taken for the next unit's answer.
constexpr steadyClock::duration quietGap = 50ms;
// A line that doesn't fall silent within this long is cut: the connection
// is closed, every unit waiting fails, and it is made again for the next.
constexpr steadyClock::duration longestSettle = rtuOverTcpTimeout;
// A connection that has brought nothing for this long when a request times
// out is made again: a serial server that restarted or lost power leaves
// the old one open on this side, where requests would vanish for as long
// as the system keeps retrying (a quarter of an hour on Linux).
constexpr steadyClock::duration deadAfter = 5s;
// An echo of the request, then the largest frame; one byte more is more
// than any reply, from a server that sends on its own.
constexpr std::size_t replyRoom = rtuReadRequestSize + maxRtuFrame + 1;

}  // namespace

class rtuServerLink;

// One scale's unit behind a serial server. Everything but the constructor
// runs on the loop's thread.
class rtuServerUnit : public std::enable_shared_from_this<rtuServerUnit> {
public:
    rtuServerUnit(asio::io_context& io, const scaleDef& def, std::shared_ptr<rtuServerLink> link)
        : name_(def.Name), unit_(def.UnitID), pollEvery_(std::chrono::milliseconds(def.Config.PollMs)),
          steps_(def), timer_(io), link_(std::move(link)) {}

    void attach(scalePoller& poller);
    void close();

    // The link's side of a poll: its first request, each answer's bytes or
    // failure, and how it ended.
    result<registerRequest> beginPoll();
    result<std::optional<registerRequest>> answered(std::span<const std::uint8_t> bytes) {
        return steps_.answered(bytes);
    }
    result<std::optional<registerRequest>> failed(error why) { return steps_.failed(std::move(why)); }
    // `known` names the failure's class when its cause can't (a frame
    // nobody can read).
    void pollEnded(const result<>& outcome, std::optional<failureClass> known = std::nullopt);
    // The poller's counters while it is attached: the link fills them for
    // the unit whose turn it is.
    scaleCounters* counters() { return poller_ ? &poller_->counters() : nullptr; }

    std::uint8_t unit() const { return std::uint8_t(unit_); }

private:
    void dueAfter(steadyClock::duration wait);

    const std::string name_;
    const std::int64_t unit_;
    const steadyClock::duration pollEvery_;
    pollSteps steps_;
    asio::steady_timer timer_;
    std::shared_ptr<rtuServerLink> link_;
    scalePoller* poller_ = nullptr;
    bool closed_ = false;
    steadyClock::duration pauseFor_ = 1s;
    std::string logged_;
};

// The connection to one serial server and the turns of the units behind
// it: one request on the line at a time, the units in the order they
// became due.
class rtuServerLink : public std::enable_shared_from_this<rtuServerLink> {
public:
    rtuServerLink(asio::io_context& io, std::string host, std::int64_t port)
        : io_(io), host_(std::move(host)), port_(port), addr_(joinHostPort(host_, port_)),
          sock_(io), timer_(io) {}

    const std::string& addr() const { return addr_; }
    void joined() { ++units_; }
    void left(const rtuServerUnit* unit);
    // The unit is due for a poll: it takes its turn after those before it.
    void due(std::shared_ptr<rtuServerUnit> unit);

private:
    void nextTurn();
    void connect();
    void dialed(unsigned gen, result<tcpConn> conn);
    void send();
    bool drain();
    void watch();
    void readable();
    void judge(std::span<const std::uint8_t> frame);
    // A whole frame with a good CRC from a unit other than the one asked.
    bool isOthersFrame(std::span<const std::uint8_t> frame) const;
    void expired();
    // The request failed; `settle` when stray bytes may follow.
    void requestFailed(error why, bool settle);
    void next(result<std::optional<registerRequest>> step, bool settle);
    void endTurn(const result<>& outcome, bool settle);
    // The reply taken, as support sees it, with what came of it.
    void showReply(std::span<const std::uint8_t> frame, frameOutcome outcome, std::uint8_t code = 0);
    void settle(steadyClock::time_point since);
    // The server can't be reached or misbehaves: every unit waiting fails.
    void linkFailed(const error& why);
    // The reply's deadline and watch are of no more use.
    void stopWaiting();
    void drop();
    error sendsUnasked() const {
        return error(addr_ + " sends bytes nobody asked for (is the indicator behind it set to "
                             "answer Modbus RTU, not to send on its own?)");
    }
    std::string noAnswer() const {
        return fmt::format("no answer from unit {} through {}", turn_->unit(), addr_);
    }

    asio::io_context& io_;
    const std::string host_;
    const std::int64_t port_;
    const std::string addr_;
    asio::ip::tcp::socket sock_;
    asio::steady_timer timer_;  // the reply's deadline, or the settling's pauses
    context dialCancel_;
    bool open_ = false, settling_ = false;
    bool fresh_ = false;  // connected for this request: not kept from before
    steadyClock::time_point lastHeard_;  // the connection's last byte, or its making
    unsigned gen_ = 0;  // the step under way; a handler of an older one does nothing
    std::size_t units_ = 0;

    std::deque<std::shared_ptr<rtuServerUnit>> waiting_;
    std::shared_ptr<rtuServerUnit> turn_;
    registerRequest asked_;
    std::array<std::uint8_t, rtuReadRequestSize> request_{};
    std::array<std::uint8_t, replyRoom> rx_{};
    std::size_t rxLen_ = 0;
    steadyClock::time_point sentAt_;
    bool badFrame_ = false;  // the turn's last reply couldn't be read
};

namespace {

// The links of this process by host:port, on the loop's thread only.
std::map<std::string, std::weak_ptr<rtuServerLink>>& links() {
    static std::map<std::string, std::weak_ptr<rtuServerLink>> byAddress;
    return byAddress;
}

std::shared_ptr<rtuServerLink> linkFor(asio::io_context& io, const scaleDef& def) {
    std::erase_if(links(), [](const auto& entry) { return entry.second.expired(); });
    std::weak_ptr<rtuServerLink>& known = links()[joinHostPort(def.Host, def.Port)];
    std::shared_ptr<rtuServerLink> link = known.lock();
    if (!link) known = link = std::make_shared<rtuServerLink>(io, def.Host, def.Port);
    link->joined();
    return link;
}

}  // namespace

// ---- the unit ----

void rtuServerUnit::attach(scalePoller& poller) {
    if (closed_) return;
    poller_ = &poller;
    link_->due(shared_from_this());
}

void rtuServerUnit::close() {
    if (closed_) return;
    closed_ = true;
    poller_ = nullptr;
    timer_.cancel();
    link_->left(this);
}

// A unit ID a serial line can't carry is refused before any byte is sent.
result<registerRequest> rtuServerUnit::beginPoll() {
    if (auto unit = checkRtuUnit(unit_); !unit) {
        steps_.resetStability();
        return fail(std::move(unit.error()));
    }
    if (poller_) poller_->counters().polled();
    return steps_.begin();
}

void rtuServerUnit::pollEnded(const result<>& outcome, std::optional<failureClass> known) {
    if (closed_ || !poller_) return;
    if (!outcome) {
        poller_->counters().failed(known.value_or(classOf(outcome.error())),
                                   scaleCounters::exceptionCodeOf(outcome.error()));
        steps_.resetStability();
        const std::string& text = outcome.error().message();
        poller_->set(poller_->failedReading(text));
        if (text != logged_) {
            logf("{}: {}", name_, text);
            logged_ = text;
        }
        const steadyClock::duration pause = pauseFor_;
        pauseFor_ = scalePoller::nextPause(pauseFor_);
        return dueAfter(pause);
    }
    if (!logged_.empty()) {
        logf("{}: reading again", name_);
        logged_.clear();
    }
    poller_->counters().read(steps_.polled().ReadAt);
    poller_->setPolled(steps_.polled(), steps_.raw());
    pauseFor_ = 1s;
    dueAfter(pollEvery_);
}

void rtuServerUnit::dueAfter(steadyClock::duration wait) {
    timer_.expires_after(wait);
    timer_.async_wait([self = shared_from_this()](const error_code& ec) {
        if (ec || self->closed_) return;
        self->link_->due(self);
    });
}

// ---- the link ----

void rtuServerLink::due(std::shared_ptr<rtuServerUnit> unit) {
    waiting_.push_back(std::move(unit));
    nextTurn();
}

void rtuServerLink::left(const rtuServerUnit* unit) {
    std::erase_if(waiting_, [&](const auto& u) { return u.get() == unit; });
    const bool hadTurn = turn_.get() == unit;
    if (hadTurn) {
        turn_.reset();
        ++gen_;
    }
    if (--units_ > 0) {
        // Its answer may still come: the line settles before the next turn.
        if (hadTurn && open_) return settle(steadyClock::now());
        if (hadTurn) nextTurn();
        return;
    }
    ++gen_;
    dialCancel_.cancel();
    timer_.cancel();
    settling_ = false;
    drop();
}

void rtuServerLink::nextTurn() {
    if (turn_ || settling_ || waiting_.empty()) return;
    turn_ = std::move(waiting_.front());
    waiting_.pop_front();
    badFrame_ = false;
    auto first = turn_->beginPoll();
    if (!first) return endTurn(fail(std::move(first.error())), false);
    asked_ = *first;
    if (!open_) return connect();
    send();
}

// The connect blocks, so it runs on a task of its own, with the loop's
// work counted until what it brings is handled; leaving cancels it.
void rtuServerLink::connect() {
    const unsigned gen = ++gen_;
    try {
        std::thread([self = shared_from_this(), work = asio::make_work_guard(io_), gen,
                     cancel = dialCancel_] {
            result<tcpConn> conn = tcpConn::dial(self->host_, self->port_, connectTimeout, cancel,
                                                          tcpSetup::stream);
            asio::post(self->io_, [self, gen, conn = std::move(conn)]() mutable {
                self->dialed(gen, std::move(conn));
            });
        }).detach();
    } catch (const std::system_error&) {
        linkFailed(wrap(error("out of threads or memory"), "can't connect to " + addr_));
    }
}

void rtuServerLink::dialed(unsigned gen, result<tcpConn> conn) {
    if (gen != gen_ || !turn_) return;
    if (!conn) return linkFailed(wrap(std::move(conn.error()), "can't connect to " + addr_));
    const bool v6 = host_.find(':') != std::string::npos;
    error_code ec;
    sock_.assign(v6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(),
                 asio::ip::tcp::socket::native_handle_type(conn->nativeHandle()), ec);
    if (ec) return linkFailed(wrap(loopSocketError(ec), "can't connect to " + addr_));
    conn->release();
    sock_.non_blocking(true, ec);
    open_ = true;
    fresh_ = true;
    // Counted for the unit whose turn made the connection: the others
    // behind the server share it without a reconnect of their own.
    if (scaleCounters* counters = turn_->counters()) counters->opened();
    lastHeard_ = steadyClock::now();
    send();
}

// What came unasked since the last turn is dropped first. False when the
// connection was closed (a kept one is made again at once, as servers close
// idle connections) or the server sends on its own.
bool rtuServerLink::drain() {
    const bool fresh = std::exchange(fresh_, false);
    std::size_t dropped = 0;
    for (;;) {
        error_code ec;
        std::size_t n = sock_.receive(asio::buffer(rx_), 0, ec);
        if (ec == asio::error::would_block) return true;
        if (ec || n == 0) {
            drop();
            if (fresh) requestFailed(wrap(ec ? loopSocketError(ec) : connectionClosed(), noAnswer()), false);
            else connect();
            return false;
        }
        dropped += n;
        lastHeard_ = steadyClock::now();
        if (dropped > maxRtuFrame) {
            linkFailed(sendsUnasked());
            return false;
        }
    }
}

void rtuServerLink::send() {
    if (!drain()) return;
    putRtuReadRequest(request_, turn_->unit(), asked_.fn, asked_.start, asked_.count);
    error_code ec;
    std::size_t sent = sock_.send(asio::buffer(request_), 0, ec);
    if (!ec && sent != request_.size()) ec = asio::error::would_block;
    if (ec) {
        drop();
        return requestFailed(wrap(loopSocketError(ec), "sending to " + addr_), false);
    }
    sentAt_ = steadyClock::now();
    if (scaleCounters* counters = turn_->counters()) counters->frame(true, request_, frameOutcome::sent);
    rxLen_ = 0;
    const unsigned gen = ++gen_;
    timer_.expires_after(rtuOverTcpTimeout);
    timer_.async_wait([self = shared_from_this(), gen](const error_code& ec) {
        if (!ec && gen == self->gen_) self->expired();
    });
    watch();
}

void rtuServerLink::watch() {
    sock_.async_wait(asio::socket_base::wait_read,
                     [self = shared_from_this(), gen = gen_](const error_code& ec) {
                         if (!ec && gen == self->gen_) self->readable();
                     });
}

// Bytes are taken until the reply is whole by its own length; what comes
// after the frame in the same read makes it one with trailing bytes, which
// is no answer, and more than any reply is a server sending on its own.
void rtuServerLink::readable() {
    error_code ec;
    std::size_t n = sock_.receive(asio::buffer(rx_.data() + rxLen_, rx_.size() - rxLen_), 0, ec);
    if (ec == asio::error::would_block) return watch();
    if (!ec && n == 0) ec = asio::error::eof;
    if (ec) {
        drop();
        return requestFailed(wrap(loopSocketError(ec), noAnswer()), false);
    }
    rxLen_ += n;
    lastHeard_ = steadyClock::now();
    for (;;) {
        auto got = skipEcho(std::span<const std::uint8_t>(rx_.data(), rxLen_), request_);
        // An echo that has come only in part is waited out.
        if (got.size() < request_.size() && std::equal(got.begin(), got.end(), request_.begin()))
            return watch();
        auto whole = rtuFrameLength(got, asked_.fn);
        if (whole && got.size() >= *whole && isOthersFrame(got.first(*whole))) {
            // Another unit's late reply: skipped, and this one's still awaited.
            std::size_t used = std::size_t(got.data() - rx_.data()) + *whole;
            std::memmove(rx_.data(), rx_.data() + used, rxLen_ - used);
            rxLen_ -= used;
            continue;
        }
        if (rxLen_ == rx_.size()) return linkFailed(sendsUnasked());
        if ((whole && got.size() >= *whole) || (!whole && got.size() >= 3)) return judge(got);
        return watch();
    }
}

bool rtuServerLink::isOthersFrame(std::span<const std::uint8_t> frame) const {
    if (frame.size() < 4 || frame[0] == turn_->unit()) return false;
    const std::size_t n = frame.size() - 2;
    return rtuCrc(frame.first(n)) == std::uint16_t(frame[n] | frame[n + 1] << 8);
}

void rtuServerLink::judge(std::span<const std::uint8_t> frame) {
    stopWaiting();
    auto bytes = rtuRegisterBytes(frame, turn_->unit(), asked_.fn, asked_.count);
    if (!bytes) {
        // An exception is a whole, good frame; anything else may have more behind it.
        const bool settleFirst = !bytes.error().is(errorKind::modbusException);
        if (settleFirst) showReply(frame, frameOutcome::badFrame);
        else showReply(frame, frameOutcome::exception, scaleCounters::exceptionCodeOf(bytes.error()));
        badFrame_ = settleFirst;
        return requestFailed(std::move(bytes.error()), settleFirst);
    }
    showReply(frame, frameOutcome::good);
    next(turn_->answered(*bytes), false);
}

void rtuServerLink::showReply(std::span<const std::uint8_t> frame, frameOutcome outcome,
                              std::uint8_t code) {
    scaleCounters* counters = turn_->counters();
    if (!counters) return;
    if (outcome != frameOutcome::badFrame) counters->roundTrip(steadyClock::now() - sentAt_);
    counters->frame(false, frame, outcome, code);
}

void rtuServerLink::expired() {
    if (scaleCounters* counters = turn_->counters()) counters->frame(false, {}, frameOutcome::noAnswer);
    if (steadyClock::now() - lastHeard_ > deadAfter) drop();
    requestFailed(error(fmt::format("{} in {} s (is the indicator switched on, and is its unit "
                                    "ID {}?)",
                                    noAnswer(), rtuOverTcpTimeout.count() / 1000.0,
                                    turn_->unit()),
                        errorKind::timeout),
                  true);
}

void rtuServerLink::requestFailed(error why, bool settle) {
    stopWaiting();
    next(turn_->failed(std::move(why)), settle);
}

void rtuServerLink::stopWaiting() {
    ++gen_;
    timer_.cancel();
}

void rtuServerLink::next(result<std::optional<registerRequest>> step, bool settle) {
    if (!step) return endTurn(fail(std::move(step.error())), settle);
    if (!*step) return endTurn({}, settle);
    asked_ = **step;  // only after an answer: a failure ends the poll
    if (!open_) return connect();
    send();
}

void rtuServerLink::endTurn(const result<>& outcome, bool settleFirst) {
    std::shared_ptr<rtuServerUnit> unit = std::move(turn_);
    turn_.reset();
    unit->pollEnded(outcome, badFrame_ ? std::optional(failureClass::badFrame) : std::nullopt);
    if (settleFirst && open_) return settle(steadyClock::now());
    nextTurn();
}

// Waits for a quiet gap, dropping what comes meanwhile; a line that stays
// busy is a server sending on its own, and is cut. Looked at in pauses, so
// a flood costs one receive a pause.
void rtuServerLink::settle(steadyClock::time_point since) {
    settling_ = true;
    const unsigned gen = ++gen_;
    timer_.expires_after(quietGap);
    timer_.async_wait([self = shared_from_this(), gen, since](const error_code& ec) {
        if (ec || gen != self->gen_) return;
        error_code err;
        std::size_t queued = self->sock_.available(err);
        bool quiet = !err && queued == 0;
        if (!quiet && !err) {
            std::array<std::uint8_t, 4096> scratch;
            std::size_t n = self->sock_.receive(asio::buffer(scratch), 0, err);
            if (!err && n == 0) err = asio::error::eof;
        }
        if (err) {
            self->drop();
            quiet = true;
        }
        if (!quiet && steadyClock::now() - since >= longestSettle) {
            self->settling_ = false;
            self->linkFailed(self->sendsUnasked());
            return self->nextTurn();
        }
        if (!quiet) return self->settle(since);
        self->settling_ = false;
        self->nextTurn();
    });
}

void rtuServerLink::linkFailed(const error& why) {
    stopWaiting();
    drop();
    std::deque<std::shared_ptr<rtuServerUnit>> failing = std::move(waiting_);
    waiting_.clear();
    if (turn_) failing.push_front(std::move(turn_));
    turn_.reset();
    for (const auto& unit : failing) unit->pollEnded(fail(why));
}

void rtuServerLink::drop() {
    error_code ignored;
    sock_.close(ignored);
    open_ = false;
    rxLen_ = 0;
}

// ---- the reader ----

rtuOverTcpReader::rtuOverTcpReader(const scaleDef& def) {
    modbusLoop& loop = modbusLoop::shared();
    loop.joining();
    loop.onLoop([&] { unit_ = std::make_shared<rtuServerUnit>(loop.io(), def, linkFor(loop.io(), def)); });
}

rtuOverTcpReader::~rtuOverTcpReader() {
    modbusLoop& loop = modbusLoop::shared();
    loop.onLoop([&] {
        unit_->close();
        unit_.reset();
    });
    loop.leaving();
}

void rtuOverTcpReader::run(scalePoller& poller, const context& stop) {
    attach(poller);
    sleepCtx(stop, steadyClock::duration::max());
    detach();
}

bool rtuOverTcpReader::attach(scalePoller& poller) {
    modbusLoop::shared().onLoop([&] { unit_->attach(poller); });
    attached_ = true;
    return true;
}

void rtuOverTcpReader::detach() {
    if (!attached_) return;
    modbusLoop::shared().onLoop([&] { unit_->close(); });
    attached_ = false;
}

}  // namespace kelvarn
