/*
 * Keeps one scale's latest reading and runs the reader that supplies it. A reader that attaches in
 * start needs no thread here; for any other, a thread stays in run until stop_ is cancelled. New
 * readings come in through set or setPolled, which change latest_ and its raw data together under
 * mu_, and current hands out a copy. doneMu_ guards only done_, by which shutdown learns that run
 * has ended.
 */
#include "scales/poller.h"

#include <algorithm>

#include "scales/stability.h"

namespace kelvarn {

// Gaps are longer than the slack, so the longest window holds at most one
// per slack and one more: all are kept, and its answers are the rule's.
static_assert(std::chrono::milliseconds(longestPollerMs) / stability::slack + 1 <=
              std::int64_t(stability::mostGaps));

scaleDef withPollerDefaults(scaleDef def) {
    scaleConfig& cfg = def.Config;
    if (cfg.PollMs <= 0) cfg.PollMs = 250;
    cfg.PollMs = std::clamp<std::int64_t>(cfg.PollMs, 100, longestPollerMs);
    if (cfg.Stability.WindowMs <= 0) cfg.Stability.WindowMs = 1200;
    cfg.Stability.WindowMs = std::min(cfg.Stability.WindowMs, longestPollerMs);
    if (cfg.Weight.Fn == 0) cfg.Weight.Fn = 3;
    // Has to follow the weight's default: with both codes left out the status gets 3, where the
    // other order would leave it 0.
    if (cfg.Status && cfg.Status->Fn == 0) cfg.Status->Fn = cfg.Weight.Fn;
    return def;
}

scalePoller::scalePoller(const scaleDef& def, const readerMaker& makeReader, wakeup* changed)
    : def_(withPollerDefaults(def)), reader_(makeReader(def_)), changed_(changed) {
    latest_.ScaleID = def_.ID;
    latest_.Error = "starting";
    latest_.ReadAt = std::chrono::system_clock::now();
}

scalePoller::~scalePoller() {
    if (task_.joinable()) shutdown();
}

// The raw data is added to the copy, so latest_ stays without it and polls needn't build a map
// nobody asks for.
reading scalePoller::current() const {
    std::lock_guard lock(mu_);
    reading r = latest_;
    switch (rawKept_) {
    case rawKept::inReading: break;
    case rawKept::modbus: modbusRaw_.addTo(r.Raw); break;
    case rawKept::serial: serialRaw_.addTo(r.Raw); break;
    }
    return r;
}

void scalePoller::set(reading r) {
    bool differs;
    {
        std::lock_guard lock(mu_);
        differs = !latest_.same(r);
        latest_ = std::move(r);
        rawKept_ = rawKept::inReading;
    }
    published(differs);
}

void scalePoller::set(reading r, const serialRaw& raw) {
    bool differs;
    {
        std::lock_guard lock(mu_);
        differs = !latest_.same(r);
        latest_ = std::move(r);
        keepRaw(raw);
    }
    published(differs);
}

template <class Raw>
void scalePoller::setPolledKeeping(const polledWeight& polled, const Raw& raw) {
    bool differs;
    {
        std::lock_guard lock(mu_);
        differs = takePolled(polled);
        keepRaw(raw);
    }
    published(differs);
}

void scalePoller::setPolled(const polledWeight& polled, const modbusRaw& raw) { setPolledKeeping(polled, raw); }

void scalePoller::setPolled(const polledWeight& polled, const serialRaw& raw) { setPolledKeeping(polled, raw); }

void scalePoller::keepRaw(const modbusRaw& raw) {
    modbusRaw_ = raw;
    rawKept_ = rawKept::modbus;
}

void scalePoller::keepRaw(const serialRaw& raw) {
    serialRaw_ = raw;
    rawKept_ = rawKept::serial;
}

// The comparison must come before the fields are overwritten. ReadAt is left out of it, so an
// unchanged weight read again wakes nobody.
bool scalePoller::takePolled(const polledWeight& polled) {
    reading& l = latest_;
    // What `same` compares, with the new reading's error empty.
    const bool differs = !l.Connected || l.WeightKg != polled.WeightKg || l.Stable != polled.Stable ||
                         l.AtZero != polled.AtZero || l.Overload != polled.Overload ||
                         !l.Error.empty();
    l.Connected = true;
    l.WeightKg = polled.WeightKg;
    l.Stable = polled.Stable;
    l.AtZero = polled.AtZero;
    l.Overload = polled.Overload;
    l.Error.clear();
    if (!l.Raw.empty()) l.Raw.clear();
    l.ReadAt = polled.ReadAt;
    return differs;
}

// Called after mu_ is released, so a task woken by the raise can call current without waiting for
// the publisher.
void scalePoller::published(bool differs) {
    if (differs && changed_) changed_->raise();
}

reading scalePoller::failedReading(std::string text) const {
    reading r;
    r.ScaleID = def_.ID;
    r.Error = std::move(text);
    r.ReadAt = std::chrono::system_clock::now();
    return r;
}

// Doubles until a pause reaches 10 s, then keeps it: 1 s goes to 2, 4, 8 and 16 s and stays at 16.
steadyClock::duration scalePoller::nextPause(steadyClock::duration pause) {
    return pause < std::chrono::seconds(10) ? pause * 2 : pause;
}

void scalePoller::start() {
    if (reader_->attach(*this)) {
        attached_ = true;
        return;
    }
    task_ = std::thread([this] { run(); });
}

void scalePoller::shutdown() {
    if (attached_) {
        reader_->detach();
        return;
    }
    stop_.cancel();
    std::unique_lock lock(doneMu_);
    // done_ remembers an end that came before this wait began; the notification alone would be
    // missed.
    doneCv_.wait(lock, [this] { return done_; });
    lock.unlock();
    if (task_.joinable()) task_.join();
}

void scalePoller::finish() {
    std::lock_guard lock(doneMu_);
    done_ = true;
    // Notified with the lock still held, so shutdown can't return, and the poller can't be
    // destroyed, before the call on doneCv_ is over.
    doneCv_.notify_all();
}

void scalePoller::run() {
    reader_->run(*this, stop_);
    finish();
}

}  // namespace kelvarn
