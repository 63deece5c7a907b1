/*
 * Moves threads into network namespaces of their own and wires veth pairs with the ip tool.
 * Failures travel as text, where an empty string means success. The outcome of the move at start
 * is kept in one static string that the later questions read. farNetwork keeps a second namespace
 * alive on its own thread and hands work to that thread through one slot, guarded by a mutex and a
 * condition variable.
 */
#include "support/netns_posix.h"

#include "support/process_posix.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kelvarn::test {

namespace {

std::string systemError(const char* doing) {
    return std::string(doing) + ": " + std::strerror(errno);
}

// "" once lo is up and running.
std::string raiseLoopback() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return systemError("no socket to set lo up with");
    ifreq lo{};
    std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
    std::string why;
    if (::ioctl(fd, SIOCGIFFLAGS, &lo) != 0) why = systemError("can't read lo's flags");
    // Added to the flags just read, so the others keep their values.
    lo.ifr_flags |= IFF_UP | IFF_RUNNING;
    // The error text is made before close(), which could overwrite errno.
    if (why.empty() && ::ioctl(fd, SIOCSIFFLAGS, &lo) != 0) why = systemError("can't set lo up");
    ::close(fd);
    return why;
}

// Starts out non-empty, so inFreshNetns() says no until enterFreshNetnsAtStart() has run and
// succeeded.
std::string& outcomeAtStart() {
    static std::string why = "the namespace was never asked for";
    return why;
}

}  // namespace

std::string enterFreshNetns() {
    if (::geteuid() != 0) return needsNetns;
    if (::unshare(CLONE_NEWNET) != 0) return systemError("no network namespace");
    if (std::string why = raiseLoopback(); !why.empty()) {
        std::fprintf(stderr, "%s in the new network namespace\n", why.c_str());
        std::_Exit(1);
    }
    return "";
}

std::string enterFreshNetnsAtStart() {
    return outcomeAtStart() = enterFreshNetns();
}

bool inFreshNetns() {
    return outcomeAtStart().empty();
}

const std::string& whyNoFreshNetns() {
    return outcomeAtStart();
}

// Splits at each single space and knows no quoting, so an argument can't contain a space and two
// spaces in a row pass an empty one. "link set lo up" becomes four arguments.
std::string ipCommand(const std::string& args) {
    std::vector<std::string> argv{std::filesystem::exists("/usr/sbin/ip") ? "/usr/sbin/ip"
                                                                          : "/sbin/ip"};
    for (std::size_t at = 0, space = 0; at < args.size(); at = space + 1) {
        space = std::min(args.find(' ', at), args.size());
        argv.push_back(args.substr(at, space - at));
    }
    process ip(argv);
    // A command killed after 10 seconds gives no code at all, which also differs from 0 and counts
    // as a failure.
    if (ip.waitOrKill(std::chrono::seconds(10)) == 0) return "";
    return "ip " + args + ": " + ip.startError() + ip.err();
}

std::string silentVeth(const std::string& name, const std::string& cidr) {
    const std::string near = name + "0";
    const std::string far = name + "1";
    // The far end is raised although it has no address: a veth end has carrier only while its peer
    // is up too.
    for (const std::string& step : {"link add " + near + " type veth peer name " + far,
                                    "link set " + far + " up",
                                    "address add " + cidr + " dev " + near,
                                    "link set " + near + " up"})
        if (std::string why = ipCommand(step); !why.empty()) return why;
    return "";
}

farNetwork::farNetwork(const std::string& name, const std::string& nearCidr,
                       const std::vector<std::string>& farCidrs)
    : near_(name + "0") {
    const std::string& near = near_;
    const std::string far = name + "1";
    thread_ = std::thread([this] { serve(); });
    {
        std::unique_lock lock(mu_);
        // The namespace and the thread's id exist only once serve() has reported, whether it
        // succeeded or not.
        cv_.wait(lock, [&] { return entered_; });
        if (!error_.empty()) return;
    }
    // The path goes through the task because the far namespace belongs to that one thread;
    // /proc/<pid>/ns/net would name the main thread's.
    std::string farNs = "/proc/" + std::to_string(::getpid()) + "/task/" +
                        std::to_string(farTask_) + "/ns/net";
    for (const std::string& step : {"link add " + near + " type veth peer name " + far,
                                    "link set " + far + " netns " + farNs,
                                    "address add " + nearCidr + " dev " + near,
                                    "link set " + near + " up"})
        if (error_ = ipCommand(step); !error_.empty()) return;
    // After the move the far end can't be seen from the caller's namespace. On the far thread, ip
    // inherits the right one.
    run([&] {
        for (const std::string& cidr : farCidrs)
            if (error_ = ipCommand("address add " + cidr + " dev " + far); !error_.empty()) return;
        error_ = ipCommand("link set " + far + " up");
    });
}

farNetwork::~farNetwork() {
    // The pair goes at once, not whenever the far namespace is reclaimed.
    if (farTask_ != 0) ipCommand("link delete " + near_);
    {
        // Set under the lock, so serve() can't miss it between testing its condition and going to
        // sleep.
        std::lock_guard lock(mu_);
        ending_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

void farNetwork::run(const std::function<void()>& work) {
    std::unique_lock lock(mu_);
    // Does nothing when the far thread never got its namespace, as nobody would take the work.
    if (ending_ || farTask_ == 0) return;
    // work_ is also the signal: set means waiting or under way, empty means done.
    work_ = work;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !work_; });
}

void farNetwork::serve() {
    std::string why = enterFreshNetns();
    std::unique_lock lock(mu_);
    error_ = why;
    if (why.empty()) farTask_ = static_cast<long>(::syscall(SYS_gettid));
    entered_ = true;
    cv_.notify_all();
    if (!why.empty()) return;
    for (;;) {
        cv_.wait(lock, [&] { return ending_ || bool(work_); });
        // Ending with no work left. Work already handed over still runs first.
        if (!work_) return;
        // The work runs without the lock. It must not call run() on the same object, because this
        // thread would have to serve that call too.
        lock.unlock();
        work_();
        lock.lock();
        work_ = nullptr;
        cv_.notify_all();
    }
}

}  // namespace kelvarn::test
