#include "scales/stability.h"

#include <algorithm>

namespace kelvarn {

namespace {

// Spreads are differences of gram-rounded doubles, so a spread equal to the
// tolerance may come out a hair above it.
constexpr double spreadAllowance = 1e-9;

constexpr std::size_t firstRoom = 4;
// A coarse queue keeps one entry per this part of the window, so it holds
// about half its room.
constexpr std::int64_t slotsPerWindow = stability::mostHeld / 2;

}  // namespace

template <class T, std::size_t most>
void stability::ring<T, most>::pushBack(const T& v) {
    if (size_ == slots_.size()) {
        std::vector<T> grown;
        grown.reserve(std::min(std::max(firstRoom, 2 * size_), most));
        for (std::size_t i = 0; i < size_; ++i) grown.push_back(at(i));
        grown.resize(grown.capacity());
        slots_ = std::move(grown);
        head_ = 0;
    }
    ++size_;
    back() = v;
}

template <class Before>
bool stability::extremes<Before>::sameSlot(steadyClock::time_point a, steadyClock::time_point b) const {
    return slot_ > steadyClock::duration::zero() &&
           a.time_since_epoch() / slot_ == b.time_since_epoch() / slot_;
}

// A weight that can never again be the window's extreme leaves from the
// back: the new one is as extreme and stays in the window longer. In a
// coarse queue a sample in the back entry's slot extends that entry, whose
// weight is the more extreme, to its own time.
template <class Before>
void stability::extremes<Before>::push(const sample& s, steadyClock::duration window) {
    Before before;
    while (!q_.empty() && !before(q_.back().kg, s.kg)) q_.popBack();
    if (!q_.empty() && sameSlot(q_.back().at, s.at)) {
        q_.back().at = s.at;
        return;
    }
    if (q_.full()) {
        slot_ = std::max(window / slotsPerWindow, steadyClock::duration(1));
        coarsen();
        if (!q_.empty() && sameSlot(q_.back().at, s.at)) {
            q_.back().at = s.at;
            return;
        }
        // A window too short to spread over its slots: the two oldest merge.
        if (q_.full()) {
            const sample oldest = q_.front();
            q_.popFront();
            q_.front().kg = oldest.kg;
        }
    }
    q_.pushBack(s);
}

template <class Before>
void stability::extremes<Before>::coarsen() {
    ring<sample, mostHeld> merged;
    for (; !q_.empty(); q_.popFront()) {
        const sample& s = q_.front();
        if (!merged.empty() && sameSlot(merged.back().at, s.at)) merged.back().at = s.at;
        else merged.pushBack(s);
    }
    q_ = std::move(merged);
}

template <class Before>
void stability::extremes<Before>::leave(steadyClock::time_point windowStart) {
    while (q_.size() > 1 && q_.front().at < windowStart) q_.popFront();
    // Emptied to its newest entry (a steady or turning weight), the queue
    // takes every sample on its own again.
    if (q_.size() == 1) slot_ = {};
}

void stability::noteTime(steadyClock::time_point now) {
    if (!any_) {
        any_ = true;
        first_ = now;
    } else if (now - last_ > slack) {
        if (gaps_.full()) {
            const gap oldest = gaps_.front();
            gaps_.popFront();
            gaps_.front().from = oldest.from;
        }
        gaps_.pushBack({last_, now});
    }
    last_ = now;
}

// Covered when some sample lies at the window's start or within the slack
// before it. The newest sample at or before the start is the one to ask:
// when it is too old, the start lies in a gap between it and the next.
bool stability::covered(steadyClock::time_point windowStart) {
    if (windowStart < first_) return false;
    if (last_ <= windowStart) return windowStart - last_ <= slack;
    while (!gaps_.empty() && gaps_.front().to <= windowStart) gaps_.popFront();
    return gaps_.empty() || windowStart - gaps_.front().from <= slack;
}

bool stability::add(steadyClock::time_point now, double kg) {
    const steadyClock::time_point windowStart = now - window;
    noteTime(now);
    lowest_.push({now, kg}, window);
    highest_.push({now, kg}, window);
    lowest_.leave(windowStart);
    highest_.leave(windowStart);
    if (!covered(windowStart)) return false;
    return tolerance + spreadAllowance >= highest_.kg() - lowest_.kg();
}

void stability::reset() {
    lowest_.release();
    highest_.release();
    gaps_.release();
    any_ = false;
}

}  // namespace kelvarn
