/*
 * Collects what happens while a scale is polled and turns it into a document for display. The
 * recording methods update atomics without a lock, so polling never waits for a reader; seen()
 * copies them into a plain snapshot, and countersDocOf() formats that. Round trips and frames go
 * into rings that overwrite their oldest entry. Their positions are loaded and then stored back,
 * not added to atomically, so roundTrip() and frame() each need a single writer at a time, while
 * seen() may run beside them.
 */
#include "scales/counters.h"

#include <algorithm>
#include <cstring>

#include "net/socket.h"

namespace kelvarn {

namespace {

std::int64_t nsOf(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
std::int64_t nsOf(steadyClock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The error a failure began with: the socket's own words are there.
const error& rootOf(const error& why) {
    // Follows the causes to the last one; an error without a cause is its own root.
    const error* e = &why;
    while (e->cause()) e = e->cause();
    return *e;
}

// Bit 0 is the direction, bits 1 to 7 the outcome, 8 to 15 the exception code and the upper half
// the number of kept bytes. A reply with outcome value 2, code 2 and 9 bytes packs to 0x00090204.
// readSlot() takes it apart again, so both must change together.
constexpr std::uint32_t packMeta(bool request, frameOutcome outcome, std::uint8_t code,
                                 std::size_t kept) {
    return std::uint32_t(request) | std::uint32_t(outcome) << 1 | std::uint32_t(code) << 8 |
           std::uint32_t(kept) << 16;
}

}  // namespace

// The order decides when an error fits several classes: a refusal is looked for before closed, so
// it isn't counted as a reset. It is known only by its root message, which must stay equal to that
// of connectionRefused(). badFrame and noWeight are never returned here.
failureClass classOf(const error& why) {
    if (why.is(errorKind::modbusException)) return failureClass::exception;
    if (why.is(errorKind::portLost)) return failureClass::portLost;
    if (why.is(errorKind::timeout)) return failureClass::timeout;
    if (rootOf(why).message() == connectionRefused().message()) return failureClass::refused;
    if (why.is(errorKind::closed)) return failureClass::reset;
    return failureClass::other;
}

// 0 when there is no Modbus exception; failed() files that under index 0.
std::uint8_t scaleCounters::exceptionCodeOf(const error& why) {
    const error* e = why.find(errorKind::modbusException);
    return e ? std::uint8_t(e->code()) : 0;
}

scaleCounters::scaleCounters() : startSteadyNs_(nsOf(steadyClock::now())) {}

// The wall clock time is for showing, the steady one for measuring age, which a change of the PC's
// clock must not disturb.
void scaleCounters::read(std::chrono::system_clock::time_point at) {
    bump(readings_);
    lastReadNs_.store(nsOf(at), std::memory_order_relaxed);
    lastReadSteadyNs_.store(nsOf(steadyClock::now()), std::memory_order_relaxed);
}

void scaleCounters::failed(failureClass c, std::uint8_t exceptionCode) {
    bump(failures_[std::size_t(c)]);
    // Codes 1 to 12 have their own counter and index 0 takes the rest: 2 counts at 2, 13 at 0.
    if (c == failureClass::exception)
        bump(exceptions_[exceptionCode >= 1 && exceptionCode <= 12 ? exceptionCode : 0]);
}

void scaleCounters::opened() {
    // exchange returns the earlier value, so the first opening only sets the flag: three openings
    // make two reconnects.
    if (everOpened_.exchange(true, std::memory_order_relaxed)) bump(reconnects_);
}

void scaleCounters::roundTrip(steadyClock::duration took) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
    std::uint64_t n = roundTrips_.load(std::memory_order_relaxed);
    // Clamped to fit 32 bits, so an overlong time stays at the maximum instead of wrapping to a
    // small one.
    roundTripsUs_[n % keptRoundTrips].store(std::uint32_t(std::clamp<std::int64_t>(us, 0, UINT32_MAX)),
                                            std::memory_order_relaxed);
    // Raised after the slot is filled, with release: a reader that acquires this count also finds
    // the time it stands for.
    roundTrips_.store(n + 1, std::memory_order_release);
}

// A sequence lock: the slot's number is odd while it is written, and a
// reader that finds it changed reads again.
void scaleCounters::frame(bool request, std::span<const std::uint8_t> bytes, frameOutcome outcome,
                          std::uint8_t exceptionCode) {
    std::uint64_t n = framesWritten_.load(std::memory_order_relaxed);
    frameSlot& slot = frames_[n % keptFrames];
    std::uint32_t seq = slot.sequence.load(std::memory_order_relaxed);
    slot.sequence.store(seq + 1, std::memory_order_relaxed);
    // Keeps the stores below from becoming visible ahead of the odd number; without it a reader
    // could take half-written fields for a finished frame.
    std::atomic_thread_fence(std::memory_order_release);
    const std::size_t kept = std::min(bytes.size(), shownFrameBytes);
    std::array<std::uint8_t, shownFrameBytes> padded{};
    if (kept > 0) std::memcpy(padded.data(), bytes.data(), kept);  // a missing answer has no bytes
    // The bytes travel as atomic 64-bit words, because a plain copy read during a write would be a
    // data race.
    for (std::size_t i = 0; i < slot.words.size(); ++i) {
        std::uint64_t word;
        std::memcpy(&word, padded.data() + 8 * i, 8);
        slot.words[i].store(word, std::memory_order_relaxed);
    }
    slot.atNs.store(nsOf(std::chrono::system_clock::now()), std::memory_order_relaxed);
    slot.meta.store(packMeta(request, outcome, exceptionCode, kept), std::memory_order_relaxed);
    // The full length, not the kept one, so that countersDocOf() can mark a cut frame.
    slot.length.store(std::uint32_t(bytes.size()), std::memory_order_relaxed);
    slot.sequence.store(seq + 2, std::memory_order_release);
    framesWritten_.store(n + 1, std::memory_order_release);
}

// False after 16 tries without a stable copy; out is filled only once the copy has proved whole.
bool scaleCounters::readSlot(const frameSlot& slot, frameSeen& out) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::uint32_t before = slot.sequence.load(std::memory_order_acquire);
        if (before & 1) continue;
        std::array<std::uint8_t, shownFrameBytes> padded;
        for (std::size_t i = 0; i < slot.words.size(); ++i) {
            std::uint64_t word = slot.words[i].load(std::memory_order_relaxed);
            std::memcpy(padded.data() + 8 * i, &word, 8);
        }
        std::int64_t at = slot.atNs.load(std::memory_order_relaxed);
        std::uint32_t meta = slot.meta.load(std::memory_order_relaxed);
        std::uint32_t length = slot.length.load(std::memory_order_relaxed);
        // Keeps the loads above from slipping past the second look at the sequence, which would
        // then prove nothing.
        std::atomic_thread_fence(std::memory_order_acquire);
        if (slot.sequence.load(std::memory_order_relaxed) != before) continue;
        out.request = meta & 1;
        out.outcome = frameOutcome((meta >> 1) & 0x7f);
        out.exceptionCode = std::uint8_t(meta >> 8);
        std::size_t kept = std::min<std::size_t>(meta >> 16, shownFrameBytes);
        out.bytes.assign(padded.begin(), padded.begin() + std::ptrdiff_t(kept));
        out.length = length;
        out.at = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(at)));
        return true;
    }
    return false;  // written over and over meanwhile: left out this once
}

// Each counter is loaded on its own, so totals may be slightly apart while polling goes on.
countersSeen scaleCounters::seen() const {
    countersSeen s;
    s.polls = polls_.load(std::memory_order_relaxed);
    s.readings = readings_.load(std::memory_order_relaxed);
    s.reconnects = reconnects_.load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < failures_.size(); ++i) s.failures[i] = failures_[i].load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < exceptions_.size(); ++i)
        s.exceptions[i] = exceptions_[i].load(std::memory_order_relaxed);
    // 0 stands for no reading yet, and both times then stay unset.
    if (std::int64_t at = lastReadNs_.load(std::memory_order_relaxed)) {
        s.lastReadingAt = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(at)));
        s.lastReadingSteady = steadyClock::time_point(std::chrono::duration_cast<steadyClock::duration>(
            std::chrono::nanoseconds(lastReadSteadyNs_.load(std::memory_order_relaxed))));
    }

    std::uint64_t trips = roundTrips_.load(std::memory_order_acquire);
    if (trips > 0) {
        std::vector<std::uint32_t> us;
        // Runs from the oldest kept time to the newest: after 100 trips in a ring of 8, from 92 to
        // 99.
        for (std::uint64_t i = trips - std::min<std::uint64_t>(trips, keptRoundTrips); i < trips; ++i)
            us.push_back(roundTripsUs_[i % keptRoundTrips].load(std::memory_order_relaxed));
        // Taken before nth_element, which reorders the list.
        s.lastRoundTrip = std::chrono::microseconds(us.back());
        // With an even count this picks the upper middle one: 30 out of 10, 20, 30 and 40.
        std::ranges::nth_element(us, us.begin() + std::ptrdiff_t(us.size() / 2));
        s.medianRoundTrip = std::chrono::microseconds(us[us.size() / 2]);
    }

    std::uint64_t written = framesWritten_.load(std::memory_order_acquire);
    // Oldest first; a slot that can't be read whole is left out, so there may be fewer frames than
    // the ring holds.
    for (std::uint64_t i = written - std::min<std::uint64_t>(written, keptFrames); i < written; ++i) {
        frameSeen f;
        if (readSlot(frames_[i % keptFrames], f)) s.frames.push_back(std::move(f));
    }
    return s;
}

steadyClock::time_point scaleCounters::lastReadingOrStart() const {
    std::int64_t ns = lastReadSteadyNs_.load(std::memory_order_relaxed);
    // Before the first reading, the time since the last one counts from construction.
    if (ns == 0) ns = startSteadyNs_;
    return steadyClock::time_point(
        std::chrono::duration_cast<steadyClock::duration>(std::chrono::nanoseconds(ns)));
}

// Two lower-case digits a byte with single spaces between: 1 and 165 give "01 a5". No bytes give
// an empty string.
std::string hexBytes(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 3);
    for (std::uint8_t b : bytes) {
        if (!out.empty()) out += ' ';
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

namespace {

std::string outcomeText(const frameSeen& f) {
    switch (f.outcome) {
    case frameOutcome::sent: return "sent";
    case frameOutcome::good: return "good";
    case frameOutcome::exception: return "exception " + std::to_string(f.exceptionCode);
    case frameOutcome::badFrame: return "bad frame";
    case frameOutcome::noAnswer: return "no answer";
    }
    // Reached only by a value outside the enum, which the cast in readSlot() doesn't rule out.
    return "";
}

double millis(std::chrono::microseconds us) { return double(us.count()) / 1000; }

}  // namespace

countersDoc countersDocOf(const countersSeen& seen) {
    countersDoc doc;
    doc.Polls = seen.polls;
    doc.Readings = seen.readings;
    failuresDoc& f = doc.Failures;
    f.Timeout = seen.failed(failureClass::timeout);
    f.Refused = seen.failed(failureClass::refused);
    f.Reset = seen.failed(failureClass::reset);
    // Only codes that occurred get an entry; index 0, the codes without a counter of their own,
    // comes out as "other".
    for (std::size_t code = 1; code < seen.exceptions.size(); ++code)
        if (seen.exceptions[code]) f.Exception[std::to_string(code)] = seen.exceptions[code];
    if (seen.exceptions[0]) f.Exception["other"] = seen.exceptions[0];
    f.BadFrame = seen.failed(failureClass::badFrame);
    f.NoWeight = seen.failed(failureClass::noWeight);
    f.PortLost = seen.failed(failureClass::portLost);
    f.Other = seen.failed(failureClass::other);
    doc.Reconnects = seen.reconnects;
    if (seen.lastRoundTrip) doc.LastRoundTripMs = millis(*seen.lastRoundTrip);
    if (seen.medianRoundTrip) doc.MedianRoundTripMs = millis(*seen.medianRoundTrip);
    doc.LastReadingAt = seen.lastReadingAt;
    for (const frameSeen& frame : seen.frames) {
        std::string hex = hexBytes(frame.bytes);
        // Shows that the frame was longer than the bytes kept of it.
        if (frame.length > frame.bytes.size()) hex += " ...";
        doc.Frames.push_back({frame.at, frame.request ? "request" : "reply", std::move(hex),
                              outcomeText(frame)});
    }
    return doc;
}

}  // namespace kelvarn
