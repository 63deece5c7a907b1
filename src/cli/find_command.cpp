#include "cli/find_command.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "agent/agent.h"
#include "cloud/info.h"
#include "cloud/pairing.h"
#include "base/text.h"
#include "discovery/discover.h"
#include "net/network.h"
#include "platform/console.h"

namespace kelvarn {

namespace {

// Candidate lines shown per device: enough to compare, few enough to read.
constexpr size_t shownCandidates = 4;
constexpr size_t nameColumn = 50;
constexpr std::string_view noRegisterProfile =
    "   none of the profiles can read it: ask for its register map, or use the test command\n";

// Texts from devices and the back end, shown escaped on one line.
std::string identityPart(const foundDevice& d) {
    std::string who = trimSpace(d.Vendor + " " + d.Product);
    if (who.empty()) return {};
    return " (" + printable(who) + ")";
}

std::string configuredPart(const foundDevice& d) {
    if (d.Configured.empty()) return {};
    return "  [set up in Kelvarn as " + printable(d.Configured) + "]";
}

std::string weightText(const candidate& c) {
    return c.WeightKg ? formatG(*c.WeightKg) + " kg" : "?";
}

// The best candidates' lines, at most shownCandidates; how many were shown.
size_t appendCandidates(std::string& out, const std::vector<candidate>& candidates) {
    size_t shown = 0;
    for (const candidate& c : candidates) {
        if (shown == shownCandidates) break;
        if (c.Score <= 0) continue;
        out += fmt::format("   {} reads {}\n", padRight(printable(c.Name), nameColumn),
                           weightText(c));
        ++shown;
    }
    return shown;
}

void appendDevice(std::string& out, const foundDevice& d) {
    out += fmt::format("{} port {} unit {}{}{}\n", printable(d.IP), d.Port, d.UnitID,
                       identityPart(d), configuredPart(d));
    if (appendCandidates(out, d.Candidates) == 0) out += noRegisterProfile;
}

// "COM3 (USB converter): 9600 8N1, a line every 0.1 s", its sample lines,
// then the profiles that read it.
void appendPort(std::string& out, const foundPort& p) {
    std::string description = p.Description.empty() ? "" : " (" + printable(p.Description) + ")";
    out += fmt::format("{}{}: {}\n", printable(p.Name), description, printable(p.Summary));
    if (p.UnitID) {
        if (appendCandidates(out, p.Candidates) == 0) out += noRegisterProfile;
        return;
    }
    if (p.Lines.empty()) return;
    for (const std::string& line : p.Lines) out += "   sends " + quote(line) + "\n";
    if (appendCandidates(out, p.Candidates) > 0) return;
    if (p.DefaultKg)
        out += "   no profile reads it; the number in its lines is " + formatG(*p.DefaultKg) +
               " kg (add a profile with a weight pattern, or use the test command)\n";
    else
        out += "   none of the profiles can read it and its lines hold no number: add a profile "
               "with a weight pattern\n";
}

bool foundSomething(const discoveryResult& found) {
    return !found.Devices.empty() ||
           std::ranges::any_of(found.Ports, [](const foundPort& p) { return !p.Lines.empty() || p.UnitID; });
}

// The scales and profiles of Kelvarn when the PC is paired; told on the
// console when they can't be had.
std::optional<scaleList> backEndList() {
    auto state = loadState();
    // A pairing that is there but can't be read is still a pairing.
    if (!state && !state.error().is(errorKind::noAccess)) return std::nullopt;
    std::string why = state ? std::string() : state.error().message();
    if (state) {
        auto fetched = fetchScaleList(context(), *state);
        if (fetched) return std::move(*fetched);
        why = fetched.error().message();
    }
    platform::writeStdout("Couldn't get the profiles from Kelvarn (" + printable(why) +
                          "); using this PC's profile files only.\n");
    return std::nullopt;
}

}  // namespace

std::string searchReport(const discoveryResult& found) {
    std::string out = "\n";
    if (found.Devices.empty())
        out += "No Modbus TCP indicators answered. Check each indicator has Modbus TCP switched "
               "on, is connected to the network and has an address in the range above.\n";
    for (const foundDevice& d : found.Devices) appendDevice(out, d);
    if (!found.Ports.empty()) out += "\n";
    for (const foundPort& p : found.Ports) appendPort(out, p);
    if (!foundSomething(found)) return out;
    return out +
           "\nCompare each weight with the indicator's display: the profile that shows the same "
           "weight is the right one. You can also do this in Kelvarn under Settings, Scales, "
           "Find scales.\n";
}

result<> findScales() {
    scaleList list = backEndList().value_or(scaleList{});
    std::vector<profileDef> profiles = infoReports().allProfiles(list.Profiles);
    for (const std::string& line : networkAdvice(localNetworks()))
        platform::writeStdout(line + "\n");
    platform::writeStdout("\n");
    discoveryResult found;
    {
        // Ctrl+C ends the search, and what was probed by then is reported.
        context search;
        platform::interruptGuard interrupt(search);
        found = discover(search, localSearchPlan(), profiles, list.Scales,
                         [](const std::string& line) { platform::writeStdout(line + "\n"); });
        platform::writeStdout(searchReport(found));
    }
    return {};
}

}  // namespace kelvarn
