// The HTTPS transport on libcurl, which reads the proxy variables itself.
#include "net/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "net/socket.h"

namespace kelvarn {
namespace {

// Connections, name lookups and TLS sessions shared by every call, so that
// each call's own easy handle still reuses what earlier calls opened.
struct sharedState {
    CURLSH* share = nullptr;
    std::mutex locks[CURL_LOCK_DATA_LAST];
};

void lockShared(CURL*, curl_lock_data data, curl_lock_access, void* state) {
    static_cast<sharedState*>(state)->locks[data].lock();
}

void unlockShared(CURL*, curl_lock_data data, void* state) {
    static_cast<sharedState*>(state)->locks[data].unlock();
}

// Lives for the whole process: calls may still run while statics are torn down.
sharedState& shared() {
    static std::once_flag once;
    static sharedState* state = nullptr;
    std::call_once(once, [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        state = new sharedState;
        state->share = curl_share_init();
        curl_share_setopt(state->share, CURLSHOPT_LOCKFUNC, lockShared);
        curl_share_setopt(state->share, CURLSHOPT_UNLOCKFUNC, unlockShared);
        curl_share_setopt(state->share, CURLSHOPT_USERDATA, state);
        curl_share_setopt(state->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(state->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(state->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    });
    return *state;
}

struct listDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// One transfer's libcurl handles. A multi handle costs a wake-up socket pair
// (and its fcntl and close calls) and an easy handle its buffers, so both are
// made once and lent to one call at a time for the life of the process.
struct transferHandles {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
};

// The handles no call holds now. Calls from several tasks at once each get a
// pair of their own, so there are as many pairs as calls ever ran together.
class handlePool {
public:
    result<transferHandles> take() {
        {
            std::lock_guard lock(mu_);
            if (!idle_.empty()) {
                transferHandles h = idle_.back();
                idle_.pop_back();
                return h;
            }
        }
        transferHandles h{curl_easy_init(), curl_multi_init()};
        if (h.easy && h.multi) return h;
        curl_easy_cleanup(h.easy);
        curl_multi_cleanup(h.multi);
        return fail("out of memory");
    }
    // Back once the easy handle has left the multi handle. The reset drops
    // every option, so nothing points into the finished call's buffers;
    // connections, sessions and names stay in the share.
    void give(transferHandles h) {
        curl_easy_reset(h.easy);
        std::lock_guard lock(mu_);
        idle_.push_back(h);
    }

private:
    std::mutex mu_;
    std::vector<transferHandles> idle_;
};

// Lives for the whole process, like the share.
handlePool& pool() {
    static handlePool& handles = *new handlePool;
    return handles;
}

// A pair taken from the pool for one call, given back when the call ends.
class lentHandles {
public:
    explicit lentHandles(transferHandles h) : h_(h) {}
    ~lentHandles() { pool().give(h_); }
    lentHandles(const lentHandles&) = delete;
    lentHandles& operator=(const lentHandles&) = delete;
    CURL* easy() const { return h_.easy; }
    CURLM* multi() const { return h_.multi; }

private:
    transferHandles h_;
};

struct bodySink {
    std::string body;
    std::size_t limit = 0;
    bool full = false;
};

// Stops the transfer once the limit is reached: the rest is never read.
std::size_t storeBody(char* data, std::size_t size, std::size_t count, void* sink) {
    auto* s = static_cast<bodySink*>(sink);
    std::size_t bytes = size * count;
    std::size_t room = s->limit - s->body.size();
    s->body.append(data, std::min(bytes, room));
    if (bytes < room) return bytes;
    s->full = true;
    return bytes == room ? bytes : 0;
}

curl_slist* headerList(const httpRequest& request) {
    curl_slist* list = nullptr;
    for (const auto& [name, value] : request.headers) {
        // "name;" is curl's form for a header sent with an empty value.
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        list = curl_slist_append(list, line.c_str());
    }
    // No "100 Continue" round trip before larger bodies.
    return curl_slist_append(list, "Expect:");
}

// The CA variables the curl program honours; libcurl itself reads none.
void setTrustStore(CURL* easy) {
    const char* bundle = std::getenv("CURL_CA_BUNDLE");
    if (!bundle || !*bundle) bundle = std::getenv("SSL_CERT_FILE");
    if (bundle && *bundle) curl_easy_setopt(easy, CURLOPT_CAINFO, bundle);
    const char* folder = std::getenv("SSL_CERT_DIR");
    if (folder && *folder) curl_easy_setopt(easy, CURLOPT_CAPATH, folder);
}

void configure(CURL* easy, const httpRequest& request, curl_slist* headers, bodySink& sink,
               steadyClock::duration limit) {
    long limitMs = std::max<long>(
        1, static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(limit).count()));
    curl_easy_setopt(easy, CURLOPT_SHARE, shared().share);
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect would carry the body, and the token in it, elsewhere.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, limitMs);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, storeBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
    setTrustStore(easy);
}

// The URL's host, for messages; "the server" when it can't be had.
std::string hostOf(const std::string& url) {
    std::string host = "the server";
    if (CURLU* parsed = curl_url()) {
        char* part = nullptr;
        if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
            curl_url_get(parsed, CURLUPART_HOST, &part, 0) == CURLUE_OK && part)
            host = part;
        curl_free(part);
        curl_url_cleanup(parsed);
    }
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return host;
}

// OpenSSL's verdict on the chain. curl checks the name itself once the
// chain passed and, when the name fails, leaves 1 there and says so in
// its detail text.
error certificateFailure(CURL* easy, const std::string& host, std::string_view detail) {
    long verdict = 0;
    curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &verdict);
    bool nameFailed = detail.find("target host name") != std::string_view::npos;
    switch (verdict) {
    case 0: return certificateForAnotherName(host);                    // X509_V_OK
    case 1:
        return nameFailed ? certificateForAnotherName(host) : certificateUntrusted(host);
    case 9: case 10: return certificateOutOfDate(host);                // not yet valid, expired
    case 23: return certificateRevoked(host);                          // X509_V_ERR_CERT_REVOKED
    case 62: return certificateForAnotherName(host);                   // X509_V_ERR_HOSTNAME_MISMATCH
    default: return certificateUntrusted(host);
    }
}

// curl names the proxy only in its detail text: "Could not resolve proxy: NAME".
std::string proxyHostOf(std::string_view detail) {
    constexpr std::string_view lead = "Could not resolve proxy: ";
    if (detail.starts_with(lead)) return std::string(detail.substr(lead.size()));
    return "named in the environment";
}

error transferError(CURL* easy, CURLcode code, const char* detail, const std::string& url) {
    if (code == CURLE_OPERATION_TIMEDOUT) return timedOut();
    long osError = 0;
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osError);
    auto told = [code](error e) { return std::move(e).withCode(code); };
    switch (code) {
    case CURLE_COULDNT_CONNECT:
        if (osError == ECONNREFUSED) return connectionRefused();
        break;
    case CURLE_COULDNT_RESOLVE_HOST: return told(hostNotFound(hostOf(url)));
    case CURLE_COULDNT_RESOLVE_PROXY: return told(proxyNotFound(proxyHostOf(detail)));
    case CURLE_PEER_FAILED_VERIFICATION: return told(certificateFailure(easy, hostOf(url), detail));
    case CURLE_SSL_CONNECT_ERROR: return told(secureChannelFailed(hostOf(url)));
    default: break;
    }
    std::string message = lowerFirst(curl_easy_strerror(code));
    if (*detail) message += std::string(" (") + detail + ")";
    return std::move(error(std::move(message)).withCode(code));
}

// The transfer's outcome, once the multi handle has no more to do.
CURLcode finished(CURLM* multi, CURL* easy) {
    int left = 0;
    CURLcode code = CURLE_OK;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left))
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) code = msg->data.result;
    return code;
}

// Runs the transfer on the call's multi handle so that cancellation can wake
// the wait at once instead of at the next progress tick. The easy handle
// leaves the multi handle on every path, so both can carry the next call; a
// wake-up that comes as the transfer ends only cuts short the next call's
// first wait.
result<CURLcode> perform(const context& ctx, const lentHandles& h) {
    curl_multi_add_handle(h.multi(), h.easy());
    struct detach {
        const lentHandles& h;
        ~detach() { curl_multi_remove_handle(h.multi(), h.easy()); }
    } attached{h};
    std::stop_callback wake(ctx.token(), [m = h.multi()] { curl_multi_wakeup(m); });
    for (;;) {
        if (ctx.cancelled()) return fail("cancelled", errorKind::cancelled);
        int running = 0;
        CURLMcode step = curl_multi_perform(h.multi(), &running);
        if (step == CURLM_OK && running == 0) return finished(h.multi(), h.easy());
        if (step == CURLM_OK) step = curl_multi_poll(h.multi(), nullptr, 0, 1000, nullptr);
        if (step != CURLM_OK) return fail(lowerFirst(curl_multi_strerror(step)));
    }
}

}  // namespace

result<httpResponse> httpPost(const context& ctx, const httpRequest& request,
                              std::size_t maxBody) {
    if (auto live = ctx.err(); !live) return fail(std::move(live.error()));
    shared();  // curl's global set-up comes before any handle
    std::unique_ptr<curl_slist, listDeleter> headers(headerList(request));
    if (!headers) return fail("out of memory");
    bodySink sink{{}, maxBody};
    char detail[CURL_ERROR_SIZE] = "";
    auto taken = pool().take();
    if (!taken) return fail(std::move(taken.error()));
    // Declared after what the easy handle points into, so it is reset first.
    lentHandles handles(*taken);
    CURL* easy = handles.easy();
    configure(easy, request, headers.get(), sink, ctx.remaining(httpLimit));
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, detail);

    auto code = perform(ctx, handles);
    if (!code) return fail(std::move(code.error()));
    bool cut = *code == CURLE_WRITE_ERROR && sink.full;
    if (*code != CURLE_OK && !cut) return fail(transferError(easy, *code, detail, request.url));

    httpResponse response;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    response.status = static_cast<int>(status);
    response.body = std::move(sink.body);
    return response;
}

}  // namespace kelvarn
