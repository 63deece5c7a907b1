// The HTTPS transport under the back-end client: one POST at a time per
// call, on one process-wide client whose connections are reused by every
// task. Twins: http_posix.cpp (libcurl), http_windows.cpp (WinHTTP).
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"

namespace kelvarn {

struct httpRequest {
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

struct httpResponse {
    int status = 0;
    std::string body;  // at most the limit the caller gave
};

// The overall limit of one request: connecting, TLS, sending and reading.
inline constexpr steadyClock::duration httpLimit = std::chrono::seconds(10);

// POSTs the request, bound to the context (its deadline, capped at
// httpLimit, and its cancellation, which aborts a transfer in flight).
// Certificates are checked against the system's roots; proxies come from
// the usual settings. The error's message is the transport's own cause,
// for the caller to put in context; a time-out has errorKind::timeout.
result<httpResponse> httpPost(const context& ctx, const httpRequest& request,
                              std::size_t maxBody);

}  // namespace kelvarn
