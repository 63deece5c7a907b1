#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "base/worker.h"

using namespace std::chrono_literals;

namespace kelvarn {
namespace {

TEST(KeptWorker, RunsEveryJobInTurnOnOneThreadOfItsOwn) {
    keptWorker worker;
    std::vector<int> order;  // touched only by the worker's thread
    std::vector<std::future<std::thread::id>> ran;
    for (int job = 0; job < 5; ++job)
        ran.push_back(worker.run([&order, job] {
            if (job == 0) std::this_thread::sleep_for(20ms);  // the others queue behind it
            order.push_back(job);
            return std::this_thread::get_id();
        }));
    std::set<std::thread::id> threads;
    for (auto& f : ran) threads.insert(f.get());
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    ASSERT_EQ(threads.size(), 1u);
    EXPECT_NE(*threads.begin(), std::this_thread::get_id());
    // A later job goes to the same thread, not a new one.
    EXPECT_EQ(worker.run([] { return std::this_thread::get_id(); }).get(), *threads.begin());
}

// The agent waits for a report's future after its loop ends: a job still
// queued when the worker goes must run, not leave a broken promise.
TEST(KeptWorker, RunsWhatWasHandedOverBeforeItGoes) {
    std::future<int> slow, queued;
    {
        keptWorker worker;
        slow = worker.run([] {
            std::this_thread::sleep_for(50ms);
            return 1;
        });
        queued = worker.run([] { return 2; });
    }
    ASSERT_EQ(slow.wait_for(0s), std::future_status::ready);
    ASSERT_EQ(queued.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(slow.get(), 1);
    EXPECT_EQ(queued.get(), 2);
}

}  // namespace
}  // namespace kelvarn
