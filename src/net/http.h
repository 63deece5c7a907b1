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

// The words for the failures both builds tell apart, the same on each;
// "connection refused" and "timed out" come from net/socket.h.
inline error certificateUntrusted(const std::string& host) {
    return error("the certificate of " + host +
                 " isn't trusted by this PC (is a proxy or antivirus inspecting HTTPS?)");
}
inline error certificateOutOfDate(const std::string& host) {
    return error("the certificate of " + host +
                 " has expired or isn't valid yet (is the PC's clock right?)");
}
inline error certificateForAnotherName(const std::string& host) {
    return error("the certificate of " + host +
                 " is for another name (is a proxy or antivirus inspecting HTTPS?)");
}
inline error certificateRevoked(const std::string& host) {
    return error("the certificate of " + host + " has been revoked");
}
inline error secureChannelFailed(const std::string& host) {
    return error("can't make a secure connection to " + host +
                 " (does it speak TLS 1.2 or 1.3?)");
}
inline error hostNotFound(const std::string& host) {
    return error("can't find " + host +
                 " (is the name right, and does this PC reach its name server?)");
}
inline error proxyNotFound(const std::string& host) {
    return error("can't find the proxy " + host +
                 " (is HTTPS_PROXY or the PC's proxy setting right?)");
}

// POSTs the request, bound to the context (its deadline, capped at
// httpLimit, and its cancellation, which aborts a transfer in flight).
// Certificates are checked against the system's roots, only TLS 1.2 and 1.3
// are spoken, and redirects are never followed: a 3xx answer comes back as
// it is, so the body and its token never go to another host. Proxies come
// from the environment as libcurl reads it (net/proxy_env.h), else from
// the system. The error's message is the transport's own cause,
// for the caller to put in context; a time-out has errorKind::timeout.
result<httpResponse> httpPost(const context& ctx, const httpRequest& request,
                              std::size_t maxBody);

}  // namespace kelvarn
