// Waiting for a poller's reading, counting what a log says and the CPU the
// process has used, for the tests of readers on ports and sockets. Linux only.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <thread>

#include "scales/poller.h"

namespace kelvarn::test {

// True once the poller's reading satisfies `pred`, false when `within` ends first.
inline bool waitForReading(const scalePoller& poller,
                           const std::function<bool(const reading&)>& pred,
                           steadyClock::duration within) {
    for (auto until = steadyClock::now() + within; steadyClock::now() < until;
         std::this_thread::sleep_for(std::chrono::milliseconds(2)))
        if (pred(poller.current())) return true;
    return false;
}

// How often `what` occurs in `text`, overlaps counted.
inline std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The CPU time this process has used, user and system, in seconds.
inline double processCpuSeconds() {
    rusage used{};
    ::getrusage(RUSAGE_SELF, &used);
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(used.ru_utime) + seconds(used.ru_stime);
}

}  // namespace kelvarn::test
