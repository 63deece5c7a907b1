// The running agent: the scale list kept in step with the back end, a
// poller per scale, and the report loop that sends their readings.
#include "agent/agent.h"

#include <future>
#include <set>

#include <fmt/format.h>

#include "cloud/cloud.h"
#include "local/server.h"
#include "agent/pollers.h"
#include "serial/rtu_bus.h"
#include "base/product.h"
#include "net/network.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/limits.h"
#include "platform/log.h"
#include "platform/process.h"
#include "scales/weight.h"

namespace kelvarn {

using namespace std::chrono_literals;

namespace {

constexpr steadyClock::duration configDeadline = 15s;
constexpr steadyClock::duration reportDeadline = 8s;
constexpr steadyClock::duration tick = 250ms;
constexpr steadyClock::duration heartbeat = 2s;
constexpr steadyClock::duration emptyHeartbeat = 5s;
// How often freed memory inside the heaps goes back to the system.
constexpr steadyClock::duration memoryReturnEvery = 60s;
constexpr steadyClock::duration failurePause = 2s;
constexpr steadyClock::duration refusedPause = 60s;
constexpr steadyClock::duration firstListWait = 5s;

// The wait before the next attempt at a scale list: doubled up to 80 s.
steadyClock::duration nextListWait(steadyClock::duration wait) {
    return wait < 60s ? wait * 2 : wait;
}

template <class T>
bool ready(const std::future<T>& f) {
    return f.valid() && f.wait_for(steadyClock::duration::zero()) == std::future_status::ready;
}

rpcParams tokenParams(const savedState& state) {
    return {{"p_token", jsonText(state.Token)}, {"p_version", jsonText(productVersion)}};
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
    if (!platform::writeNewFile(temporary, encodeJson(list), platform::fileAccess::ownerOnly))
        return;
    if (!platform::replaceFile(temporary, path)) platform::removeFile(temporary);
}

result<> readCachedConfig(scaleList& list) {
    auto bytes = platform::readSmallFile(cachedConfigPath(), maxCachedConfigBytes,
                                         platform::beyondCap::refuse);
    if (!bytes) return fail(std::move(bytes.error()));
    return decodeJson(*bytes, list);
}

void agent::start(const scaleDef& def, std::string refusal) {
    running r;
    r.poller = newPoller(def, &changed_, refusal);
    r.poller->start();
    r.reach = std::make_shared<const std::string>(reachInWords(def));
    r.refusal = std::move(refusal);
    // The first two kinds keep the lines they always had.
    if (!r.refusal.empty())
        logf("{}: {}", def.Name, r.refusal);
    else if (def.kind() == scaleKind::serialLines)
        logf("reading {} on {}", def.Name, def.SerialPort);
    else if (def.kind() == scaleKind::modbusTcp)
        logf("reading {} at {}:{} (unit {})", def.Name, def.Host, def.Port, def.UnitID);
    else
        logf("reading {}: {}", def.Name, *r.reach);
    pollers_[def.ID] = std::move(r);
}

void agent::stop(running& r) { r.poller->shutdown(); }

void agent::stopAll() {
    for (auto& [id, r] : pollers_) stop(r);
    pollers_.clear();
}

void agent::apply(const scaleList& list) {
    profiles_ = list.Profiles;
    std::vector<netInfo> networks = localNetworks();
    std::set<std::string> present;
    const std::map<std::string, std::string> clashes = portClashes(list.Scales);
    for (const scaleDef& def : list.Scales) {
        auto clash = clashes.find(def.ID);
        std::string refusal = clash == clashes.end() ? std::string() : clash->second;
        if (!onLocalPort(def.kind()) && !inNetworks(def.Host, networks))
            logf("{} is at {}, which isn't on this PC's network: it can only be read if a router "
                 "connects the two",
                 def.Name, def.Host);
        present.insert(def.ID);
        if (auto found = pollers_.find(def.ID); found != pollers_.end()) {
            // The poller's copy has its defaults filled in, so the new entry
            // is compared once it has them too: a scale that leaves them to
            // the poller is the same scale in every list.
            if (sameDef(found->second.poller->def(), withPollerDefaults(def)) &&
                found->second.refusal == refusal)
                continue;
            stop(found->second);
        }
        start(def, std::move(refusal));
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

result<scaleList> fetchScaleList(const context& ctx, const savedState& state) {
    scaleList list;
    auto fetched =
        rpc(ctx.withTimeout(configDeadline), "scale_agent_config", tokenParams(state), &list);
    if (!fetched) return fail(std::move(fetched.error()));
    return list;
}

result<scaleList> agent::fetchConfig(const context& ctx) const {
    return fetchScaleList(ctx, state_);
}

result<> agent::useConfig(result<scaleList> fetched) {
    if (!fetched) {
        if (!pollers_.empty()) return fail(std::move(fetched.error()));
        scaleList saved;
        if (auto cached = readCachedConfig(saved); !cached) {
            // No list saved yet is the usual first start; one that is there
            // but unusable is told with the call's failure.
            if (!platform::fileSize(cachedConfigPath())) return fail(std::move(fetched.error()));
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
    saveCachedConfig(*fetched);
    apply(*fetched);
    return {};
}

result<> agent::loadConfig(const context& ctx) { return useConfig(fetchConfig(ctx)); }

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

// The parameters of "scale_agent_report".
struct reportParams {
    std::string Token;
    std::vector<reading> Readings;   // [] when no scale is set up
    std::optional<infoBlock> Info;   // only when something about the PC changed

    rpcParams forRpc() const {
        rpcParams params = {
            {"p_token", jsonText(Token)},
            {"p_readings", rawJson{Readings.empty() ? "[]" : encodeJson(Readings)}}};
        if (Info) params["p_info"] = rawJson{encodeJson(*Info)};
        return params;
    }
};

}  // namespace

// What one report came back with.
struct agent::reportDone {
    result<reportAnswer> answer;
    reportParams sent;
    steadyClock::time_point at;  // when the answer came
};

// What the report loop keeps from one pass to the next. Reports and fetches
// of a new list run on tasks of their own, so the loop keeps ticking and the
// local view keeps up with the scales while the back end is slow.
struct agent::loopState {
    std::optional<steadyClock::time_point> lastReport;  // when the back end last accepted one
    std::optional<steadyClock::time_point> reportedAt;  // when the last one went out
    std::optional<steadyClock::time_point> pausedUntil;  // after a failure
    std::map<std::string, reading> lastSent;
    bool failing = false;
    bool unpaired = false;
    std::future<reportDone> reporting;  // the report in flight; one at a time

    // A named list that can't be used is fetched again with the first
    // list's back-off, its failure logged once per text.
    std::future<result<scaleList>> fetching;
    std::string fetchRev;  // the rev the back-off counts for
    steadyClock::time_point fetchAt;
    steadyClock::duration fetchWait = firstListWait;
    std::string fetchLogged;

    steadyClock::time_point trimAt = deadlineAfter(memoryReturnEvery);

    // A change goes out at once; otherwise a heartbeat when one is due.
    bool due(bool changed, bool noReadings) const {
        if (!lastReport) return true;
        auto since = steadyClock::now() - *lastReport;
        if (!changed && since < heartbeat) return false;
        return !(noReadings && since < emptyHeartbeat);
    }
    bool mayReport() const {
        return !reporting.valid() && !(pausedUntil && steadyClock::now() < *pausedUntil);
    }
    // Reports go out at least a tick apart, however the loop was woken.
    steadyClock::time_point spacedFrom() const {
        return reportedAt ? *reportedAt + tick : steadyClock::time_point::min();
    }

    // When the loop must look again though nothing raised it: the first
    // tick at which a pause ends or a heartbeat falls due. Every tick while a
    // call is out (its answer may be ready just after it raised), before the
    // first accepted report, and while a request read the view lately, so
    // that what it serves stays at most a tick old; any other tick would find
    // nothing to do. A change raises the loop itself.
    steadyClock::time_point nextLook(steadyClock::time_point nextTick, bool noReadings,
                                     bool viewRead) const {
        if (viewRead || reporting.valid() || fetching.valid()) return nextTick;
        if (!lastReport && !pausedUntil) return nextTick;
        steadyClock::time_point due =
            lastReport ? deadlineAfter(noReadings ? emptyHeartbeat : heartbeat, *lastReport)
                       : nextTick;
        if (pausedUntil) due = std::max(due, *pausedUntil);
        return firstTickFrom(due, nextTick);
    }

    // The first tick at or after `at`, on the grid that `nextTick` is on.
    static steadyClock::time_point firstTickFrom(steadyClock::time_point at,
                                                 steadyClock::time_point nextTick) {
        if (at <= nextTick) return nextTick;
        if (at == steadyClock::time_point::max()) return at;
        auto ticks = (at - nextTick + tick - steadyClock::duration(1)) / tick;
        return nextTick + ticks * tick;
    }
};

// Until `lookAt`, or sooner when a reading changed (or a call came back, or a
// request found the local view stale) and the last report left at least a
// tick ago; a raise sooner than that waits until a tick has passed since that
// report, not for the next tick of the loop's own grid, which may come later:
// a change goes out at once, and reports stay at least a tick apart. False
// when the context ended.
bool agent::waitForPass(const context& ctx, steadyClock::time_point lookAt, const loopState& s) {
    steadyClock::time_point until = lookAt;
    for (;;) {
        bool changed = changed_.waitUntil(ctx, until);
        if (ctx.done()) return false;
        if (!changed || steadyClock::now() >= s.spacedFrom()) return true;
        until = std::min(until, s.spacedFrom());
    }
}

// Every poller's latest reading, also handed to the local endpoint; `changed`
// tells whether any differs from what the back end last accepted.
std::vector<reading> agent::takeReadings(const loopState& s, bool& changed) {
    std::vector<reading> readings;
    std::vector<localScale> view;
    changed = false;
    for (auto& [id, r] : pollers_) {
        reading current = r.poller->current();
        auto sent = s.lastSent.find(id);
        if (sent == s.lastSent.end() || !sent->second.same(current)) changed = true;
        if (current.Connected) r.heardAt = current.ReadAt;
        localScale local;
        static_cast<reading&>(local) = current;
        local.Name = r.poller->def().Name;
        local.decimals = shownDecimals(r.poller->def());
        local.pollMs = r.poller->def().Config.PollMs;
        local.reach = r.reach;
        local.kind = r.poller->def().kind();
        if (!current.Connected) local.downSince = r.heardAt;
        local.counters = r.poller->sharedCounters();
        view.push_back(std::move(local));
        readings.push_back(std::move(current));
    }
    local_.setLocalView(std::move(view));
    return readings;
}

// Sends the readings on the kept report thread; the answer is taken in a
// later pass.
void agent::startReport(const context& ctx, std::vector<reading> readings, loopState& s) {
    s.reportedAt = steadyClock::now();
    reportParams params{state_.Token, std::move(readings), info_.pendingInfo()};
    auto send = [ctx, &answered = changed_, params = std::move(params)]() mutable {
        reportAnswer answer;
        auto sent =
            rpc(ctx.withTimeout(reportDeadline), "scale_agent_report", params.forRpc(), &answer);
        reportDone done{
            sent ? result<reportAnswer>(std::move(answer)) : fail(std::move(sent.error())),
            std::move(params), steadyClock::now()};
        answered.raise();
        return done;
    };
    s.reporting = reporter_.run(std::move(send));
}

// Acts on a report or a fetch that came back since the last pass.
void agent::takeAnswers(const context& ctx, loopState& s) {
    if (ready(s.reporting)) {
        reportDone done = s.reporting.get();
        if (done.answer) reportAccepted(ctx, done, s);
        else if (!ctx.done()) reportFailed(done.answer.error(), done.at, s);
    }
    if (ready(s.fetching)) fetchEnded(ctx, s.fetching.get(), s);
}

// A failed report is logged once per run of failures; no report goes out
// until its pause has passed.
void agent::reportFailed(const error& why, steadyClock::time_point at, loopState& s) {
    local_.reportFailed(why.message(), why.is(errorKind::notPaired));
    if (why.is(errorKind::notPaired)) {
        if (!s.unpaired)
            logf("Kelvarn says this computer is no longer paired. Make a new pairing code "
                 "in Kelvarn and run {} to pair again.",
                 platform::executableName);
        s.unpaired = true;
        s.pausedUntil = deadlineAfter(refusedPause, at);
        return;
    }
    if (!s.failing) logf("sending readings: {} (will keep trying)", why.message());
    s.failing = true;
    s.pausedUntil = deadlineAfter(failurePause, at);
}

void agent::reportAccepted(const context& ctx, reportDone& done, loopState& s) {
    if (s.failing || s.unpaired) logf("sending readings to Kelvarn again");
    s.failing = s.unpaired = false;
    s.pausedUntil.reset();
    local_.reportAccepted(done.at);
    info_.infoSent(done.sent.Info);
    if (done.answer->Discover) startSearch(ctx);
    s.lastReport = done.at;
    for (auto& r : done.sent.Readings) s.lastSent[r.ScaleID] = std::move(r);
    fetchNamed(ctx, done.answer->Rev, s);
}

// Fetches the list a report named when it isn't the one in use, on a task of
// its own; a new rev is fetched at once, a failed one after its back-off.
void agent::fetchNamed(const context& ctx, const std::string& named, loopState& s) {
    if (named.empty() || named == rev_ || s.fetching.valid()) return;
    auto now = steadyClock::now();
    if (named != s.fetchRev) {
        s.fetchRev = named;
        s.fetchWait = firstListWait;
        s.fetchAt = now;
    }
    if (now < s.fetchAt) return;
    s.fetching = std::async(std::launch::async, [this, ctx] {
        result<scaleList> fetched = fetchConfig(ctx);
        changed_.raise();
        return fetched;
    });
}

void agent::fetchEnded(const context& ctx, result<scaleList> fetched, loopState& s) {
    if (fetched) {
        useConfig(std::move(fetched));
        s.fetchRev.clear();
        s.fetchLogged.clear();
        return;
    }
    if (ctx.done()) return;
    s.fetchAt = deadlineAfter(s.fetchWait);
    s.fetchWait = nextListWait(s.fetchWait);
    auto used = useConfig(std::move(fetched));
    if (used || used.error().message() == s.fetchLogged) return;
    s.fetchLogged = used.error().message();
    logf("getting the new scale list: {}", s.fetchLogged);
}

void agent::reportLoop(const context& ctx) {
    loopState s;
    // A request that finds the view older than a tick wakes the loop.
    local_.refreshWhenStale(&changed_, tick);
    steadyClock::time_point nextTick = deadlineAfter(tick);
    steadyClock::time_point lookAt = nextTick;
    while (waitForPass(ctx, lookAt, s)) {
        auto now = steadyClock::now();
        if (now >= nextTick) {
            // Ticks that fall inside a long pass, or that had nothing to do,
            // are dropped, not caught up.
            nextTick += tick;
            if (nextTick <= now) nextTick = now + tick;
        }
        takeAnswers(ctx, s);
        if (now >= s.trimAt) {
            platform::returnFreedMemory();
            s.trimAt = now + memoryReturnEvery;
        }
        bool changed;
        std::vector<reading> readings = takeReadings(s, changed);
        bool noReadings = readings.empty();
        bool due = s.mayReport() && s.due(changed, noReadings);
        bool spaced = now >= s.spacedFrom();
        if (due && spaced) startReport(ctx, std::move(readings), s);
        lookAt = s.nextLook(nextTick, noReadings, local_.readSince(now - heartbeat));
        if (due && !spaced) lookAt = std::min(lookAt, s.spacedFrom());
    }
    // Calls in flight end with the context; they finish before the agent goes.
    if (s.reporting.valid()) s.reporting.wait();
    if (s.fetching.valid()) s.fetching.wait();
    waitForSearches();
}

result<> runAgent(const context& ctx) {
    if (auto safe = checkDataDir(); !safe) return fail(std::move(safe.error()));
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
    platform::raiseDescriptorLimit();
    platform::returnLargeFreedBlocks();
    // Saves cut short by a crash or a kill leave their temporary files.
    removeStateLeftovers();
    removeCachedConfigLeftovers();
    agent a(*state);
    // Declared after the agent, so it shuts down before the agent goes.
    localServer server = startLocalServer(ctx, a.local());
    logf("{} {} started for {}{}", displayName, productVersion, state->Yard, siteSuffix(*state));
    for (const std::string& line : networkAdvice(localNetworks())) logf("{}", line);

    steadyClock::duration wait = firstListWait;
    for (;;) {
        auto loaded = a.loadConfig(ctx);
        if (loaded) break;
        logf("getting the scale list: {}", loaded.error().message());
        if (!sleepCtx(ctx, wait)) return {};
        wait = nextListWait(wait);
    }
    a.reportLoop(ctx);
    return {};
}

}  // namespace kelvarn
