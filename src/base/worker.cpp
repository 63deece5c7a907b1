/*
 * Passes jobs through a queue guarded by mu_ to a single thread, which runs them in order with the
 * lock released.
 */
#include "base/worker.h"

namespace kelvarn {

keptWorker::~keptWorker() {
    {
        std::lock_guard lock(mu_);
        ending_ = true;
    }
    handed_.notify_one();
    // Not joinable when no job was ever posted.
    if (thread_.joinable()) thread_.join();
}

void keptWorker::post(std::move_only_function<void()> job) {
    {
        std::lock_guard lock(mu_);
        jobs_.push_back(std::move(job));
        if (!thread_.joinable()) thread_ = std::thread([this] { serve(); });
    }
    handed_.notify_one();
}

void keptWorker::serve() {
    std::unique_lock lock(mu_);
    for (;;) {
        handed_.wait(lock, [this] { return ending_ || !jobs_.empty(); });
        // An empty queue here means ending_ is set; jobs still queued run first.
        if (jobs_.empty()) return;
        std::move_only_function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        // Lets post() queue more while the job runs.
        lock.unlock();
        job();
        job = nullptr;  // what it held goes before the next wait
        lock.lock();
    }
}

}  // namespace kelvarn
