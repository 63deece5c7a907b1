// What /proc tells of a running process at one moment: its private memory,
// threads and open descriptors.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>

namespace kelvarn::test {

struct footprint {
    double ussKib = 0;      // Private_Clean + Private_Dirty of smaps_rollup
    double writtenKib = 0;  // Private_Dirty alone: what the process wrote
    double rssKib = 0;
    int threads = 0;
    int descriptors = 0;
};

// Nothing once the process has gone.
std::optional<footprint> footprintOf(pid_t pid);

// Each figure's median over `count` looks `every` apart. Clean private pages
// turn shared while another process on the machine maps the same library,
// so one look at USS can be off by a few hundred KiB.
std::optional<footprint> medianFootprint(pid_t pid, int count, std::chrono::milliseconds every);

// Writes a file's cached pages to disk before a program is started from it.
// A freshly built program's own pages count as written (Private_Dirty) in
// every process running it until the kernel writes them back, which may take
// minutes (vm.dirty_expire_centisecs); false when the file can't be synced.
bool writtenToDisk(const std::filesystem::path& file);

}  // namespace kelvarn::test
