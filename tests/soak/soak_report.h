// The soak run's figures and the markdown report made of them, with the
// goals each figure is held to.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/footprint_posix.h"
#include "soak_ledger.h"

namespace kelvarn::soak {

using test::footprint;

inline constexpr std::uint64_t logBound = 2u << 20;  // agent.log and its previous generation
inline constexpr double memoryGrowthBound = 0.10;

struct soakSample {
    double at = 0;  // seconds into the run
    footprint agent;
    std::uint64_t logBytes = 0;
};

struct soakEvent {
    double at = 0;
    std::string what;
};

struct plannedFault {
    double at = 0;
    double lasting = 0;
    std::string what;
};

struct soakFigures {
    double lengthSeconds = 0;
    soakTime begun;
    double baselineAt = 0;
    footprint atStart;  // a minute after the service's start
    footprint atEnd;
    std::vector<soakSample> samples;
    std::vector<soakEvent> events;
    std::vector<plannedFault> schedule;
    std::vector<faultWindow> faults;
    changeVerdict changes;
    int holdForMs = 0;
    size_t reportsAccepted = 0;
    std::map<int, size_t> statuses;
    size_t reconnects = 0;
    std::uint64_t modbusConnections = 0;
    std::uint64_t logAtEnd = 0;
    std::uint64_t largestLog = 0;
    std::string log;  // agent.log at the end
    int serviceStarts = 0;
    int badStops = 0;
    int stopCode = 0;
};

// Every goal met: no change lost, the private memory the agent wrote within
// 10 % of its value after the first minute, threads and descriptors as then,
// the log within its bound, every stop ended with 0.
bool passed(const soakFigures& f);

std::string markdownReport(const soakFigures& f, const std::string& command);

}  // namespace kelvarn::soak
