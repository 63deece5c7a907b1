#include "local/weights_endpoint.h"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include "local/health.h"
#include "local/live_page.h"
#include "base/calendar.h"
#include "base/json.h"
#include "base/product.h"
#include "base/text.h"
#include "platform/process.h"

namespace kelvarn {

const std::string_view webAppDomain = KELVARN_WEB_APP_DOMAIN;

// ---- the view ----

namespace {

// The document's keys in their sorted order. The weights document is
// encoded with an empty "now", which each request fills in.
template <class ScaleList>
struct documentOf {
    std::string Now;
    ScaleList Scales;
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

// A scale as the live view's page reads it.
struct liveScale : localScale {
    std::optional<std::int64_t> Decimals;
    std::optional<std::int64_t> PollMs;
    std::optional<std::string> DownSince;
    std::optional<std::string> Reach;
    std::optional<countersDoc> Support;

    template <class F>
    void fields(F& f) {
        localScale::fields(f);
        f("decimals", Decimals, omitEmpty);
        f("poll_ms", PollMs, omitEmpty);
        f("down_since", DownSince, omitEmpty);
        f("reach", Reach, omitEmpty);
        f("support", Support, omitEmpty);
    }
};

using weightsDoc = documentOf<std::vector<localScale>&>;
using liveDoc = documentOf<std::vector<liveScale>>;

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
        ask = noteRead(now);
        taken = document_;
    }
    if (ask) refresh_->raise();
    return taken;
}

bool localWeights::noteRead(steadyClock::time_point now) const {
    readAt_ = now;
    const bool ask = refresh_ && !refreshAsked_ && now - handedOverAt_ >= staleAfter_;
    if (ask) refreshAsked_ = true;
    return ask;
}

std::vector<localScale> localWeights::liveView() const {
    auto now = steadyClock::now();
    std::vector<localScale> view;
    bool ask = false;
    {
        std::lock_guard lock(localMu_);
        ask = noteRead(now);
        view = localView_;
    }
    if (ask) refresh_->raise();
    return view;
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

void localWeights::reportAccepted(steadyClock::time_point at) {
    auto wall = std::chrono::system_clock::now() - (steadyClock::now() - at);
    std::lock_guard lock(localMu_);
    reports_ = {at, std::chrono::time_point_cast<std::chrono::system_clock::duration>(wall), {}, false};
}

void localWeights::reportFailed(std::string why, bool tokenRefused) {
    std::lock_guard lock(localMu_);
    reports_.failing = std::move(why);
    reports_.refused = tokenRefused;
}

reportHealth localWeights::reports() const {
    std::lock_guard lock(localMu_);
    return reports_;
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

// A 405 names the methods the path does answer.
localResponse wrongMethod(localResponse r, std::string allowed) {
    setHeader(r, "Allow", std::move(allowed));
    return plainText(std::move(r), 405, "GET only");
}

// ":" and the port, appended rather than prefixed: g++ 12 warns of an
// overlap that can't happen when a literal is put before a temporary.
std::string portSuffix(std::uint16_t port) {
    std::string suffix = ":";
    suffix += std::to_string(port);
    return suffix;
}

// Host names are case-blind; the port must be this server's.
bool ownHost(std::string_view host, std::uint16_t port) {
    const std::string suffix = portSuffix(port);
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
    if (request.method != "GET") return wrongMethod(std::move(r), "GET, OPTIONS");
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

std::string liveDocument(std::vector<localScale> view, std::string_view yard,
                         std::chrono::system_clock::time_point now) {
    liveDoc doc{rfc3339Utc(now), {}, std::string(productVersion), std::string(yard)};
    doc.Scales.reserve(view.size());
    for (auto& scale : view) {
        liveScale live;
        static_cast<localScale&>(live) = std::move(scale);
        if (live.decimals) live.Decimals = *live.decimals;
        live.PollMs = live.pollMs;
        if (live.downSince) live.DownSince = rfc3339Utc(*live.downSince);
        if (live.counters) live.Support = countersDocOf(live.counters->seen());
        // The page shows the advice the common faults need beside them.
        live.Error = withLiveAdvice(live.Error, live.kind);
        if (live.reach) live.Reach = *live.reach;
        doc.Scales.push_back(std::move(live));
    }
    return encodeJson(doc) + "\n";
}

namespace {

// The page and its data are for this PC's own origin: a request from any
// other page is refused (a same-origin GET carries no Origin at all), and the
// answers carry no cross-origin headers, so no other page can read them.
bool fromOwnOrigin(const localRequest& request, std::uint16_t port) {
    // A browser names the requests another site's page makes, also those that
    // carry no Origin (an image, a script). Only a person's own navigation to
    // the page, from a link anywhere, is let through.
    const bool othersPage = request.fetchSite == "cross-site" || request.fetchSite == "same-site";
    if (othersPage && !(pathOf(request.target) == "/" && request.fetchDest == "document"))
        return false;
    if (request.origin.empty()) return true;
    const std::string suffix = portSuffix(port);
    return request.origin == "http://127.0.0.1" + suffix ||
           request.origin == "http://localhost" + suffix;
}

// Also kept out of other origins' pages as an image, script or frame.
void ownOriginOnly(localResponse& r) {
    setHeader(r, "X-Content-Type-Options", "nosniff");
    setHeader(r, "Cross-Origin-Resource-Policy", "same-origin");
    setHeader(r, "Cache-Control", "no-store");
}

localResponse answerPage(const localRequest& request, std::uint16_t port) {
    if (!fromOwnOrigin(request, port)) return plainText({}, 403, "not allowed");
    if (request.method != "GET") return wrongMethod({}, "GET");
    localResponse r;
    setHeader(r, "Content-Type", "text/html; charset=utf-8");
    setHeader(r, "Content-Security-Policy", livePagePolicy());
    setHeader(r, "X-Frame-Options", "DENY");
    setHeader(r, "Referrer-Policy", "no-referrer");
    setHeader(r, "Cross-Origin-Opener-Policy", "same-origin");
    ownOriginOnly(r);
    r.body = livePage();
    return r;
}

localResponse answerLive(const localWeights& weights, const localRequest& request,
                         std::uint16_t port, std::chrono::system_clock::time_point now) {
    if (!fromOwnOrigin(request, port)) return plainText({}, 403, "not allowed");
    if (request.method != "GET") return wrongMethod({}, "GET");
    localResponse r;
    setHeader(r, "Content-Type", "application/json");
    ownOriginOnly(r);
    r.body = liveDocument(weights.liveView(), weights.yard(), now);
    return r;
}

// For a monitoring tool on this PC: no cross-origin headers, so no other
// page can read it, and the same refusal of a foreign Host as every path.
localResponse answerHealth(const localWeights& weights, const localRequest& request,
                           std::chrono::system_clock::time_point now) {
    if (request.method != "GET") return wrongMethod({}, "GET");
    healthJudged judged = judgeHealth(weights.getLocalView(), weights.reports(), steadyClock::now(), now);
    localResponse r;
    r.status = judged.healthy ? 200 : 503;
    setHeader(r, "Content-Type", "application/json");
    ownOriginOnly(r);
    r.body = std::move(judged.document);
    return r;
}

localResponse answer(const localWeights& weights, const localRequest& request, std::uint16_t port,
                     std::chrono::system_clock::time_point now) {
    if (!ownHost(request.host, port)) return plainText({}, 403, "not allowed");
    const std::string_view path = pathOf(request.target);
    if (path == "/weights") return answerWeights(weights, request, now);
    if (path == "/") return answerPage(request, port);
    if (path == liveDataPath) return answerLive(weights, request, port, now);
    if (path == healthPath) return answerHealth(weights, request, now);
    return plainText({}, 404, "404 page not found");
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
