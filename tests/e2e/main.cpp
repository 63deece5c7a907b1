// The end-to-end test runner. As root it first moves the whole process into a
// fresh network namespace, so each test (ctest runs every test in a process
// of its own) gets a loopback nobody else uses, and nothing a test starts can
// reach a real network.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "e2e/netns.h"

namespace kelvarn::e2e {

namespace {

bool freshNetns = false;

bool bringLoopbackUp() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq req{};
    std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &req) == 0;
    if (up) {
        req.ifr_flags |= IFF_UP | IFF_RUNNING;
        up = ::ioctl(fd, SIOCSIFFLAGS, &req) == 0;
    }
    ::close(fd);
    return up;
}

// Must run before any thread starts: a namespace change reaches only the
// calling thread and the threads it makes afterwards.
bool enterFreshNetns() {
    if (::geteuid() != 0) return false;
    if (::unshare(CLONE_NEWNET) != 0) {
        std::fprintf(stderr, "e2e: no network namespace (%s); loopback tests share the host's\n",
                     std::strerror(errno));
        return false;
    }
    if (!bringLoopbackUp()) {
        std::fprintf(stderr, "e2e: can't bring lo up in the new namespace: %s\n",
                     std::strerror(errno));
        std::_Exit(1);  // a namespace without loopback would fail every test obscurely
    }
    return true;
}

}  // namespace

bool inFreshNetns() {
    return freshNetns;
}

}  // namespace kelvarn::e2e

int main(int argc, char** argv) {
    kelvarn::e2e::freshNetns = kelvarn::e2e::enterFreshNetns();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
