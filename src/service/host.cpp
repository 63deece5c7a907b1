#include "service/host.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "agent/agent.h"
#include "base/product.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/process.h"

namespace kelvarn {

using service::controlRequest;
using service::hostStatus;

namespace {

// Why the log file can't show what the agent says, if it can't: the data
// folder refused, or a log that can't be opened.
std::optional<std::string> whyTheLogCantShow() {
    if (auto safe = checkDataDir(); !safe) return safe.error().message();
    if (!platform::appendOnce(logPath(), ""))
        return fmt::format("can't write the log {} (check that the data folder {} can be written)",
                           logPath(), dataDir());
    return std::nullopt;
}

// The system's log hears each reason once, however often the agent runs again.
class systemNotes {
public:
    explicit systemNotes(systemLogWriter tell) : tell_(std::move(tell)) {}
    void tellOnce(const std::string& reason) {
        if (told_.insert(reason).second) tell_(reason, platform::systemLogLevel::error);
    }

private:
    systemLogWriter tell_;
    std::set<std::string> told_;
};

// The agent's own task and the "finished" signal it gives when its loop ends.
class agentTask {
public:
    agentTask(agentRunner run, steadyClock::duration runAgain, systemLogWriter tellSystem)
        : done_(std::make_shared<finished>()) {
        task_ = std::thread([run = std::move(run), runAgain, ctx = ctx_, done = done_,
                             notes = systemNotes(std::move(tellSystem))]() mutable {
            do {
                // A log that can't be written is told before the agent runs
                // without it.
                if (auto why = whyTheLogCantShow()) notes.tellOnce(*why);
                if (auto ran = run(ctx); !ran) {
                    logLine(ran.error().message());
                    notes.tellOnce(ran.error().message());
                }
            } while (sleepCtx(ctx, runAgain));
            std::lock_guard lock(done->mu);
            done->raised = true;
            done->cv.notify_all();
        });
    }
    // An agent that didn't finish is left behind: the process ends with it.
    ~agentTask() {
        ctx_.cancel();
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

// Tells the manager the stop is still under way until the agent has
// finished or the bound has passed.
void waitForTheAgent(agentTask& agent, const service::statusReport& report, const hostTimes& times) {
    auto deadline = steadyClock::now() + times.stopBound;
    for (;;) {
        auto left = deadline - steadyClock::now();
        if (left <= steadyClock::duration::zero()) return;
        if (agent.finishedWithin(std::min(left, times.stopReportEvery))) return;
        if (steadyClock::now() >= deadline) return;
        report(hostStatus::stopPending);
    }
}

}  // namespace

void executeService(const service::requestSource& next, const service::statusReport& report,
                    const agentRunner& run, hostTimes times, const systemLogWriter& tellSystem) {
    using platform::systemLogLevel;
    report(hostStatus::startPending);
    tellSystem(fmt::format("{} {} started", displayName, productVersion), systemLogLevel::information);
    // Told once the agent's task is gone or abandoned.
    struct stopNote {
        const systemLogWriter& tell;
        ~stopNote() { tell(fmt::format("{} stopped", displayName), systemLogLevel::information); }
    } stopped{tellSystem};
    agentTask agent(run, times.runAgain, tellSystem);
    // Running from here, whether or not the agent found its pairing.
    report(hostStatus::running);
    for (;;) {
        std::optional<controlRequest> request = next();
        if (!request) return;
        switch (*request) {
        case controlRequest::interrogate:
            report(hostStatus::running);
            break;
        case controlRequest::stop:
        case controlRequest::shutdown:
            report(hostStatus::stopPending);
            agent.cancel();
            waitForTheAgent(agent, report, times);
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
    // Every line is in the log already (each is written as it is logged):
    // an agent thread left behind ends here, before any static destructor.
    platform::endProcessNow(0);
}

}  // namespace kelvarn
