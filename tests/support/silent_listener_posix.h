// A loopback address whose connects are never answered, the slowest way for
// the first of several addresses to fail.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace kelvarn::test {

// [::1]:port taken by a listener whose queue is full: SYNs to it go
// unanswered, the slowest way for the first address to fail.
class silentIPv6Listener {
public:
    explicit silentIPv6Listener(std::uint16_t port) {
        listener_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 at{};
        at.sin6_family = AF_INET6;
        at.sin6_addr = in6addr_loopback;
        at.sin6_port = htons(port);
        ready_ = ::bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
                 ::listen(listener_, 0) == 0;
        for (int i = 0; ready_ && i < 3; ++i) {
            int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            ::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
            queued_.push_back(fd);
        }
    }
    ~silentIPv6Listener() {
        for (int fd : queued_) ::close(fd);
        ::close(listener_);
    }
    bool ready() const { return ready_; }

private:
    int listener_ = -1;
    std::vector<int> queued_;
    bool ready_ = false;
};

}  // namespace kelvarn::test
