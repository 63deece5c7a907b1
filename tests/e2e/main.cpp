// The end-to-end test runner. As root it first moves the whole process into a
// fresh network namespace, so each test (ctest runs every test in a process
// of its own) gets a loopback nobody else uses, and nothing a test starts can
// reach a real network.
#include <cstdio>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/netns_posix.h"

int main(int argc, char** argv) {
    // Before any thread starts: a namespace change reaches only the calling
    // thread and the threads it makes afterwards.
    std::string why = kelvarn::test::enterFreshNetnsAtStart();
    if (!why.empty() && ::geteuid() == 0)
        std::fprintf(stderr, "e2e: %s; loopback tests share the host's\n", why.c_str());
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
