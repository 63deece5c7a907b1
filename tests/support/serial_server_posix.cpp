/*
 * A background thread polls a wake pipe, the listener, the current client and the serial lines
 * together. Bytes from the client go to the lines, or pile up for receive() when there are no
 * lines; bytes from a line go to the client and to the other lines. The calling thread and the
 * flooding thread share client_ and received_ with it under mu_. While that thread runs it alone
 * closes a client's descriptor; hangUp() only shuts the connection down.
 */
#include "support/serial_server_posix.h"

#include <fcntl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

namespace kelvarn::test {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

namespace {

// Every byte to a descriptor, waiting while it is full; false when it fails.
bool writeAll(int fd, std::string_view bytes, clock::time_point until) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL keeps a peer that has gone from raising SIGPIPE. A pty's master isn't a
        // socket, so send() fails with ENOTSOCK there and write() takes over.
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK) n = ::write(fd, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(size_t(n));
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        if (clock::now() > until) return false;
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 20);
    }
    return true;
}

}  // namespace

serialServerStandIn::serialServerStandIn(std::vector<int> lines, const std::string& address,
                                         std::uint16_t port)
    : lines_(std::move(lines)) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &at.sin_addr) != 1 || (ntohl(at.sin_addr.s_addr) >> 24) != 127) {
        if (fd >= 0) ::close(fd);
        return;  // loopback only
    }
    socklen_t size = sizeof at;
    // With port 0 the kernel picks one, and getsockname writes it back into `at` for port_. The
    // pipe comes last, so a failure before it leaves no pipe ends open.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        ::listen(fd, 4) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size) != 0 ||
        ::pipe2(wake_, O_CLOEXEC) != 0) {
        if (fd >= 0) ::close(fd);
        return;
    }
    // Set only once every step has worked, since ok() goes by it. The thread starts last because
    // serve() uses the listener and the pipe from its first pass.
    listener_ = fd;
    port_ = ntohs(at.sin_port);
    thread_ = std::thread([this] { serve(); });
}

serialServerStandIn::~serialServerStandIn() {
    // The flag must be up before either join, as both loops run on it. The byte in the pipe ends a
    // poll at once instead of after its 100 ms, and the descriptors are closed only when neither
    // thread can use them.
    stop_ = true;
    if (flooder_.joinable()) flooder_.join();
    if (thread_.joinable()) {
        char wake = 1;
        (void)!::write(wake_[1], &wake, 1);
        thread_.join();
    }
    for (int fd : {listener_, client_, wake_[0], wake_[1]})
        if (fd >= 0) ::close(fd);
}

int serialServerStandIn::client() const {
    std::lock_guard lock(mu_);
    return client_;
}

// One client at a time: a new one takes the place of the one before.
void serialServerStandIn::serve() {
    char buf[4096];
    while (!stop_) {
        // The places are fixed: 0 the pipe, 1 the listener, 2 the client, 3 and up the lines. The
        // lines are watched only while there is a client, so the tests below go by the size.
        std::vector<pollfd> watched{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
        const int c = client();
        if (c >= 0) watched.push_back({c, POLLIN, 0});
        if (c >= 0)
            for (int line : lines_) watched.push_back({line, POLLIN, 0});
        if (::poll(watched.data(), watched.size(), 100) < 0 && errno != EINTR) return;
        if (watched[0].revents) return;
        if (watched[1].revents & POLLIN) {
            int fresh = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fresh >= 0) {
                std::lock_guard lock(mu_);
                if (client_ >= 0) ::close(client_);
                client_ = fresh;
                ++accepted_;
            }
            // The client in `watched` may just have been closed, so its events are void and the
            // list is built anew.
            continue;
        }
        if (watched.size() > 2 && watched[2].revents) {
            ssize_t n = ::recv(c, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0 && !lines_.empty()) {
                for (int line : lines_) writeAll(line, {buf, size_t(n)}, clock::now() + 1s);
            } else if (n > 0) {
                std::lock_guard lock(mu_);
                received_.append(buf, size_t(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                std::lock_guard lock(mu_);
                if (client_ == c) {
                    ::close(client_);
                    client_ = -1;
                }
            }
        }
        for (size_t i = 3; i < watched.size(); ++i) {
            if (!watched[i].revents) continue;
            ssize_t n = ::read(watched[i].fd, buf, sizeof buf);
            if (n <= 0) {
                std::this_thread::sleep_for(10ms);  // nobody holds the line's other end
                continue;
            }
            // On a bus every device hears every other: a unit's reply goes
            // to the other lines too, as libmodbus's RTU servers expect.
            send({buf, size_t(n)}, 1000ms);
            // The line the bytes came from is left out, or a unit would hear its own reply.
            for (int line : lines_)
                if (line != watched[i].fd) writeAll(line, {buf, size_t(n)}, clock::now() + 1s);
        }
    }
}

// Under the lock, so that the client's descriptor isn't closed meanwhile:
// what the client took at once, 0 when it takes nothing now, -1 when there
// is no client or it failed.
ssize_t serialServerStandIn::sendNow(std::string_view bytes) {
    std::lock_guard lock(mu_);
    if (client_ < 0) return -1;
    // MSG_DONTWAIT matters because the lock is held: a full client would otherwise block serve()
    // and hangUp() as well.
    ssize_t n = ::send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
    return n;
}

bool serialServerStandIn::send(std::string_view bytes, std::chrono::milliseconds within) {
    auto until = clock::now() + within;
    while (client() < 0 && clock::now() < until) std::this_thread::sleep_for(5ms);
    // One deadline covers both the wait for a client and the sending. If it passes first, the
    // result is false although part of the bytes may have gone out.
    while (!bytes.empty() && clock::now() < until) {
        ssize_t n = sendNow(bytes);
        if (n < 0) return false;
        if (n == 0) std::this_thread::sleep_for(1ms);
        bytes.remove_prefix(size_t(n));
    }
    return bytes.empty();
}

std::string serialServerStandIn::receive(std::chrono::milliseconds within) {
    std::string got;
    // Each find moves the end to 50 ms from then: with 2000 ms allowed and one burst at 100 ms,
    // this returns at about 150 ms, while a steady trickle can carry it past 2000. The lock is
    // released before each sleep, so serve() can append.
    for (auto until = clock::now() + within; clock::now() < until;
         std::this_thread::sleep_for(5ms)) {
        std::lock_guard lock(mu_);
        if (received_.empty()) continue;
        got += received_;
        received_.clear();
        until = clock::now() + 50ms;
    }
    return got;
}

void serialServerStandIn::hangUp() {
    std::lock_guard lock(mu_);
    // A shutdown rather than a close: serve() sees the end of the stream, then closes the
    // descriptor itself and sets client_ to -1.
    if (client_ >= 0) ::shutdown(client_, SHUT_RDWR);
}

void serialServerStandIn::flood(std::string_view pattern) {
    // The thread owns a copy of the pattern, as the caller's view may not outlive the call. Call
    // this once per object, since assigning over a thread that is still joinable terminates the
    // program.
    flooder_ = std::thread([this, bytes = std::string(pattern)] {
        while (!stop_) {
            ssize_t n = sendNow(bytes);
            if (n > 0) flooded_ += std::uint64_t(n);
            else std::this_thread::sleep_for(1ms);  // full, or no client yet
        }
    });
}

}  // namespace kelvarn::test
