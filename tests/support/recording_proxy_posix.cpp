/*
 * Accepts connections on one thread and serves each on a worker of its own, which reads one
 * request, records its head and sends a fixed reply. The mutex guards the recorded heads and the
 * list of connections, shared between workers, acceptor and callers. Shutdown wakes blocked
 * threads by shutting their sockets down, the acceptor first and then the workers.
 */
#include "support/recording_proxy_posix.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace kelvarn::test {
namespace {

// The line break in each key ties the match to the start of a header line. strtoul skips the space
// and stops at the carriage return, so "Content-Length: 12" gives 12; with neither spelling found
// the body counts as empty.
std::size_t contentLength(const std::string& head) {
    for (const char* key : {"\r\nContent-Length:", "\r\ncontent-length:"})
        if (auto at = head.find(key); at != std::string::npos)
            return std::strtoul(head.c_str() + at + std::char_traits<char>::length(key), nullptr, 10);
    return 0;
}

void sendAll(int fd, const std::string& bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
        // MSG_NOSIGNAL makes a vanished peer an error here instead of a SIGPIPE that could end the
        // test process.
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += std::size_t(n);
    }
}

}  // namespace

recordingProxy::recordingProxy(const char* address) : address_(address) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &addr.sin_addr);
    socklen_t len = sizeof addr;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len);
    ::listen(listener_, 16);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    // The bind used port 0, so the kernel chose a free port and getsockname has put it in addr.
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

recordingProxy::~recordingProxy() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    // Once the acceptor has ended, open_ and workers_ can't grow, so the steps below reach every
    // worker.
    acceptor_.join();
    {
        std::lock_guard lock(mu_);
        for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    // Joined without holding mu_, because a worker may still need it to record its request.
    for (auto& worker : workers_) worker.join();
    ::close(listener_);
}

std::vector<std::string> recordingProxy::requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

void recordingProxy::acceptLoop() {
    for (;;) {
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0 || stopping_) {
            if (fd >= 0) ::close(fd);
            return;
        }
        ++accepts_;
        std::lock_guard lock(mu_);
        open_.push_back(fd);
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

void recordingProxy::serve(int fd) {
    std::string got;
    char buffer[4096];
    std::size_t end;
    while ((end = got.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return;  // the destructor closes fd
        got.append(buffer, std::size_t(n));
    }
    std::string head = got.substr(0, end + 4);
    {
        std::lock_guard lock(mu_);
        // Recorded before the reply goes out, so a client that has its answer will find its
        // request in requests().
        requests_.push_back(head);
    }
    if (head.starts_with("CONNECT ")) {
        sendAll(fd, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    } else {
        // got may already hold part of the body. A 100-byte head with a content length of 20 makes
        // want 120, and reading goes on until got has that many.
        for (std::size_t want = end + 4 + contentLength(head); got.size() < want;) {
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) return;
            got.append(buffer, std::size_t(n));
        }
        sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 7\r\n"
                    "Connection: close\r\n\r\nproxied");
    }
    ::shutdown(fd, SHUT_WR);
}

}  // namespace kelvarn::test
