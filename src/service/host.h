// The service host: the agent run on a task of its own, again a minute
// after it returns, stopped when the service manager asks; and the service
// branch the process entry takes.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"
#include "platform/system_log.h"
#include "service/dispatcher.h"

namespace kelvarn {

struct hostTimes {
    // After runAgent returns (an unpaired PC), the wait before it runs again.
    steadyClock::duration runAgain = std::chrono::seconds(60);
    // How long a stop waits for the agent before it is abandoned.
    steadyClock::duration stopBound = std::chrono::seconds(10);
    // While it waits, how often the service manager is told the stop is
    // still under way.
    steadyClock::duration stopReportEvery = std::chrono::seconds(1);
};

using agentRunner = std::function<result<>(const context&)>;
// Where the host tells its start, its stop and what keeps it from working.
using systemLogWriter = std::function<void(std::string_view, platform::systemLogLevel)>;

// Reports start pending, starts the agent task, reports running, then takes
// the requests one by one until a stop or shutdown: stop pending, the agent
// cancelled and waited for within stopBound, stop pending told again every
// stopReportEvery meanwhile. An interrogation is answered with the status
// in force; other requests change nothing. The system's log hears the
// service start and stop, and each reason the agent can't run (its
// pairing unreadable, a data folder refused, a log that can't be written)
// once however often it runs again, so that a service whose own log
// can't be written is never silent.
void executeService(const service::requestSource& next, const service::statusReport& report,
                    const agentRunner& run, hostTimes times = {},
                    const systemLogWriter& tellSystem = platform::tellSystemLog);

// Turns the log's console echo off and runs the service under the service
// manager. Once the dispatcher has returned the process ends at once, exit
// code 0, whatever agent thread was left behind; a dispatcher that failed
// is logged and gives 1.
int runServiceBranch();

}  // namespace kelvarn
