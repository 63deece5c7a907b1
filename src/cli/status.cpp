#include "cli/status.h"

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "agent/agent.h"
#include "local/live_page.h"
#include "cloud/pairing.h"
#include "base/text.h"
#include "net/network.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/log.h"
#include "scales/profiles.h"

namespace kelvarn {

namespace {

constexpr size_t logLinesShown = 30;
// Far above the size the log rotates at: anything larger isn't the agent's log.
constexpr size_t largestLog = 16 * 1024 * 1024;

void printLine(std::string_view line) { platform::writeStdout(std::string(line) + "\n"); }

// The last lines of the text, without the line ends after the last one and
// without the carriage returns that end each.
std::vector<std::string_view> lastLines(std::string_view text, size_t count) {
    size_t lastText = text.find_last_not_of("\r\n");
    text = lastText == std::string_view::npos ? std::string_view() : text.substr(0, lastText + 1);
    std::vector<std::string_view> lines;
    for (size_t start = 0;;) {
        size_t end = text.find('\n', start);
        std::string_view line = text.substr(start, end - start);
        while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    if (lines.size() > count) lines.erase(lines.begin(), lines.end() - std::ptrdiff_t(count));
    return lines;
}

// The scales of the list last received, each with how it is read; nothing
// when there is no list this user may read.
void printScales() {
    scaleList list;
    if (!readCachedConfig(list) || list.Scales.empty()) return;
    printLine("Scales:");
    // The names come from the back end: shown escaped, on one line.
    for (const scaleDef& scale : list.Scales)
        printLine(fmt::format("  {}: {}", printable(scale.Name), printable(reachInWords(scale))));
}

}  // namespace

std::string pairingLine(const result<savedState>& state) {
    if (!state && state.error().is(errorKind::noAccess))
        return "This computer's pairing can only be read with administrator rights.";
    if (!state) return "This computer isn't paired with Kelvarn.";
    // The names come from the back end: shown escaped, on one line.
    return fmt::format("Paired with {}{} as \"{}\" (since {}).", printable(state->Yard),
                       printable(siteSuffix(*state)), printable(state->Name),
                       printable(state->PairedAt));
}

void printStatus(const consoleActions& actions) {
    printLine(pairingLine(loadState()));
    if (auto state = actions.serviceState()) printLine("Service: " + *state);
    printLine("Log: " + logPath());
    printLine("Profile files: " + profilesDir());
    printLine("Live weights: " + liveViewAddress());
    printScales();
    printLine("");
    for (const std::string& line : networkAdvice(localNetworks())) printLine(line);
}

void showLog() {
    // Never waits on a pipe or a device put in the log's place.
    auto text = platform::readSmallFile(logPath(), largestLog, platform::beyondCap::refuse);
    if (!text) {
        printLine("No log yet.");
        return;
    }
    printLine("");
    for (std::string_view line : lastLines(*text, logLinesShown)) printLine(line);
}

}  // namespace kelvarn
