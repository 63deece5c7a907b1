// Text lines through a serial server: a TCP connection to a serial device
// server in transparent mode, as the serial session's byte stream.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/errors.h"
#include "serial/port.h"

namespace kelvarn {

// The most bytes a second the stream takes: what the fastest serial line a
// serial server carries (921600 baud, ten bits a byte) can bring. A server
// that sends faster is read at this pace, so it can't take the agent's CPU.
constexpr size_t serialServerBytesPerSecond = 92160;

// Connects to the serial server at host:port within the time-out; the
// error's message is the cause alone ("connection refused"). The stream's
// reads end within about 200 ms as a port's do, and `cancel` ends its waits.
result<std::unique_ptr<serialStream>> dialSerialServer(const std::string& host, long long port,
                                                       steadyClock::duration timeout,
                                                       const context& cancel);

}  // namespace kelvarn
