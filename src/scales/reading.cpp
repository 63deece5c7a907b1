#include "scales/reading.h"

namespace kelvarn {

bool reading::same(const reading& other) const {
    bool sameWeight = WeightKg.has_value() == other.WeightKg.has_value() &&
                      (!WeightKg || *WeightKg == *other.WeightKg);
    return sameWeight && Connected == other.Connected && Stable == other.Stable &&
           AtZero == other.AtZero && Overload == other.Overload && Error == other.Error;
}

}  // namespace kelvarn
