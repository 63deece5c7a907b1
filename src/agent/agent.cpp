#include "agent/agent.h"

#include <set>

#include <fmt/format.h>

#include "agent/cloud.h"
#include "base/product.h"
#include "net/network.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/log.h"
#include "platform/process.h"

namespace kelvarn {

using namespace std::chrono_literals;

namespace {

constexpr steadyClock::duration configDeadline = 15s;
constexpr steadyClock::duration reportDeadline = 8s;
constexpr steadyClock::duration tick = 250ms;
constexpr steadyClock::duration heartbeat = 2s;
constexpr steadyClock::duration emptyHeartbeat = 5s;
constexpr steadyClock::duration failurePause = 2s;
constexpr steadyClock::duration refusedPause = 60s;

rawJson jsonText(std::string_view s) { return rawJson{encodeJson(std::string(s))}; }

rpcParams tokenParams(const savedState& state) {
    return {{"p_token", jsonText(state.Token)}, {"p_version", jsonText(productVersion)}};
}

std::string siteSuffix(const savedState& state) {
    return state.Site.empty() ? "" : " (" + state.Site + ")";
}

}  // namespace

std::string cachedConfigPath() { return joinPath(dataDir(), "scales.json"); }

void removeCachedConfigLeftovers() {
    platform::removeLeftovers(dataDir(), "scales.json.", ".tmp");
}

void saveCachedConfig(const scaleList& list) {
    std::string path = cachedConfigPath();
    std::string temporary = path + ".tmp";
    removeCachedConfigLeftovers();
    if (!platform::makeDirs(dataDir())) return;
    if (!platform::writeNewFile(temporary, encodeJson(list))) return;
    if (!platform::replaceFile(temporary, path)) platform::removeFile(temporary);
}

result<> readCachedConfig(scaleList& list) {
    auto bytes = platform::readSmallFile(cachedConfigPath(), maxCachedConfigBytes,
                                         platform::beyondCap::refuse);
    if (!bytes) return fail(std::move(bytes.error()));
    return decodeJson(*bytes, list);
}

void agent::start(const scaleDef& def) {
    running r;
    r.poller = newPoller(def, &changed_);
    r.task = std::thread([p = r.poller.get()] { p->run(); });
    pollers_[def.ID] = std::move(r);
    if (def.isSerial())
        logf("{} on {}: {}", def.Name, def.SerialPort, serialUnsupported);
    else
        logf("reading {} at {}:{} (unit {})", def.Name, def.Host, def.Port, def.UnitID);
}

void agent::stop(running& r) {
    r.poller->shutdown();
    if (r.task.joinable()) r.task.join();
}

void agent::stopAll() {
    for (auto& [id, r] : pollers_) stop(r);
    pollers_.clear();
}

void agent::apply(const scaleList& list) {
    profiles_ = list.Profiles;
    std::vector<netInfo> networks = localNetworks();
    std::set<std::string> present;
    for (const scaleDef& def : list.Scales) {
        if (!def.isSerial() && !inNetworks(def.Host, networks))
            logf("{} is at {}, which isn't on this PC's network: it can only be read if a router "
                 "connects the two",
                 def.Name, def.Host);
        present.insert(def.ID);
        if (auto found = pollers_.find(def.ID); found != pollers_.end()) {
            if (sameDef(found->second.poller->def(), def)) continue;
            stop(found->second);
        }
        start(def);
    }
    for (auto it = pollers_.begin(); it != pollers_.end();) {
        if (present.contains(it->first)) {
            ++it;
            continue;
        }
        stop(it->second);
        logf("stopped reading {}", it->second.poller->def().Name);
        it = pollers_.erase(it);
    }
    if (list.Scales.empty())
        logf("no scales are set up for this computer yet: add them in Kelvarn under Settings, Scales");
    rev_ = list.Rev;
}

result<> agent::loadConfig(const context& ctx) {
    context call = ctx.withTimeout(configDeadline);
    scaleList list;
    if (auto fetched = rpc(call, "scale_agent_config", tokenParams(state_), &list); !fetched) {
        if (!pollers_.empty()) return fetched;
        scaleList saved;
        if (auto cached = readCachedConfig(saved); !cached) {
            // No list saved yet is the usual first start; one that is there
            // but unusable is told with the call's failure.
            if (!platform::fileSize(cachedConfigPath())) return fetched;
            std::string message =
                fmt::format("{}, and the scale list saved last time can't be used: {}",
                            fetched.error().message(), cached.error().message());
            return fail(wrapAs(std::move(fetched.error()), std::move(message)));
        }
        logf("{}: using the scale list saved last time", fetched.error().message());
        saved.Rev.clear();
        apply(saved);
        return {};
    }
    saveCachedConfig(list);
    apply(list);
    return {};
}

namespace {

struct reportAnswer {
    std::string Rev;
    bool Discover = false;
    template <class F>
    void fields(F& f) {
        f("rev", Rev);
        f("discover", Discover);
    }
};

}  // namespace

// What the report loop keeps from one pass to the next.
struct agent::loopState {
    std::optional<steadyClock::time_point> lastReport;  // when the back end last accepted one
    std::optional<steadyClock::time_point> reportedAt;  // when the last one went out
    std::map<std::string, reading> lastSent;
    bool failing = false;
    bool unpaired = false;
    bool searchNoted = false;

    // A change goes out at once; otherwise a heartbeat when one is due.
    bool due(bool changed, bool noReadings) const {
        if (!lastReport) return true;
        auto since = steadyClock::now() - *lastReport;
        if (!changed && since < heartbeat) return false;
        return !(noReadings && since < emptyHeartbeat);
    }
};

// Until the next tick, or sooner when a reading changed and the last report
// left at least a tick ago: a change goes out at once, and reports stay at
// most one a tick. False when the context ended.
bool agent::waitForPass(const context& ctx, steadyClock::time_point tickAt,
                        std::optional<steadyClock::time_point> reportedAt) {
    for (;;) {
        bool changed = changed_.waitUntil(ctx, tickAt);
        if (ctx.cancelled()) return false;
        if (!changed || !reportedAt || steadyClock::now() - *reportedAt >= tick) return true;
    }
}

// Every poller's latest reading, also handed to the local endpoint; `changed`
// tells whether any differs from what the back end last accepted.
std::vector<reading> agent::takeReadings(const loopState& s, bool& changed) {
    std::vector<reading> readings;
    std::vector<localScale> view;
    changed = false;
    for (const auto& [id, r] : pollers_) {
        reading current = r.poller->current();
        auto sent = s.lastSent.find(id);
        if (sent == s.lastSent.end() || !sent->second.same(current)) changed = true;
        localScale local;
        static_cast<reading&>(local) = current;
        local.Name = r.poller->def().Name;
        view.push_back(std::move(local));
        readings.push_back(std::move(current));
    }
    local_.setLocalView(std::move(view));
    return readings;
}

// A failed report is logged once per run of failures, then paused after.
// False when the context ended during the pause.
bool agent::reportFailed(const context& ctx, const error& why, loopState& s) {
    if (why.is(errorKind::notPaired)) {
        if (!s.unpaired)
            logf("Kelvarn says this computer is no longer paired. Make a new pairing code "
                 "in Kelvarn and run {} to pair again.",
                 platform::executableName);
        s.unpaired = true;
        return sleepCtx(ctx, refusedPause);
    }
    if (!s.failing) logf("sending readings: {} (will keep trying)", why.message());
    s.failing = true;
    return sleepCtx(ctx, failurePause);
}

// Sends the readings and acts on the answer.
agent::reportOutcome agent::report(const context& ctx, std::vector<reading> readings,
                                   loopState& s) {
    std::string readingsJson = readings.empty() ? "[]" : encodeJson(readings);
    rpcParams params = {{"p_token", jsonText(state_.Token)},
                        {"p_readings", rawJson{readingsJson}}};
    reportAnswer answer;
    s.reportedAt = steadyClock::now();
    auto sent = rpc(ctx.withTimeout(reportDeadline), "scale_agent_report", params, &answer);
    if (!sent) {
        bool paused = !ctx.done() && reportFailed(ctx, sent.error(), s);
        return paused ? reportOutcome::failed : reportOutcome::stopped;
    }

    if (s.failing || s.unpaired) logf("sending readings to Kelvarn again");
    s.failing = s.unpaired = false;
    if (answer.Discover && !s.searchNoted) {
        logf("Kelvarn asked for a search for scales, which this version of the agent can't "
             "do yet");
        s.searchNoted = true;
    }
    s.lastReport = steadyClock::now();
    for (auto& r : readings) s.lastSent[r.ScaleID] = std::move(r);
    if (!answer.Rev.empty() && answer.Rev != rev_)
        if (auto loaded = loadConfig(ctx); !loaded)
            logf("getting the new scale list: {}", loaded.error().message());
    return reportOutcome::accepted;
}

void agent::reportLoop(const context& ctx) {
    loopState s;
    steadyClock::time_point nextTick = steadyClock::now() + tick;
    for (;;) {
        if (!waitForPass(ctx, nextTick, s.reportedAt)) return;
        if (auto now = steadyClock::now(); now >= nextTick) {
            // Ticks that fall inside a long pass are dropped, not caught up.
            nextTick += tick;
            if (nextTick <= now) nextTick = now + tick;
        }
        bool changed;
        std::vector<reading> readings = takeReadings(s, changed);
        if (!s.due(changed, readings.empty())) continue;
        reportOutcome sent = report(ctx, std::move(readings), s);
        if (sent == reportOutcome::stopped) return;
        // After a failure's pause the ticks start afresh.
        if (sent == reportOutcome::failed) nextTick = steadyClock::now() + tick;
    }
}

result<> runAgent(const context& ctx) {
    auto state = loadState();
    // The pairing is locked to the system and administrators: without
    // those rights it can be there and still unreadable.
    if (!state && state.error().is(errorKind::noAccess))
        return fail(wrapAs(std::move(state.error()),
                           fmt::format("this computer's pairing can only be read with "
                                       "administrator rights ({})",
                                       platform::protectedFileAdvice)));
    if (!state)
        return fail(fmt::format(
            "this computer isn't paired with Kelvarn yet ({}). Run {} and enter a pairing code",
            state.error().message(), platform::executableName));
    // Saves cut short by a crash or a kill leave their temporary files.
    removeStateLeftovers();
    removeCachedConfigLeftovers();
    agent a(*state);
    // Declared after the agent, so it shuts down before the agent goes.
    localServer server = startLocalServer(ctx, a.local());
    logf("{} {} started for {}{}", displayName, productVersion, state->Yard, siteSuffix(*state));
    for (const std::string& line : networkAdvice(localNetworks())) logf("{}", line);

    steadyClock::duration wait = 5s;
    for (;;) {
        auto loaded = a.loadConfig(ctx);
        if (loaded) break;
        logf("getting the scale list: {}", loaded.error().message());
        if (!sleepCtx(ctx, wait)) return {};
        if (wait < 60s) wait *= 2;
    }
    a.reportLoop(ctx);
    return {};
}

}  // namespace kelvarn
