// The descriptor limit is raised in a child process, so the test runner's own
// limits stay as they were.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/limits.h"

namespace kelvarn {
namespace {

// The child's soft limit after raising from `soft` under `hard`, or -1.
long softLimitAfterRaising(rlim_t soft, rlim_t hard) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(pipeFds[0]);
        rlimit set{soft, hard};
        long reported = -1;
        if (setrlimit(RLIMIT_NOFILE, &set) == 0) {
            platform::raiseDescriptorLimit();
            rlimit now{};
            if (getrlimit(RLIMIT_NOFILE, &now) == 0) reported = long(now.rlim_cur);
        }
        (void)!write(pipeFds[1], &reported, sizeof reported);
        _exit(0);
    }
    close(pipeFds[1]);
    long reported = -1;
    if (pid < 0 || read(pipeFds[0], &reported, sizeof reported) != sizeof reported) reported = -1;
    close(pipeFds[0]);
    if (pid > 0) waitpid(pid, nullptr, 0);
    return reported;
}

TEST(DescriptorLimit, TheSoftLimitRisesToTheHardOne) {
    EXPECT_EQ(softLimitAfterRaising(256, 4096), 4096);
    EXPECT_EQ(softLimitAfterRaising(1024, 1024), 1024);
}

}  // namespace
}  // namespace kelvarn
