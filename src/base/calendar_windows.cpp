#include "base/calendar.h"

#include <time.h>

namespace kelvarn {

std::tm localCalendar(std::time_t t) {
    std::tm out{};
    // Fails for times before 1970 among others.
    if (localtime_s(&out, &t) != 0) return utcCalendar(t);
    return out;
}

}  // namespace kelvarn
