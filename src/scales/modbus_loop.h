// The scales' shared Modbus loop: one I/O thread polls every Modbus TCP
// scale, one timer per poll interval, every due request sent in one pass,
// each reply handled as it arrives, each connection with its own deadline,
// reconnect and back-off.
#pragma once

#include <functional>
#include <memory>

#include "base/errors.h"
#include "scales/reading.h"
#include "scales/scale.h"

namespace boost::asio {
class io_context;
}
namespace boost::system {
class error_code;
}

namespace kelvarn {

class scalePoller;
class modbusSession;

class modbusLoop {
public:
    // The loop of this process; its thread runs while any scale has joined.
    static modbusLoop& shared();

    // A scale's connection and poll state on the loop, not polling yet.
    // `def` already has the poller's defaults.
    std::shared_ptr<modbusSession> join(const scaleDef& def);
    // Polls at the scale's interval from now on, publishing to `poller`.
    void poll(const std::shared_ptr<modbusSession>& session, scalePoller& poller);
    // One poll of a scale that isn't polling, waited for.
    result<reading> pollOnce(const std::shared_ptr<modbusSession>& session);
    // Stops the scale's polling and closes its connection; returns when
    // both are done, after which nothing is published to its poller. A
    // stopped scale stays stopped.
    void stop(const std::shared_ptr<modbusSession>& session);
    // Stops the scale and gives up its place: once per joined scale.
    void leave(const std::shared_ptr<modbusSession>& session);

    // For the other readers on the loop's thread (RTU through a serial
    // server): its I/O context, which runs while anyone has joined, and
    // work run there and waited for. `joining` and `leaving` come in pairs.
    boost::asio::io_context& io();
    void joining();
    void leaving();
    void onLoop(const std::function<void()>& work);

    struct impl;

private:
    modbusLoop();
    impl* impl_;  // lives as long as the process: name look-ups may still report to it
};

// A socket's failure on the loop as an error: the peer's close, or the
// system's own text.
error loopSocketError(const boost::system::error_code& ec);

}  // namespace kelvarn
