/*
 * Collects weight changes, faults and accepted readings under one mutex, then works out which
 * changes were lost. judge looks each change up among the accepted readings and lets owed decide
 * whether faults left it enough clear time. close comes before judge, because a change still open
 * ends at soakTime::max() and would pass as held without end.
 */
#include "soak_ledger.h"

#include <algorithm>

namespace kelvarn::soak {

void soakLedger::changed(int scale, std::int64_t kg, soakTime at) {
    std::lock_guard lock(mu_);
    if (auto open = openChange_.find(scale); open != openChange_.end()) changes_[open->second].to = at;
    // An index stays valid when changes_ grows; the size before the push is the new entry's place.
    openChange_[scale] = changes_.size();
    changes_.push_back({scale, kg, at});
}

size_t soakLedger::faultBegins(std::string what, int scale, std::chrono::seconds settle, soakTime at) {
    std::lock_guard lock(mu_);
    faults_.push_back({std::move(what), scale, at, soakTime::max(), settle});
    return faults_.size() - 1;
}

void soakLedger::faultEnds(size_t fault, soakTime at) {
    std::lock_guard lock(mu_);
    faults_.at(fault).to = at;
}

void soakLedger::accepted(const std::vector<seenReading>& readings) {
    std::lock_guard lock(mu_);
    ++accepted_;
    ++statuses_[200];
    for (const auto& r : readings) {
        ++seen_[{r.scale, r.kg}];
        // An existing state is left alone here, so a scale's first reading never counts as a
        // reconnect.
        auto [was, first] = connected_.try_emplace(r.scale, r.connected);
        if (!first && !was->second && r.connected) ++reconnects_;
        was->second = r.connected;
    }
}

void soakLedger::answered(int status) {
    std::lock_guard lock(mu_);
    ++statuses_[status];
}

void soakLedger::close(soakTime at) {
    std::lock_guard lock(mu_);
    for (auto& c : changes_) c.to = std::min(c.to, at);
    for (auto& f : faults_) f.to = std::min(f.to, at);
}

bool soakLedger::owed(const weightChange& change, std::chrono::milliseconds holdFor) const {
    std::vector<std::pair<soakTime, soakTime>> blocked;
    // A fault still open keeps max() as its end, since adding the settling time would overflow.
    for (const auto& f : faults_)
        if (f.scale == everyScale || f.scale == change.scale)
            blocked.emplace_back(f.from, f.to == soakTime::max() ? f.to : f.to + f.settle);
    std::ranges::sort(blocked);
    // clearFrom is where the stretch not yet blocked begins. It never moves back, so a short fault
    // inside a longer one can't reopen time the longer one covers.
    soakTime clearFrom = change.from;
    for (const auto& [from, to] : blocked) {
        if (from >= change.to) break;
        if (from - clearFrom >= holdFor) return true;
        clearFrom = std::max(clearFrom, to);
        if (clearFrom >= change.to) return false;
    }
    return change.to - clearFrom >= holdFor;
}

changeVerdict soakLedger::judge(std::chrono::milliseconds holdFor) const {
    std::lock_guard lock(mu_);
    changeVerdict v;
    v.made = changes_.size();
    for (const auto& c : changes_) {
        bool seen = seen_.contains({c.scale, c.kg});
        // Counted before the owed check, so a change too short to be owed still counts when seen.
        v.seenAtAll += seen;
        if (!owed(c, holdFor)) continue;
        ++v.owed;
        if (seen) ++v.owedAndSeen;
        else v.lost.push_back(c);
    }
    return v;
}

size_t soakLedger::reconnects() const {
    std::lock_guard lock(mu_);
    return reconnects_;
}

size_t soakLedger::reportsAccepted() const {
    std::lock_guard lock(mu_);
    return accepted_;
}

std::map<int, size_t> soakLedger::reportStatuses() const {
    std::lock_guard lock(mu_);
    return statuses_;
}

std::vector<faultWindow> soakLedger::faults() const {
    std::lock_guard lock(mu_);
    return faults_;
}

}  // namespace kelvarn::soak
