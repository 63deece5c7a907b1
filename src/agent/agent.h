// The running agent: its scale list and pollers, kept in step with the back
// end, and the report loop that sends their readings.
#pragma once

#include <cstddef>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cloud/info.h"
#include "cloud/pairing.h"
#include "local/weights_endpoint.h"
#include "base/context.h"
#include "base/errors.h"
#include "base/json.h"
#include "base/worker.h"
#include "scales/poller.h"
#include "scales/profiles.h"
#include "scales/scale.h"

namespace kelvarn {

// The back end's list of scales for this PC, and the saved copy of it.
struct scaleList {
    std::string Rev;
    std::vector<scaleDef> Scales;
    std::vector<profileDef> Profiles;

    template <class F>
    void fields(F& f) {
        f("rev", Rev);
        f("scales", Scales);
        f("profiles", Profiles);
    }
};

class agent {
public:
    explicit agent(savedState state) : state_(std::move(state)), local_(state_.Yard) {}
    ~agent() {
        waitForSearches();
        stopAll();
    }
    agent(const agent&) = delete;
    agent& operator=(const agent&) = delete;

    // Fetches the list and applies it; falls back to the saved list while
    // no poller runs.
    result<> loadConfig(const context& ctx);
    // Stops every poller, waiting for each.
    void stopAll();
    // Reports readings until the context ends.
    void reportLoop(const context& ctx);

    localWeights& local() { return local_; }
    const std::string& rev() const { return rev_; }
    // The local profiles, then those of the list in use whose key no local
    // one takes; what a network search scores devices against.
    std::vector<profileDef> allProfiles() const { return info_.allProfiles(profiles_); }

    // Searches the PC's networks for indicators and sends the result to the
    // back end; returns at once, without a word, while another search runs.
    void runDiscovery(const context& ctx, std::vector<scaleDef> scales,
                      std::vector<profileDef> profiles);

private:
    struct running {
        std::unique_ptr<scalePoller> poller;
        std::shared_ptr<const std::string> reach;  // reachInWords, made once
        // Why the scale isn't read beside the others of its port; empty when it is.
        std::string refusal;
        // The last good reading's time, or the start's until there is one:
        // how long the live view says a scale has been silent.
        std::chrono::system_clock::time_point heardAt = std::chrono::system_clock::now();
    };
    void apply(const scaleList& list);
    result<scaleList> fetchConfig(const context& ctx) const;
    // Applies a fetched list; a failed fetch falls back to the saved list
    // while no poller runs.
    result<> useConfig(result<scaleList> fetched);
    struct loopState;
    struct reportDone;
    bool waitForPass(const context& ctx, steadyClock::time_point lookAt, const loopState& s);
    std::vector<reading> takeReadings(const loopState& s, bool& changed);
    void startReport(const context& ctx, std::vector<reading> readings, loopState& s);
    void takeAnswers(const context& ctx, loopState& s);
    void reportAccepted(const context& ctx, reportDone& done, loopState& s);
    void reportFailed(const error& why, steadyClock::time_point at, loopState& s);
    void fetchNamed(const context& ctx, const std::string& named, loopState& s);
    void fetchEnded(const context& ctx, result<scaleList> fetched, loopState& s);
    void start(const scaleDef& def, std::string refusal);
    void stop(running& r);
    // Starts a search on a task of its own over the polled scales.
    void startSearch(const context& ctx);
    // Until every search task has ended: the agent's context ending makes
    // that quick.
    void waitForSearches();

    savedState state_;
    // Raised by the pollers and by calls that came back; declared first, so
    // it outlives them.
    wakeup changed_;
    // Runs the reports, one at a time, on one thread for the agent's life.
    keptWorker reporter_;
    std::map<std::string, running> pollers_;
    std::string rev_;
    std::vector<profileDef> profiles_;
    infoReports info_;
    localWeights local_;
    // Held for the whole of one search and its upload; only ever tried.
    std::mutex discovering_;
    // Search tasks started by the report loop, ended ones dropped as new
    // ones start; declared last, so they are waited for before the rest goes.
    std::list<std::future<void>> searches_;
};

// "scale_agent_config" for the pairing: the list of scales and profiles,
// within 15 s.
result<scaleList> fetchScaleList(const context& ctx, const savedState& state);

// The agent itself, until the context ends; an error only when the PC
// isn't paired.
result<> runAgent(const context& ctx);

std::string cachedConfigPath();
// "scales.json" is read only as an ordinary file of at most this size; the
// back end's profiles ride in it, so it is far above any real list.
inline constexpr std::size_t maxCachedConfigBytes = 8 * 1024 * 1024;
// Replaces "scales.json" in one step; failures leave the old file.
void saveCachedConfig(const scaleList& list);
// The saved list, or why it can't be read or decoded.
result<> readCachedConfig(scaleList& list);
// Deletes the temporary files that saves cut short left beside it.
void removeCachedConfigLeftovers();

}  // namespace kelvarn
