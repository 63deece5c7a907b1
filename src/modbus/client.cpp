#include "modbus/client.h"

#include <string_view>

#include "modbus/frame.h"

namespace kelvarn {

modbusConn::modbusConn(std::string host, long long port, std::uint8_t unit)
    : host_(std::move(host)), port_(port), addr_(joinHostPort(host_, port)), unit_(unit) {}

std::unique_ptr<modbusConn> newModbus(const std::string& host, long long port,
                                      std::uint8_t unit) {
    return std::make_unique<modbusConn>(host, port, unit);
}

void modbusConn::close() {
    std::lock_guard lock(mu_);
    drop();
}

result<> modbusConn::connect(steadyClock::duration within) {
    auto dialed = tcpConn::dial(host_, port_, within, cancel_);
    if (!dialed) return fail(wrap(dialed.error(), "can't connect to " + addr_));
    conn_ = std::move(*dialed);
    return {};
}

result<> modbusConn::sendAndAwait(std::span<const std::uint8_t> frame, std::uint8_t& firstByte) {
    if (auto sent = conn_.writeAll(frame); !sent)
        return fail(wrap(sent.error(), "sending to " + addr_));
    if (auto got = conn_.readFull(std::span(&firstByte, 1)); !got)
        return fail(wrap(got.error(), "no answer from " + addr_));
    return {};
}

std::span<const std::uint8_t> modbusConn::nextFrame(std::span<const std::uint8_t> pdu) {
    return putFrame(request_, ++txID_, unit_, pdu);
}

result<std::span<const std::uint8_t>> modbusConn::transact(std::span<const std::uint8_t> pdu) {
    // Some indicators and gateways hang up after every reply: a connection
    // the peer has closed since the last request is replaced, not used. What
    // came since the last answer was sent unasked, and is never an answer.
    if (conn_.isOpen() && !conn_.discardUnread()) drop();
    bool kept = conn_.isOpen();
    if (!kept)
        if (auto ok = connect(timeout); !ok) return fail(std::move(ok.error()));
    std::span<const std::uint8_t> frame = nextFrame(pdu);

    // One deadline covers the write and every frame read for this request.
    steadyClock::time_point deadline = deadlineAfter(timeout);
    conn_.setDeadline(deadline);
    std::uint8_t header[7];
    auto started = sendAndAwait(frame, header[0]);
    // A kept connection that ends before any byte of the answer was closed
    // by the peer just before the request: it goes once more on a new
    // connection, within the same deadline.
    if (!started && kept && started.error().is(errorKind::closed) &&
        steadyClock::now() < deadline) {
        drop();
        if (auto ok = connect(deadline - steadyClock::now()); !ok) return fail(std::move(ok.error()));
        conn_.setDeadline(deadline);
        started = sendAndAwait(frame, header[0]);
    }
    if (!started) {
        drop();
        return fail(std::move(started.error()));
    }
    for (bool firstFrame = true;; firstFrame = false) {
        auto got = firstFrame ? result<>() : conn_.readFull(std::span(header).first(1));
        if (got) got = conn_.readFull(std::span(header).subspan(1));
        if (!got) {
            drop();
            return fail(wrap(got.error(), "no answer from " + addr_));
        }
        auto length = frameDataLength(header);
        if (!length) {
            drop();
            return fail(std::move(length.error()));
        }
        // A frame of another transaction is skipped; the protocol and unit
        // identifiers are not checked, as some gateways rewrite them. Only
        // this request's answer can be cut short: until it comes there is
        // no answer, however much else arrives.
        bool ours = frameTransaction(header) == txID_;
        std::span<std::uint8_t> data(reply_, *length);
        if (auto got = conn_.readFull(data); !got) {
            drop();
            return fail(wrap(got.error(), ours ? "reply from " + addr_ + " cut short"
                                               : "no answer from " + addr_));
        }
        if (ours) return std::span<const std::uint8_t>(data);
    }
}

result<std::vector<std::uint16_t>> modbusConn::readRegisters(std::uint8_t fn,
                                                             std::uint16_t start,
                                                             std::uint16_t count) {
    if (auto ok = checkReadFunction(fn); !ok) return fail(std::move(ok.error()));
    if (auto ok = checkReadCount(count); !ok) return fail(std::move(ok.error()));

    std::lock_guard lock(mu_);
    std::uint8_t pdu[5] = {fn};
    putBe16(&pdu[1], start);
    putBe16(&pdu[3], count);
    auto reply = transact(pdu);
    if (!reply) return fail(std::move(reply.error()));
    auto bytes = registerBytes(*reply, fn, count);
    if (!bytes) {
        if (!bytes.error().is(errorKind::modbusException)) drop();
        return fail(std::move(bytes.error()));
    }
    std::vector<std::uint16_t> values(count);
    unpackWords(*bytes, values);
    return values;
}

result<std::span<const std::uint8_t>> modbusConn::askOnce(std::span<const std::uint8_t> pdu) {
    if (conn_.isOpen() && !conn_.discardUnread()) drop();
    if (!conn_.isOpen()) {
        auto dialed = tcpConn::dial(host_, port_, timeout, cancel_, tcpSetup::plain);
        if (!dialed) return fail(std::move(dialed.error()));
        conn_ = std::move(*dialed);
    }
    std::span<const std::uint8_t> frame = nextFrame(pdu);
    conn_.setDeadline(deadlineAfter(timeout));
    std::uint8_t header[7];
    result<> done = conn_.writeAll(frame);
    if (done) done = conn_.readFull(header);
    if (!done) {
        drop();
        return fail(std::move(done.error()));
    }
    auto length = frameDataLength(header);
    if (!length) {
        drop();
        return fail("bad reply");
    }
    std::span<std::uint8_t> data(reply_, *length);
    if (done = conn_.readFull(data); !done) {
        drop();
        return fail(std::move(done.error()));
    }
    return std::span<const std::uint8_t>(data);
}

result<deviceIdentity> modbusConn::deviceID() {
    std::lock_guard lock(mu_);
    // Function 43, MEI type 14, basic identification as a stream, from object 0.
    const std::uint8_t pdu[4] = {43, 14, 1, 0};
    auto reply = askOnce(pdu);
    if (!reply) return fail(std::move(reply.error()));
    return identityReply(*reply);
}

}  // namespace kelvarn
