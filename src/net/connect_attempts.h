// Many TCP connection attempts at once on the caller's task, for the network
// search: each starts without waiting and ends when it connects, fails or
// reaches its deadline. Nothing is written; a connection is closed as soon as
// it opens. Twins: connect_attempts_posix.cpp, connect_attempts_windows.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"

namespace kelvarn {

class connectAttempts {
public:
    connectAttempts() = default;
    ~connectAttempts();
    connectAttempts(const connectAttempts&) = delete;
    connectAttempts& operator=(const connectAttempts&) = delete;

    // Starts an attempt to an IP address literal; one that can't even start
    // (a host name, no socket left, refused at once) ends there, unconnected.
    void start(std::size_t tag, const std::string& ipLiteral, long long port,
               steadyClock::time_point deadline);
    // Attempts still under way.
    std::size_t pending() const { return pending_.size(); }
    // Waits until an attempt ends, or until `until`; returns the tags of the
    // attempts that connected since the last call.
    std::vector<std::size_t> wait(steadyClock::time_point until);

private:
    struct attempt {
        std::size_t tag;
        std::intptr_t handle;
        steadyClock::time_point deadline;
    };
    static void closeHandle(std::intptr_t handle);
    // Ends the attempts past their deadline.
    void expire();

    std::vector<attempt> pending_;
    std::vector<std::size_t> connected_;
};

}  // namespace kelvarn
