#include "net/interfaces.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "net/network.h"
#include "support/skips.h"

namespace kelvarn {
namespace {

using namespace std::chrono_literals;

const adapter* named(const std::vector<adapter>& adapters, std::string_view name) {
    auto it = std::ranges::find(adapters, name, &adapter::Name);
    return it == adapters.end() ? nullptr : &*it;
}

bool has(const adapter& a, const ifAddress& address) {
    return std::ranges::count(a.Addresses, address) == 1;
}

TEST(ListAdapters, SeesTheLoopbackInterface) {
    auto adapters = listAdapters();
    ASSERT_TRUE(adapters) << adapters.error().message();
    const adapter* lo = named(*adapters, "lo");
    ASSERT_NE(lo, nullptr);
    EXPECT_TRUE(lo->Loopback);
    EXPECT_TRUE(has(*lo, {{127, 0, 0, 1}, 8}));
}

std::string ipTool() {
    for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
        if (std::filesystem::exists(path)) return path;
    return {};
}

// Runs the command through the shell; its output when it fails.
std::optional<std::string> failureOf(const std::string& command) {
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return "can't start: " + command;
    std::string output;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
    if (::pclose(pipe) == 0) return std::nullopt;
    return command + ": " + output;
}

// Runs `body` on a thread of its own in a fresh network namespace: only that
// thread and what it starts see the namespace, which ends with it.
void inFreshNetns(const std::function<void()>& body) {
    std::jthread([&] {
        if (::unshare(CLONE_NEWNET) != 0) {
            ADD_FAILURE() << "unshare(CLONE_NEWNET): " << std::strerror(errno);
            return;
        }
        body();
    }).join();
}

// Two veth pairs: kv0/kv1 both up, so kv0 runs; kd0 up but its peer down,
// so it has no carrier. The addresses exist only inside the namespace.
TEST(ListAdapters, SeesAdaptersWithTheirPrefixesInANamespace) {
    if (::geteuid() != 0) KELVARN_SKIP_WITHOUT("needs root for a network namespace");
    std::string ip = ipTool();
    if (ip.empty()) KELVARN_SKIP_WITHOUT("needs the ip tool to make interfaces (scripts/install-deps installs iproute2)");
    inFreshNetns([&] {
        for (const char* step : {
                 "link add kv0 type veth peer name kv1",
                 "address add 10.20.37.5/16 dev kv0",
                 "address add 192.168.77.9/24 dev kv0",
                 "link set kv1 up",
                 "link set kv0 up",
                 "link add kd0 type veth peer name kd1",
                 "address add 172.16.0.9/24 dev kd0",
                 "link set kd0 up",
             }) {
            if (auto failed = failureOf(ip + " " + step)) {
                ADD_FAILURE() << *failed;
                return;
            }
        }
        // The running flag follows the carrier a moment after the link comes up.
        result<std::vector<adapter>> adapters;
        for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;
             std::this_thread::sleep_for(20ms)) {
            adapters = listAdapters();
            ASSERT_TRUE(adapters) << adapters.error().message();
            const adapter* kv0 = named(*adapters, "kv0");
            if (kv0 && kv0->Up) break;
        }
        const adapter* kv0 = named(*adapters, "kv0");
        const adapter* kd0 = named(*adapters, "kd0");
        const adapter* lo = named(*adapters, "lo");
        ASSERT_TRUE(kv0 && kd0 && lo);
        EXPECT_TRUE(kv0->Up);
        EXPECT_FALSE(kv0->Loopback);
        EXPECT_TRUE(has(*kv0, {{10, 20, 37, 5}, 16}));
        EXPECT_TRUE(has(*kv0, {{192, 168, 77, 9}, 24}));
        EXPECT_FALSE(kd0->Up) << "up without a carrier is not running";
        EXPECT_TRUE(has(*kd0, {{172, 16, 0, 9}, 24}));
        EXPECT_TRUE(lo->Loopback);
        EXPECT_FALSE(lo->Up) << "a fresh namespace's loopback is down";

        EXPECT_EQ(localNetworks(),
                  (std::vector<netInfo>{
                      {"kv0", "10.20.37.5", 16, "10.20.0.0/16", "10.20.0.1", "10.20.255.254", 65534},
                      {"kv0", "192.168.77.9", 24, "192.168.77.0/24", "192.168.77.1", "192.168.77.254", 254},
                  }));
    });
}

}  // namespace
}  // namespace kelvarn
