// A network namespace of the caller's own, with only its loopback up, so the
// programs and sockets a test or benchmark makes can reach nothing else.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelvarn::test {

// Why a test that needs a fresh namespace is skipped when the process has none.
inline constexpr const char* needsNetns = "needs root for a network namespace";

// Moves the calling thread into a fresh network namespace and brings its
// loopback up; threads and programs it starts afterwards share it. "" once
// inside, else why not. A namespace whose loopback can't be raised would fail
// everything obscurely, so that ends the process with a line on stderr.
std::string enterFreshNetns();

// The same for a whole runner: called first in main, before any thread
// starts, and remembered for inFreshNetns and whyNoFreshNetns.
std::string enterFreshNetnsAtStart();

// Whether the process moved into its fresh namespace at start; every program
// it starts shares that namespace.
bool inFreshNetns();

// "" when it did, otherwise why it didn't.
const std::string& whyNoFreshNetns();

// Runs the ip tool with these space-separated arguments, in the calling
// thread's namespace: "" when it succeeded, else what it said.
std::string ipCommand(const std::string& args);

// A veth pair `name`0 / `name`1, both up, with `cidr` (10.77.0.1/24) on the
// first end and nothing on the other: connects to every other address of the
// network go unanswered, as no one answers ARP for them. "" or why not.
std::string silentVeth(const std::string& name, const std::string& cidr);

// A network at the far end of a veth pair: `name`0 with `nearCidr` in the
// caller's namespace, `name`1 with `farCidrs` in a namespace of its own,
// kept by a thread of its own. Work given to run() happens on that thread,
// so the sockets it makes (a simulator's listener) live over there; the
// namespace goes with the object. Only for a caller already in a namespace
// of its own.
class farNetwork {
public:
    farNetwork(const std::string& name, const std::string& nearCidr,
               const std::vector<std::string>& farCidrs);
    ~farNetwork();
    farNetwork(const farNetwork&) = delete;
    farNetwork& operator=(const farNetwork&) = delete;

    // "" once both ends are up, else why not.
    const std::string& error() const { return error_; }
    // Runs the work on the far thread and waits for it.
    void run(const std::function<void()>& work);

private:
    void serve();

    std::string near_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::function<void()> work_;
    bool entered_ = false;
    bool ending_ = false;
    std::string error_;
    long farTask_ = 0;
    std::thread thread_;
};

}  // namespace kelvarn::test
