// The search the back end asks for (networks and serial ports): run beside
// the report loop, its progress logged, its whole result sent to the back
// end once.
#include <fmt/format.h>

#include "agent/agent.h"
#include "base/text.h"
#include "cloud/cloud.h"
#include "discovery/discover.h"
#include "platform/log.h"

namespace kelvarn {

using namespace std::chrono_literals;

namespace {

constexpr steadyClock::duration uploadDeadline = 15s;

}  // namespace

void agent::runDiscovery(const context& ctx, std::vector<scaleDef> scales,
                         std::vector<profileDef> profiles) {
    // A request while a search runs is dropped, not queued.
    std::unique_lock held(discovering_, std::try_to_lock);
    if (!held.owns_lock()) return;
    logf("Kelvarn asked this PC to look for scales on the network");
    discoveryResult found = discover(ctx, localSearchPlan(), profiles, scales,
                                     [](const std::string& line) { logf("{}", line); });
    for (const foundPort& port : found.Ports) logf("{}: {}", printable(port.Name), printable(port.Summary));
    logf("search finished: {} device(s) found in {:.0f} seconds", found.Devices.size(),
         found.Seconds);
    rpcParams params = {{"p_token", jsonText(state_.Token)},
                        {"p_result", rawJson{encodeJson(found)}}};
    // No retry: the back end asks again when it still wants one.
    if (auto sent = rpc(ctx.withTimeout(uploadDeadline), "scale_agent_discovery_result", params);
        !sent)
        logf("sending the search result: {}", sent.error().message());
}

void agent::startSearch(const context& ctx) {
    searches_.remove_if([](const std::future<void>& f) {
        return f.wait_for(steadyClock::duration::zero()) == std::future_status::ready;
    });
    std::vector<scaleDef> scales;
    for (const auto& [id, r] : pollers_) scales.push_back(r.poller->def());
    searches_.push_back(std::async(std::launch::async,
                                   [this, ctx, scales = std::move(scales),
                                    profiles = allProfiles()]() mutable {
                                       runDiscovery(ctx, std::move(scales), std::move(profiles));
                                   }));
}

void agent::waitForSearches() {
    for (auto& f : searches_) f.wait();
    searches_.clear();
}

}  // namespace kelvarn
