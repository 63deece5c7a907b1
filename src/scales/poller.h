// One scale's reader task: runs the scale's reader until it is stopped and
// keeps the latest reading for the report loop and the weights endpoint.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "scales/reader.h"
#include "scales/reading.h"
#include "scales/scale.h"

namespace kelvarn {

// The definition with the poller's defaults filled in: a poll interval of
// 250 ms when unset and never below 100 ms, a stability window of 1200 ms,
// function code 3 for the weight and the weight's code for the status.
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

    // The filled-in definition; never changes, so any task may read it.
    const scaleDef& def() const { return def_; }

    // The task body: returns after stop, with what the reader opened closed.
    void run();

    reading current() const;
    void set(reading r);
    // A reading of this scale without a weight, telling why, read now.
    reading failedReading(std::string text) const;
    // Asks the task to end and waits until it has. Called at most once.
    void shutdown();

    // The pause after a failed attempt, given the pause before it.
    static steadyClock::duration nextPause(steadyClock::duration pause);

private:
    void finish();

    scaleDef def_;
    std::unique_ptr<scaleReader> reader_;
    wakeup* changed_;
    context stop_;

    mutable std::mutex mu_;
    reading latest_;

    std::mutex doneMu_;
    std::condition_variable doneCv_;
    bool done_ = false;
};

}  // namespace kelvarn
