// Ways the simulated indicator misbehaves, one reply at a time, and how each
// one turns the reply it would have sent into what actually goes out.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "sim_frames.h"

namespace kelvarn::test {

struct fault {
    enum class kind : std::uint8_t {
        exception,        // an exception reply with `value` as its code
        exceptionNoCode,  // the exception function byte alone (length field 2)
        wrongTxId,        // first a copy with the next transaction id
        lengthField,      // the length field replaced by `value`
        shortFrame,       // the header announces more data than is sent
        byteCount,        // the byte count replaced by `value`
        functionCode,     // the function code replaced by `value`
        trailingBytes,    // `value` filler bytes after the data, length field grown
        headerIds,        // protocol id `value`, unit id `unit`
        delay,            // the reply after `wait`
        drop,             // the connection closed instead of a reply
        closeAfterReply,  // the reply, then the connection closed
        silent,           // no reply; the connection stays open
        stream,           // instead of the reply, short frames of other transactions without end
        unasked,          // the reply, then a frame nobody asked for (see below)
    };

    kind what = kind::silent;
    std::uint16_t value = 0;
    std::uint8_t unit = 0;
    bool thenMore = false;  // wrongTxId: then the right reply; shortFrame: then close
    std::chrono::milliseconds wait{0};

    static fault exception(std::uint8_t code) { return {kind::exception, code}; }
    static fault exceptionWithoutCode() { return {kind::exceptionNoCode}; }
    static fault wrongTxIdThenRight() { return {kind::wrongTxId, 0, 0, true}; }
    static fault wrongTxIdOnly() { return {kind::wrongTxId}; }
    static fault lengthField(std::uint16_t length) { return {kind::lengthField, length}; }
    static fault shortFrameThenClose() { return {kind::shortFrame, 0, 0, true}; }
    static fault shortFrameThenStall() { return {kind::shortFrame}; }
    static fault byteCount(std::uint8_t count) { return {kind::byteCount, count}; }
    static fault functionCode(std::uint8_t function) { return {kind::functionCode, function}; }
    static fault trailingBytes(std::uint16_t count) { return {kind::trailingBytes, count}; }
    static fault headerIds(std::uint16_t protocolId, std::uint8_t unit) {
        return {kind::headerIds, protocolId, unit};
    }
    static fault delay(std::chrono::milliseconds wait) { return {kind::delay, 0, 0, false, wait}; }
    static fault drop() { return {kind::drop}; }
    static fault closeAfterReply() { return {kind::closeAfterReply}; }
    static fault silent() { return {kind::silent}; }
    // Instead of the reply, frames of its function byte alone, each with
    // another transaction id than the request's, as fast as the connection
    // takes them, until it breaks; the connection's later requests are
    // never read.
    static fault streamOtherTransactions() { return {kind::stream}; }
    // The reply, and in the same write a copy nobody asked for: the next
    // transaction id, and every register word `word` (a register reply's).
    static fault unaskedFrameAfter(std::uint16_t word) { return {kind::unasked, word}; }
};

inline constexpr std::uint8_t trailingFiller = 0xEE;

// What a connection does about one request.
struct replyPlan {
    std::chrono::milliseconds wait{0};
    std::vector<bytes> writes;  // each one write, in order
    bool closeAfter = false;
    // Written after `writes` again and again, until the connection breaks,
    // its copies with other transaction ids than `askedTxId`.
    std::optional<bytes> stream;
    std::uint16_t askedTxId = 0;
};

// `count` copies of the frame `f` back to back, with the transaction ids
// that follow `asked` (which is left out when they wrap round).
bytes otherTransactions(const bytes& f, std::uint16_t asked, int count);

// The plan for `reply`, the whole frame the indicator would send unfaulted.
replyPlan planReply(const std::optional<fault>& f, bytes reply);

}  // namespace kelvarn::test
