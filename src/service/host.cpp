/*
 * Keeps the agent running on a thread of its own while the calling thread answers the service
 * manager. Requests come in through next and the status goes back through report. The two threads
 * share only a context, which carries the cancel, and a finished signal, which carries the end. A
 * stop cancels the agent and waits a bounded time for that signal; the thread is then joined or
 * detached.
 */
#include "service/host.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "agent/agent.h"
#include "platform/log.h"

namespace kelvarn {

using service::controlRequest;
using service::hostStatus;

namespace {

// The agent's own task and the "finished" signal it gives when its loop ends.
class agentTask {
public:
    agentTask(agentRunner run, steadyClock::duration runAgain) : done_(std::make_shared<finished>()) {
        // Captures copies and not this: a detached thread can outlive the agentTask, so it needs
        // its own context and its own share of the signal.
        task_ = std::thread([run = std::move(run), runAgain, ctx = ctx_, done = done_] {
            do {
                if (auto ran = run(ctx); !ran) logLine(ran.error().message());
            } while (sleepCtx(ctx, runAgain));
            std::lock_guard lock(done->mu);
            done->raised = true;
            done->cv.notify_all();
        });
    }
    // An agent that didn't finish is left behind: the process ends with it.
    ~agentTask() {
        ctx_.cancel();
        // Looks without waiting. Once raised is set the join is brief, and a std::thread destroyed
        // while still joinable would terminate the process.
        if (finishedWithin(steadyClock::duration::zero()))
            task_.join();
        else
            task_.detach();
    }
    agentTask(const agentTask&) = delete;
    agentTask& operator=(const agentTask&) = delete;

    void cancel() { ctx_.cancel(); }
    bool finishedWithin(steadyClock::duration bound) {
        std::unique_lock lock(done_->mu);
        return done_->cv.wait_for(lock, bound, [&] { return done_->raised; });
    }

private:
    struct finished {
        std::mutex mu;
        std::condition_variable cv;
        bool raised = false;
    };
    context ctx_;
    std::shared_ptr<finished> done_;
    std::thread task_;
};

}  // namespace

void executeService(const service::requestSource& next, const service::statusReport& report,
                    const agentRunner& run, hostTimes times) {
    report(hostStatus::startPending);
    agentTask agent(run, times.runAgain);
    // Running from here, whether or not the agent found its pairing.
    report(hostStatus::running);
    for (;;) {
        std::optional<controlRequest> request = next();
        if (!request) return;
        switch (*request) {
        case controlRequest::interrogate:
            // Running is the only status possible here, since a stop or shutdown leaves the loop.
            report(hostStatus::running);
            break;
        case controlRequest::stop:
        case controlRequest::shutdown:
            report(hostStatus::stopPending);
            agent.cancel();
            // The result isn't needed: the destructor looks again and picks join or detach.
            agent.finishedWithin(times.stopBound);
            return;
        case controlRequest::other:
            break;
        }
    }
}

int runServiceBranch() {
    // Before the service manager is contacted: nothing reaches a console.
    setLogToConsole(false);
    auto dispatched = service::runDispatcher([](const auto& next, const auto& report) {
        executeService(next, report, [](const context& ctx) { return runAgent(ctx); });
    });
    if (!dispatched) {
        logf("service: {}", dispatched.error().message());
        return 1;
    }
    return 0;
}

}  // namespace kelvarn
