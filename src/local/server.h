// The loopback weights server: carries the answers of local/weights_endpoint.h
// over HTTP/1.1 on http://127.0.0.1:47100, so the web application in a browser
// on this PC can weigh while the PC is offline. Boost.Beast on Asio, one io
// thread; every phase of a request has a deadline and open connections are
// capped, so no local program can hold the endpoint or the agent's
// descriptors.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "local/weights_endpoint.h"
#include "base/context.h"
#include "base/errors.h"

namespace kelvarn {

// How long each phase of a request may take, and how many connections stay
// open at once.
struct localServerLimits {
    // From the start of waiting for a request (also between requests on a
    // kept-alive connection) until its headers are in.
    std::chrono::milliseconds headers{5000};
    // From the end of the headers until the whole body is in.
    std::chrono::milliseconds body{5000};
    // For writing one answer to a client that reads slowly or not at all.
    std::chrono::milliseconds answer{5000};
    // A new connection beyond this closes one already open: the kept-alive
    // connection that has waited longest for its next request, else the
    // oldest that hasn't sent a whole request yet, else the one whose request
    // came first. Up to a quarter of this many are taken in at one turn of
    // the io thread, so a queue of connections drains at once and a normal
    // request doesn't wait behind a flood. Room for a flood of 400 kept-alive clients without
    // closing any, in half of the usual limit of 1024 descriptors.
    std::size_t connections = 512;
};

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
    friend localServer startLocalServer(const context&, localWeights&, std::uint16_t,
                                        const localServerLimits&);
    std::unique_ptr<impl> p_;
};

// Opens 127.0.0.1:port and serves it on a thread of its own; returns at once.
// When the port can't be opened it logs why and returns a server that is not
// serving: the agent runs on without the endpoint.
localServer startLocalServer(const context& ctx, localWeights& weights,
                             std::uint16_t port = localPort,
                             const localServerLimits& limits = {});

// Platform twin (server_posix.cpp, server_windows.cpp): sets the
// option that keeps the port the listener binds its own. Linux takes
// SO_REUSEADDR, so a restarted agent binds while old connections linger in
// TIME_WAIT (a port another socket listens on stays refused); Windows takes
// SO_EXCLUSIVEADDRUSE, so no other program can bind the port over it.
result<> claimListenPort(std::intptr_t listener);

}  // namespace kelvarn
