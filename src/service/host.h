// The service host: the agent run on a task of its own, again a minute
// after it returns, stopped when the service manager asks; and the service
// branch the process entry takes.
#pragma once

#include <chrono>
#include <functional>

#include "base/context.h"
#include "base/errors.h"
#include "service/dispatcher.h"

namespace kelvarn {

struct hostTimes {
    // After runAgent returns (an unpaired PC), the wait before it runs again.
    steadyClock::duration runAgain = std::chrono::seconds(60);
    // How long a stop waits for the agent before it is abandoned.
    steadyClock::duration stopBound = std::chrono::seconds(10);
};

using agentRunner = std::function<result<>(const context&)>;

// Reports start pending, starts the agent task, reports running, then takes
// the requests one by one until a stop or shutdown: stop pending, the agent
// cancelled and waited for within stopBound. An interrogation is answered
// with the status in force; other requests change nothing.
void executeService(const service::requestSource& next, const service::statusReport& report,
                    const agentRunner& run, hostTimes times = {});

// Turns the log's console echo off and runs the service under the service
// manager; the exit code: 0, or 1 (logged) when the dispatcher failed.
int runServiceBranch();

}  // namespace kelvarn
