/*
 * Turns time points into RFC 3339 text and back. Formatting splits a time into whole seconds and a
 * nanosecond rest, takes the fields from the UTC or the local calendar, and finds the zone offset
 * by reading those fields back as if they were UTC. Parsing runs the text through timeReader,
 * which remembers the first failure, so the caller checks once at the end.
 */
#include "base/calendar.h"

#include <cstdlib>

#include <fmt/format.h>

namespace kelvarn {

namespace {

using namespace std::chrono;

std::tm calendarOf(sys_seconds at) {
    // floor rounds towards the past, so secs stays within 0 to 86399 before 1970 too: -1 becomes
    // 1969-12-31 with 86399, which is 23:59:59.
    sys_days day = floor<days>(at);
    year_month_day ymd{day};
    auto secs = (at - day).count();
    std::tm c{};
    c.tm_year = static_cast<int>(ymd.year()) - 1900;
    c.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
    c.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
    c.tm_hour = static_cast<int>(secs / 3600);
    c.tm_min = static_cast<int>(secs / 60 % 60);
    c.tm_sec = static_cast<int>(secs % 60);
    // Both sides count Sunday as 0.
    c.tm_wday = static_cast<int>(weekday{day}.c_encoding());
    c.tm_yday = static_cast<int>((day - sys_days{ymd.year() / January / 1}).count());
    return c;
}

// The calendar's fields read as if they were UTC, in seconds since 1970.
long long civilSeconds(const std::tm& c) {
    year_month_day ymd{year{c.tm_year + 1900}, month{static_cast<unsigned>(c.tm_mon + 1)},
                       day{static_cast<unsigned>(c.tm_mday)}};
    long long daysSince = sys_days{ymd}.time_since_epoch().count();
    return daysSince * 86400 + c.tm_hour * 3600 + c.tm_min * 60 + c.tm_sec;
}

std::string fractionText(long long nanos) {
    // Without this exit a zero would lose all its digits below and leave a lone ".". 250000000
    // becomes ".250000000", then ".25".
    if (nanos == 0) return {};
    std::string digits = fmt::format(".{:09}", nanos);
    digits.erase(digits.find_last_not_of('0') + 1);
    return digits;
}

std::string zoneText(int offsetSeconds) {
    int minutes = offsetSeconds / 60;
    if (minutes == 0) return "Z";
    // The sign is taken before the division: at -1800 seconds the hours are 0 and could not carry
    // it, yet the text must be "-00:30".
    char sign = minutes < 0 ? '-' : '+';
    minutes = std::abs(minutes);
    return fmt::format("{}{:02}:{:02}", sign, minutes / 60, minutes % 60);
}

std::string formatRfc3339(system_clock::time_point t, bool local) {
    auto nanos = time_point_cast<nanoseconds>(t);
    // Rounding down keeps the fraction positive before 1970: -0.25 s becomes second -1 plus
    // 750000000 ns.
    auto secs = floor<seconds>(nanos);
    std::time_t whole = secs.time_since_epoch().count();
    std::tm c = local ? localCalendar(whole) : utcCalendar(whole);
    // One hour east of UTC, whole = 0 gives the fields 01:00:00, which read back as 3600.
    int offset = local ? static_cast<int>(civilSeconds(c) - whole) : 0;
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}", c.tm_year + 1900, c.tm_mon + 1,
                       c.tm_mday, c.tm_hour, c.tm_min, c.tm_sec,
                       fractionText((nanos - secs).count()), zoneText(offset));
}

// Reads RFC 3339 left to right; each step fails once and the rest is skipped.
class timeReader {
public:
    explicit timeReader(std::string_view text) : text_(text) {}

    // Takes exactly `width` digits. Once anything has failed it returns 0 and stays where it is.
    // Only the upper limit is checked here, so a month or day of 00 passes.
    int number(size_t width, int max) {
        int value = 0;
        for (size_t i = 0; i < width; i++) {
            if (pos_ >= text_.size() || text_[pos_] < '0' || text_[pos_] > '9') ok_ = false;
            if (!ok_) return 0;
            value = value * 10 + (text_[pos_++] - '0');
        }
        if (value > max) ok_ = false;
        return value;
    }
    void expect(char a, char b = 0) {
        // Testing b first keeps a zero byte in the text from matching when there is no
        // alternative.
        if (ok_ && pos_ < text_.size() && (text_[pos_] == a || (b && text_[pos_] == b)))
            pos_++;
        else
            ok_ = false;
    }
    bool peek(char c) const { return ok_ && pos_ < text_.size() && text_[pos_] == c; }
    long long fraction() {
        // Call only after peek('.') held; that guarantees there is a character to step over.
        pos_++;  // the '.'
        long long nanos = 0;
        size_t digits = 0;
        for (; pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; pos_++, digits++)
            if (digits < 9) nanos = nanos * 10 + (text_[pos_] - '0');
        if (digits == 0) ok_ = false;
        // Scales short fractions up to nanoseconds: ".25" reads as 25 with two digits, then seven
        // more factors of ten give 250000000.
        for (; digits < 9; digits++) nanos *= 10;
        return nanos;
    }
    bool done() const { return ok_ && pos_ == text_.size(); }

private:
    std::string_view text_;
    size_t pos_ = 0;
    bool ok_ = true;
};

}  // namespace

std::tm utcCalendar(std::time_t t) { return calendarOf(sys_seconds{seconds{t}}); }

int utcOffsetSeconds(std::time_t t) { return static_cast<int>(civilSeconds(localCalendar(t)) - t); }

std::string rfc3339(system_clock::time_point t) { return formatRfc3339(t, true); }
std::string rfc3339Utc(system_clock::time_point t) { return formatRfc3339(t, false); }

std::optional<system_clock::time_point> parseRfc3339(std::string_view text) {
    timeReader in(text);
    int y = in.number(4, 9999);
    in.expect('-');
    int mo = in.number(2, 12);
    in.expect('-');
    int d = in.number(2, 31);
    in.expect('T', 't');
    int h = in.number(2, 23);
    in.expect(':');
    int mi = in.number(2, 59);
    in.expect(':');
    int s = in.number(2, 59);
    long long nanos = in.peek('.') ? in.fraction() : 0;
    int offset = 0;
    if (in.peek('+') || in.peek('-')) {
        int sign = in.peek('-') ? -1 : 1;
        in.expect(sign < 0 ? '-' : '+');
        int oh = in.number(2, 23);
        in.expect(':');
        int om = in.number(2, 59);
        offset = sign * (oh * 3600 + om * 60);
    } else {
        in.expect('Z', 'z');
    }
    year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    // ok() turns away dates the reader lets through, such as 31 February or month 00. done() also
    // fails when text is left over.
    if (!in.done() || !ymd.ok()) return std::nullopt;
    // The offset is subtracted to reach UTC: 14:07+01:00 is 13:07Z.
    auto at = sys_days{ymd} + hours{h} + minutes{mi} + seconds{s} - seconds{offset} + nanoseconds{nanos};
    return time_point_cast<system_clock::duration>(at);
}

}  // namespace kelvarn
