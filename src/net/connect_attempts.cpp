/*
 * Closes the sockets of attempts that run out of time or are still pending when their owner is
 * destroyed.
 */
#include "net/connect_attempts.h"

#include <algorithm>

namespace kelvarn {

connectAttempts::~connectAttempts() {
    for (const attempt& a : pending_) closeHandle(a.handle);
}

void connectAttempts::expire() {
    steadyClock::time_point now = steadyClock::now();
    std::erase_if(pending_, [&](const attempt& a) {
        if (a.deadline > now) return false;
        closeHandle(a.handle);
        return true;
    });
}

}  // namespace kelvarn
