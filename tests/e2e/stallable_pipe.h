// Standard output that a test can stop reading, for a program that must
// carry on when its console does.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace kelvarn::e2e {

// Standard output for a program that the test can stop reading: a pipe that
// is then filled up, as a pager waiting for a key or a console window with
// a selection in it leaves the program's writes waiting.
class stallablePipe {
public:
    stallablePipe() {
        if (::pipe2(fds_, O_CLOEXEC) != 0) ADD_FAILURE() << "can't make a pipe";
        readAgain();
    }
    ~stallablePipe() {
        stopReading();
        for (int fd : fds_) ::close(fd);
    }
    // Opened by the program as its standard output.
    std::string path() const { return "/proc/self/fd/" + std::to_string(fds_[1]); }

    // From now on nobody reads, and the pipe is full: every write waits.
    void stall() {
        stopReading();
        ::fcntl(fds_[1], F_SETFL, ::fcntl(fds_[1], F_GETFL) | O_NONBLOCK);
        const std::string filler(4096, fillerByte);
        while (::write(fds_[1], filler.data(), filler.size()) > 0) {}
    }
    void readAgain() {
        reading_ = true;
        reader_ = std::thread([this] {
            char buffer[65536];
            while (reading_) {
                pollfd p{fds_[0], POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0) continue;
                ssize_t n = ::read(fds_[0], buffer, sizeof buffer);
                if (n <= 0) break;
                std::lock_guard lock(mu_);
                text_.append(buffer, size_t(n));
            }
        });
    }
    std::string text() {
        std::lock_guard lock(mu_);
        return text_;
    }
    // What the program wrote after the filler of the last stall.
    std::string afterStall() {
        std::lock_guard lock(mu_);
        size_t end = text_.find_last_of(fillerByte);
        return end == std::string::npos ? text_ : text_.substr(end + 1);
    }

private:
    static constexpr char fillerByte = '\x01';  // in no log line: controls are escaped

    void stopReading() {
        reading_ = false;
        if (reader_.joinable()) reader_.join();
    }

    int fds_[2] = {-1, -1};
    std::atomic<bool> reading_ = false;
    std::thread reader_;
    std::mutex mu_;
    std::string text_;
};

}  // namespace kelvarn::e2e
