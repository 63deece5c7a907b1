// The loopback weights endpoint: the web application in a browser on this PC
// fetches the latest reading of every scale from http://127.0.0.1:47100/weights,
// so it can weigh while the PC is offline. Boost.Beast on Asio, one io thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "scales/reading.h"

namespace kelvarn {

inline constexpr std::uint16_t localPort = 47100;

// The web application's domain (the host of its https origin), a build setting.
extern const std::string_view webAppDomain;

// The latest view handed over by the report loop, and the yard it belongs to.
// Shared by the report loop (writer) and the server's connections (readers).
class localWeights {
public:
    explicit localWeights(std::string yard = {}) : yard_(std::move(yard)) {}

    // Replaces the view; the caller hands the list over.
    void setLocalView(std::vector<localScale> view);
    // A copy of the view, empty before the first hand-over.
    std::vector<localScale> getLocalView() const;
    // The pairing's yard; fixed while the agent runs, so read without a lock.
    const std::string& yard() const { return yard_; }

private:
    mutable std::mutex localMu_;
    std::vector<localScale> localView_;
    std::string yard_;
};

// Whether a page of this origin may read the weights. KELVARN_ORIGIN is read
// on every call.
bool allowedOrigin(std::string_view origin);

// The parts of a request the endpoint looks at: the first value of each header,
// empty when absent.
struct localRequest {
    std::string method;
    std::string target;
    std::string host;
    std::string origin;
};

struct localResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;  // in the order set
    std::string body;

    // The header's value, or empty.
    std::string header(std::string_view name) const;
};

// The weights document for this view: "now" in UTC, the scales without their
// raw data (null when none), the version and the yard; one line.
std::string weightsDocument(std::vector<localScale> view, std::string_view yard,
                            std::chrono::system_clock::time_point now);

// Answers one request. `port` is the server's own port: a Host other than
// 127.0.0.1:port or localhost:port is refused, so a page whose host name has
// been pointed at 127.0.0.1 (DNS rebinding) can't read the weights.
localResponse localHandler(const localWeights& weights, const localRequest& request,
                           std::uint16_t port,
                           std::chrono::system_clock::time_point now =
                               std::chrono::system_clock::now());

// The running endpoint. Shuts down when the context given to startLocalServer
// ends, or when destroyed; the localWeights must outlive it.
class localServer {
public:
    localServer();
    localServer(localServer&&) noexcept;
    localServer& operator=(localServer&&) noexcept;
    ~localServer();

    // False when the port could not be opened (already logged).
    bool serving() const;
    // The port listened on (useful when 0 was asked for); 0 when not serving.
    std::uint16_t port() const;
    // Waits until the server has shut down (at most about 2 s after its
    // context ends).
    void wait();

    struct impl;

private:
    explicit localServer(std::unique_ptr<impl> p);
    friend localServer startLocalServer(const context&, localWeights&, std::uint16_t);
    std::unique_ptr<impl> p_;
};

// Opens 127.0.0.1:port and serves it on a thread of its own; returns at once.
// When the port can't be opened it logs why and returns a server that is not
// serving: the agent runs on without the endpoint.
localServer startLocalServer(const context& ctx, localWeights& weights,
                             std::uint16_t port = localPort);

// Platform twin (local_posix.cpp, local_windows.cpp): whether the listening
// socket takes SO_REUSEADDR. On Linux it lets a restarted agent bind while old
// connections linger in TIME_WAIT; on Windows it would let a second copy steal
// a port that is in use, so it stays off there.
extern const bool reuseListenAddress;

}  // namespace kelvarn
