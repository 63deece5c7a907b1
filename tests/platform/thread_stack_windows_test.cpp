// The stack every thread of the Windows build gets: the 8 MiB reserve set at
// link time must reach the main thread and the threads std::thread and
// std::jthread start (winpthreads asks Windows for the image's default).
#include <gtest/gtest.h>
#include <windows.h>

#include <thread>

namespace {

constexpr ULONG_PTR reserveBytes = 8u << 20;

// The current thread's reserved stack: from its lowest page to its base.
ULONG_PTR stackReserve() {
    ULONG_PTR low = 0, high = 0;
    GetCurrentThreadStackLimits(&low, &high);
    return high - low;
}

TEST(ThreadStack, EveryKindOfThreadGetsTheImagesReserve) {
    EXPECT_GE(stackReserve(), reserveBytes) << "main thread";
    ULONG_PTR onThread = 0, onJthread = 0;
    std::thread([&] { onThread = stackReserve(); }).join();
    std::jthread([&] { onJthread = stackReserve(); }).join();
    EXPECT_GE(onThread, reserveBytes) << "std::thread";
    EXPECT_GE(onJthread, reserveBytes) << "std::jthread";
}

}  // namespace
