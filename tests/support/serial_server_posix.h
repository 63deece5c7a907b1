// A stand-in for a serial device server in transparent mode, on loopback:
// it accepts one TCP client at a time and either carries its bytes to and
// from serial lines the test made (ptys' masters; several make a bus, where
// every byte sent on one reaches all the others), or lets the test
// send and receive as the indicator behind it. Linux only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace kelvarn::test {

class serialServerStandIn {
public:
    // Listens on 127.0.0.1 at a free port, or at the loopback address and
    // port given. With `lines` (descriptors the caller keeps open), every
    // byte goes across between them and the client.
    explicit serialServerStandIn(std::vector<int> lines = {}, const std::string& address = "127.0.0.1",
                                 std::uint16_t port = 0);
    ~serialServerStandIn();
    serialServerStandIn(const serialServerStandIn&) = delete;
    serialServerStandIn& operator=(const serialServerStandIn&) = delete;

    bool ok() const { return listener_ >= 0; }
    std::uint16_t port() const { return port_; }
    // Clients accepted so far.
    int accepted() const { return accepted_; }
    // Waits up to `within` for a client, then sends every byte to it.
    bool send(std::string_view bytes, std::chrono::milliseconds within = std::chrono::milliseconds(2000));
    // What the client sent within the time (then until a 50 ms pause).
    std::string receive(std::chrono::milliseconds within);
    // The far end goes away: the client's connection is closed.
    void hangUp();
    // Sends as fast as the client takes bytes until hangUp or the end, the
    // bytes counted.
    void flood(std::string_view pattern);
    std::uint64_t flooded() const { return flooded_; }

private:
    void serve();
    int client() const;
    ssize_t sendNow(std::string_view bytes);

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::vector<int> lines_;
    int wake_[2] = {-1, -1};
    mutable std::mutex mu_;
    int client_ = -1;
    std::string received_;
    std::atomic<int> accepted_{0};
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> flooded_{0};
    std::thread thread_;
    std::thread flooder_;
};

}  // namespace kelvarn::test
