#include "net/name_lookups.h"

#include <system_error>
#include <thread>

namespace kelvarn {

nameLookups& nameLookups::shared() {
    static nameLookups* lookups = new nameLookups;  // its threads may outlive any owner
    return *lookups;
}

nameLookups::~nameLookups() {
    std::unique_lock lock(mu_);
    queue_.clear();
    stopping_ = true;
    queued_.notify_all();
    allEnded_.wait(lock, [this] { return threads_ == 0; });
}

nameLookups::ticket nameLookups::ask(const std::string& host, answer done) {
    std::unique_lock lock(mu_);
    if (auto k = kept_.find(host); k != kept_.end() && steadyClock::now() < k->second.until) {
        hostAddresses addresses = k->second.addresses;
        lock.unlock();
        done(std::move(addresses));
        return {host, 0};
    }
    const std::uint64_t id = nextId_++;
    lookup& l = lookups_[host];
    l.waiters.emplace(id, std::move(done));
    if (l.queued || l.running) return {host, id};
    l.queued = true;
    queue_.push_back(host);
    queued_.notify_one();
    if (queue_.size() > idle_ && threads_ < mostThreads) {
        try {
            std::thread([this] { work(); }).detach();
            ++threads_;
        } catch (const std::system_error&) {
            // Out of threads: a running one takes it, or the next ask tries again.
        }
    }
    return {host, id};
}

void nameLookups::cancel(const ticket& t) {
    std::lock_guard lock(mu_);
    if (auto l = lookups_.find(t.host); l != lookups_.end()) l->second.waiters.erase(t.id);
}

std::size_t nameLookups::threads() const {
    std::lock_guard lock(mu_);
    return threads_;
}

std::size_t nameLookups::pending() const {
    std::lock_guard lock(mu_);
    return lookups_.size();
}

bool nameLookups::takeNext(std::string& host) {
    while (!queue_.empty()) {
        std::string next = std::move(queue_.front());
        queue_.pop_front();
        auto l = lookups_.find(next);
        if (l == lookups_.end()) continue;
        l->second.queued = false;
        if (l->second.waiters.empty()) {
            lookups_.erase(l);  // abandoned before it started
            continue;
        }
        l->second.running = true;
        host = std::move(next);
        return true;
    }
    return false;
}

void nameLookups::work() {
    std::unique_lock lock(mu_);
    for (;;) {
        if (std::string host; takeNext(host)) {
            lock.unlock();
            finished(host, resolve_(host));
            lock.lock();
            continue;
        }
        if (stopping_) break;
        ++idle_;
        bool woken =
            queued_.wait_for(lock, idleThreadEnds, [this] { return !queue_.empty() || stopping_; });
        --idle_;
        if (!woken) break;
    }
    --threads_;
    allEnded_.notify_all();
}

void nameLookups::finished(const std::string& host, result<hostAddresses> found) {
    std::map<std::uint64_t, answer> waiters;
    {
        std::lock_guard lock(mu_);
        auto now = steadyClock::now();
        std::erase_if(kept_, [&](const auto& k) { return k.second.until <= now; });
        if (found) kept_[host] = {*found, now + lateAnswerKept};
        if (auto node = lookups_.extract(host)) waiters = std::move(node.mapped().waiters);
    }
    for (auto& [id, done] : waiters) done(found);
}

}  // namespace kelvarn
