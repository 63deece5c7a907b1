#include "discovery/discover.h"

#include <algorithm>
#include <cmath>
#include <future>
#include <set>

#include <fmt/format.h>

#include "base/product.h"
#include "discovery/probe.h"
#include "discovery/serial_search.h"
#include "discovery/sweep.h"
#include "net/socket.h"

namespace kelvarn {

namespace {

// A configured scale is revisited only when it accepts a connection, given
// as long as a probe's request.
constexpr auto revisitTimeout = probeTimeout;

void tell(const progressFn& progress, const std::string& line) {
    // The default progress is empty, and calling an empty std::function would throw.
    if (progress) progress(line);
}

// The host:port of every configured serial server. A probe's Modbus TCP
// frames would go through one onto the indicator's line (an RS-485 bus
// among them), so a serial server is never probed, found or configured.
std::set<std::string> serialServers(const std::vector<scaleDef>& scales) {
    std::set<std::string> servers;
    for (const scaleDef& scale : scales)
        if (throughSerialServer(scale.kind())) servers.insert(joinHostPort(scale.Host, scale.Port));
    return servers;
}

// Probes the configured Modbus scales whose host:port isn't in `probed`, in
// list order, each once.
void revisitScales(const context& cancel, const std::vector<profileDef>& profiles,
                   const std::vector<scaleDef>& scales, std::set<std::string>& probed,
                   std::vector<foundDevice>& devices) {
    for (const scaleDef& scale : scales) {
        // Only Modbus TCP is probed: a port or a serial server is not asked.
        if (scale.kind() != scaleKind::modbusTcp) continue;
        std::string at = joinHostPort(scale.Host, scale.Port);
        if (cancel.cancelled()) return;
        if (!probed.insert(at).second) continue;
        auto opened = tcpConn::dial(scale.Host, scale.Port, revisitTimeout, cancel, tcpSetup::plain);
        if (!opened) continue;
        opened->close();
        foundDevice device = probeDevice(scale.Host, scale.Port, profiles, scales, cancel);
        if (cancel.cancelled()) return;  // cut short: not a whole record
        devices.push_back(std::move(device));
    }
}

}  // namespace

searchPlan localSearchPlan() {
    searchPlan plan;
    plan.networks = localNetworks();
    plan.addresses = searchAddresses(plan.networks);
    plan.ports = listSerialPorts();
    return plan;
}

std::vector<std::string> probeOrder(std::vector<std::string> found) {
    std::ranges::sort(found, [](const std::string& a, const std::string& b) { return ipLess(a, b); });
    return found;
}

discoveryResult discover(const context& cancel, const searchPlan& plan,
                         const std::vector<profileDef>& profiles,
                         const std::vector<scaleDef>& scales, const progressFn& progress) {
    steadyClock::time_point began = steadyClock::now();
    discoveryResult result;
    result.StartedAt = std::chrono::system_clock::now();
    result.Networks = plan.networks;
    result.Searched = std::int64_t(plan.addresses.size());
    result.AgentVersion = std::string(productVersion);
    tell(progress, fmt::format("Looking at {} addresses for Modbus TCP indicators...",
                               plan.addresses.size()));
    if (!plan.ports.empty())
        tell(progress, fmt::format("Listening on {} serial port(s) for indicators...",
                                   plan.ports.size()));
    // The serial half on its own task: its ports wait on the line, not on
    // the network.
    std::future<std::vector<foundPort>> ports =
        std::async(std::launch::async, [&] { return searchSerialPorts(cancel, plan.ports, profiles, scales); });

    std::vector<std::string> found = probeOrder(sweep(cancel, plan.addresses, modbusPort));
    tell(progress, fmt::format("{} device(s) answer on port {}. Checking which profile fits...",
                               found.size(), modbusPort));

    std::set<std::string> probed;
    for (const std::string& address : found) probed.insert(joinHostPort(address, modbusPort));
    const std::set<std::string> servers = serialServers(scales);
    for (const std::string& address : found) {
        if (cancel.cancelled()) break;
        if (servers.contains(joinHostPort(address, modbusPort))) continue;
        foundDevice device = probeDevice(address, modbusPort, profiles, scales, cancel);
        if (cancel.cancelled()) break;  // cut short: not a whole record
        result.Devices.push_back(std::move(device));
    }
    probed.insert(servers.begin(), servers.end());
    revisitScales(cancel, profiles, scales, probed, result.Devices);
    result.Ports = ports.get();
    result.Seconds = tenthsOfSeconds(steadyClock::now() - began);
    return result;
}

}  // namespace kelvarn
