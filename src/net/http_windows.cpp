// The HTTPS transport on WinHTTP: one asynchronous session for the process,
// whose pool keeps connections open between calls. Each call waits on the
// caller's context; closing the request handle aborts a call in flight.
#include "net/http.h"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "base/product.h"
#include "net/proxy_env.h"
#include "net/socket.h"
#include "platform/wide_windows.h"

namespace kelvarn {
namespace {

using platform::widen;

// The 12xxx texts live in winhttp.dll, not in the system's message table.
std::string winhttpMessage(DWORD code) {
    HMODULE module = GetModuleHandleW(L"winhttp.dll");
    if (!module) return "WinHTTP error " + std::to_string(code);
    return platform::systemMessage(code, module);
}

// The names a failure is told with: the server, and the proxy when the
// call goes through one (its name is the one that may not resolve).
struct peerNames {
    std::string host;
    std::string proxy;
};

error securityFailure(DWORD flags, const std::string& host) {
    if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED) return certificateRevoked(host);
    if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID) return certificateOutOfDate(host);
    if (flags & (WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA | WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT |
                 WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE))
        return certificateUntrusted(host);
    if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID) return certificateForAnotherName(host);
    return secureChannelFailed(host);
}

// The causes both builds word alike; `secureFlags` are what the last
// WINHTTP_CALLBACK_STATUS_SECURE_FAILURE reported, 0 when none came.
error winhttpError(DWORD code, DWORD secureFlags = 0, const peerNames& peer = {}) {
    auto told = [&](error e) { return std::move(e).withCode(int(code)); };
    const std::string& host = peer.host.empty() ? std::string("the server") : peer.host;
    switch (code) {
    // Wine's WinHTTP sometimes passes the socket's own time-out through.
    case ERROR_WINHTTP_TIMEOUT:
    case WSAETIMEDOUT: return told(timedOut());
    case ERROR_WINHTTP_CANNOT_CONNECT: return told(connectionRefused());
    case ERROR_WINHTTP_CONNECTION_ERROR: return told(connectionReset());
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
        return told(peer.proxy.empty() ? hostNotFound(host) : proxyNotFound(peer.proxy));
    case ERROR_WINHTTP_SECURE_FAILURE: return told(securityFailure(secureFlags, host));
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE: return told(certificateUntrusted(host));
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID: return told(certificateOutOfDate(host));
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID: return told(certificateForAnotherName(host));
    case ERROR_WINHTTP_SECURE_CERT_REVOKED: return told(certificateRevoked(host));
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR: return told(secureChannelFailed(host));
    default: break;
    }
    std::string text = code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST
                           ? winhttpMessage(code)
                           : platform::systemMessage(code);
    return error(std::move(text)).withCode(int(code));
}

error lastError() { return winhttpError(GetLastError()); }

struct ownedHandle {
    HINTERNET h = nullptr;
    explicit ownedHandle(HINTERNET handle) : h(handle) {}
    ~ownedHandle() {
        if (h) WinHttpCloseHandle(h);
    }
    ownedHandle(const ownedHandle&) = delete;
    ownedHandle& operator=(const ownedHandle&) = delete;
};

void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length);

// TLS 1.2 and 1.3 only; a system that doesn't know 1.3 refuses that flag
// and gets 1.2 alone.
void limitProtocols(HINTERNET session) {
    DWORD both = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
    if (WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &both, sizeof both)) return;
    DWORD only12 = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &only12, sizeof only12);
}

std::wstring proxyAddress(const proxyRoute& route) {
    bool ipv6 = route.host.find(':') != std::string::npos;
    return widen((ipv6 ? "[" + route.host + "]" : route.host) + ":" + std::to_string(route.port));
}

result<HINTERNET> openSession(const proxyRoute& route) {
    std::wstring agent = widen(serviceName) + L"/" + widen(productVersion);
    HINTERNET s = nullptr;
    if (route.how == proxyRoute::way::named) {
        std::wstring proxy = proxyAddress(route);
        s = WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy.c_str(),
                        WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    } else if (route.how == proxyRoute::way::direct) {
        s = WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                        WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    } else {
        // The system's proxy settings, automatic ones included where the
        // system knows that access type (Windows 8.1 on); before that,
        // those set with "netsh winhttp".
        s = WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                        WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
        if (!s)
            s = WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                            WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    }
    if (!s) return fail(lastError());
    // A redirect would re-send the body, token and key with it, to
    // wherever the answer points; the caller sees the 3xx instead.
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(s, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
    limitProtocols(s);
    // Child handles inherit the callback.
    if (WinHttpSetStatusCallback(s, onStatus,
                                 WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES |
                                     WINHTTP_CALLBACK_FLAG_SECURE_FAILURE,
                                 0) == WINHTTP_INVALID_STATUS_CALLBACK) {
        error why = lastError();
        WinHttpCloseHandle(s);
        return fail(std::move(why));
    }
    return s;
}

// One session per way out (the system's settings, direct, or one proxy),
// shared by every task: WinHTTP sessions are thread-safe and pool their
// connections per server. The proxy is the session's own because a
// request's proxy option is not honoured everywhere. Sessions live as long
// as the process; the environment names one proxy at most per scheme.
result<HINTERNET> session(const proxyRoute& route) {
    static std::mutex mu;
    static std::map<std::string, HINTERNET>& opened = *new std::map<std::string, HINTERNET>;
    std::string key = route.how == proxyRoute::way::named
                          ? platform::narrow(proxyAddress(route))
                          : route.how == proxyRoute::way::direct ? "direct" : "system";
    std::lock_guard lock(mu);
    if (auto found = opened.find(key); found != opened.end()) return found->second;
    auto s = openSession(route);
    if (!s) return fail(std::move(s.error()));
    opened.emplace(key, *s);
    return *s;
}

struct target {
    std::string hostName;  // as the URL gave it, for messages
    std::wstring host;
    INTERNET_PORT port = 0;
    std::wstring path;
    bool secure = false;
};

result<target> crackUrl(const std::string& url) {
    std::wstring wide = widen(url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwSchemeLength = parts.dwHostNameLength = DWORD(-1);
    parts.dwUrlPathLength = parts.dwExtraInfoLength = DWORD(-1);
    if (wide.empty() || !WinHttpCrackUrl(wide.c_str(), DWORD(wide.size()), 0, &parts))
        return fail(wrap(wide.empty() ? error("empty") : lastError(), "bad URL \"" + url + "\""));
    if (parts.dwHostNameLength == 0) return fail("bad URL \"" + url + "\": no host");
    target t;
    t.host.assign(parts.lpszHostName, parts.dwHostNameLength);
    t.hostName = platform::narrow(t.host);
    t.port = parts.nPort;
    if (parts.dwUrlPathLength) t.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
    if (parts.dwExtraInfoLength) t.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (t.path.empty()) t.path = L"/";
    t.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
    return t;
}

// What one asynchronous call left behind, filled by the status callback on
// WinHTTP's threads. Heap-held and freed when the request handle closes,
// which can come after an aborted httpPost has returned; the buffers WinHTTP
// reads from and writes to live here for the same reason.
struct callState {
    std::mutex mu;
    std::condition_variable_any cv;
    bool completed = false;
    DWORD error = 0;
    DWORD bytes = 0;
    DWORD secureFlags = 0;  // from the last secure-failure report
    std::string sent;
    std::vector<char> received = std::vector<char>(64 * 1024);
};

void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
    auto* call = reinterpret_cast<callState*>(context);
    if (!call) return;  // the connection handle, which carries no call
    if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
        delete call;
        return;
    }
    if (status == WINHTTP_CALLBACK_STATUS_SECURE_FAILURE) {
        // Comes before the call's REQUEST_ERROR, which carries only
        // ERROR_WINHTTP_SECURE_FAILURE; this says what was wrong.
        std::lock_guard lock(call->mu);
        if (info && length >= sizeof(DWORD)) call->secureFlags = *static_cast<DWORD*>(info);
        return;
    }
    DWORD error = 0, bytes = 0;
    switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE: break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE: bytes = length; break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
        error = static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError;
        break;
    default: return;
    }
    std::lock_guard lock(call->mu);
    call->completed = true;
    call->error = error;
    call->bytes = bytes;
    call->cv.notify_all();
}

// A request whose calls complete on WinHTTP's threads while the caller
// waits on its context; when the context ends first, closing the handle
// aborts the call in flight (the one thing that reliably does).
class asyncRequest {
public:
    static result<std::unique_ptr<asyncRequest>> adopt(const context& limited, HINTERNET h,
                                                        peerNames peer) {
        auto* call = new callState;
        if (!WinHttpSetOption(h, WINHTTP_OPTION_CONTEXT_VALUE, &call, sizeof call)) {
            error why = lastError();
            delete call;
            WinHttpCloseHandle(h);
            return fail(why);
        }
        return std::unique_ptr<asyncRequest>(new asyncRequest(limited, h, call, std::move(peer)));
    }
    ~asyncRequest() {
        if (!closed_) WinHttpCloseHandle(h_);
    }
    asyncRequest(const asyncRequest&) = delete;
    asyncRequest& operator=(const asyncRequest&) = delete;

    HINTERNET get() const { return h_; }
    callState& call() { return *call_; }

    // Starts one call and waits for its completion: the bytes it moved.
    template <class Start>
    result<DWORD> run(Start start) {
        {
            std::lock_guard lock(call_->mu);
            call_->completed = false;
        }
        if (!start()) return fail(winhttpError(GetLastError(), 0, peer_));
        std::unique_lock lock(call_->mu);
        if (!waitCtx(limited_, call_->cv, lock, [this] { return call_->completed; })) {
            lock.unlock();
            closed_ = true;
            WinHttpCloseHandle(h_);  // call_ now belongs to the closing callback
            auto why = limited_.err();
            return fail(why ? timedOut() : why.error());
        }
        if (call_->error) return fail(winhttpError(call_->error, call_->secureFlags, peer_));
        return call_->bytes;
    }

private:
    asyncRequest(const context& limited, HINTERNET h, callState* call, peerNames peer)
        : limited_(limited), h_(h), call_(call), peer_(std::move(peer)) {}

    context limited_;
    HINTERNET h_;
    callState* call_;
    peerNames peer_;
    bool closed_ = false;
};

result<> addHeaders(HINTERNET request, const httpRequest& message) {
    std::wstring block;
    for (const auto& [name, value] : message.headers)
        block += widen(name) + L": " + widen(value) + L"\r\n";
    if (!block.empty() &&
        !WinHttpAddRequestHeaders(request, block.c_str(), DWORD(block.size()),
                                  WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE))
        return fail(lastError());
    return {};
}

// WinHTTP's per-phase limits, set to the time left so that a phase fails
// on its own with ERROR_WINHTTP_TIMEOUT; waiting for the answer's headers
// has a limit of its own.
void setTimeouts(HINTERNET request, const context& limited) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limited.remaining(httpLimit));
    DWORD ms = DWORD(std::max<long long>(1, left.count()));
    WinHttpSetTimeouts(request, int(ms), int(ms), int(ms), int(ms));
    WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &ms, sizeof ms);
}

// The user and password of the environment's proxy, for its challenge.
result<> giveProxyCredentials(HINTERNET request, const proxyRoute& route) {
    if (route.how != proxyRoute::way::named || route.user.empty()) return {};
    std::wstring user = widen(route.user), password = widen(route.password);
    if (!WinHttpSetOption(request, WINHTTP_OPTION_PROXY_USERNAME, user.data(), DWORD(user.size())) ||
        !WinHttpSetOption(request, WINHTTP_OPTION_PROXY_PASSWORD, password.data(),
                          DWORD(password.size())))
        return fail(wrap(lastError(), "can't give the proxy from " + route.variable + " its user"));
    return {};
}

result<int> statusCode(HINTERNET request) {
    DWORD status = 0;
    DWORD size = sizeof status;
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                             WINHTTP_NO_HEADER_INDEX))
        return fail(lastError());
    return int(status);
}

// Reads to the end, or to maxBody and no further. Reading to the end is
// what hands the connection back to the session's pool.
result<std::string> readBody(asyncRequest& request, std::size_t maxBody) {
    std::string body;
    std::vector<char>& buffer = request.call().received;
    while (body.size() < maxBody) {
        DWORD want = DWORD(std::min(buffer.size(), maxBody - body.size()));
        auto got = request.run([&] {
            return WinHttpReadData(request.get(), buffer.data(), want, nullptr);
        });
        if (!got) return fail(std::move(got.error()));
        if (*got == 0) break;
        body.append(buffer.data(), *got);
    }
    return body;
}

result<httpResponse> exchange(asyncRequest& request, const httpRequest& message,
                              std::size_t maxBody) {
    if (auto added = addHeaders(request.get(), message); !added) return fail(std::move(added.error()));
    std::string& sent = request.call().sent;
    sent = message.body;
    auto send = request.run([&] {
        return WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, sent.data(),
                                  DWORD(sent.size()), DWORD(sent.size()),
                                  reinterpret_cast<DWORD_PTR>(&request.call()));
    });
    if (!send) return fail(std::move(send.error()));
    auto headers = request.run([&] { return WinHttpReceiveResponse(request.get(), nullptr); });
    if (!headers) return fail(std::move(headers.error()));
    auto status = statusCode(request.get());
    if (!status) return fail(std::move(status.error()));
    auto body = readBody(request, maxBody);
    if (!body) return fail(std::move(body.error()));
    return httpResponse{*status, std::move(*body)};
}

}  // namespace

result<httpResponse> httpPost(const context& ctx, const httpRequest& request,
                              std::size_t maxBody) {
    auto url = crackUrl(request.url);
    if (!url) return fail(std::move(url.error()));
    context limited = ctx.withTimeout(httpLimit);
    if (auto live = limited.err(); !live) return fail(std::move(live.error()));
    auto route = proxyFor(url->secure ? "https" : "http", url->hostName);
    if (!route) return fail(std::move(route.error()));
    auto s = session(*route);
    if (!s) return fail(std::move(s.error()));

    ownedHandle connection(WinHttpConnect(*s, url->host.c_str(), url->port, 0));
    if (!connection.h) return fail(lastError());
    HINTERNET opened = WinHttpOpenRequest(connection.h, L"POST", url->path.c_str(), nullptr,
                                          WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                          url->secure ? WINHTTP_FLAG_SECURE : 0);
    if (!opened) return fail(lastError());
    ownedHandle guard(opened);
    DWORD noRedirects = WINHTTP_DISABLE_REDIRECTS;
    if (!WinHttpSetOption(opened, WINHTTP_OPTION_DISABLE_FEATURE, &noRedirects, sizeof noRedirects))
        return fail(lastError());
    if (auto given = giveProxyCredentials(opened, *route); !given) return fail(std::move(given.error()));
    setTimeouts(opened, limited);
    guard.h = nullptr;  // adopt() owns it from here, on every path
    peerNames peer{url->hostName, route->how == proxyRoute::way::named ? route->host : ""};
    auto call = asyncRequest::adopt(limited, opened, std::move(peer));
    if (!call) return fail(std::move(call.error()));
    return exchange(**call, request, maxBody);
}

}  // namespace kelvarn
