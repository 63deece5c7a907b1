// What /proc tells of a running process at one moment: its private memory,
// threads and open descriptors.
#pragma once

#include <sys/types.h>

#include <optional>

namespace kelvarn::soak {

struct footprint {
    double ussKib = 0;      // Private_Clean + Private_Dirty of smaps_rollup
    double writtenKib = 0;  // Private_Dirty alone: what the process wrote
    double rssKib = 0;
    int threads = 0;
    int descriptors = 0;
};

// Nothing once the process has gone.
std::optional<footprint> footprintOf(pid_t pid);

}  // namespace kelvarn::soak
