/*
 * Turns one finished reply frame into a plan: what a connection writes, how long it waits first
 * and whether it closes afterwards. planReply picks the change by the fault's kind, edits the
 * frame in place or rebuilds it around its header ids, and wraps the result as one write or, for
 * an endless stream, as a single template frame. otherTransactions multiplies a frame under new
 * transaction ids. No state is kept between calls, and nothing is sent or slept here.
 */
#include "sim_fault.h"

namespace kelvarn::test {

namespace {

constexpr std::size_t functionAt = 7;
constexpr std::size_t byteCountAt = 8;

replyPlan send(bytes reply) {
    replyPlan plan;
    plan.writes.push_back(std::move(reply));
    return plan;
}

// The request's function code: the reply's, without an exception bit.
std::uint8_t requestFunction(const bytes& reply) {
    // A refusal of function 3 carries 0x83, and 0x83 & 0x7F is 3 again, so a fault laid over an
    // exception reply still names the function asked for.
    return reply[functionAt] & 0x7F;
}

bytes withPdu(const bytes& reply, bytes pdu) {
    // Only the ids survive from the old header; frame sets the length field anew, so a 2-byte pdu
    // gives length 3.
    mbapHeader h = parseHeader(std::span<const std::uint8_t, mbapSize>(reply.data(), mbapSize));
    return frame(h.txId, h.unit, pdu, h.protocolId);
}

void setByte(bytes& reply, std::size_t at, std::uint16_t value) {
    if (at < reply.size()) reply[at] = static_cast<std::uint8_t>(value);
}

}  // namespace

bytes otherTransactions(const bytes& f, std::uint16_t asked, int count) {
    bytes out;
    out.reserve(f.size() * std::size_t(count));
    std::uint16_t from = asked;
    for (int i = 0; i < count; ++i) {
        // With asked 0x0203 the first copy gets 0x0204 and the 65535th 0x0202; the next step lands
        // on 0x0203 and moves on to 0x0204.
        if (++from == asked) ++from;
        std::size_t at = out.size();
        out.insert(out.end(), f.begin(), f.end());
        out[at] = static_cast<std::uint8_t>(from >> 8);
        out[at + 1] = static_cast<std::uint8_t>(from);
    }
    return out;
}

replyPlan planReply(const std::optional<fault>& f, bytes reply) {
    if (!f) return send(std::move(reply));

    using k = fault::kind;
    switch (f->what) {
    case k::exception:
        return send(withPdu(reply, exceptionPdu(requestFunction(reply),
                                                static_cast<std::uint8_t>(f->value))));
    case k::exceptionNoCode:
        return send(withPdu(reply, {static_cast<std::uint8_t>(requestFunction(reply) | 0x80)}));
    case k::wrongTxId: {
        bytes wrong = reply;
        putWord(wrong, 0, static_cast<std::uint16_t>(getWord(reply, 0) + 1));
        replyPlan plan = send(std::move(wrong));
        if (f->thenMore) plan.writes.push_back(std::move(reply));
        return plan;
    }
    case k::lengthField:
        putWord(reply, 4, f->value);
        return send(std::move(reply));
    case k::shortFrame: {
        // Half the protocol data; a reply always has at least two bytes of it.
        reply.resize(mbapSize + (reply.size() - mbapSize) / 2);
        // The length field keeps its old value: a 13-byte reply is cut to 7 + 6 / 2 = 10 bytes and
        // still announces 7 after the field.
        replyPlan plan = send(std::move(reply));
        plan.closeAfter = f->thenMore;
        return plan;
    }
    case k::byteCount:
        setByte(reply, byteCountAt, f->value);
        return send(std::move(reply));
    case k::functionCode:
        setByte(reply, functionAt, f->value);
        return send(std::move(reply));
    case k::trailingBytes:
        reply.insert(reply.end(), f->value, trailingFiller);
        // The + 1 counts the unit byte, which mbapSize includes: 13 bytes and 2 of filler give 15
        // - 7 + 1 = 9.
        putWord(reply, 4, static_cast<std::uint16_t>(reply.size() - mbapSize + 1));
        return send(std::move(reply));
    case k::headerIds:
        putWord(reply, 2, f->value);
        reply[6] = f->unit;
        return send(std::move(reply));
    case k::delay: {
        replyPlan plan = send(std::move(reply));
        plan.wait = f->wait;
        return plan;
    }
    case k::drop: return {.closeAfter = true};
    case k::closeAfterReply: {
        replyPlan plan = send(std::move(reply));
        plan.closeAfter = true;
        return plan;
    }
    case k::silent: return {};
    case k::stream: {
        // The shortest frame there is, the function byte alone: the most
        // frames, and so the most work, for the bytes that reach the peer.
        replyPlan plan;
        plan.askedTxId = getWord(reply, 0);
        plan.stream = withPdu(reply, {reply[functionAt]});
        return plan;
    }
    case k::unasked: {
        bytes unasked = reply;
        putWord(unasked, 0, static_cast<std::uint16_t>(getWord(reply, 0) + 1));
        std::uint8_t function = reply[functionAt];
        // An exception reply has its high bit set (0x83) and fails this test, so the copy keeps
        // its exception code.
        if (function == fnReadHolding || function == fnReadInput)
            for (std::size_t at = byteCountAt + 1; at + 1 < unasked.size(); at += 2)
                putWord(unasked, at, f->value);
        reply.insert(reply.end(), unasked.begin(), unasked.end());
        return send(std::move(reply));
    }
    }
    // Each listed kind returns above, so only a value outside the enum gets here, and its reply
    // goes out unchanged.
    return send(std::move(reply));
}

}  // namespace kelvarn::test
