// What the loopback weights endpoint answers: the view handed over by the
// report loop, the origins allowed to read it, and the answer to one request
// (method, path, Host, Origin, cross-origin headers, body). No sockets here;
// local/server.h carries the answers over HTTP.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "scales/reading.h"

namespace kelvarn {

// The endpoint's port on 127.0.0.1, which the web application and the live
// view's address name.
inline constexpr std::uint16_t localPort = 47100;

// The web application's domain (the host of its https origin), a build setting.
extern const std::string_view webAppDomain;

// The weights document less its "now": everything after `{"now":"...",`,
// the line feed included. Encoded once for each view, so a request only
// puts the time in front of it.
using documentTail = std::shared_ptr<const std::string>;

// How the reports to the back end fare, for the health check.
struct reportHealth {
    std::optional<steadyClock::time_point> acceptedAt;  // the last accepted report
    std::optional<std::chrono::system_clock::time_point> acceptedWall;
    std::string failing;   // why reports fail since then; empty when the last went through
    bool refused = false;  // the back end refused the token
};

// The latest view handed over by the report loop, and the yard it belongs to.
// Shared by the report loop (writer) and the server's connections (readers).
class localWeights {
public:
    explicit localWeights(std::string yard = {});

    // Replaces the view; the caller hands the list over.
    void setLocalView(std::vector<localScale> view);
    // A copy of the view, empty before the first hand-over.
    std::vector<localScale> getLocalView() const;
    // The same copy for the live view's page, taken as a read of the view
    // (see refreshWhenStale), raw data and all.
    std::vector<localScale> liveView() const;
    // The latest view's document. The first request after a hand-over
    // encodes it, so a view nobody asks for costs nothing; one that reads
    // the same as the one before keeps the earlier document.
    documentTail document() const;
    // The report loop tells how its reports fare.
    void reportAccepted(steadyClock::time_point at);
    void reportFailed(std::string why, bool tokenRefused);
    reportHealth reports() const;
    // The pairing's yard; fixed while the agent runs, so read without a lock.
    const std::string& yard() const { return yard_; }

    // For a report loop that hands views over only while someone reads them:
    // a request that finds the view older than `staleAfter` raises `refresh`
    // (once for each view), which must outlive these weights.
    void refreshWhenStale(wakeup* refresh, steadyClock::duration staleAfter);
    // Whether a request took the document at or after `since`.
    bool readSince(steadyClock::time_point since) const;

private:
    // Under localMu_: notes a read at `now`; true when the refresh should be
    // raised for it.
    bool noteRead(steadyClock::time_point now) const;

    mutable std::mutex localMu_;
    // Its raw data is set aside for the moment it is encoded.
    mutable std::vector<localScale> localView_;
    mutable documentTail document_;
    mutable bool encoded_ = true;  // document_ is localView_'s
    steadyClock::time_point handedOverAt_ = steadyClock::now();
    mutable std::optional<steadyClock::time_point> readAt_;
    wakeup* refresh_ = nullptr;
    steadyClock::duration staleAfter_{};
    mutable bool refreshAsked_ = false;  // for this view
    reportHealth reports_;
    std::string yard_;
};

// Whether a page of this origin may read the weights. The origin must be
// exactly scheme "://" host, with ":" port where allowed; anything more
// (user info, path, query, fragment) is refused. KELVARN_ORIGIN is read on
// every call.
bool allowedOrigin(std::string_view origin);

// The parts of a request the endpoint looks at: the first value of each header,
// empty when absent.
struct localRequest {
    std::string method;
    std::string target;
    std::string host;
    std::string origin;
    // What a browser says of the request (Sec-Fetch-Site, Sec-Fetch-Dest):
    // who made it and what for; empty from other clients.
    std::string fetchSite;
    std::string fetchDest;
};

struct localResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;  // in the order set
    std::string body;
    // The answer to a HEAD: its headers go out alone, with no body and no
    // Content-Length, so the next answer on the connection stays intact.
    bool headersOnly = false;

    // The header's value, or empty.
    std::string header(std::string_view name) const;
};

// The weights document for this view: "now" in UTC, the scales without their
// raw data (null when none), the version and the yard; one line.
std::string weightsDocument(std::vector<localScale> view, std::string_view yard,
                            std::chrono::system_clock::time_point now);
// The same document from a view's encoded tail.
std::string weightsDocument(const std::string& tail, std::chrono::system_clock::time_point now);
// The live view page's document: the weights document with each scale's raw
// data and, where known, "decimals", "poll_ms" and (for a scale not
// connected) "down_since"; an error of a common cause carries its advice.
std::string liveDocument(std::vector<localScale> view, std::string_view yard,
                         std::chrono::system_clock::time_point now);

// Answers one request: "/weights" for the web application, "/" (the live
// view's page) and its data for this PC's own origin only, "/health" for a
// monitoring tool on this PC. `port` is the
// server's own port: a Host other than 127.0.0.1:port or localhost:port is
// refused on every path, so a page whose host name has been pointed at
// 127.0.0.1 (DNS rebinding) can neither read the weights nor frame the page.
localResponse localHandler(const localWeights& weights, const localRequest& request,
                           std::uint16_t port,
                           std::chrono::system_clock::time_point now =
                               std::chrono::system_clock::now());

}  // namespace kelvarn
