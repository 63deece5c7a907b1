// A web proxy on loopback that only records: a CONNECT is refused, a plain
// request answered "proxied" itself. Also stands in for any host that must
// see nothing, since it counts every connection.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelvarn::test {

class recordingProxy {
public:
    explicit recordingProxy(const char* address = "127.0.0.1");
    ~recordingProxy();
    recordingProxy(const recordingProxy&) = delete;
    recordingProxy& operator=(const recordingProxy&) = delete;

    int port() const { return port_; }
    std::string address() const { return address_; }
    std::string url() const { return "http://" + address_ + ":" + std::to_string(port_); }
    int accepts() const { return accepts_; }
    // Each request's head, request line first, as it arrived.
    std::vector<std::string> requests() const;

private:
    void acceptLoop();
    void serve(int fd);

    std::string address_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<int> accepts_ = 0;
    std::atomic<bool> stopping_ = false;
    mutable std::mutex mu_;
    std::vector<std::string> requests_;
    std::vector<int> open_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

}  // namespace kelvarn::test
