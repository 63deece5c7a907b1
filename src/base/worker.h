// A thread kept for its owner's life that runs the jobs handed to it one at
// a time, in order: work that comes back several times a second costs no
// thread start, stack or allocator arena each time.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

namespace kelvarn {

class keptWorker {
public:
    keptWorker() = default;
    // Runs the jobs already handed over, then joins the thread.
    ~keptWorker();
    keptWorker(const keptWorker&) = delete;
    keptWorker& operator=(const keptWorker&) = delete;

    // Runs `job` on the worker's thread after the jobs before it; the future
    // holds what it returned. The thread starts with the first job, from
    // the thread that hands it over.
    template <class F>
    auto run(F job) -> std::future<std::invoke_result_t<F&>> {
        std::packaged_task<std::invoke_result_t<F&>()> task(std::move(job));
        auto done = task.get_future();
        post(std::move(task));
        return done;
    }

private:
    void post(std::move_only_function<void()> job);
    void serve();

    std::mutex mu_;
    std::condition_variable handed_;
    std::deque<std::move_only_function<void()>> jobs_;
    bool ending_ = false;
    std::thread thread_;
};

}  // namespace kelvarn
