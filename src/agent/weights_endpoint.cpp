#include "agent/weights_endpoint.h"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include "base/calendar.h"
#include "base/json.h"
#include "base/product.h"
#include "base/text.h"
#include "platform/process.h"

namespace kelvarn {

const std::string_view webAppDomain = KELVARN_WEB_APP_DOMAIN;

// ---- the view ----

namespace {

// The document's keys in their sorted order; encoded with an empty "now",
// which each request fills in.
struct weightsDoc {
    std::string Now;
    std::vector<localScale>& Scales;
    std::string Version;
    std::string Yard;

    template <class F>
    void fields(F& f) {
        f("now", Now);
        f("scales", Scales);
        f("version", Version);
        f("yard", Yard);
    }
};

constexpr std::string_view emptyNow = R"({"now":"",)";
constexpr std::string_view nowOpening = R"({"now":")";

// The view's raw data is set aside while it is encoded and then put back:
// the document never shows it, and the view keeps it.
std::string encodeTail(std::vector<localScale>& view, std::string_view yard) {
    std::vector<std::map<std::string, nlohmann::json>> raw(view.size());
    for (std::size_t i = 0; i < view.size(); ++i) std::swap(raw[i], view[i].Raw);
    weightsDoc doc{{}, view, std::string(productVersion), std::string(yard)};
    std::string text = encodeJson(doc);
    for (std::size_t i = 0; i < view.size(); ++i) std::swap(raw[i], view[i].Raw);
    return text.substr(emptyNow.size()) + "\n";
}

}  // namespace

localWeights::localWeights(std::string yard) : yard_(std::move(yard)) {
    std::vector<localScale> none;
    document_ = std::make_shared<const std::string>(encodeTail(none, yard_));
}

void localWeights::setLocalView(std::vector<localScale> view) {
    auto now = steadyClock::now();
    std::lock_guard lock(localMu_);
    localView_ = std::move(view);
    encoded_ = false;
    handedOverAt_ = now;
    refreshAsked_ = false;
}

// Encoded under the lock: a hand-over waits for at most one encoding, and
// requests that come together encode the view once.
documentTail localWeights::document() const {
    auto now = steadyClock::now();
    bool ask = false;
    documentTail taken;
    {
        std::lock_guard lock(localMu_);
        if (!encoded_) {
            std::string tail = encodeTail(localView_, yard_);
            if (tail != *document_) document_ = std::make_shared<const std::string>(std::move(tail));
            encoded_ = true;
        }
        readAt_ = now;
        ask = refresh_ && !refreshAsked_ && now - handedOverAt_ >= staleAfter_;
        if (ask) refreshAsked_ = true;
        taken = document_;
    }
    if (ask) refresh_->raise();
    return taken;
}

void localWeights::refreshWhenStale(wakeup* refresh, steadyClock::duration staleAfter) {
    std::lock_guard lock(localMu_);
    refresh_ = refresh;
    staleAfter_ = staleAfter;
}

bool localWeights::readSince(steadyClock::time_point since) const {
    std::lock_guard lock(localMu_);
    return readAt_ && *readAt_ >= since;
}

std::vector<localScale> localWeights::getLocalView() const {
    std::lock_guard lock(localMu_);
    return localView_;
}

// ---- origins ----

namespace {

// An origin taken apart: scheme "://" host, then ":" and a port when a
// colon follows the host. Nothing else may follow.
struct originParts {
    std::string_view scheme;
    std::string_view host;
    std::optional<std::string_view> port;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Lower-case DNS labels of letters, digits and hyphens, none of them empty.
bool isHostName(std::string_view host) {
    if (host.empty() || host.front() == '.' || host.back() == '.' ||
        host.find("..") != std::string_view::npos)
        return false;
    return std::ranges::all_of(host, [](char c) {
        return (c >= 'a' && c <= 'z') || isDigit(c) || c == '-' || c == '.';
    });
}

// Digits only, at most 65535; empty stands for the scheme's default.
bool isPort(std::string_view port) {
    if (port.size() > 5 || !std::ranges::all_of(port, isDigit)) return false;
    unsigned value = 0;
    for (char c : port) value = value * 10 + unsigned(c - '0');
    return value <= 65535;
}

std::optional<originParts> parseOrigin(std::string_view origin) {
    const auto sep = origin.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    originParts parts{origin.substr(0, sep), origin.substr(sep + 3), std::nullopt};
    if (parts.scheme != "https" && parts.scheme != "http") return std::nullopt;
    if (auto colon = parts.host.find(':'); colon != std::string_view::npos) {
        parts.port = parts.host.substr(colon + 1);
        parts.host = parts.host.substr(0, colon);
        if (!isPort(*parts.port)) return std::nullopt;
    }
    if (!isHostName(parts.host)) return std::nullopt;
    return parts;
}

bool isWebApp(const originParts& o) {
    if (o.scheme != "https" || o.port) return false;
    const std::string dotDomain = "." + std::string(webAppDomain);
    return o.host == webAppDomain || o.host.ends_with(dotDomain);
}

// Pages served from this PC, on any port; the colon is required.
bool isLoopbackPage(const originParts& o) {
    return o.scheme == "http" && o.port && (o.host == "localhost" || o.host == "127.0.0.1");
}

}  // namespace

bool allowedOrigin(std::string_view origin) {
    if (auto parts = parseOrigin(origin); parts && (isWebApp(*parts) || isLoopbackPage(*parts)))
        return true;
    auto own = platform::env("KELVARN_ORIGIN");
    return own && !own->empty() && origin == *own;
}

// ---- answers ----

std::string localResponse::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (key == name) return value;
    return {};
}

namespace {

void setHeader(localResponse& r, std::string name, std::string value) {
    for (auto& [key, old] : r.headers)
        if (key == name) {
            old = std::move(value);
            return;
        }
    r.headers.emplace_back(std::move(name), std::move(value));
}

localResponse plainText(localResponse r, int status, std::string_view text) {
    r.status = status;
    setHeader(r, "Content-Type", "text/plain; charset=utf-8");
    setHeader(r, "X-Content-Type-Options", "nosniff");
    r.body = std::string(text) + "\n";
    return r;
}

// Host names are case-blind; the port must be this server's.
bool ownHost(std::string_view host, std::uint16_t port) {
    const std::string suffix = ":" + std::to_string(port);
    if (!host.ends_with(suffix)) return false;
    std::string_view name = host.substr(0, host.size() - suffix.size());
    return name == "127.0.0.1" || equalFoldAscii(name, "localhost");
}

std::string_view pathOf(std::string_view target) { return target.substr(0, target.find('?')); }

localResponse answerWeights(const localWeights& weights, const localRequest& request,
                            std::chrono::system_clock::time_point now) {
    localResponse r;
    if (!request.origin.empty()) {
        if (!allowedOrigin(request.origin)) return plainText(std::move(r), 403, "not allowed");
        setHeader(r, "Access-Control-Allow-Origin", request.origin);
        setHeader(r, "Vary", "Origin");
        setHeader(r, "Access-Control-Allow-Private-Network", "true");
        setHeader(r, "Access-Control-Allow-Methods", "GET");
    }
    if (request.method == "OPTIONS") {
        r.status = 204;
        return r;
    }
    if (request.method != "GET") return plainText(std::move(r), 405, "GET only");
    setHeader(r, "Content-Type", "application/json");
    setHeader(r, "Cache-Control", "no-store");
    r.body = weightsDocument(*weights.document(), now);
    return r;
}

}  // namespace

// The time's text needs no escapes (digits, "-", ":", "T", ".", "Z"), so it
// goes in as it is.
std::string weightsDocument(const std::string& tail, std::chrono::system_clock::time_point now) {
    std::string time = rfc3339Utc(now);
    std::string document;
    document.reserve(nowOpening.size() + time.size() + 2 + tail.size());
    document.append(nowOpening).append(time).append("\",").append(tail);
    return document;
}

std::string weightsDocument(std::vector<localScale> view, std::string_view yard,
                            std::chrono::system_clock::time_point now) {
    return weightsDocument(encodeTail(view, yard), now);
}

namespace {

localResponse answer(const localWeights& weights, const localRequest& request, std::uint16_t port,
                     std::chrono::system_clock::time_point now) {
    if (!ownHost(request.host, port)) return plainText({}, 403, "not allowed");
    if (pathOf(request.target) != "/weights") return plainText({}, 404, "404 page not found");
    return answerWeights(weights, request, now);
}

}  // namespace

localResponse localHandler(const localWeights& weights, const localRequest& request,
                           std::uint16_t port, std::chrono::system_clock::time_point now) {
    localResponse r = answer(weights, request, port, now);
    // Whatever a HEAD is answered (405 at /weights), the answer has no body.
    if (request.method == "HEAD") {
        r.body.clear();
        r.headersOnly = true;
    }
    return r;
}

}  // namespace kelvarn
