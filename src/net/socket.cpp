#include "net/socket.h"

#include <algorithm>
#include <cstring>

namespace kelvarn {

tcpConn& tcpConn::operator=(tcpConn&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = other.handle_;
        deadline_ = other.deadline_;
        buffer_ = other.buffer_;
        begin_ = other.begin_;
        end_ = other.end_;
        other.handle_ = invalid;
        other.begin_ = other.end_ = 0;
    }
    return *this;
}

result<> tcpConn::readFull(std::span<std::uint8_t> out) {
    while (!out.empty()) {
        if (begin_ == end_) {
            auto got = receiveSome(buffer_);
            if (!got) return fail(std::move(got.error()));
            begin_ = 0;
            end_ = *got;
        }
        size_t n = std::min(out.size(), end_ - begin_);
        std::memcpy(out.data(), buffer_.data() + begin_, n);
        begin_ += n;
        out = out.subspan(n);
    }
    return {};
}

void tcpConn::close() {
    closeHandle();
    begin_ = end_ = 0;  // what the old connection sent never reaches a new one
}

}  // namespace kelvarn
