// The software stability judgement behind a reading's "stable" flag: a
// weight is steady only when every weight seen over the window lies within
// the tolerance.
#pragma once

#include <bit>
#include <chrono>
#include <cstddef>
#include <functional>
#include <vector>

#include "base/context.h"

namespace kelvarn {

// Whether a scale's weight has stayed within the tolerance over the whole
// window, judged on the monotonic clock so that setting the PC's clock does
// not disturb it. Used only by the poller's own task.
//
// Each sample costs the same however many the window holds: the window's
// lowest and highest weights come from two monotonic queues, and of the
// times only the gaps that could leave the window's start uncovered are
// kept. Memory is bounded whatever the line rate: a queue that fills up
// (a weight creeping one way through `mostHeld` distinct values inside one
// window) from then on keeps one entry per 1/512 of the window, each
// counting its lowest (or highest) weight until its last sample leaves the
// window. That can keep a weight unsteady up to 1/512 of the window longer,
// never make it steady sooner; below that rate every answer is the rule's.
struct stability {
    struct sample {
        steadyClock::time_point at;
        double kg = 0;
    };

    // A sample this much older than the window's start still covers it.
    static constexpr steadyClock::duration slack = std::chrono::seconds(2);
    // The most entries each weight queue holds before it keeps them coarser.
    static constexpr std::size_t mostHeld = 1024;
    // The most gaps held: gaps are longer than the slack, so this covers a
    // window of an hour, the longest a poller keeps; a longer one merges
    // its oldest gaps, which only leaves its start uncovered for longer.
    static constexpr std::size_t mostGaps = 2048;

    steadyClock::duration window{};
    double tolerance = 0;

    stability() = default;
    stability(steadyClock::duration window, double tolerance) : window(window), tolerance(tolerance) {}

    // Records the weight read at `now`; true when the samples cover the whole
    // window and every weight in it lies within the tolerance.
    bool add(steadyClock::time_point now, double kg);
    // Forgets every sample (after a failed attempt), releasing the storage.
    void reset();

    // Entries held in all, and room for them: what the samples cost.
    std::size_t held() const { return lowest_.size() + highest_.size() + gaps_.size(); }
    std::size_t capacity() const {
        return lowest_.capacity() + highest_.capacity() + gaps_.capacity();
    }

private:
    // A queue in a ring that grows up to `most` entries and is released
    // only by `release`. Its room is always a power of two.
    template <class T, std::size_t most>
    class ring {
        static_assert(std::has_single_bit(most));

    public:
        bool empty() const { return size_ == 0; }
        std::size_t size() const { return size_; }
        std::size_t capacity() const { return slots_.size(); }
        bool full() const { return size_ == most; }
        T& front() { return at(0); }
        T& back() { return at(size_ - 1); }
        T& at(std::size_t i) { return slots_[(head_ + i) & (slots_.size() - 1)]; }
        void popFront() { head_ = (head_ + 1) & (slots_.size() - 1), --size_; }
        void popBack() { --size_; }
        void pushBack(const T& v);  // only when not full
        void release() { *this = ring(); }

    private:
        std::vector<T> slots_;
        std::size_t head_ = 0, size_ = 0;
    };

    // The weights that may yet be the window's lowest (`before` is less) or
    // highest (greater), oldest and most extreme first.
    template <class Before>
    class extremes {
    public:
        void push(const sample& s, steadyClock::duration window);
        // Drops what left the window; the newest sample always stays.
        void leave(steadyClock::time_point windowStart);
        double kg() { return q_.front().kg; }
        std::size_t size() const { return q_.size(); }
        std::size_t capacity() const { return q_.capacity(); }
        void release() { q_.release(), slot_ = {}; }

    private:
        bool sameSlot(steadyClock::time_point a, steadyClock::time_point b) const;
        void coarsen();

        ring<sample, mostHeld> q_;
        steadyClock::duration slot_{};  // zero: one entry per sample
    };

    // Samples arriving more than the slack apart: while the window's start
    // lies between `from` + slack and `to`, no sample covers it.
    struct gap {
        steadyClock::time_point from, to;
    };

    void noteTime(steadyClock::time_point now);
    bool covered(steadyClock::time_point windowStart);

    extremes<std::less<double>> lowest_;
    extremes<std::greater<double>> highest_;
    ring<gap, mostGaps> gaps_;
    bool any_ = false;
    steadyClock::time_point first_{}, last_{};
};

}  // namespace kelvarn
