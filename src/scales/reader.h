// The part of a scale's poller that talks to its indicator: the Modbus
// reader or the serial session, chosen by the scale's definition.
#pragma once

#include "base/context.h"

namespace kelvarn {

class scalePoller;

class scaleReader {
public:
    virtual ~scaleReader() = default;
    // Reads until `stop` is cancelled, publishing every reading through the
    // poller's `set`; whatever it opened is closed before it returns.
    virtual void run(scalePoller& poller, const context& stop) = 0;
    // Reading without a task of the poller's own: true when the reader now
    // publishes to `poller` from elsewhere (the Modbus loop) until `detach`.
    virtual bool attach(scalePoller&) { return false; }
    // Stops what `attach` started; returns with what it opened closed.
    virtual void detach() {}
};

}  // namespace kelvarn
