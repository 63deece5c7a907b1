// Host names looked up for many connections at a bounded cost: a few
// threads shared by the whole process, one look-up per name at a time that
// every connection asking for it shares, each free to stop waiting.
// Twins: name_lookups_posix.cpp, name_lookups_windows.cpp.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/errors.h"

namespace kelvarn {

// A host's addresses as IP literals, in the system's order of preference.
using hostAddresses = std::vector<std::string>;

// True when the host is an IP address literal, which needs no look-up.
bool isAddressLiteral(const std::string& host);

// Looks a host name up with the system's resolver, however long it takes;
// the error's message is the resolver's ("name or service not known").
result<hostAddresses> resolveHostName(const std::string& host);

// The look-ups of this process. A system look-up can't be interrupted, and
// with a silent name server it takes many seconds: so a name that is asked
// for again while its look-up runs joins it, and at most `mostThreads` run
// at once. A look-up every waiter has given up on is dropped before it
// starts, so it holds no thread and no descriptor; one already running
// finishes on its thread, and an address it finds is kept for a minute for
// the next to ask. Idle threads end after a few seconds.
class nameLookups {
public:
    using answer = std::function<void(result<hostAddresses>)>;
    // One waiter of a look-up, to stop waiting with `cancel`.
    struct ticket {
        std::string host;
        std::uint64_t id = 0;
    };

    static constexpr std::size_t mostThreads = 4;
    static constexpr steadyClock::duration lateAnswerKept = std::chrono::minutes(1);
    static constexpr steadyClock::duration idleThreadEnds = std::chrono::seconds(5);

    // The process's look-ups; they live as long as the process.
    static nameLookups& shared();

    using resolver = std::function<result<hostAddresses>(const std::string&)>;

    // `resolve` stands in for the system's resolver (for tests).
    explicit nameLookups(resolver resolve = resolveHostName) : resolve_(std::move(resolve)) {}
    // Waits for the threads, which must have no look-up left to run.
    ~nameLookups();
    nameLookups(const nameLookups&) = delete;
    nameLookups& operator=(const nameLookups&) = delete;

    // Asks for the host's addresses: `done` is called once with them or with
    // the resolver's error, on a look-up thread (or at once, for an answer
    // kept from before), unless the ticket is cancelled first. A call that
    // is already under way when `cancel` returns may still come.
    ticket ask(const std::string& host, answer done);
    void cancel(const ticket& t);

    // Threads running now, and look-ups asked for and not yet finished.
    std::size_t threads() const;
    std::size_t pending() const;

private:
    struct lookup {
        std::map<std::uint64_t, answer> waiters;
        bool queued = false;  // in queue_ once, whoever asks meanwhile
        bool running = false;
    };
    struct kept {
        hostAddresses addresses;
        steadyClock::time_point until;
    };

    void work();
    // The next queued name someone still waits for, now running; the names
    // before it that nobody waits for are dropped. Under `mu_`.
    bool takeNext(std::string& host);
    void finished(const std::string& host, result<hostAddresses> found);

    resolver resolve_;
    mutable std::mutex mu_;
    std::condition_variable queued_, allEnded_;
    std::deque<std::string> queue_;
    std::map<std::string, lookup> lookups_;
    std::map<std::string, kept> kept_;
    std::uint64_t nextId_ = 1;
    std::size_t threads_ = 0, idle_ = 0;
    bool stopping_ = false;
};

}  // namespace kelvarn
