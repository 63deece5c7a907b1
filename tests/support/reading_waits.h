// Waiting for a poller's reading, and counting what a log says, for the
// tests of readers that run on tasks of their own.
#pragma once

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

}  // namespace kelvarn::test
