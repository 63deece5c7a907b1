// The service host with a stand-in agent and requests handed to it by the
// test: the agent run again after it returns, a stop answered within its
// bound, the status reports the service manager sees.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/folders.h"
#include "platform/log.h"
#include "service/host.h"
#include "support/support.h"

namespace kelvarn {
namespace {

using namespace std::chrono_literals;
using service::controlRequest;
using service::hostStatus;

// The service manager's side: requests in, status reports out.
class managerSide {
public:
    void send(std::optional<controlRequest> request) {
        {
            std::lock_guard lock(mu_);
            requests_.push_back(request);
        }
        cv_.notify_all();
    }
    std::optional<controlRequest> next() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !requests_.empty(); });
        auto request = requests_.front();
        requests_.pop_front();
        return request;
    }
    void report(hostStatus status) {
        std::lock_guard lock(mu_);
        reports_.push_back(status);
        cv_.notify_all();
    }
    bool waitForReports(size_t count) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, 5s, [&] { return reports_.size() >= count; });
    }
    std::vector<hostStatus> reports() {
        std::lock_guard lock(mu_);
        return reports_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::optional<controlRequest>> requests_;
    std::vector<hostStatus> reports_;
};

class serviceHost : public testing::Test {
protected:
    void SetUp() override { setLogEchoWriter([](std::string_view) {}); }
    void TearDown() override {
        if (host_.joinable()) host_.join();
        setLogEchoWriter({});
    }
    void start(agentRunner run, hostTimes times) {
        host_ = std::thread([this, run = std::move(run), times] {
            executeService([this] { return manager.next(); },
                           [this](hostStatus s) { manager.report(s); }, run, times,
                           [this](std::string_view note, platform::systemLogLevel level) {
                               std::lock_guard lock(notesMu_);
                               bool problem = level == platform::systemLogLevel::error;
                               (problem ? systemNotes_ : serviceNotes_).emplace_back(note);
                           });
            returned = true;
        });
    }
    // The problems told to the system's log, and the service's start and stop.
    std::vector<std::string> systemNotes() {
        std::lock_guard lock(notesMu_);
        return systemNotes_;
    }
    std::vector<std::string> serviceNotes() {
        std::lock_guard lock(notesMu_);
        return serviceNotes_;
    }
    // Whether the host returned within the time.
    bool returnsWithin(std::chrono::milliseconds bound) {
        for (auto until = steadyClock::now() + bound; steadyClock::now() < until;
             std::this_thread::sleep_for(10ms))
            if (returned) return true;
        return returned;
    }
    std::string log() { return test::readFile(logPath()); }

    test::tempFolder data_;
    test::scopedEnv programData_{"ProgramData", data_.str()};
    managerSide manager;
    std::atomic<bool> returned = false;
    std::mutex notesMu_;
    std::vector<std::string> systemNotes_, serviceNotes_;
    std::thread host_;
};

// An unpaired PC: the agent returns at once with its error, which is logged
// on its own line each time it runs again.
TEST_F(serviceHost, anAgentThatReturnsRunsAgainAfterTheWait) {
    std::atomic<int> runs = 0;
    start(
        [&](const context&) -> result<> {
            ++runs;
            return fail("this computer isn't paired yet");
        },
        {.runAgain = 50ms, .stopBound = 10s});
    for (auto until = steadyClock::now() + 5s; runs < 3 && steadyClock::now() < until;)
        std::this_thread::sleep_for(10ms);
    EXPECT_GE(runs, 3);
    manager.send(controlRequest::stop);
    EXPECT_TRUE(returnsWithin(2s));
    std::string text = log();
    size_t lines = 0;
    for (size_t at = 0; (at = text.find("  this computer isn't paired yet\r\n", at)) != std::string::npos; ++at)
        ++lines;
    EXPECT_GE(lines, 3u) << text;
}

// A stop during the minute's wait ends the service at once.
TEST_F(serviceHost, aStopDuringTheWaitEndsAtOnce) {
    std::atomic<int> runs = 0;
    start(
        [&](const context&) -> result<> {
            ++runs;
            return fail("not paired");
        },
        {});
    ASSERT_TRUE(manager.waitForReports(2));
    manager.send(controlRequest::shutdown);
    EXPECT_TRUE(returnsWithin(2s));
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(manager.reports(), (std::vector<hostStatus>{hostStatus::startPending, hostStatus::running,
                                                          hostStatus::stopPending}));
}

TEST_F(serviceHost, aStopCancelsTheRunningAgentAndWaitsForIt) {
    std::atomic<bool> cancelled = false, finished = false;
    start(
        [&](const context& ctx) -> result<> {
            sleepCtx(ctx, steadyClock::duration::max());
            cancelled = ctx.cancelled();
            std::this_thread::sleep_for(100ms);  // the pollers being stopped
            finished = true;
            return {};
        },
        {.runAgain = 60s, .stopBound = 10s});
    ASSERT_TRUE(manager.waitForReports(2));
    manager.send(controlRequest::stop);
    EXPECT_TRUE(returnsWithin(5s));
    EXPECT_TRUE(cancelled);
    // Reported stopped only once the agent had finished.
    EXPECT_TRUE(finished);
    // The system's log hears the start and, once the agent is gone, the
    // stop; a run that went well tells it of no problem.
    host_.join();
    EXPECT_EQ(serviceNotes(), (std::vector<std::string>{"Kelvarn Scales 1.7.0 started", "Kelvarn Scales stopped"}));
    EXPECT_EQ(systemNotes(), std::vector<std::string>{});
}

// The manager hears the stop is still under way while the agent takes its
// time (on Windows the checkpoint moves), and hears nothing after the agent
// has finished.
TEST_F(serviceHost, aSlowStopIsToldStillUnderWayUntilTheAgentHasFinished) {
    std::atomic<bool> finished = false;
    start(
        [&](const context& ctx) -> result<> {
            sleepCtx(ctx, steadyClock::duration::max());
            std::this_thread::sleep_for(450ms);
            finished = true;
            return {};
        },
        {.runAgain = 60s, .stopBound = 10s, .stopReportEvery = 100ms});
    ASSERT_TRUE(manager.waitForReports(2));
    manager.send(controlRequest::stop);
    EXPECT_TRUE(returnsWithin(5s));
    EXPECT_TRUE(finished);
    auto reports = manager.reports();
    ASSERT_GE(reports.size(), 5u);
    EXPECT_EQ(reports[1], hostStatus::running);
    EXPECT_TRUE(std::all_of(reports.begin() + 2, reports.end(), [](hostStatus s) { return s == hostStatus::stopPending; }));
    EXPECT_LE(reports.size(), 2u + 6u) << "told more often than every 100 ms";
}

// Why the agent can't run reaches the system's log once however often it
// runs again, and so does a log that can't be written, told first; with
// a log that works only the agent's own reason is told.
TEST_F(serviceHost, whatTheLogCantShowGoesToTheSystemsLogOnce) {
    namespace fs = std::filesystem;
    struct noteCase {
        const char* name;
        std::function<void(const fs::path& data)> arrange;
        bool told;
    };
    const std::vector<noteCase> cases = {
        {"a file in the data folder's place", [](const fs::path& data) { test::writeFile(data, "x"); }, true},
        {"a log that is a folder", [](const fs::path& data) { fs::create_directories(data / "agent.log"); }, true},
        {"a log that works", [](const fs::path& data) { fs::create_directories(data); }, false},
    };
    for (const auto& c : cases) {
        test::tempFolder root;
        test::scopedEnv programData("ProgramData", root.str());
        fs::path data = root.path() / "Kelvarn Scales";
        c.arrange(data);
        returned = false;
        systemNotes_.clear();
        std::atomic<int> runs = 0;
        start(
            [&](const context&) -> result<> {
                ++runs;
                return fail("can't run");
            },
            {.runAgain = 20ms, .stopBound = 10s});
        for (auto until = steadyClock::now() + 5s; runs < 4 && steadyClock::now() < until;)
            std::this_thread::sleep_for(10ms);
        manager.send(controlRequest::stop);
        EXPECT_TRUE(returnsWithin(2s));
        host_.join();
        auto notes = systemNotes();
        if (!c.told) {
            EXPECT_EQ(notes, std::vector<std::string>{"can't run"}) << c.name;
            continue;
        }
        ASSERT_EQ(notes.size(), 2u) << c.name;
        auto why = checkDataDir();
        std::string expected = why ? "can't write the log " + logPath() + " (check that the data folder " +
                                         dataDir() + " can be written)"
                                   : why.error().message();
        EXPECT_EQ(notes[0], expected) << c.name;
        EXPECT_EQ(notes[1], "can't run") << c.name;
    }
}

// An agent that doesn't finish is abandoned once the bound has passed.
TEST_F(serviceHost, anAgentThatHangsIsLeftBehindAfterTheBound) {
    auto release = std::make_shared<std::atomic<bool>>(false);
    start(
        [release](const context&) -> result<> {
            while (!*release) std::this_thread::sleep_for(10ms);
            return {};
        },
        {.runAgain = 60s, .stopBound = 200ms});
    ASSERT_TRUE(manager.waitForReports(2));
    manager.send(controlRequest::stop);
    EXPECT_TRUE(returnsWithin(3s));
    *release = true;
}

TEST_F(serviceHost, anInterrogationIsAnsweredAndOtherRequestsChangeNothing) {
    start([](const context& ctx) -> result<> {
        sleepCtx(ctx, steadyClock::duration::max());
        return {};
    }, {});
    manager.send(controlRequest::other);
    manager.send(controlRequest::interrogate);
    ASSERT_TRUE(manager.waitForReports(3));
    EXPECT_FALSE(returned);
    EXPECT_EQ(manager.reports(), (std::vector<hostStatus>{hostStatus::startPending, hostStatus::running,
                                                          hostStatus::running}));
    // The requests end: the host returns without waiting for the agent.
    manager.send(std::nullopt);
    EXPECT_TRUE(returnsWithin(2s));
}

}  // namespace
}  // namespace kelvarn
