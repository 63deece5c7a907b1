// How the system's service manager hands the process to the service host,
// and how its requests reach it. Twins: service_posix.cpp (systemd: SIGTERM
// is the stop), service_windows.cpp (the service dispatcher).
#pragma once

#include <functional>
#include <optional>

#include "base/errors.h"

namespace kelvarn::service {

// The state the host tells the service manager.
enum class hostStatus { startPending, running, stopPending };
// A request of the service manager.
enum class controlRequest { interrogate, stop, shutdown, other };

// The next request, waited for; nothing when no more will come.
using requestSource = std::function<std::optional<controlRequest>()>;
using statusReport = std::function<void(hostStatus)>;
using hostExecute = std::function<void(const requestSource&, const statusReport&)>;

// Whether the service manager started this process (a failure of the
// check counts as no).
bool startedByServiceManager();
// Connects the process to the service manager and runs execute with its
// requests until execute returns, then tells the manager the service has
// stopped. Fails when the process wasn't started as the service.
result<> runDispatcher(const hostExecute& execute);

}  // namespace kelvarn::service
