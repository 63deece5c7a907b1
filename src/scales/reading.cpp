/*
 * Compares readings for changes worth reporting and builds the raw data map and the full reading
 * from a Modbus poll's results.
 */
#include "scales/reading.h"

namespace kelvarn {

bool reading::same(const reading& other) const {
    // Presence is compared first, so neither optional is dereferenced empty. 0 and -0 count as
    // equal.
    bool sameWeight = WeightKg.has_value() == other.WeightKg.has_value() &&
                      (!WeightKg || *WeightKg == *other.WeightKg);
    return sameWeight && Connected == other.Connected && Stable == other.Stable &&
           AtZero == other.AtZero && Overload == other.Overload && Error == other.Error;
}

// Absent parts add no key, and other keys already in the map stay. A held block and a scan error
// can appear together.
void modbusRaw::addTo(std::map<std::string, nlohmann::json>& raw) const {
    raw["weight"] = weight;
    if (status) raw["status"] = *status;
    if (scanHeld)
        raw["scan"] = nlohmann::json{{"fn", scanFn}, {"address", scanAddress}, {"registers", scanWords}};
    if (!scanError.empty()) raw["scan_error"] = scanError;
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
