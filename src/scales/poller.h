// One scale's poller: runs the scale's reader (on the Modbus loop, or on a
// task of its own for a serial line) until it is stopped, and keeps the
// latest reading for the report loop and the weights endpoint.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "scales/counters.h"
#include "scales/reader.h"
#include "scales/reading.h"
#include "scales/scale.h"

namespace kelvarn {

// The longest poll interval and stability window a poller keeps: one hour.
// The back end may send any 64-bit number; held here, a duration in the
// clock's nanoseconds and its sum with a clock reading can't overflow, and
// a scale set to poll "never" is still read once an hour.
constexpr std::int64_t longestPollerMs = 3'600'000;

// The definition with the poller's defaults filled in: a poll interval of
// 250 ms when unset, never below 100 ms and never above an hour, a
// stability window of 1200 ms when unset and never above an hour, function
// code 3 for the weight and the weight's code for the status.
scaleDef withPollerDefaults(scaleDef def);

// Builds a poller's reader from the filled-in definition.
using readerMaker = std::function<std::unique_ptr<scaleReader>(const scaleDef&)>;

class scalePoller {
public:
    // Not yet running; the definition's defaults are filled in on the copy
    // before `makeReader` is given it. `changed`, when given, is raised
    // whenever a new reading differs from the one before it (and must
    // outlive the poller).
    scalePoller(const scaleDef& def, const readerMaker& makeReader, wakeup* changed = nullptr);
    // A task `start` began and nobody shut down is stopped here.
    ~scalePoller();

    // The filled-in definition; never changes, so any task may read it.
    const scaleDef& def() const { return def_; }

    // Starts reading: a Modbus reader joins the scales' shared loop, any
    // other gets a task of its own running `run`. Called at most once.
    void start();
    // The task body: returns after stop, with what the reader opened closed.
    void run();

    // The latest reading, its raw map made now from what was kept.
    reading current() const;
    void set(reading r);
    // The same with a serial line's raw data, kept as text.
    void set(reading r, const serialRaw& raw);
    // Publishes a good Modbus poll, or a serial line with a weight, in place:
    // nothing is allocated once the raw data's storage has grown to fit.
    void setPolled(const polledWeight& polled, const modbusRaw& raw);
    void setPolled(const polledWeight& polled, const serialRaw& raw);
    // A reading of this scale without a weight, telling why, read now.
    reading failedReading(std::string text) const;
    // What the reader has seen, for support: the reader fills it from its
    // own thread (no lock), the live view reads it through the shared copy.
    scaleCounters& counters() { return *counters_; }
    std::shared_ptr<const scaleCounters> sharedCounters() const { return counters_; }
    // Asks the reader to end and waits until it has, with what it opened
    // closed. Called at most once.
    void shutdown();

    // The pause after a failed attempt, given the pause before it.
    static steadyClock::duration nextPause(steadyClock::duration pause);

private:
    // Where latest_'s raw data is kept until a reading is asked for.
    enum class rawKept { inReading, modbus, serial };

    void finish();
    // Takes a good poll's fields into latest_ (under mu_): true when they
    // differ from the reading before.
    bool takePolled(const polledWeight& polled);
    // The raw data kept beside latest_, built into it only when read.
    void keepRaw(const modbusRaw& raw);
    void keepRaw(const serialRaw& raw);
    template <class Raw>
    void setPolledKeeping(const polledWeight& polled, const Raw& raw);
    void published(bool differs);

    scaleDef def_;
    std::unique_ptr<scaleReader> reader_;
    wakeup* changed_;
    context stop_;
    const std::shared_ptr<scaleCounters> counters_ = std::make_shared<scaleCounters>();

    mutable std::mutex mu_;
    reading latest_;
    rawKept rawKept_ = rawKept::inReading;
    modbusRaw modbusRaw_;  // latest_'s raw data while rawKept_ is modbus
    serialRaw serialRaw_;  // and while it is serial

    bool attached_ = false;     // reading on the shared loop, not on a task
    std::thread task_;

    std::mutex doneMu_;
    std::condition_variable doneCv_;
    bool done_ = false;
};

}  // namespace kelvarn
