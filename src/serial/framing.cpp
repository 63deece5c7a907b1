/*
 * Turns received bytes into lines the caller owns, and words the two diagnoses of an open port
 * that gives no weight: silence, and bytes without a readable one.
 */
#include "serial/framing.h"

#include <fmt/format.h>

#include "base/text.h"

namespace kelvarn {

std::vector<framedLine> lineFramer::add(std::string_view bytes) {
    std::vector<framedLine> lines;
    // The view points into pending_, which take clears as soon as this callback returns, so the
    // text is copied here.
    take(bytes, [&](std::string_view text, bool cut) { lines.push_back({std::string(text), cut}); });
    return lines;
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
