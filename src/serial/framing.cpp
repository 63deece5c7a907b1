#include "serial/framing.h"

#include <fmt/format.h>

#include "base/text.h"

namespace kelvarn {

namespace {

bool endsLine(char c) { return c == '\x02' || c == '\x03' || c == '\n' || c == '\r'; }

}  // namespace

std::vector<framedLine> lineFramer::add(std::string_view bytes) {
    std::vector<framedLine> lines;
    for (char c : bytes) {
        if (!endsLine(c)) {
            pending_.push_back(c);
            continue;
        }
        if (!pending_.empty()) lines.push_back({std::move(pending_), pendingCut_});
        pending_.clear();
        pendingCut_ = false;  // a line end: what follows starts a line
    }
    if (pending_.size() > maxPending) {
        lines.push_back({std::move(pending_), true});
        pending_.clear();
        pendingCut_ = true;
    }
    return lines;
}

void recentLines::add(std::string_view line) {
    lines_.push_back(printableWithin(line, maxShownBytes));
    while (lines_.size() > keep) lines_.pop_front();
}

std::string nothingArrivingMessage(const std::string& port, bool requestSet) {
    std::string text = fmt::format(
        "{} is open but nothing is arriving. Check the cable, that the indicator's serial output "
        "is switched on",
        port);
    if (!requestSet) text += ", and whether it only sends the weight when asked (set a request)";
    return text;
}

std::string noWeightMessage(const std::string& port, std::string_view lastUnreadable) {
    return fmt::format(
        "receiving from {} but can't find a weight in {}. Check the baud rate and parity, or set "
        "a weight pattern",
        port, quote(printableWithin(lastUnreadable, recentLines::maxShownBytes)));
}

}  // namespace kelvarn
