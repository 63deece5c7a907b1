// One scale's reader task: polls its indicator, keeps the latest reading
// for the report loop, and backs off while the indicator can't be read.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "modbus/client.h"
#include "scales/reading.h"
#include "scales/scale.h"
#include "scales/stability.h"
#include "scales/weight.h"

namespace kelvarn {

// The reading error of a serial scale, which this version can't read.
inline constexpr const char* serialUnsupported =
    "this version of the agent can't read serial scales yet";

class scalePoller {
public:
    // Not yet running; the definition's defaults are filled in on the copy.
    // `changed`, when given, is raised whenever a new reading differs from
    // the one before it (and must outlive the poller).
    explicit scalePoller(const scaleDef& def, wakeup* changed = nullptr);

    // The filled-in definition; never changes, so any task may read it.
    const scaleDef& def() const { return def_; }

    // The task body: returns after stop, with the connection closed first.
    void run();
    // One Modbus poll.
    result<reading> readOnce();

    reading current() const;
    void set(reading r);
    // Asks the task to end and waits until it has. Called at most once.
    void shutdown();

    // The stop signal, for the serial session that takes over the task.
    const context& stopSignal() const { return stop_; }
    stability& stab() { return stab_; }

    // The pause after a failed poll, given the pause before it.
    static steadyClock::duration nextPause(steadyClock::duration pause);

private:
    void runModbus();
    void finish();
    reading failedReading(const std::string& text) const;
    void readRawBlock(const scaleConfig& cfg, std::uint8_t weightFn,
                  std::map<std::string, nlohmann::json>& raw);

    scaleDef def_;
    result<scaleConfig> shifted_;  // the registers actually read: def_ moved by its offset
    weightFormat weight_;          // def_'s weight, its type and unit looked up
    wakeup* changed_;
    std::unique_ptr<modbusConn> mb_;
    stability stab_;
    context stop_;

    mutable std::mutex mu_;
    reading latest_;
    std::vector<std::string> lines_;  // recent serial lines, under mu_

    std::optional<steadyClock::time_point> rawBlockAt_;
    std::optional<std::vector<std::uint16_t>> rawBlock_;

    std::mutex doneMu_;
    std::condition_variable doneCv_;
    bool done_ = false;
};

std::unique_ptr<scalePoller> newPoller(const scaleDef& def, wakeup* changed = nullptr);

}  // namespace kelvarn
