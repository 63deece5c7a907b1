// The soak run's book of what happened: every weight change made at an
// indicator, every fault and how long the agent may need after it, and every
// reading the back end accepted; from it, which changes were lost.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kelvarn::soak {

using soakClock = std::chrono::steady_clock;
using soakTime = soakClock::time_point;

inline constexpr int everyScale = -1;
inline constexpr std::int64_t noWeight = INT64_MIN;  // a reading without one

// One weight shown by one indicator from `from` until `to` (its next change,
// or the end of the run).
struct weightChange {
    int scale = 0;
    std::int64_t kg = 0;
    soakTime from;
    soakTime to = soakTime::max();
};

// A fault on one scale's path, or on every scale's (the agent, the back
// end). Until `settle` after its end the agent may still be catching up.
struct faultWindow {
    std::string what;
    int scale = everyScale;
    soakTime from;
    soakTime to = soakTime::max();
    std::chrono::seconds settle{0};
};

// One scale's reading in a report the back end accepted.
struct seenReading {
    int scale = 0;
    std::int64_t kg = 0;
    bool connected = false;
};

struct changeVerdict {
    size_t made = 0;
    // Held at least the hold time outside every fault and its settling time.
    size_t owed = 0;
    size_t owedAndSeen = 0;
    size_t seenAtAll = 0;
    std::vector<weightChange> lost;  // owed but never in an accepted report
};

class soakLedger {
public:
    void changed(int scale, std::int64_t kg, soakTime at);
    // The fault's number, for faultEnds.
    size_t faultBegins(std::string what, int scale, std::chrono::seconds settle, soakTime at);
    void faultEnds(size_t fault, soakTime at);
    void accepted(const std::vector<seenReading>& readings);
    void answered(int status);
    // The end of the run: every change and fault still open ends here.
    void close(soakTime at);

    changeVerdict judge(std::chrono::milliseconds holdFor) const;
    // Times a scale's accepted readings went from disconnected to connected.
    size_t reconnects() const;
    size_t reportsAccepted() const;
    std::map<int, size_t> reportStatuses() const;
    std::vector<faultWindow> faults() const;

private:
    // Whether some stretch of the change, `holdFor` long, lies outside every
    // fault on its scale's path and that fault's settling time.
    bool owed(const weightChange& change, std::chrono::milliseconds holdFor) const;

    mutable std::mutex mu_;
    std::vector<weightChange> changes_;
    std::map<int, size_t> openChange_;  // scale -> its current change
    std::vector<faultWindow> faults_;
    std::map<std::pair<int, std::int64_t>, size_t> seen_;  // scale and kg -> times seen
    std::map<int, bool> connected_;
    size_t reconnects_ = 0;
    size_t accepted_ = 0;
    std::map<int, size_t> statuses_;
};

}  // namespace kelvarn::soak
