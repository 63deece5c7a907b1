// What one scale's reader has seen since it started, for support: polls,
// readings, failures by class, reconnects, round trips, the last good
// reading's time and the last frames sent and received. Any reader fills
// it from its own thread with atomic stores alone (no lock, no
// allocation); the live view and the health check read it from others.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/json.h"

namespace kelvarn {

// Why an attempt at a reading failed, as support tells faults apart.
enum class failureClass : std::uint8_t {
    timeout,    // no answer in time, or nothing arriving on a line
    refused,    // the connection was refused
    reset,      // the peer reset or closed the connection
    exception,  // the indicator answered with a Modbus exception
    badFrame,   // a frame, a CRC or a cut line that can't be read
    noWeight,   // a whole line that held no weight
    portLost,   // a serial port went away
    other,      // anything else: a name look-up, a weight out of range
};
inline constexpr std::size_t failureClasses = 8;

// The class of a failure from its error chain; a frame nobody can read
// carries no kind of its own, so its caller names it.
failureClass classOf(const error& why);

// What came of a frame: a request went out, or its answer's fate.
enum class frameOutcome : std::uint8_t { sent, good, exception, badFrame, noAnswer };

// One frame as support reads it.
struct frameSeen {
    bool request = false;
    frameOutcome outcome = frameOutcome::sent;
    std::uint8_t exceptionCode = 0;
    std::chrono::system_clock::time_point at;
    std::vector<std::uint8_t> bytes;  // at most scaleCounters::shownFrameBytes
    std::size_t length = 0;           // the whole frame's length
};

// A copy of the counters at one moment, for showing.
struct countersSeen {
    std::uint64_t polls = 0, readings = 0, reconnects = 0;
    std::array<std::uint64_t, failureClasses> failures{};
    // Exceptions by code: [code] for codes 1 to 12, [0] for any other code.
    std::array<std::uint64_t, 13> exceptions{};
    std::optional<std::chrono::microseconds> lastRoundTrip, medianRoundTrip;
    std::optional<std::chrono::system_clock::time_point> lastReadingAt;
    std::optional<steadyClock::time_point> lastReadingSteady;
    std::vector<frameSeen> frames;  // oldest first

    std::uint64_t failed(failureClass c) const { return failures[std::size_t(c)]; }
};

class scaleCounters {
public:
    static constexpr std::size_t keptFrames = 8;
    static constexpr std::size_t shownFrameBytes = 64;
    static constexpr std::size_t keptRoundTrips = 15;

    scaleCounters();

    // Writers: the reader's one thread.
    void polled() { bump(polls_); }
    // A reading with a weight, read at `at`.
    void read(std::chrono::system_clock::time_point at);
    void failed(failureClass c, std::uint8_t exceptionCode = 0);
    void failed(const error& why) { failed(classOf(why), exceptionCodeOf(why)); }
    // A connection or port opened: after the first, a reconnect.
    void opened();
    void roundTrip(steadyClock::duration took);
    void frame(bool request, std::span<const std::uint8_t> bytes, frameOutcome outcome,
               std::uint8_t exceptionCode = 0);

    // Readers: any thread, at any time.
    countersSeen seen() const;
    // The steady time of the last good reading, or when counting began.
    steadyClock::time_point lastReadingOrStart() const;

    static std::uint8_t exceptionCodeOf(const error& why);

private:
    using counter = std::atomic<std::uint64_t>;
    // One writer, so a load and a store are enough, and no read-modify-write.
    static void bump(counter& c) { c.store(c.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }

    // A frame's slot, written under its sequence number: odd while it is
    // being written, so a reader that sees it change reads again.
    struct frameSlot {
        std::atomic<std::uint32_t> sequence{0};
        std::atomic<std::int64_t> atNs{0};
        std::atomic<std::uint32_t> meta{0};  // request, outcome, code, bytes kept
        std::atomic<std::uint32_t> length{0};
        std::array<std::atomic<std::uint64_t>, shownFrameBytes / 8> words{};
    };
    static bool readSlot(const frameSlot& slot, frameSeen& out);

    counter polls_{0}, readings_{0}, reconnects_{0};
    std::array<counter, failureClasses> failures_{};
    std::array<counter, 13> exceptions_{};
    std::atomic<bool> everOpened_{false};
    std::atomic<std::int64_t> lastReadNs_{0};        // system clock; 0: none yet
    std::atomic<std::int64_t> lastReadSteadyNs_{0};  // steady clock
    const std::int64_t startSteadyNs_;
    std::array<std::atomic<std::uint32_t>, keptRoundTrips> roundTripsUs_{};
    counter roundTrips_{0};
    std::array<frameSlot, keptFrames> frames_{};
    counter framesWritten_{0};
};

// "01 02 0a ...", two lower-case hex digits a byte, one space between.
std::string hexBytes(std::span<const std::uint8_t> bytes);

// The counters as the live view and the support file show them
// ("Details for support").
struct failuresDoc {
    std::uint64_t Timeout = 0, Refused = 0, Reset = 0;
    std::map<std::string, std::uint64_t> Exception;  // by code; "other" for codes above 12
    std::uint64_t BadFrame = 0, NoWeight = 0, PortLost = 0, Other = 0;

    template <class F>
    void fields(F& f) {
        f("timeout", Timeout);
        f("refused", Refused);
        f("reset", Reset);
        f("exception", Exception);
        f("bad_frame", BadFrame);
        f("no_weight", NoWeight);
        f("port_lost", PortLost);
        f("other", Other);
    }
};

struct frameDoc {
    std::chrono::system_clock::time_point At;
    std::string Frame;    // "request" or "reply"
    std::string Hex;      // cut frames end in " ..."
    std::string Outcome;  // "sent", "good", "exception 2", "bad frame", "no answer"

    template <class F>
    void fields(F& f) {
        f("at", At);
        f("frame", Frame);
        f("hex", Hex);
        f("outcome", Outcome);
    }
};

struct countersDoc {
    std::uint64_t Polls = 0, Readings = 0;
    failuresDoc Failures;
    std::uint64_t Reconnects = 0;
    std::optional<double> LastRoundTripMs, MedianRoundTripMs;
    std::optional<std::chrono::system_clock::time_point> LastReadingAt;
    std::vector<frameDoc> Frames;  // oldest first; null for a serial line

    template <class F>
    void fields(F& f) {
        f("polls", Polls);
        f("readings", Readings);
        f("failures", Failures);
        f("reconnects", Reconnects);
        f("last_round_trip_ms", LastRoundTripMs);
        f("median_round_trip_ms", MedianRoundTripMs);
        f("last_reading_at", LastReadingAt);
        f("frames", Frames);
    }
};

countersDoc countersDocOf(const countersSeen& seen);

}  // namespace kelvarn
