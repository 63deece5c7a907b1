/*
 * Compares readings for change and turns the words or lines a poller holds into a reading's keyed
 * raw data, which polledReading joins with the decided weight.
 */
#include "scales/reading.h"

#include "base/text.h"

namespace kelvarn {

bool reading::same(const reading& other) const {
    // Presence is compared first, so the other weight is dereferenced only when both exist; -0 and
    // 0 count as equal.
    bool sameWeight = WeightKg.has_value() == other.WeightKg.has_value() &&
                      (!WeightKg || *WeightKg == *other.WeightKg);
    return sameWeight && Connected == other.Connected && Stable == other.Stable &&
           AtZero == other.AtZero && Overload == other.Overload && Error == other.Error;
}

void modbusRaw::addTo(std::map<std::string, nlohmann::json>& raw) const {
    raw["weight"] = weight;
    if (status) raw["status"] = *status;
    if (scanHeld)
        raw["scan"] = nlohmann::json{{"fn", scanFn}, {"address", scanAddress}, {"registers", scanWords}};
    if (!scanError.empty()) raw["scan_error"] = scanError;
}

void recentLines::add(std::string_view line) {
    assignPrintableWithin(slots_[next_], line, maxShownBytes);
    // With keep at 8, the ninth line goes into slot 0 over the oldest, and count_ stays 8.
    next_ = (next_ + 1) % keep;
    if (count_ < keep) count_++;
}

std::vector<std::string> recentLines::copy() const {
    std::vector<std::string> lines;
    lines.reserve(count_);
    // After three lines next_ is 3, so i = 0 reads slot (3 + 8 - 3 + 0) % 8 = 0.
    for (size_t i = 0; i < count_; i++) lines.push_back(fromOldest(i));
    return lines;
}

void serialRaw::addTo(std::map<std::string, nlohmann::json>& raw) const {
    raw["port"] = port;
    if (!lines.empty()) raw["lines"] = lines.copy();
}

reading polledReading(const std::string& scaleID, const polledWeight& polled, const modbusRaw& raw) {
    reading r;
    r.ScaleID = scaleID;
    r.Connected = true;
    r.WeightKg = polled.WeightKg;
    r.Stable = polled.Stable;
    r.AtZero = polled.AtZero;
    r.Overload = polled.Overload;
    r.ReadAt = polled.ReadAt;
    raw.addTo(r.Raw);
    return r;
}

}  // namespace kelvarn
