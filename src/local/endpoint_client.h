// A client of this PC's own loopback endpoint: one GET, for the support
// file, read whole within a deadline and a size cap, so that an agent that
// hangs or answers without end costs the caller little.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"

namespace kelvarn {

struct endpointAnswer {
    int status = 0;
    std::string body;
};

// The largest answer body taken.
inline constexpr std::size_t endpointMaxBody = 4 * 1024 * 1024;

// What an answer's header block (up to and with its empty line) tells: the
// status, and in `body` as many bytes as the body will have, zeroed. An
// answer without a length, or longer than endpointMaxBody, is refused.
result<endpointAnswer> answerHead(std::string_view head);

// GET `path` from 127.0.0.1:port with that Host, within `timeout`; nothing
// when no agent listens there (the connection is refused).
result<std::optional<endpointAnswer>> getFromOwnEndpoint(std::string_view path, std::uint16_t port,
                                                         steadyClock::duration timeout,
                                                         const context& cancel = context());

}  // namespace kelvarn
