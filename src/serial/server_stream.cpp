/*
 * Dials a TCP host and port and presents the connection as a serialStream. Each read first passes
 * the pace check, which may sleep, then takes at most what is left of the current window's byte
 * budget and charges what arrived to it. Writes aren't paced. The window's start and count have no
 * lock, so reads must not overlap.
 */
#include "serial/server_stream.h"

#include <algorithm>

#include "net/socket.h"

namespace kelvarn {

namespace {

using std::chrono::milliseconds;

// As long as a read of a silent port waits, so the session keeps its pace.
constexpr steadyClock::duration readWait = milliseconds(200);
constexpr steadyClock::duration writeWait = milliseconds(1000);
// The pace is kept over short windows: a flood waits out the rest of one.
constexpr steadyClock::duration paceWindow = milliseconds(100);
// Ten 100 ms windows make a second, so this divisor has to change along with paceWindow.
constexpr size_t bytesPerWindow = serialServerBytesPerSecond / 10;

class serverStream final : public serialStream {
public:
    serverStream(tcpConn conn, const context& cancel) : conn_(std::move(conn)), cancel_(cancel) {}

    result<size_t> read(std::span<std::uint8_t> into) override {
        if (auto paced = keepPace(); !paced) return fail(std::move(paced.error()));
        conn_.setDeadline(steadyClock::now() + readWait);
        // keepPace() has just left taken_ below bytesPerWindow, so the subtraction can't wrap.
        auto n = conn_.readSome(into.first(std::min(into.size(), bytesPerWindow - taken_)));
        if (!n) {
            // Silence isn't a failure: the caller gets zero bytes and can read again.
            if (n.error().is(errorKind::timeout)) return size_t(0);
            return fail(std::move(n.error()));
        }
        taken_ += *n;
        return *n;
    }

    result<size_t> write(std::span<const std::uint8_t> bytes) override {
        // Replaces the deadline left by the last read, which may already have passed.
        conn_.setDeadline(steadyClock::now() + writeWait);
        if (auto sent = conn_.writeAll(bytes); !sent) return fail(std::move(sent.error()));
        return bytes.size();
    }

    result<> close() override {
        conn_.close();
        return {};
    }

private:
    // A window's bytes all taken: waits for the next window.
    result<> keepPace() {
        const steadyClock::time_point now = steadyClock::now();
        if (now - windowStart_ >= paceWindow) {
            windowStart_ = now;
            taken_ = 0;
            return {};
        }
        if (taken_ < bytesPerWindow) return {};
        // With the budget spent 30 ms into a window, this sleeps the remaining 70 ms; a cancel
        // during the sleep fails the read.
        if (!sleepCtx(cancel_, windowStart_ + paceWindow - now)) return fail(cancelledError());
        windowStart_ = steadyClock::now();
        taken_ = 0;
        return {};
    }

    tcpConn conn_;
    context cancel_;
    steadyClock::time_point windowStart_ = steadyClock::now();
    size_t taken_ = 0;
};

}  // namespace

result<std::unique_ptr<serialStream>> dialSerialServer(const std::string& host, long long port,
                                                       steadyClock::duration timeout,
                                                       const context& cancel) {
    if (auto valid = checkPort(port); !valid) return fail(std::move(valid.error()));
    auto conn = tcpConn::dial(host, port, timeout, cancel, tcpSetup::stream);
    if (!conn) return fail(std::move(conn.error()));
    return std::make_unique<serverStream>(std::move(*conn), cancel);
}

}  // namespace kelvarn
