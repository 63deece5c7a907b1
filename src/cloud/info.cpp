/*
 * Works out which facts about the PC the next report should carry, by comparing them with what was
 * last delivered. pendingInfo builds the block and infoSent, called once the report is accepted,
 * records it. A block that isn't confirmed changes neither the record nor the time of the last
 * check, so the next pendingInfo looks again at once.
 */
#include "cloud/info.h"

#include <memory>
#include <set>

#include "platform/log.h"

namespace kelvarn {

namespace {

// The back end reads "no ports" as an empty array, never as null.
std::string portsJson(const std::vector<serialPortInfo>& ports) {
    return ports.empty() ? "[]" : encodeJson(ports);
}

}  // namespace

// Copies of the returned function share one set through the pointer, so they don't log the same
// line twice.
std::function<localProfiles()> profilesLoggedOnce() {
    auto told = std::make_shared<std::set<std::string>>();
    return [told] {
        // Collects this look's bad files afresh, so a file that was mended drops out and is logged
        // again if it breaks later.
        std::set<std::string> found;
        localProfiles local = loadLocalProfiles([&](const std::string& file, const error& why) {
            std::string line = badProfileFileLine(file, why);
            if (!told->contains(line)) logLine(line);
            found.insert(std::move(line));
        });
        *told = std::move(found);
        return local;
    };
}

std::optional<infoBlock> infoReports::pendingInfo() {
    steadyClock::time_point now = sources_.now();
    if (infoSentAt_ && now - *infoSentAt_ < infoCheckEvery) return std::nullopt;

    infoBlock block;
    // netsSent_ and portsSent_ start empty, which no JSON text is, so the first check includes
    // both.
    if (std::string nets = encodeJson(sources_.networks()); nets != netsSent_)
        block.Networks = rawJson{std::move(nets)};
    if (std::string ports = portsJson(sources_.ports()); ports != portsSent_)
        block.SerialPorts = rawJson{std::move(ports)};
    localProfiles local = sources_.profiles();
    localHash_ = std::move(local.digest);
    if (localHash_ != localSent_) block.Profiles = std::move(local.profiles);

    if (!block.empty()) return block;
    // Nothing new: the next look is a whole interval away.
    infoSentAt_ = now;
    return std::nullopt;
}

void infoReports::infoSent(const std::optional<infoBlock>& delivered) {
    if (!delivered) return;
    infoSentAt_ = sources_.now();
    // Records the text that was delivered instead of asking the sources again, so a change made
    // meanwhile still shows at the next check.
    if (delivered->Networks) netsSent_ = delivered->Networks->text;
    if (delivered->SerialPorts) portsSent_ = delivered->SerialPorts->text;
    if (!delivered->Profiles) return;
    // Only one report is in flight, so the last check's digest is that of
    // the profiles it carried.
    localSent_ = localHash_;
    if (!delivered->Profiles->empty())
        logf("{} profile file(s) from {} sent to Kelvarn", delivered->Profiles->size(), profilesDir());
}

// Reads the local profiles anew at each call, outside the 30 s spacing.
std::vector<profileDef> infoReports::allProfiles(const std::vector<profileDef>& backEnd) const {
    std::vector<profileDef> all = sources_.profiles().profiles;
    std::set<std::string> localKeys;
    for (const profileDef& p : all) localKeys.insert(p.Key);
    for (const profileDef& p : backEnd)
        if (!localKeys.contains(p.Key)) all.push_back(p);
    return all;
}

}  // namespace kelvarn
