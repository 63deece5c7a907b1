#include "test_backend.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <httplib.h>
#include <openssl/pem.h>

namespace kelvarn::test {
namespace {

using json = nlohmann::json;

// The route in the constructor spells the same path out in its pattern, so the two have to change
// together.
constexpr const char* rpcPrefix = "/rest/v1/rpc/";

std::string lower(std::string text) {
    std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// The gateway's form of a failed call: the database error's code and message.
std::string gatewayError(const std::string& code, const std::string& message) {
    return json{{"code", code}, {"details", nullptr}, {"hint", nullptr}, {"message", message}}.dump();
}

// Absent and not a string both read as empty, so a p_token of 5 counts as no token at all and gets
// a 403.
std::string textParam(const json& params, const char* name) {
    auto it = params.find(name);
    return it != params.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// PEM text or a path to it: one BIO either way.
BIO* openPem(const std::string& pemOrPath) {
    // A memory BIO reads the string in place, so the text has to outlive it; loadCert and loadKey
    // free theirs before they return.
    if (pemOrPath.starts_with("-----BEGIN"))
        return BIO_new_mem_buf(pemOrPath.data(), static_cast<int>(pemOrPath.size()));
    return BIO_new_file(pemOrPath.c_str(), "r");
}

X509* loadCert(const std::string& pemOrPath) {
    BIO* bio = openPem(pemOrPath);
    if (!bio) return nullptr;
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return cert;
}

EVP_PKEY* loadKey(const std::string& pemOrPath) {
    BIO* bio = openPem(pemOrPath);
    if (!bio) return nullptr;
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return key;
}

// Returns null with the reason in problem, or a server with problem untouched. The certificate and
// key are freed on both paths, and freeing null is allowed, so a half-failed load needs no branch.
std::unique_ptr<httplib::Server> tlsServer(const tlsIdentity& tls, std::string& problem) {
    X509* cert = loadCert(tls.cert);
    EVP_PKEY* key = loadKey(tls.key);
    std::unique_ptr<httplib::Server> server;
    if (!cert || !key) {
        problem = "can't read the TLS certificate or key";
    } else {
        auto ssl = std::make_unique<httplib::SSLServer>(cert, key);
        if (ssl->is_valid()) server = std::move(ssl);
        else problem = "the TLS certificate and key don't make a usable server";
    }
    X509_free(cert);  // the server's context holds its own references
    EVP_PKEY_free(key);
    return server;
}

}  // namespace

// Setting the status is what makes an answer replace the programmed one; delayed() and never()
// leave it unset.
cannedAnswer cannedAnswer::fixed(int status, std::string body, std::string contentType) {
    cannedAnswer a;
    a.status = status;
    a.body = std::move(body);
    a.contentType = std::move(contentType);
    return a;
}

cannedAnswer cannedAnswer::htmlError(int status) {
    return fixed(status,
                 fmt::format("<html><head><title>{0} Error</title></head>"
                             "<body><h1>{0} Error</h1><p>Something went wrong upstream.</p></body></html>",
                             status),
                 "text/html");
}

cannedAnswer cannedAnswer::emptyBody() { return fixed(200, ""); }

cannedAnswer cannedAnswer::jsonOfSize(size_t bytes) {
    const std::string open = R"({"pad":")", close = R"("})";
    // Too small a size gives the 10 bytes of the empty shell rather than wrapping around below
    // zero: 5000 gives 4990 letters, 4 gives none.
    size_t pad = bytes > open.size() + close.size() ? bytes - open.size() - close.size() : 0;
    return fixed(200, open + std::string(pad, 'a') + close);
}

cannedAnswer cannedAnswer::delayed(std::chrono::milliseconds delay) {
    cannedAnswer a;
    a.delay = delay;
    return a;
}

cannedAnswer cannedAnswer::never() {
    cannedAnswer a;
    a.hold = true;
    return a;
}

cannedAnswer cannedAnswer::redirect(int status, std::string location) {
    cannedAnswer a = fixed(status, "", "text/plain");
    a.headers.emplace_back("Location", std::move(location));
    return a;
}

// record() stores names in lower case, hence the lookup. A missing header and an empty one both
// give an empty string; hasHeader() tells them apart.
std::string recordedCall::header(const std::string& name) const {
    auto it = headers.find(lower(name));
    return it == headers.end() ? std::string() : it->second;
}

bool recordedCall::hasHeader(const std::string& name) const { return headers.contains(lower(name)); }

// A failure leaves its reason in startError_ and returns before the listener thread is started, so
// stop() and the destructor work on a half-built backend too.
testBackend::testBackend(backendOptions options) : answered_(std::move(options.answered)) {
    if (options.tls) {
        server_ = tlsServer(*options.tls, startError_);
        if (!server_) return;
        scheme_ = "https";
    } else {
        server_ = std::make_unique<httplib::Server>();
    }
    // Held requests occupy a worker each; leave plenty for the rest.
    server_->new_task_queue = [] { return new httplib::ThreadPool(32); };
    // Clients are expected to reuse one connection for a whole run.
    server_->set_keep_alive_max_count(1'000'000);
    server_->set_keep_alive_timeout(options.keepAliveSeconds);
    // Headers and body go out in separate writes; Nagle would hold the body
    // for the client's delayed ACK and add ~40 ms to every call.
    server_->set_tcp_nodelay(true);
    server_->Post(R"(/rest/v1/rpc/([^/]+))",
                  [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });

    if (options.port == 0) {
        port_ = server_->bind_to_any_port("127.0.0.1");
    } else if (server_->bind_to_port("127.0.0.1", options.port)) {
        port_ = options.port;
    }
    if (port_ <= 0) {
        startError_ = fmt::format("can't listen on 127.0.0.1:{}", options.port);
        return;
    }
    // The port is bound already, so its number is known before the thread starts. The wait that
    // follows lasts 5000 naps of 1 ms at most and then lets the constructor return regardless.
    listener_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() is a no-op until the server runs, so don't hand it out before.
    for (int i = 0; i < 5000 && !server_->is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

testBackend::~testBackend() { stop(); }

std::string testBackend::url() const { return fmt::format("{}://127.0.0.1:{}", scheme_, port_); }

void testBackend::stop() {
    {
        // Set under the mutex, so a request that has just found the flag clear is already waiting
        // when the notice comes and can't miss it. The flag has to come before server_->stop(),
        // since the join waits for the workers and a held one would never finish.
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (server_) server_->stop();
    if (listener_.joinable()) listener_.join();
}

void testBackend::addPairing(const std::string& code, pairingAnswer answer) {
    std::lock_guard lock(mu_);
    pairings_[code] = std::move(answer);
}

void testBackend::setScales(const std::string& token, scaleList list) {
    std::lock_guard lock(mu_);
    scales_[token] = std::move(list);
}

void testBackend::setDefaultScales(scaleList list) {
    std::lock_guard lock(mu_);
    defaultScales_ = std::move(list);
}

void testBackend::setReportAnswer(reportAnswer answer) {
    std::lock_guard lock(mu_);
    reportAnswer_ = std::move(answer);
}

// Wins over a list set for the token: config, report and discovery calls get a 403 until
// acceptToken(), unless an override answers them.
void testBackend::refuseToken(const std::string& token) {
    std::lock_guard lock(mu_);
    refused_.insert(token);
}

void testBackend::acceptToken(const std::string& token) {
    std::lock_guard lock(mu_);
    refused_.erase(token);
}

void testBackend::setOverride(const std::string& function, cannedAnswer answer) {
    std::lock_guard lock(mu_);
    overrides_[function] = std::move(answer);
}

void testBackend::clearOverride(const std::string& function) {
    std::lock_guard lock(mu_);
    overrides_.erase(function);
}

std::vector<recordedCall> testBackend::calls() const {
    std::lock_guard lock(mu_);
    return calls_;
}

std::vector<recordedCall> testBackend::calls(const std::string& function) const {
    std::lock_guard lock(mu_);
    std::vector<recordedCall> out;
    std::ranges::copy_if(calls_, std::back_inserter(out),
                         [&](const recordedCall& c) { return c.function == function; });
    return out;
}

size_t testBackend::callCount(const std::string& function) const {
    std::lock_guard lock(mu_);
    return std::ranges::count_if(calls_, [&](const recordedCall& c) { return c.function == function; });
}

bool testBackend::waitForCalls(const std::string& function, size_t count,
                               std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    // Counts the whole record at each wake-up, not only new arrivals, so with three calls already
    // there a wait for three returns at once. clearCalls() starts the count afresh.
    return changed_.wait_for(lock, timeout, [&] {
        return static_cast<size_t>(std::ranges::count_if(calls_, [&](const recordedCall& c) {
                   return c.function == function;
               })) >= count;
    });
}

void testBackend::clearCalls() {
    std::lock_guard lock(mu_);
    calls_.clear();
    reportInfos_.clear();
}

std::vector<json> testBackend::reportInfos() const {
    std::lock_guard lock(mu_);
    return reportInfos_;
}

void testBackend::handle(const httplib::Request& req, httplib::Response& res) {
    std::string function = req.path.substr(std::string_view(rpcPrefix).size());
    json params = json::parse(req.body, nullptr, false);
    if (params.is_discarded()) params = nullptr;
    recordedCall call = record(function, req, params);
    answerCall(function, params, res);
    // Runs on a worker thread with the mutex free, so the observer may call back into the backend
    // but has to guard its own data, as several requests can be answered at once.
    if (answered_) answered_(call, res.status, res.body);
}

void testBackend::answerCall(const std::string& function, const json& params, httplib::Response& res) {
    std::optional<cannedAnswer> canned;
    {
        std::lock_guard lock(mu_);
        if (auto it = overrides_.find(function); it != overrides_.end()) canned = it->second;
    }
    if (canned && !waitAsTold(*canned)) {
        res.status = 503;
        return;
    }
    // A canned status skips the checks of JSON, function and token altogether; an override without
    // one has only delayed the normal answer.
    reply r = canned && canned->status
                  ? reply{*canned->status, canned->body, canned->contentType}
                  : answer(function, params);
    res.status = r.status;
    if (canned && canned->status)
        for (const auto& [name, value] : canned->headers) res.set_header(name, value);
    if (r.status != 204) res.set_content(r.body, r.contentType);
}

recordedCall testBackend::record(const std::string& function, const httplib::Request& req,
                                const json& params) {
    recordedCall call{function, {}, req.body, params, req.remote_addr, req.remote_port};
    for (const auto& [name, value] : req.headers) call.headers.emplace(lower(name), value);
    {
        std::lock_guard lock(mu_);
        if (function == reportFunction)
            reportInfos_.push_back(params.is_object() && params.contains("p_info") ? params["p_info"]
                                                                                   : json());
        calls_.push_back(call);
    }
    changed_.notify_all();
    return call;
}

bool testBackend::waitAsTold(const cannedAnswer& canned) {
    std::unique_lock lock(mu_);
    if (canned.hold) {
        changed_.wait(lock, [&] { return stopping_; });
        return false;
    }
    // wait_for gives the predicate's value: true means the backend is stopping, false that the
    // delay ran out, hence the negation. The mutex is free during the wait, so other calls go on.
    return !changed_.wait_for(lock, canned.delay, [&] { return stopping_; });
}

// The order decides which error wins: a call to an unknown function without a token is a 404, not
// a 403, and pairing comes before the token check since its caller has no token yet. Valid JSON
// that isn't an object, such as [], is refused like broken text.
testBackend::reply testBackend::answer(const std::string& function, const json& params) {
    if (!params.is_object())
        return {400, gatewayError("PGRST102", "Empty or invalid json")};
    if (function == pairFunction) return pair(params);
    if (function != configFunction && function != reportFunction && function != discoveryFunction)
        return {404, gatewayError("PGRST202", fmt::format("Could not find the function public.{} "
                                                          "in the schema cache", function))};
    if (auto problem = tokenProblem(params)) return *problem;
    std::string token = textParam(params, "p_token");
    if (function == configFunction) return config(token);
    if (function == reportFunction) return report(token);
    return {204, ""};
}

testBackend::reply testBackend::pair(const json& params) {
    std::lock_guard lock(mu_);
    auto it = pairings_.find(textParam(params, "p_code"));
    if (it == pairings_.end())
        return {400, gatewayError("P0001", "that pairing code isn't valid or has expired")};
    const pairingAnswer& p = it->second;
    std::string name = p.name.empty() ? textParam(params, "p_computer") : p.name;
    return {200, json{{"agent_id", p.agentId}, {"token", p.token}, {"name", name},
                      {"yard", p.yard}, {"site", p.site}}.dump()};
}

std::optional<testBackend::reply> testBackend::tokenProblem(const json& params) const {
    std::string token = textParam(params, "p_token");
    std::lock_guard lock(mu_);
    if (token.empty() || refused_.contains(token))
        return reply{403, gatewayError("28000", "this agent's token isn't valid any more: pair it again")};
    return std::nullopt;
}

testBackend::reply testBackend::config(const std::string& token) {
    std::lock_guard lock(mu_);
    auto it = scales_.find(token);
    const scaleList& list = it != scales_.end() ? it->second : defaultScales_;
    return {200, json{{"rev", list.rev}, {"scales", list.scales}, {"profiles", list.profiles}}.dump()};
}

testBackend::reply testBackend::report(const std::string& token) {
    std::lock_guard lock(mu_);
    std::string rev;
    // Without a programmed rev the report follows the token's list, so setScales() alone is enough
    // to announce a new rev.
    if (reportAnswer_.rev) {
        rev = *reportAnswer_.rev;
    } else {
        auto it = scales_.find(token);
        rev = it != scales_.end() ? it->second.rev : defaultScales_.rev;
    }
    return {200, json{{"rev", rev}, {"discover", reportAnswer_.discover}}.dump()};
}

}  // namespace kelvarn::test
