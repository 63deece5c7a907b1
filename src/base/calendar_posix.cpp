/*
 * Fills local calendar fields through localtime_r, falling back to UTC on failure.
 */
#include "base/calendar.h"

#include <time.h>

namespace kelvarn {

std::tm localCalendar(std::time_t t) {
    std::tm out{};
    if (!localtime_r(&t, &out)) return utcCalendar(t);
    return out;
}

}  // namespace kelvarn
